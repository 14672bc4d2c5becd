/*
 * Gives command-line tools one way to report errors, handle files, read numbers and split
 * arguments. Messages go to standard error behind tool_name; tool_fail ends the process with
 * status 1, tool_usage with 2. The file and number functions instead return false and leave the
 * decision to the caller. tool_splitArgs collects the options that tool_option and tool_hasFlag
 * then look up.
 */
#include "common/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/config.h"

const char* tool_name = "tarnwick-tool";

namespace {
void vline(const char* prefix, const char* fmt, va_list ap)
{
    std::fprintf(stderr, "%s: %s", tool_name, prefix);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}
}  // namespace

void tool_fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vline("", fmt, ap);
    va_end(ap);
    std::exit(1);
}

void tool_usage(const char* fmt, ...)
{
    // Does not go through vline, because the hint about --help has to come before the end of the
    // line.
    std::fprintf(stderr, "%s: ", tool_name);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, " (see %s --help)\n", tool_name);
    std::exit(2);
}

void tool_warn(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vline("warning: ", fmt, ap);
    va_end(ap);
}

bool tool_isHelp(const char* arg)
{
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
           std::strcmp(arg, "help") == 0;
}

bool tool_helpOrVersion(int argc, char** argv, void (*printHelp)())
{
    if (argc < 2)
        tool_usage("no command given");
    if (std::strcmp(argv[1], "--version") == 0) {
        server_printVersion(tool_name, stdout);
        return true;
    }
    bool help = tool_isHelp(argv[1]);
    // Leaves out the bare word "help", which may be an ordinary argument here. A "-h" given as the
    // value of an option counts as well.
    for (int i = 2; i < argc && !help; ++i)
        help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
    if (help)
        printHelp();
    return help;
}

std::string tool_count(u64 n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

int tool_finish(int status)
{
    // errno still holds the reason of the write that failed first, when a
    // result was written before and the error only stuck to the stream.
    tool_flushOut();
    return status;
}

void tool_flushOut()
{
    // ferror catches a write that failed earlier, even when this flush itself succeeds.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return;
    // A reader that has read all it wanted (`| head`) is no failure: end
    // quietly, as a program that the broken pipe's signal ended would.
    if (errno == EPIPE)
        std::_Exit(0);
    tool_fail("cannot write standard output: %s", errno ? std::strerror(errno) : "write error");
}

bool tool_readFile(const std::string& path, std::vector<u8>& out, std::string& err)
{
    // Windows refuses to open a directory ("Permission denied"); say what
    // it is, as Linux does.
    std::error_code ec;
    // With `ec` this does not throw; a missing path gives false and gets its reason from fopen
    // below.
    if (std::filesystem::is_directory(path, ec)) {
        err = std::strerror(EISDIR);
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = std::strerror(errno);
        return false;
    }
    out.clear();
    u8 buf[65536];
    std::size_t got;
    errno = 0;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + got);
    bool bad = std::ferror(f);
    // Read before fclose, which may change errno. On failure `out` keeps the bytes read so far.
    int why = errno;  // EISDIR for a directory: "Is a directory"
    std::fclose(f);
    if (bad)
        err = why ? std::strerror(why) : "read error";
    return !bad;
}

bool tool_writeFile(const std::string& path, const std::vector<u8>& data, std::string& err)
{
    // Empties an existing file at once, so a later failure leaves it incomplete.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        err = std::strerror(errno);
        return false;
    }
    errno = 0;
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered bytes may reach the system only here, so a full disk can show up now although
    // fwrite succeeded.
    if (std::fflush(f) != 0)
        ok = false;
    int why = errno;  // ENOSPC, EFBIG: the whole file could not be written
    if (std::fclose(f) != 0) {
        ok = false;
        why = why ? why : errno;
    }
    if (!ok)
        err = why ? std::strerror(why) : "write error";
    return ok;
}

bool tool_parseInt(const char* text, i64 lo, i64 hi, i64& out)
{
    if (!text || !*text)
        return false;
    // strtoll does not clear errno itself. It clamps a number that is too large and sets ERANGE,
    // without which the clamped value could pass as in range.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool tool_parseU32(const char* text, u32& out)
{
    // The wider type lets "-1" and "4294967296" be refused instead of wrapping around.
    i64 v;
    if (!tool_parseInt(text, 0, 0xFFFFFFFFll, v))
        return false;
    out = u32(v);
    return true;
}

bool tool_parseFloat(const char* text, f32& out)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char* end = nullptr;
    float v = std::strtof(text, &end);
    // strtof reads "inf" and "nan" without an error, hence the isfinite test.
    if (errno || *end || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

std::string tool_formatFloat(f32 v)
{
    char buf[32];
    // Nine digits are enough for any finite float. For 2.5, one digit gives "2", which reads back
    // differently, and two give "2.5", which ends the loop.
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, double(v));
        if (std::strtof(buf, nullptr) == v)
            break;
    }
    return buf;
}

toolArgs tool_splitArgs(int argc, char** argv, int from, const std::vector<std::string>& valued,
                        const std::vector<std::string>& flags)
{
    toolArgs a;
    for (int i = from; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "--" and arguments with a single dash, such as "-5", are positional.
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            bool isValued = false, isFlag = false;
            for (const auto& v : valued)
                isValued |= v == arg;
            for (const auto& f : flags)
                isFlag |= f == arg;
            if (isFlag) {
                a.options.emplace_back(arg, "");
                continue;
            }
            if (!isValued)
                tool_usage("unknown option %s", arg.c_str());
            if (i + 1 >= argc)
                tool_usage("option %s needs a value", arg.c_str());
            // Takes the next argument whatever it looks like, even one that starts with "--".
            a.options.emplace_back(arg, argv[++i]);
            continue;
        }
        a.positional.push_back(arg);
    }
    return a;
}

// The pointer refers to text inside `a`, so it must not outlive it. A flag gives an empty string,
// not nullptr.
const char* tool_option(const toolArgs& a, const std::string& name)
{
    const char* v = nullptr;
    for (const auto& [k, val] : a.options)
        if (k == name)
            v = val.c_str();
    return v;
}

bool tool_hasFlag(const toolArgs& a, const std::string& name)
{
    for (const auto& [k, val] : a.options)
        if (k == name)
            return true;
    return false;
}
