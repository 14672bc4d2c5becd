// The admin socket: command lines in, console output and a NUL out, each
// command under `cs` through the console's own command handling.
#include "server/admin.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system.h"
#include "server/console.h"

namespace {

constexpr int MAX_CLIENTS = 8;
constexpr std::size_t MAX_PENDING = 4096;  // a line longer than this ends the connection

int listenFd = -1;
std::string socketPath;

struct Client {
    int fd;
    std::string pending;
};

bool sendAll(int fd, const char* data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= std::size_t(n);
    }
    return true;
}

// Runs every complete line the client has sent. Returns false when the
// connection is to be closed.
bool runLines(Client& c)
{
    std::size_t eol;
    while ((eol = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, eol);
        c.pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        if (!out)
            return false;
        console_execute(line.c_str(), out);
        std::fclose(out);
        bool ok = sendAll(c.fd, text, size) && sendAll(c.fd, "", 1);
        std::free(text);
        if (!ok)
            return false;
    }
    return c.pending.size() <= MAX_PENDING;
}

}  // namespace

bool admin_open(const char* path)
{
    sockaddr_un sa{};
    if (std::strlen(path) >= sizeof sa.sun_path)
        return false;
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        sys_print("Admin:Warning - Could not create %s: %s\n", path, std::strerror(errno));
        return false;
    }
    // A socket file left by a run that crashed is replaced; one that a
    // running server still answers on is not.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (probe >= 0)
            close(probe);
        if (!alive)
            unlink(path);
    }
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    umask(old);
    if (rc != 0 || chmod(path, 0600) != 0 || listen(fd, MAX_CLIENTS) != 0) {
        sys_print("Admin:Warning - Could not listen on %s: %s\n", path, std::strerror(errno));
        close(fd);
        return false;
    }
    listenFd = fd;
    socketPath = path;
    return true;
}

void admin_serve()
{
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({listenFd, POLLIN, 0});
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (!fds[i + 1].revents)
                continue;
            char buf[1024];
            ssize_t n = recv(clients[i].fd, buf, sizeof buf, 0);
            bool keep = n > 0;
            if (keep) {
                clients[i].pending.append(buf, std::size_t(n));
                keep = runLines(clients[i]);
            } else if (n < 0 && errno == EINTR) {
                keep = true;
            }
            if (!keep) {
                close(clients[i].fd);
                clients.erase(clients.begin() + long(i));
            }
        }
        if (fds[0].revents & POLLIN) {
            int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                if (clients.size() < MAX_CLIENTS)
                    clients.push_back({c, {}});
                else
                    close(c);
            }
        }
    }
}

void admin_close()
{
    if (!socketPath.empty())
        unlink(socketPath.c_str());
}
