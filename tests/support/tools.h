// Runs the operator tools as processes: arguments, working directory and
// standard input in; exit status, standard output and standard error out,
// always bounded in time.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tools {

// Where the build put a tool, and whether it is there.
std::string path(const std::string& tool);
bool built(const std::string& tool);
// True when the tools under test are the Windows build's (run through wine).
bool windowsTools();

struct Result {
    int status = -1;  // exit status, or -1 when killed at the time limit or by a signal
    std::string out;
    std::string err;
};

// A tool started in the background.
class Process {
public:
    Process(const std::string& tool, const std::vector<std::string>& args, const std::string& cwd = "",
            const std::string& input = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Waits for the exit, killing the process after `ms`.
    Result finish(int ms = 20000);

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

Result run(const std::string& tool, const std::vector<std::string>& args, const std::string& cwd = "",
           const std::string& input = "", int ms = 20000);

}  // namespace tools
