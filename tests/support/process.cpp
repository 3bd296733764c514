/*
 * Starts a program with fork and execve, sends its output to files or a pipe, waits for it and
 * returns the output with exit status, ending signal and resource usage. The parent builds paths,
 * arguments and environment first; the child applies limits, directory and user, then replaces
 * itself. A pipe is drained before the wait, files are read after it. A failed setup step that the
 * child checks reaches the caller as exit status 126, a failed exec as 127.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

extern char** environ;

namespace support {

namespace {

std::string nameOf(const std::string& setting)
{
    // Without '=' the search gives npos and the whole string is the name; "A=1=2" gives "A".
    return setting.substr(0, setting.find('='));
}

// This process's environment without the variables that `options` sets,
// then the settings of `options`.
std::vector<std::string> childEnvironment(const RunOptions& options)
{
    std::vector<std::string> dropped;
    for (const std::string& setting : options.env)
        dropped.push_back(nameOf(setting));
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::find(dropped.begin(), dropped.end(), nameOf(*entry)) == dropped.end())
            env.push_back(*entry);
    env.insert(env.end(), options.env.begin(), options.env.end());
    return env;
}

// The pointers refer to the strings' own buffers, so `strings` must outlive them unchanged; execve
// finds the end of the list by the final null.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the child: redirects (standard output to `pipeEnd` when it is not
// -1), limits, changes directory, changes user and execs; returns only on
// failure.
void startChild(char* const* argv, char* const* envp, const std::string& outPath,
                const std::string& errPath, int pipeEnd, const RunOptions& options)
{
    const int out = pipeEnd >= 0 ? pipeEnd : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit, unlike exit, neither runs the parent's exit handlers nor flushes its copied stdio
    // buffers a second time.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    // Comes after the opens, so relative output paths start from the parent's directory, while a
    // relative argv[0] is looked up from workDir.
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0)
        _exit(126);
    if (options.maxFileSize != RLIM_INFINITY) {
        // Ignored, the signal stays ignored in the program, so that an
        // oversized write fails instead of killing it.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{options.maxFileSize, options.maxFileSize};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    const rlimit memory{options.maxMemory, options.maxMemory};
    if (options.maxMemory != RLIM_INFINITY && setrlimit(RLIMIT_AS, &memory) != 0)
        _exit(126);
    // Group first: once setuid has given up root, setgid would be refused.
    if (options.user != 0 && (setgid(options.user) != 0 || setuid(options.user) != 0))
        _exit(126);
    // A pending alarm survives execve and so hits the new program; 0 sets none.
    alarm(options.timeoutSeconds);
    execve(argv[0], argv, envp);
    _exit(127);
}

std::string readPipe(int fd)
{
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

}  // namespace

bool ProgramRun::aborted() const
{
    return signal == SIGABRT;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& outputPrefix,
                      const RunOptions& options)
{
    const bool keep = !outputPrefix.empty();
    std::string outPath = keep ? outputPrefix + ".stdout" : "/dev/null";
    const std::string errPath = keep ? outputPrefix + ".stderr" : "/dev/null";
    if (!options.stdoutPath.empty())
        outPath = options.stdoutPath;
    int pipeEnds[2] = {-1, -1};
    if (options.stdoutPipe && pipe(pipeEnds) != 0)
        return {};
    // Everything the child needs is prepared before fork: the parent may run
    // other threads, so the child only redirects and execs.
    std::vector<std::string> argStrings = args, envStrings = childEnvironment(options);
    const std::vector<char*> argv = pointersTo(argStrings), envp = pointersTo(envStrings);
    ProgramRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        if (options.stdoutPipe)
            close(pipeEnds[0]);
        startChild(argv.data(), envp.data(), outPath, errPath, pipeEnds[1], options);
    }
    if (options.stdoutPipe) {
        // The read ends only when no write end is open, so the parent must drop its own. Reading
        // before wait4 keeps a child that fills the pipe from blocking forever.
        close(pipeEnds[1]);
        run.out = readPipe(pipeEnds[0]);
        close(pipeEnds[0]);
    }
    int status = 0;
    // After a failed fork pid is -1, which wait4 would take to mean any child, so it is tested
    // first.
    if (pid < 0 || wait4(pid, &status, 0, &run.usage) != pid)
        return run;
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    if (keep) {
        if (!options.stdoutPipe)
            run.out = readWholeFile(outPath);
        run.err = readWholeFile(errPath);
    }
    return run;
}

ProgramRun runProbe(const std::string& probe, const std::string& scenario)
{
    return runProgram({probe, scenario}, probe + "_" + scenario);
}

}  // namespace support
