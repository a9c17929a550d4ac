// Runs a program as a child process with a chosen environment, feeds its
// standard input and collects standard output, standard error and the exit
// status, with a time limit after which the child is killed.
#ifndef WEXL_TESTS_COMMON_PROCESS_H
#define WEXL_TESTS_COMMON_PROCESS_H

#include <string>
#include <vector>

namespace wexltest {

struct ProcessResult {
    int status = -1;  // exit status (0..255), or -1 when killed by a signal
    int signal = 0;   // terminating signal, 0 when it exited
    bool timedOut = false;
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
    long maxRssKb = 0;   // the child's peak resident memory (getrusage)
    long elapsedMs = 0;  // from the start to the end of the child
};

struct ProcessOptions {
    std::vector<std::string> argv;      // argv[0] is the program path
    std::vector<std::string> env;       // added to (and overriding) the inherited environment
    std::vector<std::string> unsetEnv;  // names removed from the inherited environment
    std::string input;                  // written to standard input, which is then closed
    bool closeInput = true;             // false: keep stdin open until the child ends
    std::string workingDir;             // empty: inherit
    int timeoutMs = 30000;
    int signalAfterMs = 0;  // > 0: send `signal` to the child this long after its start
    int signal = 15;
};

ProcessResult RunProcess(const ProcessOptions &options);

// Starts a long-running child (a server) with its output sent to a file.
// Answers the pid, or -1.
int StartBackground(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &logFile);
// SIGTERM, then SIGKILL after a grace period; reaps the child.
void StopBackground(int pid);
// The same for the child's whole process group (StartBackground makes the
// child a group leader): a browser and every process it started.
void StopBackgroundGroup(int pid);

// Milliseconds on the monotonic clock, for deadlines.
long NowMs();

}  // namespace wexltest

#endif
