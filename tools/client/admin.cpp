// admin: the operator's console of a server that runs without a terminal,
// through the local socket in its working directory. Each command line is
// answered with exactly what the console prints, ended by one NUL byte.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "core/worker.h"
#include "client/commands.h"
#include "common/cli.h"
#include "platform/local.h"
#include "platform/stop.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "server/admin.h"

namespace {

std::string leftOver;  // received past the end of the last reply

// Prints what comes back up to the NUL; with `escape` (a terminal), control
// bytes but line feeds as \xNN, so that names cannot drive the terminal.
// Then reads the server's hint for the line up to its own NUL. False when
// the server went away. `answer` gets the text as it came.
bool readAnswer(int fd, bool escape, std::string& answer, std::string& hint)
{
    answer.clear();
    hint.clear();
    bool inHint = false;
    std::string& rest = leftOver;
    char buf[4096];
    for (;;) {
        std::size_t n;
        if (!rest.empty()) {
            n = rest.size() < sizeof buf ? rest.size() : sizeof buf;
            std::memcpy(buf, rest.data(), n);
            rest.erase(0, n);
        } else {
            long got = sys_localRecv(fd, buf, sizeof buf);
            if (got < 0)
                continue;
            if (got == 0)
                return false;
            n = std::size_t(got);
        }
        const char* nul = static_cast<const char*>(std::memchr(buf, 0, n));
        std::size_t upTo = nul ? std::size_t(nul - buf) : n;
        if (inHint) {
            hint.append(buf, upTo);
        } else {
            answer.append(buf, upTo);
            if (escape) {
                std::string shown = sys_terminalText(buf, upTo, true);
                std::fwrite(shown.data(), 1, shown.size(), stdout);
            } else {
                std::fwrite(buf, 1, upTo, stdout);
            }
        }
        if (!nul)
            continue;
        rest.insert(0, buf + upTo + 1, n - upTo - 1);
        if (inHint)
            return true;
        std::fflush(stdout);
        inHint = true;
    }
}

// True for the console's "cls", whose reply is meant for the terminal.
bool clearsScreen(const std::string& line)
{
    std::size_t at = line.find_first_not_of(' ');
    return at != std::string::npos && line.compare(at, 3, "cls") == 0 &&
           (at + 3 == line.size() || line[at + 3] == ' ');
}

// Ctrl+C at the prompt: the terminal as it was, the shell's prompt on a
// line of its own, and the status a shell gives a program that SIGINT ended.
void stopEditing()
{
    sys_editEnd();
    sys_terminalRestore();
    std::fflush(stdout);
    sys_exitNow(130);
}

// The interactive console on a terminal: the line editor the server's own
// console has (arrows, history, Ctrl+R), the server's prompt.
template <class Run>
void editLines(const Run& run)
{
    sys_terminalSave();
    worker_takeStops(stopEditing);
    char line[1024];
    while (sys_editLine("admin> ", line, sizeof line))
        run(line);
    sys_terminalRestore();
    std::fputs("\n", stdout);
}

}  // namespace

int client_admin(const std::string& socketPath, const std::vector<std::string>& commands)
{
    std::string reason;
    int fd = sys_localConnect(socketPath.c_str(), reason);
    if (fd < 0)
        tool_fail("cannot connect to %s: %s (is the server running in this directory?)",
                  socketPath.c_str(), reason.c_str());

    // The hints come from the server, which knows its own maps.
    const std::string askHints = std::string(ADMIN_HINTS_LINE) + "\n";
    if (!sys_localSendAll(fd, askHints.data(), askHints.size()))
        tool_fail("the server closed %s", socketPath.c_str());
    bool terminal = sys_isTerminal(stdout);
    if (terminal) {  // names in the replies come escaped, line feeds included
        const std::string askEscape = std::string(ADMIN_TERMINAL_LINE) + "\n";
        std::string answer, hint;
        if (!sys_localSendAll(fd, askEscape.data(), askEscape.size()) || !readAnswer(fd, false, answer, hint))
            tool_fail("the server closed %s", socketPath.c_str());
    }
    int status = 0;
    auto run = [fd, &socketPath, terminal, &status](const std::string& line) {
        if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos)
            tool_usage("a command is one line");
        bool escape = terminal && !clearsScreen(line);
        std::string answer, hint;
        if (!sys_localSendAll(fd, (line + "\n").data(), line.size() + 1) || !readAnswer(fd, escape, answer, hint))
            tool_fail("the server closed %s", socketPath.c_str());
        if (!client_adminSucceeded(hint, answer))
            status = 1;
    };
    if (!commands.empty()) {
        for (const auto& c : commands)
            run(c);
    } else if (sys_editAvailable()) {
        editLines(run);
    } else {
        bool tty = sys_isTerminal(stdin);
        std::string line;
        for (;;) {
            if (tty) {
                std::fputs("admin> ", stdout);
                std::fflush(stdout);
            }
            if (!std::getline(std::cin, line))
                break;
            run(line);
        }
        if (tty)
            std::fputs("\n", stdout);
    }
    sys_localClose(fd);
    return status;
}

// An answer with an error line, or a command the console does not know,
// fails; the server's hint for the line goes to standard error.
bool client_adminSucceeded(const std::string& hint, const std::string& answer)
{
    bool failed = answer.find(":Error - ") != std::string::npos;
    for (std::size_t at = 0; at < hint.size();) {
        std::size_t end = hint.find('\n', at);
        if (end == std::string::npos)
            end = hint.size();
        const std::string line = hint.substr(at, end - at);
        std::fprintf(stderr, "%s: %s\n", tool_name, line.c_str());
        if (line.rfind("hint: unknown command", 0) == 0 || line.rfind("error: ", 0) == 0)
            failed = true;
        at = end + 1;
    }
    return !failed;
}
