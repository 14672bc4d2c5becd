// What every platform's terminal shares: showing untrusted text safely.
#include "platform/terminal.h"

std::size_t sys_terminalRun(const unsigned char* text, std::size_t n, std::size_t i, bool& control)
{
    const unsigned char c = text[i];
    control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (c < 0xC2 || c > 0xF4)
        return 1;
    // A UTF-8 lead byte: its whole character, when it is one.
    const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > n)
        return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((text[i + k] & 0xC0) != 0x80)
            return 1;
    const unsigned char second = text[i + 1];
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F))
        return 1;  // overlong, a surrogate, or past U+10FFFF
    control = c == 0xC2 && second <= 0x9F;  // U+0080 to U+009F
    return len;
}

std::string sys_terminalText(const char* text, std::size_t n, bool keepLines)
{
    static const char HEX[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n;) {
        bool control;
        const std::size_t len = sys_terminalRun(p, n, i, control);
        if (!control || (keepLines && p[i] == '\n')) {
            s.append(text + i, len);
        } else {
            for (std::size_t k = i; k < i + len; ++k) {
                s += "\\x";
                s += HEX[p[k] >> 4];
                s += HEX[p[k] & 15];
            }
        }
        i += len;
    }
    return s;
}
