// Small helpers shared by the operator tools: failing with one clear line,
// reading and writing whole files, parsing numbers strictly.
#pragma once
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/types.h"

// The tool's name as it prefixes every error line ("tarnwick-map").
extern const char* tool_name;

// Prints "<tool>: <message>" on standard error and exits with status 1.
[[noreturn]] void tool_fail(const char* fmt, ...) SYS_PRINTF_LIKE(1, 2);
// The same for a command line the tool cannot use; exits with status 2.
[[noreturn]] void tool_usage(const char* fmt, ...) SYS_PRINTF_LIKE(1, 2);
// Prints "<tool>: warning: <message>" on standard error.
void tool_warn(const char* fmt, ...) SYS_PRINTF_LIKE(1, 2);

bool tool_isHelp(const char* arg);
// The same first steps in every tool: no arguments is a usage error (exit
// 2); "--version" as the first argument prints the project and protocol
// versions; "help", "-h" or "--help" first, or "-h"/"--help" anywhere, runs
// `printHelp`. Returns true when the tool is to exit 0.
bool tool_helpOrVersion(int argc, char** argv, void (*printHelp)());

// "1 warp", "2 warps".
std::string tool_count(u64 n, const char* one, const char* many);
// Flushes standard output (as tool_flushOut) and returns `status`.
int tool_finish(int status);
// Flushes standard output; a write that failed ends the process: quietly
// with status 0 when the reader has gone (a broken pipe, as `| head` leaves
// it), else with "cannot write standard output: ..." and status 1.
void tool_flushOut();

// Reads or writes a whole file. On failure `err` holds the reason.
bool tool_readFile(const std::string& path, std::vector<u8>& out, std::string& err);
bool tool_writeFile(const std::string& path, const std::vector<u8>& data, std::string& err);

// Strict parses: the whole text must be the number, within the range.
bool tool_parseU32(const char* text, u32& out);
bool tool_parseInt(const char* text, i64 lo, i64 hi, i64& out);
bool tool_parseFloat(const char* text, f32& out);  // finite values only

// Shortest decimal text that reads back as the same float ("2.5", "3").
std::string tool_formatFloat(f32 v);

// The command-line arguments after the command, split into positional
// arguments and "--name value" options.
struct toolArgs {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
};
// `valued` lists the options that take a value, `flags` those that do not.
// Fails with a usage line on an unknown option or a missing value.
toolArgs tool_splitArgs(int argc, char** argv, int from, const std::vector<std::string>& valued,
                        const std::vector<std::string>& flags = {});
// The value of the last occurrence of `name`, or nullptr.
const char* tool_option(const toolArgs& a, const std::string& name);
bool tool_hasFlag(const toolArgs& a, const std::string& name);
