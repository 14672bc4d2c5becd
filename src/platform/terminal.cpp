// What every platform's terminal shares: showing untrusted text safely.
#include "platform/terminal.h"

std::string sys_terminalText(const char* text, std::size_t n, bool keepLines)
{
    static const char HEX[] = "0123456789abcdef";
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 0x20 && c != 0x7F) || (keepLines && c == '\n')) {
            s += char(c);
        } else {
            s += "\\x";
            s += HEX[c >> 4];
            s += HEX[c & 15];
        }
    }
    return s;
}
