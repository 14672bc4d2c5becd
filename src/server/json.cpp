// JSON writers: strings byte by byte, numbers, base64.
#include "server/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

// Appends JSON pieces to a caller's string, with no state but that string. Byte strings, numbers
// and base64 each have a value writer, and the field functions put a key before the value. Whether
// a comma is due is read from the last character already written, so members must be appended in
// order and the caller writes the braces and brackets.
void json_bytes(std::string& out, const u8* bytes, std::size_t len)
{
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < len; ++i) {
        const u8 b = bytes[i];
        if (b < 0x20 || (b >= 0x7F && b < 0xA0) || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
            const char esc[] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
            out.append(esc, sizeof esc);
        } else if (b < 0x80) {
            out.push_back(char(b));
        } else {  // U+00A0 to U+00FF in two UTF-8 bytes
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // 0xC3 0xA9.
            out.push_back(char(0xC0 | (b >> 6)));
            out.push_back(char(0x80 | (b & 0x3F)));
        }
    }
    out.push_back('"');
}

void json_text(std::string& out, const u8* field, std::size_t size)
{
    // The size is tested before the byte is read, so a full field without a NUL is taken whole.
    std::size_t n = 0;
    while (n < size && field[n])
        ++n;
    json_bytes(out, field, n);
}

namespace {

// The shortest text that reads back as the same value; null for what JSON
// cannot hold.
template <typename T>
void shortestNumber(std::string& out, T v)
{
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The shortest form of a double needs at most 24 characters, so the conversion cannot run out
    // of room.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void json_number(std::string& out, double v) { shortestNumber(out, v); }

// Kept apart from double: 0.1f gives 0.1 here, but widened first it would give
// 0.10000000149011612.
void json_number(std::string& out, float v) { shortestNumber(out, v); }

void json_number(std::string& out, u64 v) { out += std::to_string(v); }
void json_number(std::string& out, i64 v) { out += std::to_string(v); }

void json_base64(std::string& out, const u8* bytes, std::size_t len)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.push_back('"');
    std::size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        u32 w = (u32(bytes[i]) << 16) | (u32(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int k = 18; k >= 0; k -= 6)
            out.push_back(alphabet[(w >> k) & 63]);
    }
    // One or two bytes are left over; the single byte 0x4D gives "TQ==".
    if (i < len) {
        u32 w = u32(bytes[i]) << 16;
        if (i + 1 < len)
            w |= u32(bytes[i + 1]) << 8;
        out.push_back(alphabet[(w >> 18) & 63]);
        out.push_back(alphabet[(w >> 12) & 63]);
        out.push_back(i + 1 < len ? alphabet[(w >> 6) & 63] : '=');
        out.push_back('=');
    }
    out.push_back('"');
}

void json_next(std::string& out)
{
    // A finished string value ends in its quote, so a brace inside it is not mistaken for an
    // opening one.
    if (!out.empty() && out.back() != '{' && out.back() != '[')
        out.push_back(',');
}

void json_key(std::string& out, const char* name)
{
    json_next(out);
    out.push_back('"');
    // The name goes in unescaped, so it must hold no quote, backslash or control byte.
    out += name;
    out += "\":";
}

void json_field(std::string& out, const char* name, u64 v)
{
    json_key(out, name);
    json_number(out, v);
}

void json_field(std::string& out, const char* name, i64 v)
{
    json_key(out, name);
    json_number(out, v);
}

void json_field(std::string& out, const char* name, double v)
{
    json_key(out, name);
    json_number(out, v);
}

void json_field(std::string& out, const char* name, float v)
{
    json_key(out, name);
    json_number(out, v);
}

void json_field(std::string& out, const char* name, bool v)
{
    json_key(out, name);
    out += v ? "true" : "false";
}

void json_field(std::string& out, const char* name, const char* text)
{
    json_key(out, name);
    // The text must be NUL-terminated and not null, as its length is measured here.
    json_bytes(out, reinterpret_cast<const u8*>(text), std::strlen(text));
}

void json_fieldText(std::string& out, const char* name, const u8* field, std::size_t size)
{
    json_key(out, name);
    json_text(out, field, size);
}
