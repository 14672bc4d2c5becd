// Builds without the HTTP library: there is no HTTP endpoint.
#include <cstdio>

#include "server/http.h"

bool http_available() { return false; }

bool http_start(const std::string&, u16)
{
    std::fprintf(stderr, "Http:Error - This build has no HTTP endpoint\n");
    return false;
}

void http_stop() {}

u16 http_port() { return 0; }
