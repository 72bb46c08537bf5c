/*
 * Starts the built console program as a child process and checks its exit code and both output
 * streams. RunProgram does the work: it connects the child to two pipes, gathers what arrives
 * until both close or the time is up, and then collects the exit status. The tests compare the
 * text with the banner, the hint and the usage, including their order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct RunResult {
    // Stays -1 when the pipes or the child could not be created, so a failed start is not taken
    // for exit code 0.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the console program with the arguments, bounded to 20 seconds.
RunResult RunProgram(const std::vector<std::string>& args)
{
    RunResult result;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec leaves the child with just the copies that dup2 makes on descriptors 1 and 2.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> storage = args;
    storage.insert(storage.begin(), QUILLARCH_BIN);
    std::vector<char*> argv;
    for (auto& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, QUILLARCH_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write ends, or the reads below would never see the end of the
    // output.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    // Both pipes are watched together, so the child cannot block on a full one while the other is
    // being read.
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    for (int round = 0; open > 0 && round < 200; ++round) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores an entry with a negative descriptor.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) {
            // A pipe still open here means the rounds ran out; without the kill, waitpid could
            // wait on and on.
            kill(pid, SIGKILL);
            close(fd.fd);
        }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number, so SIGKILL, 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

const char kBanner[] = "Quillarch Version 4.0.1  (4.0.100)\n";
const char kHint[] = "Use the -h option to see a list of all command line options\n";

}  // namespace

TEST(ConsoleProgramTest, HelpVersionAndUnknownOptionPrintUsageAndExitZero)
{
    for (const char* option : {"-h", "-v", "-x"}) {
        RunResult run = RunProgram({option});
        EXPECT_EQ(run.exitCode, 0) << option;
        EXPECT_EQ(run.out, "") << option;
        // The banner comes first, then the hint, then the usage text.
        EXPECT_EQ(run.err.rfind(kBanner, 0), 0u) << run.err;
        size_t hint = run.err.find(kHint);
        size_t usage = run.err.find("Usage: Quillarch OPTIONS\n");
        ASSERT_NE(hint, std::string::npos) << option;
        ASSERT_NE(usage, std::string::npos) << option;
        EXPECT_LT(hint, usage);
        EXPECT_NE(run.err.find("-w <homedir>      Home directory to use\n"), std::string::npos);
    }
}

TEST(ConsoleProgramTest, MissingValueIsReportedBeforeTheUsage)
{
    RunResult run = RunProgram({"-l"});
    EXPECT_EQ(run.exitCode, 0);
    size_t message = run.err.find("option requires an argument -- l\n");
    ASSERT_NE(message, std::string::npos) << run.err;
    EXPECT_LT(message, run.err.find("Usage:"));
}
