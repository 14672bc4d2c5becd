// JSON text for the HTTP endpoint's answers, appended to a std::string.
//
// The game's texts (names, chat) are bytes of no declared encoding. Each byte
// is taken as the Latin-1 code point of the same value, so any byte, invalid
// UTF-8 included, gives valid JSON and the mapping can be undone. Control
// bytes (0x00-0x1F, 0x7F-0x9F), the quote, the backslash and the characters
// that matter inside HTML (< > &) are written as \u00XX escapes.
#pragma once
#include <cstddef>
#include <string>

#include "platform/types.h"

// Appends `len` bytes as a JSON string, quotes included.
void json_bytes(std::string& out, const u8* bytes, std::size_t len);
// Appends a NUL-terminated field of at most `size` bytes as a JSON string.
void json_text(std::string& out, const u8* field, std::size_t size);
// Numbers are exact: the shortest text that reads back as the same value;
// non-finite values as null.
void json_number(std::string& out, double v);
void json_number(std::string& out, float v);
void json_number(std::string& out, u64 v);
void json_number(std::string& out, i64 v);
// Appends `len` bytes in base64 (standard alphabet, padded), quotes included.
void json_base64(std::string& out, const u8* bytes, std::size_t len);

// Members of the object or array being written. A comma goes first unless
// the member is the first one (`out` ends with '{' or '[').
void json_next(std::string& out);
void json_key(std::string& out, const char* name);  // "name":
void json_field(std::string& out, const char* name, u64 v);
void json_field(std::string& out, const char* name, i64 v);
void json_field(std::string& out, const char* name, double v);
void json_field(std::string& out, const char* name, float v);
void json_field(std::string& out, const char* name, bool v);
void json_field(std::string& out, const char* name, const char* text);
// A NUL-terminated field of at most `size` bytes.
void json_fieldText(std::string& out, const char* name, const u8* field, std::size_t size);
