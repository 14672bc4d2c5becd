// tarnwick-client: registers, logs in and watches a room of a server, drives
// bots against it, and speaks to its admin socket.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/commands.h"
#include "common/cli.h"
#include "core/config.h"
#include "net/packet.h"

namespace {

// The defaults named in this text are written out a second time in the code below: port 10101,
// protocol 1, a timeout and interval of 1000, ten seconds of bots. A change to one of them has to
// be made in both places.
const char* const helpText = R"(usage: tarnwick-client [--host H] [--port P] COMMAND ...

Commands:
  register NAME PASSWORD [--fashion V0,...,V9]
                    create an account; prints the reply in words
                    ("registered", "refused: name taken", ...)
  login NAME PASSWORD
                    log in once; prints the reply and, when accepted, its
                    fields (uid, token, map, position, fashion)
  watch NAME PASSWORD [--seconds S] [--interval MS]
                    log in, keep the session alive and show the room: players
                    with position, experience and stun, items with their phase,
                    chat messages; redrawn in place on a terminal, printed as a
                    new block every MS milliseconds (default 1000) when it
                    changed into a pipe; until interrupted or for S seconds
  bots N [--seconds S] [--map M] [--world DIR] [--prefix P] [--password W]
                    N bots register (or reuse their accounts PNNNN), log in,
                    walk, drop bombs, chat, ask for what they see and take
                    warps; with --map M they make for map M and stay there.
                    They learn the maps from DIR/server.dat and DIR/map/<n>.esm
                    (default: the current directory). A live status line on a
                    terminal, a summary at the end (default 10 seconds).
  admin [COMMAND ...] [--socket PATH]
                    send a console command to a running server through its
                    admin socket (default ./admin.sock) and print the output;
                    with no command, read command lines from standard input

Options:
  --host H          server address (default 127.0.0.1)
  --port P          server UDP port (default 10101)
  --protocol V      protocol version that logins carry (default 1)
  --version         print the tool's version and the protocol version
  -h, --help        print this help
  --timeout MS      wait for a reply this long before sending again (default
                    1000); a request is sent at most 3 times

Exit status: 0 on success; 1 when the server refused or did not answer, a bot
run was not clean (a bot could not log in, or a reply went missing), or a
file or socket could not be used; 2 on a bad command line.
)";

void printHelp()
{
    std::fputs(helpText, stdout);
}

// Gives dflt when the option is absent, otherwise its value, with lo and hi both allowed. The
// narrowing casts of the callers rest on these bounds: --port stops at 65535 and so fits u16, and
// --map stops at 0x7FFFFFFF, the largest int.
u32 numberOption(const toolArgs& a, const char* name, u32 dflt, u32 lo, u32 hi)
{
    const char* v = tool_option(a, name);
    if (!v)
        return dflt;
    // Parsed into 64 bits so that the full u32 range fits, which --protocol needs with its upper
    // bound of 0xFFFFFFFF. The return below relies on tool_usage not coming back, since a failed
    // parse leaves no number to use.
    i64 n;
    if (!tool_parseInt(v, lo, hi, n))
        tool_usage("%s takes a whole number from %u to %u, not '%s'", name, lo, hi, v);
    return u32(n);
}

// Demands exactly n words besides the options, so a surplus word ends the run just as a missing
// one does.
void needPositional(const toolArgs& a, std::size_t n, const char* usage)
{
    if (a.positional.size() != n)
        tool_usage("usage: tarnwick-client %s", usage);
}

// The data buildRegister puts into the packet, handed through client_exchange as an untyped
// pointer. It has to stay alive and unchanged for the whole exchange, because each try reads it
// again.
struct registerRequest {
    u8 name[16];
    u8 password[16];
    fashion_t fashion;
};

// Has the shape client_exchange expects of a builder: it is called once per try with the same
// stamp, and ctx must point to a registerRequest. The header carries NET_NO_USER because no login
// has supplied a uid at this point.
void buildRegister(u32 stamp, const void* ctx)
{
    const auto* r = static_cast<const registerRequest*>(ctx);
    game_packetHeader(0, stamp, NET_NO_USER, TYPE_REGISTER);
    game_packetName(r->name);
    game_packetPassword(r->password);
    game_packetFashion(r->fashion);
}

// Splits V0,...,V9 at the commas into the ten fashion values. Without the option all ten are zero.
fashion_t fashionOption(const char* v)
{
    fashion_t f{};
    if (!v)
        return f;
    std::string s = v;
    // at is where the current part starts and end is the comma behind it. For "5,200,..." the
    // first part is "5" with end at 1, so at becomes 2 and the next part is "200".
    std::size_t at = 0;
    for (int i = 0; i < 10; ++i) {
        std::size_t end = s.find(',', at);
        std::string part = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
        i64 n;
        // The second test counts the commas: one must follow each of the first nine values and
        // none the tenth. With nine values the search already finds no comma at i = 8, and with
        // eleven it still finds one at i = 9; both are refused.
        if (!tool_parseInt(part.c_str(), 0, i == 1 ? 255 : 65535, n) ||
            (i < 9) != (end != std::string::npos))
            tool_usage("--fashion takes ten values V0,...,V9 (value 1 from 0 to 255, the others "
                       "from 0 to 65535)");
        f[i] = u16(n);
        at = end + 1;
    }
    return f;
}

// Refuses a text that client_textField would otherwise cut to 15 bytes without a word, which would
// register or log in under a different name or password than the one typed.
void checkName(const std::string& what, const std::string& v)
{
    if (v.size() > 15)
        tool_usage("%s '%s' is longer than 15 characters", what.c_str(), v.c_str());
}

int cmdRegister(const clientOptions& o, const toolArgs& a)
{
    needPositional(a, 2, "register NAME PASSWORD [--fashion V0,...,V9]");
    checkName("name", a.positional[0]);
    checkName("password", a.positional[1]);
    registerRequest r;
    client_textField(r.name, a.positional[0]);
    client_textField(r.password, a.positional[1]);
    r.fashion = fashionOption(tool_option(a, "--fashion"));
    // The socket is opened after the arguments have been checked, so a bad command line ends
    // before anything is sent.
    int fd = client_connect(o);
    serverPacket reply;
    // Every try carries the same stamp, so a repeat of a request whose reply
    // was lost is answered "registered" again.
    if (!client_exchange(fd, o, client_newStamp(), buildRegister, &r, TYPE_REGISTERED,
                         TYPE_NAMESHORT, reply))
        tool_fail("no reply from %s:%u", o.host.c_str(), o.port);
    // Refusals also end the exchange as valid replies, because any type from TYPE_REGISTERED to
    // TYPE_NAMESHORT is accepted. The exit status therefore depends on the type and not on whether
    // a reply came.
    std::printf("%s\n", client_replyWords(reply.type));
    return reply.type == TYPE_REGISTERED ? 0 : 1;
}

int cmdLogin(const clientOptions& o, const toolArgs& a)
{
    needPositional(a, 2, "login NAME PASSWORD");
    checkName("name", a.positional[0]);
    checkName("password", a.positional[1]);
    int fd = client_connect(o);
    serverPacket reply;
    if (!client_login(fd, o, a.positional[0], a.positional[1], reply))
        tool_fail("no reply from %s:%u", o.host.c_str(), o.port);
    std::printf("%s\n", client_replyWords(reply.type));
    if (reply.type != TYPE_LOGINOK)
        return 1;
    client_printLogin(reply);
    return 0;
}

int cmdWatch(const clientOptions& o, const toolArgs& a)
{
    needPositional(a, 2, "watch NAME PASSWORD [--seconds S] [--interval MS]");
    checkName("name", a.positional[0]);
    checkName("password", a.positional[1]);
    watchOptions w;
    // 0 is both the default and an allowed value, so "--seconds 0" behaves like leaving the option
    // out. The upper bounds of both options fit an int.
    w.seconds = int(numberOption(a, "--seconds", 0, 0, 1000000));
    w.intervalMs = int(numberOption(a, "--interval", 1000, 50, 3600000));
    return client_watch(o, a.positional[0], a.positional[1], w);
}

int cmdBots(const clientOptions& o, const toolArgs& a)
{
    needPositional(a, 1, "bots N [--seconds S] [--map M] [--world DIR]");
    botOptions b;
    i64 n;
    if (!tool_parseInt(a.positional[0].c_str(), 1, 100000, n))
        tool_usage("bots takes a number of bots from 1 to 100000, not '%s'", a.positional[0].c_str());
    b.count = int(n);
    b.seconds = int(numberOption(a, "--seconds", 10, 1, 1000000));
    // Asked for separately because map 0 is a valid target: without the option targetMap keeps its
    // -1, and the default of 0 passed here is not used.
    if (tool_option(a, "--map"))
        b.targetMap = int(numberOption(a, "--map", 0, 0, 0x7FFFFFFF));
    if (const char* v = tool_option(a, "--world"))
        b.world = v;
    if (const char* v = tool_option(a, "--prefix"))
        b.prefix = v;
    if (const char* v = tool_option(a, "--password"))
        b.password = v;
    checkName("password", b.password);
    // The longest number is that of count - 1. For 1000 bots that is 999 with three digits, so the
    // prefix may have 1 to 12 characters.
    if (b.prefix.size() + std::to_string(b.count - 1).size() > 15 || b.prefix.size() < 1)
        tool_usage("--prefix '%s' leaves no room for the bot numbers in a 15-character name",
                   b.prefix.c_str());
    if (b.password.size() < 3)
        tool_usage("--password must have at least 3 characters");
    return client_bots(o, b);
}

int cmdAdmin(const toolArgs& a)
{
    const char* path = tool_option(a, "--socket");
    std::vector<std::string> commands;
    // The words are joined with blanks into a single command, so "admin a b c" sends the one line
    // "a b c". With no words the list stays empty, which makes client_admin read standard input.
    if (!a.positional.empty()) {
        std::string line;
        for (const auto& p : a.positional)
            line += (line.empty() ? "" : " ") + p;
        commands.push_back(line);
    }
    return client_admin(path ? path : "admin.sock", commands);
}

}  // namespace

int main(int argc, char** argv)
{
    tool_name = "tarnwick-client";
    if (tool_helpOrVersion(argc, argv, printHelp))
        return 0;
    // The command is the first word that is neither an option nor its value.
    static const std::vector<std::string> common = {"--host", "--port", "--protocol", "--timeout"};
    // Just the four common options are stepped over here, each with its value. An option of a
    // single command has to follow that command: in "--seconds 5 watch" the word "--seconds"
    // itself is taken as the command. A common option at the very end moves cmdAt past argc, hence
    // the >= test below.
    int cmdAt = 1;
    while (cmdAt < argc) {
        std::string arg = argv[cmdAt];
        bool isCommon = false;
        for (const auto& c : common)
            isCommon |= c == arg;
        if (!isCommon)
            break;
        cmdAt += 2;
    }
    if (cmdAt >= argc)
        tool_usage("no command given");
    std::string cmd = argv[cmdAt];

    // One row per command. options names those that take a value, beyond the common ones; run is a
    // plain function pointer, so the lambda for admin, which drops the unused client options,
    // cannot capture anything.
    struct command {
        const char* name;
        std::vector<std::string> options;
        int (*run)(const clientOptions&, const toolArgs&);
    };
    const command commands[] = {
        {"register", {"--fashion"}, cmdRegister},
        {"login", {}, cmdLogin},
        {"watch", {"--seconds", "--interval"}, cmdWatch},
        {"bots", {"--seconds", "--map", "--world", "--prefix", "--password"}, cmdBots},
        {"admin", {"--socket"}, [](const clientOptions&, const toolArgs& a) { return cmdAdmin(a); }},
    };
    for (const command& c : commands) {
        if (cmd != c.name)
            continue;
        // The splitter has to know which options take a value, or it could not tell "5" in
        // "--seconds 5" from a positional word.
        std::vector<std::string> valued = c.options;
        valued.insert(valued.end(), common.begin(), common.end());
        // Options may stand before or after the command.
        std::vector<char*> rest;
        // Leaves out the program name and the command word, so that the positional words counted
        // by needPositional are the command's own arguments.
        for (int i = 1; i < argc; ++i)
            if (i != cmdAt)
                rest.push_back(argv[i]);
        toolArgs a = tool_splitArgs(int(rest.size()), rest.data(), 0, valued);
        clientOptions o;
        if (const char* h = tool_option(a, "--host"))
            o.host = h;
        o.port = u16(numberOption(a, "--port", 10101, 1, 65535));
        o.version = numberOption(a, "--protocol", 1, 0, 0xFFFFFFFFu);
        o.timeoutMs = int(numberOption(a, "--timeout", 1000, 10, 600000));
        // Must be set before run is called, because the version reaches the packets through this
        // global and not through a builder's arguments.
        server_version = o.version;  // what game_packetVersion writes
        return tool_finish(c.run(o, a));
    }
    tool_usage("unknown command '%s'", cmd.c_str());
}
