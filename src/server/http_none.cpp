// Builds without the HTTP library: there is no HTTP endpoint.
#include <cstdio>

#include "core/output.h"
#include "server/http.h"

bool http_available() { return false; }

bool http_open(const std::string&, u16)
{
    sys_printError("Http:Error - This build has no HTTP endpoint\n");
    return false;
}

void http_serve() {}

bool http_start(const std::string& host, u16 port) { return http_open(host, port); }

void http_stop() {}

u16 http_port() { return 0; }
