// The address of the HTTP endpoint as given on the command line.
#include <cstdlib>

#include "server/http.h"

bool http_parseAddress(const std::string& text, std::string& host, u16& port)
{
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    const std::string digits = text.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::strtol(digits.c_str(), nullptr, 10);
    if (v < 1 || v > 65535)
        return false;
    port = u16(v);
    return true;
}

bool http_isLoopback(const std::string& host)
{
    if (host == "localhost" || host == "::1")
        return true;
    // 127.x.y.z written as four decimal numbers
    if (host.compare(0, 4, "127.") != 0)
        return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}
