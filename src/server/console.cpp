// The administrator console: a prompt, one line of at most 255 characters,
// split into words at spaces, and one command run on the world's owner.
#include "server/console.h"

#include <climits>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/pg.h"
#include "store/store.h"
#include "accounts/digest.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/events.h"
#include "core/output.h"
#include "core/owner.h"
#include "platform/memfile.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "server/console_hint.h"
#include "server/report.h"
#include "world/chat.h"
#include "world/frequency.h"

namespace {

constexpr int LINE_SIZE = 256;
constexpr int MAX_WORDS = 3;  // no command uses more

const char* const HELP_TEXT =
    "  list <all/online/banned/map/*user*>\n"
    "  ban <user>\n"
    "  unban <user>\n"
    "  freeze <user>\n"
    "  unfreeze <user>\n"
    "  setSeq <user> <seq>\n"
    "  announce <message>\n"
    "  kick <user>\n"
    "  setPass <user> <pass>\n"
    "  setName <user> <name>\n"
    "  setMap <user> <map>\n"
    "  setExp <user> <exp>\n"
    "  setState <user> <state>\n"
    "  cls\n"
    "  save\n"
    "  help\n";

// Reads a signed decimal number: white space skipped, an optional sign, the
// digits up to the first non-digit. No digit gives 0. A number beyond the
// signed 32-bit range gives the nearest end of that range.
i32 readNumber(const char* s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    i64 value = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        value = value * 10 + (*s - '0');
        if (value > i64(INT_MAX) + 1)
            value = i64(INT_MAX) + 1;  // saturated: more digits change nothing
    }
    if (negative)
        return value > INT_MAX ? INT_MIN : i32(-value);
    return value > INT_MAX ? INT_MAX : i32(value);
}

// The first 15 characters of `word`, then zeros to 16 bytes.
void fieldOf(const char* word, u8 field[16])
{
    std::memset(field, 0, 16);
    std::size_t n = std::strlen(word);
    std::memcpy(field, word, n < 15 ? n : 15);
}

void listUser(const user* u, std::FILE* out)
{
    std::fprintf(out, "  On?: %d\n", (u->flags & USER_ONLINE) ? 1 : 0);
    std::fprintf(out, "  Exp: %d\n", u->exp);
    std::fprintf(out, "  Map: %d\n", i32(u->map));
    std::fprintf(out, "  IP: %08X\n", u->ip);
}

// The commands that name a user; the value word is the third word.
enum class UserCommand { Ban, Unban, Freeze, Unfreeze, SetSeq, SetPass, SetName, SetMap, SetState, SetExp, Kick };

// What a command that changed a user says on standard error: its word, the
// user and what it holds now. The commands with an event line of their own
// (ban, unban, kick) need none.
std::string confirmation(UserCommand c, const user* u)
{
    const std::string who = event_userText(u);
    switch (c) {
    case UserCommand::Freeze: return "freeze " + who + ": frozen, cannot move or drop until unfreeze";
    case UserCommand::Unfreeze: return "unfreeze " + who + ": can move and drop again";
    case UserCommand::SetSeq: return "setSeq " + who + ": seq " + std::to_string(u->seq);
    case UserCommand::SetPass: return "setPass " + who + ": password changed";
    case UserCommand::SetName: return "setName " + who + ": renamed";
    case UserCommand::SetMap: return "setMap " + who + ": map " + std::to_string(u->map);
    case UserCommand::SetState: return "setState " + who + ": state " + std::to_string(u->state);
    case UserCommand::SetExp: return "setExp " + who + ": exp " + std::to_string(u->exp);
    default: return "";
    }
}

// The stored fields a command changes.
u32 editedFields(UserCommand c)
{
    switch (c) {
    case UserCommand::SetSeq: return PG_FIELD_SEQ;
    case UserCommand::SetPass: return PG_FIELD_PASS;
    case UserCommand::SetName: return PG_FIELD_NAME;
    case UserCommand::SetMap: return PG_FIELD_MAP;
    case UserCommand::SetState: return PG_FIELD_STATE;
    case UserCommand::SetExp: return PG_FIELD_EXP;
    case UserCommand::Kick: return 0;
    case UserCommand::Ban:
    case UserCommand::Unban: return PG_FIELD_BANNED;
    default: return PG_FIELD_FROZEN;
    }
}

void runUserCommand(UserCommand c, const char* userWord, const char* value, std::FILE* out, std::string* note)
{
    user* u = user_findByConsoleWord(userWord);
    if (!u) {
        std::fputs("  Console:Error - User does not exist\n", out);
        return;
    }
    bool needsValue = c == UserCommand::SetSeq || c == UserCommand::SetPass || c == UserCommand::SetName ||
                      c == UserCommand::SetMap || c == UserCommand::SetState || c == UserCommand::SetExp;
    if (needsValue && !value)
        return;
    u8 field[16];
    switch (c) {
    case UserCommand::Ban:
        event_note("ban %s%s", event_userText(u).c_str(), (u->flags & USER_ONLINE) ? ": logged out" : "");
        u->flags |= USER_BANNED;
        user_leave(u);
        break;
    case UserCommand::Unban:
        event_note("unban %s", event_userText(u).c_str());
        u->flags &= u8(~USER_BANNED);
        break;
    case UserCommand::Freeze: u->flags |= USER_FROZEN; break;
    case UserCommand::Unfreeze: u->flags &= u8(~USER_FROZEN); break;
    case UserCommand::SetSeq: u->seq = u16(readNumber(value)); break;
    case UserCommand::SetPass:
        fieldOf(value, field);
        util_digest(u->passHash, field);
        break;
    case UserCommand::SetName:
        fieldOf(value, field);
        user_setName(u, field);
        break;
    case UserCommand::SetMap: {
        u32 map = u32(readNumber(value));
        map_removeUser(u->map, u);
        map_addUser(map, u);
        u->map = map;
        break;
    }
    case UserCommand::SetState: u->state = u16(readNumber(value)); break;
    case UserCommand::SetExp: u->exp = readNumber(value); break;
    case UserCommand::Kick:
        if (u->flags & USER_ONLINE)
            event_note("kick %s: logged out", event_userText(u).c_str());
        user_leave(u);
        return;  // nothing stored changes
    }
    pg_edit(u, editedFields(c));  // an account held on another server: the fields alone
    journal_mark(u);
    if (note)
        *note = confirmation(c, u);
}

struct NamedUserCommand {
    const char* word;
    UserCommand command;
};

// Command words in the order they are tried; "list", "announce", "cls",
// "save" and "help" take their places in console_execute.
constexpr NamedUserCommand USER_COMMANDS_BEFORE_ANNOUNCE[] = {
    {"ban", UserCommand::Ban},         {"unban", UserCommand::Unban},     {"freeze", UserCommand::Freeze},
    {"unfreeze", UserCommand::Unfreeze}, {"setSeq", UserCommand::SetSeq}, {"setPass", UserCommand::SetPass},
    {"setName", UserCommand::SetName}, {"setMap", UserCommand::SetMap},   {"setState", UserCommand::SetState},
    {"setExp", UserCommand::SetExp},
};

void runCommand(char* const words[MAX_WORDS], const u8 copy[LINE_SIZE], std::FILE* out, bool escape,
                std::string* note)
{
    const char* cmd = words[0];
    if (std::strcmp(cmd, "list") == 0) {
        const char* what = words[1];
        if (!what)
            return;
        if (std::strcmp(what, "all") == 0)
            user_listAll(out, escape);
        else if (std::strcmp(what, "online") == 0)
            user_listOnline(out, escape);
        else if (std::strcmp(what, "banned") == 0)
            user_listBanned(out, escape);
        else if (std::strcmp(what, "map") == 0)
            map_listAll(out, escape);
        else if (const user* u = user_findByConsoleWord(what))
            listUser(u, out);
        else
            std::fputs("  Console:Error - User does not exist\n", out);
        return;
    }
    for (const NamedUserCommand& c : USER_COMMANDS_BEFORE_ANNOUNCE) {
        if (std::strcmp(cmd, c.word) == 0) {
            if (words[1])
                runUserCommand(c.command, words[1], words[2], out, note);
            return;
        }
    }
    if (std::strcmp(cmd, "announce") == 0) {
        std::memcpy(server_announce, copy + 9, sizeof server_announce);
        server_announce[sizeof server_announce - 1] = 0;
        chat_noteAnnounce(server_announce);
        int reached = chat_announce(server_announce);
        if (server_announce[0])
            event_note("announce \"%s\" posted to the chat of %d %s",
                       event_escape(server_announce, sizeof server_announce).c_str(), reached,
                       reached == 1 ? "frequency" : "frequencies");
    } else if (std::strcmp(cmd, "kick") == 0) {
        if (words[1])
            runUserCommand(UserCommand::Kick, words[1], nullptr, out, note);
    } else if (std::strcmp(cmd, "cls") == 0) {
        sys_cls(out);
    } else if (std::strcmp(cmd, "help") == 0) {
        std::fputs(HELP_TEXT, out);
    }
}

// For the operator on standard error, after the command's own output: the
// hint for the line, then what the command confirms.
void hintFor(const char* line, const std::string& note)
{
    std::string hint = console_hint(line);
    if (!hint.empty())
        sys_printError("%s\n", hint.c_str());
    if (!note.empty())
        sys_printError("tarnwick-server: %s\n", note.c_str());
}

// Reads one line from `in` into `line` (at most 255 characters, the rest of a
// longer line read and dropped). A CR before the LF is dropped with it.
// Returns false at end of input with nothing read.
bool readLine(std::FILE* in, char line[LINE_SIZE])
{
    int n = 0;
    int c;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n < LINE_SIZE - 1)
            line[n++] = char(c);
    }
    if (n > 0 && line[n - 1] == '\r' && c == '\n')
        line[--n] = 0;
    return any;
}

}  // namespace

namespace {

constexpr int LIST_SLICE = 1024;  // users listed by one job on the world's owner

// The line of one user in a listing, appended to `to`: the name up to its
// first NUL and never past its 16 bytes; with `escape` (a terminal), its
// control bytes as \xNN.
void appendUserLine(std::string& to, const user* u, bool escape)
{
    char line[64];
    const std::string name = user_nameText(u, escape);
    const int n = std::snprintf(line, sizeof line, "  %d: ", i32(u->uid));
    to.append(line, std::size_t(n));
    to += name;
    to.append(line, std::size_t(std::snprintf(line, sizeof line, ":%08X\n", u->ip)));
}

// Where a listing has got to, LIST_SLICE users a job on the world's owner.
// Records never move and are never freed, so the place reached stays good
// between two jobs. `flag` 0 lists every user, otherwise those whose flags
// hold it.
struct listCursor {
    u8 flag = 0;
    bool escape = false;
    const user* next = nullptr;
    bool started = false;
    int total = 0;  // users walked
    int count = 0;  // users listed
};

// Formats the next slice into `to` (on the world's owner). False once the
// last slice is done.
bool listSlice(listCursor& c, std::string& to)
{
    if (!c.started) {
        c.next = user_root;
        c.started = true;
    }
    for (int n = 0; c.next && n < LIST_SLICE; ++n, c.next = c.next->next, ++c.total)
        if (!c.flag || (c.next->flags & c.flag)) {
            appendUserLine(to, c.next, c.escape);
            ++c.count;
        }
    return c.next != nullptr;
}

// The line that ends a listing.
std::string listTotal(const listCursor& c, const char* what)
{
    char line[96];
    if (!c.flag)
        std::snprintf(line, sizeof line, "  Total users: %d\n", c.total);
    else
        std::snprintf(line, sizeof line, "  Total users %s: %d/%d\n", what, c.count, c.total);
    return line;
}

// Lists in list order, each slice formatted into memory by a job of its own
// and written to `out` by the calling thread, so that listing a million
// accounts never keeps the network loop for more than a moment.
void listUsers(std::FILE* out, bool escape, u8 flag, const char* what)
{
    listCursor c;
    c.flag = flag;
    c.escape = escape;
    std::string slice;
    bool more = true;
    while (more) {
        slice.clear();
        more = world_run([&] { return listSlice(c, slice); });
        std::fwrite(slice.data(), 1, slice.size(), out);
    }
    const std::string total = listTotal(c, what);
    std::fwrite(total.data(), 1, total.size(), out);
}

}  // namespace

void user_listAll(std::FILE* out, bool escape) { listUsers(out, escape, 0, nullptr); }

void user_listOnline(std::FILE* out, bool escape) { listUsers(out, escape, USER_ONLINE, "online"); }

void user_listBanned(std::FILE* out, bool escape) { listUsers(out, escape, USER_BANNED, "banned"); }

namespace {

// A line split into words at spaces, with the copy "announce" reads its
// text from.
struct splitLine {
    char buffer[LINE_SIZE] = {};
    u8 copy[LINE_SIZE] = {};
    char* words[MAX_WORDS] = {};
    int count = 0;
};

void split(const char* line, splitLine& l)
{
    std::size_t n = std::strlen(line);
    std::memcpy(l.buffer, line, n < LINE_SIZE - 1 ? n : LINE_SIZE - 1);
    std::memcpy(l.copy, l.buffer, LINE_SIZE);
    char* save = nullptr;
    for (char* w = strtok_r(l.buffer, " ", &save); w && l.count < MAX_WORDS; w = strtok_r(nullptr, " ", &save))
        l.words[l.count++] = w;
}

// The lists of users that walk the registry a slice a job: their flag.
bool isSlicedList(const splitLine& l, u8& flag, const char*& what)
{
    if (l.count < 2 || std::strcmp(l.words[0], "list") != 0)
        return false;
    const char* w = l.words[1];
    if (std::strcmp(w, "all") == 0) {
        flag = 0, what = nullptr;
        return true;
    }
    if (std::strcmp(w, "online") == 0) {
        flag = USER_ONLINE, what = "online";
        return true;
    }
    if (std::strcmp(w, "banned") == 0) {
        flag = USER_BANNED, what = "banned";
        return true;
    }
    return false;
}

// One slice of a listing started by console_start, handed to `reply`; the
// next is asked for through the piece's `next`, each a job of its own.
void listPiece(const std::shared_ptr<listCursor>& c, const char* what, const console_reply& reply)
{
    console_piece p;
    if (listSlice(*c, p.text)) {
        p.last = false;
        p.next = [c, what, reply] { world_post([c, what, reply] { listPiece(c, what, reply); }); };
    } else {
        p.text += listTotal(*c, what);
    }
    reply(p);
}

}  // namespace

void console_execute(const char* line, std::FILE* out, bool escape, std::string* note)
{
    splitLine l;
    split(line, l);
    if (l.count == 0)
        return;
    // A save runs on the calling thread: it waits for the store's writer,
    // which copies the records in short jobs on the world's owner, so that a
    // save of many accounts does not keep the network thread waiting.
    if (std::strcmp(l.words[0], "save") == 0) {
        const bool saved = user_save();
        if (note)
            *note = report_saveNote(saved);
        return;
    }
    // The lists of users walk the registry a slice a job themselves.
    u8 flag;
    const char* what;
    if (isSlicedList(l, flag, what)) {
        listUsers(out, escape, flag, what);
        std::fflush(out);
        return;
    }
    world_run([&] {
        runCommand(l.words, l.copy, out, escape, note);
        std::fflush(out);
    });
}

void console_start(const char* line, bool escape, console_reply reply)
{
    world_assertOwner();
    splitLine l;
    split(line, l);
    u8 flag;
    const char* what;
    if (l.count > 0 && std::strcmp(l.words[0], "save") == 0) {
        user_saveThen([reply](bool saved) {
            world_post([reply, saved] {
                console_piece p;
                p.note = report_saveNote(saved);
                reply(p);
            });
        });
        return;
    }
    if (isSlicedList(l, flag, what)) {
        auto c = std::make_shared<listCursor>();
        c->flag = flag;
        c->escape = escape;
        listPiece(c, what, reply);
        return;
    }
    console_piece p;
    if (l.count > 0) {
        sys_memFile out;
        if (!sys_memOpen(out)) {
            p.failed = true;
            reply(p);
            return;
        }
        runCommand(l.words, l.copy, out.f, escape, &p.note);
        p.text = sys_memClose(out);
    }
    reply(p);
}

namespace {

// Runs one line with its output gathered in memory on the world's owner and
// written from the console's own thread, so a standard output that nobody
// reads stalls the console alone, never the network thread.
void runLine(const char* line, bool escape, std::string& note)
{
    note.clear();
    sys_memFile m;
    if (!sys_memOpen(m)) {
        console_execute(line, stdout, escape, &note);
        return;
    }
    console_execute(line, m.f, escape, &note);
    const std::string text = sys_memClose(m);
    sys_outputWrite(text.data(), text.size(), true);
}

}  // namespace

void console_loop()
{
    // Names on a terminal show their control bytes escaped; a pipe or a file
    // gets them byte for byte.
    bool escape = sys_isTerminal(stdout);
    std::string note;  // what the last command confirms
    if (sys_editAvailable()) {
        // A terminal gets line editing and history; a pipe or a file gets
        // the plain reads below, byte for byte.
        char line[LINE_SIZE];
        for (;;) {
            sys_outputFlush(-1);  // what came before the prompt is shown before it
            if (!sys_editLine("admin> ", line, LINE_SIZE))
                return;
            runLine(line, escape, note);
            hintFor(line, note);
        }
    }
    for (;;) {
        char line[LINE_SIZE] = {};
        sys_outputWrite("admin> ", 7, true);
        if (!readLine(stdin, line))
            return;
        runLine(line, escape, note);
        hintFor(line, note);
    }
}
