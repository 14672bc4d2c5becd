// The server's command line: a table of options, each with its own small
// apply function, so that a new option is one row and one field.
#include "server/options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "platform/service.h"
#include "server/http.h"
#include "store/pg.h"

// Turns the command line into a serverOptions by way of one table, which also yields the usage
// text. options_parse walks the arguments, findRow picks the row for a name, and the row's apply
// function checks the value and stores it in the struct passed in, or gives a reason for refusing
// it. The first refusal ends parsing with status 2, and fields set by earlier arguments stay set.
// Help and version are merely noted during the walk and acted on once the whole line has been
// accepted.
serverOptions server_options;

namespace {

// valueName decides more than the usage text: options_parse takes a value exactly when it is set.
// shortName may be null, but longName may not, because findRow and the usage text use it
// unchecked.
struct optionRow {
    const char* shortName;  // "-C", or nullptr
    const char* longName;   // "--dir"
    const char* valueName;  // "DIR"; nullptr for an option without a value
    const char* help;
    // Takes the value (nullptr for a flag); false with `why` set refuses it.
    bool (*apply)(serverOptions& o, const char* value, std::string& why);
};

// The usage text lists the rows in this order, and findRow returns the first match. The lambdas
// capture nothing, which is what lets them convert to plain function pointers. In a flag's row the
// assignment is also the result, so it sets the field and returns true.
const optionRow OPTIONS[] = {
    {"-h", "--help", nullptr, "print this help and exit",
     [](serverOptions& o, const char*, std::string&) { return o.help = true; }},
    {nullptr, "--version", nullptr, "print the version and the protocol version and exit",
     [](serverOptions& o, const char*, std::string&) { return o.version = true; }},
    {"-C", "--dir", "DIR", "work in DIR (server.dat, map/, server.db, admin.sock)",
     [](serverOptions& o, const char* v, std::string& why) {
         // An empty dir in serverOptions means the current directory, so "--dir=" would otherwise
         // pass silently for an option that was not given.
         if (!*v) {
             why = "an empty directory name";
             return false;
         }
         o.dir = v;
         return true;
     }},
    {nullptr, "--bind", "ADDR", "listen on the local IPv4 address ADDR only (default: all)",
     [](serverOptions& o, const char* v, std::string& why) {
         if (!options_parseIpv4(v, o.bindIp)) {
             why = "not an IPv4 address";
             return false;
         }
         o.bindText = v;
         return true;
     }},
    {"-q", "--quiet", nullptr, "no event lines (logins, logouts, kicks ...) on standard error",
     [](serverOptions& o, const char*, std::string&) { return o.quiet = true; }},
    {nullptr, "--http", "ADDR:PORT",
     "serve /metrics, a status page and its JSON on TCP ADDR:PORT, read-only",
     [](serverOptions& o, const char* v, std::string& why) {
         // Tested before the address, so a build without the endpoint gives this reason even when
         // the address is malformed too.
         if (!http_available()) {
             why = "this build has no HTTP endpoint (it was built without cpp-httplib)";
             return false;
         }
         if (!http_parseAddress(v, o.httpHost, o.httpPort)) {
             why = "not ADDR:PORT (such as 127.0.0.1:8080)";
             return false;
         }
         return true;
     }},
    {nullptr, "--register-limit", "N[:R]",
     "let each address register N accounts at once, then R a second (default 64:1; a /24 four times "
     "as many); off: no limit",
     [](serverOptions& o, const char* v, std::string& why) {
         if (!options_parseRegisterLimit(v, o.registerBurst, o.registerRate)) {
             why = "not off, N or N:R (numbers from 1 to 1000000)";
             return false;
         }
         return true;
     }},
    {nullptr, "--store", "URI",
     "keep the accounts in PostgreSQL (a libpq URI, postgresql://HOST/DB; the password from ~/.pgpass, "
     "PGPASSFILE, a service file or PGPASSWORD, never the URI), shared with every server started on it",
     [](serverOptions& o, const char* v, std::string& why) {
         // pg_checkUri is handed why, so the reason in the refusal is its own; the URI is stored
         // only once it passes.
         if (!pg_checkUri(v, why))
             return false;
         o.store = v;
         return true;
     }},
    {nullptr, "--lease-seconds", "N",
     "with --store: a login holds its account for N seconds (1 to 3600, default 30), renewed while online; a "
     "server that dies lets its players log in elsewhere after that",
     [](serverOptions& o, const char* v, std::string& why) {
         char* end = nullptr;
         const unsigned long n = std::strtoul(v, &end, 10);
         // An empty value is caught by *v and trailing text by *end, so "30s" is refused. strtoul
         // accepts a minus sign and wraps, so "-1" becomes a huge number, and an overflow yields
         // the largest one; both fail the upper bound. The range check comes before the cast to
         // u32, so nothing is cut off there.
         if (!*v || *end || n < 1 || n > 3600) {
             why = "not a number of seconds from 1 to 3600";
             return false;
         }
         o.leaseSeconds = u32(n);
         return true;
     }},
};

// Compares nameLen characters because arg may run on: for "--dir=/srv" the length is 5 and the
// rest is ignored. The row's name must have that same length, so an abbreviation such as "--di"
// finds nothing and gives nullptr.
const optionRow* findRow(const char* arg, std::size_t nameLen)
{
    for (const optionRow& r : OPTIONS) {
        if (r.shortName && std::strlen(r.shortName) == nameLen && std::strncmp(arg, r.shortName, nameLen) == 0)
            return &r;
        if (std::strlen(r.longName) == nameLen && std::strncmp(arg, r.longName, nameLen) == 0)
            return &r;
    }
    return nullptr;
}

// One line and a pointer to the usage, as the tools refuse theirs.
int refuse(std::FILE* err, const std::string& reason)
{
    std::fprintf(err, "tarnwick-server: %s (see tarnwick-server --help)\n", reason.c_str());
    return 2;
}

}  // namespace

void options_printUsage(std::FILE* to)
{
    // The names' column as wide as the widest; descriptions wrapped at 79
    // columns under their own column.
    auto namesOf = [](const optionRow& r) {
        // Four spaces stand in for a missing short name, the width of "-C, ", so the long names
        // line up.
        std::string names = r.shortName ? std::string(r.shortName) + ", " + r.longName : std::string("    ") + r.longName;
        if (r.valueName)
            names += std::string(" ") + r.valueName;
        return names;
    };
    std::size_t width = 0;
    for (const optionRow& r : OPTIONS)
        width = std::max(width, namesOf(r).size());
    // Two spaces of indent, the names, and two of gap. The widest entry, --register-limit with its
    // value, takes 26, which gives column 30 and room 49. These are unsigned, so the names must
    // stay narrow enough for column to remain below 79, or room wraps to a huge value.
    const std::size_t column = 2 + width + 2, room = 79 - column;
    std::fprintf(to, "usage: tarnwick-server [options]\n\nOptions:\n");
    for (const optionRow& r : OPTIONS) {
        std::string line = "  " + namesOf(r);
        line.resize(column, ' ');
        std::string text = r.help;
        while (text.size() > room) {
            // Looks backwards from index room, so the piece before the space is at most room
            // characters long; the space itself is dropped by the erase below.
            std::size_t cut = text.rfind(' ', room);
            // A word longer than the room is left whole on its line. Without this test npos + 1
            // would be 0, the erase would remove nothing and the loop would not end.
            if (cut == std::string::npos || cut == 0)
                break;
            line += text.substr(0, cut) + "\n" + std::string(column, ' ');
            text.erase(0, cut + 1);
        }
        line += text;
        std::fprintf(to, "%s\n", line.c_str());
    }
    std::fprintf(to,
                 "\nWithout options the server works in the current directory and listens\n"
                 "on every local address at the port that server.dat names.\n");
    if (sys_serviceAvailable)
        std::fprintf(to,
                     "\nAs a service (from an administrator's prompt):\n"
                     "  tarnwick-server service install [-C DIR] [options]\n"
                     "        registers the service: it starts with the system and runs the\n"
                     "        server in DIR with these options (net start tarnwick starts it now)\n"
                     "  tarnwick-server service remove\n"
                     "        removes it\n");
}

// Writes ip only after the whole text has been accepted, so a refusal leaves the caller's value
// alone.
bool options_parseIpv4(const char* text, u32& ip)
{
    u8 bytes[4];
    const char* s = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *s++ != '.')
            return false;
        int digits = 0, value = 0;
        // Reads up to four digits so that a fourth can be seen and refused below, which also keeps
        // value under 10000. Leading zeros stay decimal: "010" is 10.
        while (*s >= '0' && *s <= '9' && digits < 4) {
            value = value * 10 + (*s++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        bytes[i] = u8(value);
    }
    if (*s)
        return false;
    std::memcpy(&ip, bytes, 4);
    return true;
}

bool options_parseRegisterLimit(const char* text, u32& burst, u32& rate)
{
    // Only burst changes here; rate keeps its value, as a burst of 0 already means no limit.
    if (std::strcmp(text, "off") == 0) {
        burst = 0;
        return true;
    }
    // A number from 1 to 1000000 at `s`, up to `end` (':' or the end).
    auto number = [](const char*& s, u32& out) {
        // v is at most 1000000 before each multiplication, so it cannot overflow 32 bits. The
        // digit test limits leading zeros: eight digits such as "00000064" are accepted, a ninth
        // is refused.
        u32 v = 0;
        int digits = 0;
        for (; *s >= '0' && *s <= '9'; ++s, ++digits)
            if (digits > 7 || (v = v * 10 + u32(*s - '0')) > 1000000)
                return false;
        out = v;
        return digits > 0 && v >= 1;
    };
    const char* s = text;
    // r starts from the caller's rate, so a plain N keeps it: "100" with the default rate gives
    // 100:1. Both results stay in locals until the text is fully read, so "5:" changes nothing.
    u32 b = 0, r = rate;
    if (!number(s, b))
        return false;
    if (*s == ':' && !number(++s, r))
        return false;
    if (*s)
        return false;
    burst = b;
    rate = r;
    return true;
}

int options_parse(int argc, char** argv, serverOptions& o, std::FILE* out, std::FILE* err)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Catches an empty argument and a lone "-" as well as plain words, since the server takes
        // no positional arguments.
        if (arg[0] != '-' || !arg[1])
            return refuse(err, std::string("unexpected argument '") + arg + "'");
        // "--name=value" as well as "--name value".
        const char* eq = arg[1] == '-' ? std::strchr(arg, '=') : nullptr;
        // An equals sign splits the name only after "--"; "-C=DIR" is looked up whole and is
        // unknown. The split is at the first one, so a value may contain more of them.
        std::size_t nameLen = eq ? std::size_t(eq - arg) : std::strlen(arg);
        const optionRow* row = findRow(arg, nameLen);
        if (!row)
            return refuse(err, std::string("unknown option '") + arg + "'");
        const char* value = nullptr;
        // The next argument is taken as the value whatever it looks like, even when it begins with
        // a dash.
        if (row->valueName) {
            if (eq)
                value = eq + 1;
            else if (i + 1 < argc)
                value = argv[++i];
            else
                return refuse(err, std::string("option '") + row->longName + "' needs a value");
        } else if (eq) {
            return refuse(err, std::string("option '") + row->longName + "' takes no value");
        }
        std::string why;
        // A row without a value must return true from apply: value is null for it, and building
        // this message would add a null pointer to a string.
        if (!row->apply(o, value, why))
            return refuse(err, std::string("cannot use ") + row->longName + " '" + value + "': " + why);
    }
    // Reached only when all arguments were accepted, so a bad option after --help still gives
    // status 2. When both are given, help wins over version.
    if (o.help) {
        options_printUsage(out);
        return 0;
    }
    if (o.version) {
        server_printVersion("tarnwick-server", out);
        return 0;
    }
    return -1;
}
