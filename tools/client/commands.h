// The commands of tarnwick-client.
#pragma once
#include <string>
#include <vector>

#include "client/session.h"

// Sends a login and waits for its reply (247 to 251). False when none came.
bool client_login(int fd, const clientOptions& o, const std::string& name, const std::string& pass,
                  serverPacket& reply);
// The lines that describe an accepted login's fields.
void client_printLogin(const serverPacket& reply);

struct watchOptions {
    int seconds = 0;       // 0: until interrupted
    int intervalMs = 1000; // between two views printed into a pipe
};
int client_watch(const clientOptions& o, const std::string& name, const std::string& pass,
                 const watchOptions& w);

struct botOptions {
    int count = 0;
    int seconds = 10;
    int targetMap = -1;          // -1: wander over every map
    std::string world = ".";     // directory with server.dat and map/<n>.esm
    std::string prefix = "bot";
    std::string password = "botpass";
};
int client_bots(const clientOptions& o, const botOptions& b);

// Sends each command to the admin socket and prints what comes back; with no
// commands, reads them from standard input.
// Exits 1 when any answer held an error line or a command was unknown.
int client_admin(const std::string& socketPath, const std::vector<std::string>& commands);
// Whether the console's answer was a success, given the server's hint for
// its line (printed on standard error when there is one).
bool client_adminSucceeded(const std::string& hint, const std::string& answer);
