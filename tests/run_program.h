// Runs a helper program in a fresh process and collects what it wrote, for
// tests of process-level behaviour (messages, exit statuses, assertion
// reports) and of results that need a process of their own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct ProgramRun {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = 0;   // as returned by waitpid

    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
};

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `args` (args[0] the program's path) with the extra environment
// settings `env` ("NAME=value"). Standard output and error go to files named
// after `tag` in the working directory, so tests may run in parallel as long
// as their tags differ.
inline ProgramRun runProgram(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& tag)
{
    const std::string outPath = tag + ".stdout", errPath = tag + ".stderr";
    // Everything the child needs is prepared before fork: the parent may run
    // other threads, so the child only redirects and execs.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** setting = environ; *setting; ++setting)
        envp.push_back(*setting);
    for (const std::string& setting : env)
        envp.insert(envp.begin(), const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ProgramRun run;
    waitpid(pid, &run.status, 0);
    run.out = readWholeFile(outPath);
    run.err = readWholeFile(errPath);
    return run;
}

// Runs the probe program `probe` (its path) on `scenario`; standard output
// and error go to files named after both, next to the probe.
inline ProgramRun runProbe(const std::string& probe, const std::string& scenario)
{
    return runProgram({probe, scenario}, {}, probe + "_" + scenario);
}
