/*
 * Starts a tool with fork and exec, its three standard streams on pipes, and collects what it
 * prints and its exit status. The environment decides between the native tool and the Windows .exe
 * under a runner, and that choice sets the path, the command line and the treatment of line ends.
 * The Process constructor hands over the whole input at once; finish then drains both outputs up
 * to a deadline and reaps the child. A Process destroyed without finish kills its child.
 */
#include "support/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/e2e.h"

#ifndef TARNWICK_BINARY_DIR
#define TARNWICK_BINARY_DIR "."
#endif

namespace tools {

namespace {
// With the Windows build under test, TARNWICK_WINDOWS_TOOLS names the
// directory of its .exe tools, which then run through TARNWICK_RUNNER.
std::string windowsToolsDir()
{
    const char* d = std::getenv("TARNWICK_WINDOWS_TOOLS");
    // The empty string means native tools to the rest of the file.
    return d && e2e::windowsBuild() ? d : "";
}

std::string fromWindows(const std::string& text, const char* stream)
{
    std::size_t bare = 0;
    std::string lf = e2e::windowsTextToLf(text, bare);
    // EXPECT_EQ marks the test as failed but carries on, so the converted text is still returned.
    EXPECT_EQ(bare, 0u) << "a Windows tool wrote a line end without CR on its " << stream << ": " << text;
    return lf;
}
}  // namespace

bool windowsTools() { return !windowsToolsDir().empty(); }

std::string path(const std::string& tool)
{
    std::string dir = windowsToolsDir();
    return dir.empty() ? std::string(TARNWICK_BINARY_DIR) + "/" + tool : dir + "/" + tool + ".exe";
}

// An .exe is only an argument to the runner, so it must be readable rather than executable.
bool built(const std::string& tool) { return access(path(tool).c_str(), windowsToolsDir().empty() ? X_OK : R_OK) == 0; }

Process::Process(const std::string& tool, const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& input)
{
    int outPipe[2], errPipe[2], inPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0)
        throw std::runtime_error("pipe failed");
    std::string exe = path(tool);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The copies on 0, 1 and 2 remain. If the child kept inPipe[1], it would hold its own
        // input open and never read its end.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        const char* runner = std::getenv("TARNWICK_RUNNER");
        bool windows = !windowsToolsDir().empty();
        std::vector<char*> argv;
        if (windows)
            argv.push_back(const_cast<char*>(runner));
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (windows)
            execvp(runner, argv.data());
        else
            execv(exe.c_str(), argv.data());
        // Reached only when exec fails. _exit leaves the test's exit handlers and buffered output,
        // copied by fork, alone; the caller sees status 127, or 126 for a bad cwd.
        _exit(127);
    }
    // The parent must drop its write ends of the output pipes, or finish would never see them end.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // The input is small: a pipe buffer holds it whole.
    signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a tool that has already gone returns an error instead of
    // ending the test program.
    if (!input.empty() && write(inPipe[1], input.data(), input.size()) < 0)
        throw std::runtime_error("write to the tool failed");
    close(inPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
}

Process::~Process()
{
    // finish sets pid_ to -1 once it has reaped the child. The test matters, since kill with -1
    // signals every process it may.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

Result Process::finish(int ms)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    Result r;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0)
            break;
        // poll passes over a negative descriptor and leaves its revents 0, so a stream that has
        // ended isn't read again.
        pollfd p[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
        // On a timeout or an interruption, go round again: the time left is worked out afresh from
        // the one deadline.
        if (poll(p, 2, left) <= 0)
            continue;
        char buf[4096];
        for (int k = 0; k < 2; ++k) {
            // A hang-up without data counts too: read then returns 0, which marks the stream as
            // ended.
            if (!p[k].revents)
                continue;
            ssize_t n = read(p[k].fd, buf, sizeof buf);
            if (n > 0)
                (k ? r.err : r.out).append(buf, std::size_t(n));
            else
                (k ? errOpen : outOpen) = false;
        }
    }
    if (outOpen || errOpen)
        kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A tool cut off at the deadline gives -1, as does one ended by a signal; the output read so
    // far is kept.
    r.status = (!outOpen && !errOpen && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    if (!windowsToolsDir().empty()) {
        r.out = fromWindows(r.out, "output");
        r.err = fromWindows(r.err, "error output");
    }
    return r;
}

Result run(const std::string& tool, const std::vector<std::string>& args, const std::string& cwd,
           const std::string& input, int ms)
{
    return Process(tool, args, cwd, input).finish(ms);
}

}  // namespace tools
