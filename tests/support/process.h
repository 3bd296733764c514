// Runs a program in a fresh process and collects what it wrote, for tests
// of process-level behaviour (messages, exit statuses, assertion reports),
// of results that need a process of their own, and for benchmarks of whole
// runs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

struct RunOptions {
    // "NAME=value" settings, each in place of any NAME this process has.
    std::vector<std::string> env;
    // The child's working directory; empty: this process's.
    std::string workDir;
    // Writes beyond this size fail (EFBIG) instead of ending the child.
    rlim_t maxFileSize = RLIM_INFINITY;
    // The child's address space (RLIMIT_AS).
    rlim_t maxMemory = RLIM_INFINITY;
    // Not 0: the child runs as this user and the group of that number
    // (this process must be root).
    uid_t user = 0;
    // Not empty: standard output goes to this file (relative to this
    // process's working directory) instead, and is read back from there.
    std::string stdoutPath;
    // Standard output is a pipe that the runner reads to its end.
    bool stdoutPipe = false;
    // Not 0: the child is ended by SIGALRM after this many seconds.
    unsigned timeoutSeconds = 0;
};

struct ProgramRun {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status; -1 when a signal ended the child or it did not start
    int signal = 0;   // the signal that ended the child, or 0
    rusage usage{};   // the child's resource usage (CPU time, peak memory)

    bool exitedWith(int code) const { return status == code; }
    bool aborted() const;
};

// Runs `args` (args[0] the program's path). Standard output and error go to
// `outputPrefix`.stdout and `outputPrefix`.stderr (relative to this
// process's working directory) and are read back into the result, so runs
// may go on in parallel as long as their prefixes differ. An empty prefix
// discards both streams.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& outputPrefix,
                      const RunOptions& options = {});

// Runs the probe program `probe` (its path) on `scenario`; standard output
// and error go to files named after both, next to the probe.
ProgramRun runProbe(const std::string& probe, const std::string& scenario);

// The whole content of a file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

}  // namespace support
