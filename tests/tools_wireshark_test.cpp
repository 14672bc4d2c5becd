// The Wireshark dissector in tools/wireshark, read back through tshark from
// capture files written here: datagrams built by the server's own writers,
// requests built byte by byte, and a real exchange with the server binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "net/packet.h"
#include "platform/bytes.h"
#include "support/e2e.h"
#include "core/core_testing.h"

#ifndef TARNWICK_SOURCE_DIR
// Without a definition from the build, the dissector is looked up from the directory the tests run
// in.
#define TARNWICK_SOURCE_DIR "."
#endif

namespace {

using Bytes = std::vector<u8>;
using Row = std::vector<std::string>;

// Tests that pass no port option count on the dissector claiming this port by default.
constexpr u16 SERVER_PORT = 10101;
constexpr u16 CLIENT_PORT = 40000;

const std::string dissector = std::string(TARNWICK_SOURCE_DIR) + "/tools/wireshark/tarnwick.lua";

// Looks through PATH the way a shell would, because execv in tshark() does no search of its own.
// Empty entries are skipped, and an empty result means that no executable was found.
std::string tsharkPath()
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/usr/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/tshark").c_str(), X_OK) == 0)
            return dir + "/tshark";
    return "";
}

// A pcap file of Ethernet frames, each an IPv4/UDP datagram on 127.0.0.1.
class Capture {
public:
    void add(const Bytes& payload, u16 srcPort, u16 dstPort)
    {
        // The two MAC addresses stay zero; only the type at bytes 12 and 13 is set, to 0x0800.
        Bytes frame(14, 0);
        frame[12] = 0x08;  // IPv4
        Bytes ip(20, 0);
        // The UDP length counts its own 8-byte header, and the IP total adds 20 more: a 20-byte
        // payload gives 28 and 48.
        const std::size_t udpLength = 8 + payload.size();
        // Version 4 in the high half, and a header of 5 words, 20 bytes, in the low half.
        ip[0] = 0x45;
        be16(&ip[2], u16(20 + udpLength));
        ip[8] = 64;
        ip[9] = 17;  // UDP
        // The source address starts at byte 12 and the destination at 16; the two middle bytes of
        // each stay zero.
        for (int i : {12, 16}) {
            ip[i] = 127;
            ip[i + 3] = 1;
        }
        // The header checksum is the complement of the 16-bit words' sum, with carries folded back
        // in. It has to come after the other IP fields are set and while its own two bytes are
        // still zero. For a 20-byte payload the words add up to 0x18343, which folds to 0x8344 and
        // is stored as 0x7CBB.
        u32 sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += u32(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        be16(&ip[10], u16(~sum));
        Bytes udp(8, 0);
        be16(&udp[0], srcPort);
        be16(&udp[2], dstPort);
        be16(&udp[4], u16(udpLength));  // checksum 0: none
        frame.insert(frame.end(), ip.begin(), ip.end());
        frame.insert(frame.end(), udp.begin(), udp.end());
        frame.insert(frame.end(), payload.begin(), payload.end());
        frames_.push_back(frame);
    }
    // Only the ports tell a request from a reply, so the same payload can be recorded in either
    // direction.
    void request(const Bytes& payload) { add(payload, CLIENT_PORT, SERVER_PORT); }
    void reply(const Bytes& payload) { add(payload, SERVER_PORT, CLIENT_PORT); }

    void write(const std::string& path) const
    {
        Bytes out;
        // The magic number, stored low byte first, tells the reader the byte order of all the
        // file's own header words. It also means timestamps of seconds and microseconds.
        put32(out, 0xA1B2C3D4);
        // Two 16-bit fields packed in one word: low byte first, it comes out as 02 00 04 00, major
        // version before minor.
        put32(out, 2 | 4u << 16);  // version 2.4
        put32(out, 0);             // time zone
        put32(out, 0);             // accuracy
        put32(out, 65535);         // snapshot length
        put32(out, 1);             // Ethernet
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            // Frames are stamped one second apart from 1000, so their times rise in the order they
            // were added.
            put32(out, u32(1000 + i));
            put32(out, 0);
            // The captured length and the original length are equal, which marks the frame as not
            // truncated.
            put32(out, u32(frames_[i].size()));
            put32(out, u32(frames_[i].size()));
            out.insert(out.end(), frames_[i].begin(), frames_[i].end());
        }
        // The temporary stream closes at the end of this statement, so the data is flushed before
        // tshark opens the file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
    }

private:
    std::vector<Bytes> frames_;
    static void be16(u8* p, u16 v)
    {
        p[0] = u8(v >> 8);
        p[1] = u8(v);
    }
    static void put32(Bytes& b, u32 v)
    {
        // Grow first and take the address afterwards, since resize may move the buffer.
        b.resize(b.size() + 4);
        le32_write(&b[b.size() - 4], v);
    }
};

struct Result {
    // It is also -1 when the pipe could not be made or a signal ended tshark, and 127 when the
    // program could not be started.
    int status = -1;  // -1 when killed at the time limit
    std::string out;
};

// Runs tshark with the dissector loaded, killing it after `ms`.
Result tshark(const std::vector<std::string>& args, int ms = 30000)
{
    // PATH is searched on the first call only. The fixture skips its tests when nothing is found,
    // so they do not get here with an empty path.
    static const std::string exe = tsharkPath();
    int outPipe[2];
    if (pipe(outPipe) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        // Error output is thrown away, so that warnings cannot mix with the rows that the tests
        // parse.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // Descriptor 1 still holds the write end after the dup2, so both original descriptors can
        // go.
        close(outPipe[0]);
        close(outPipe[1]);
        // The first entry becomes argv[0]. With -n, tshark prints addresses and ports as numbers
        // rather than looking up names.
        std::vector<std::string> all = {exe, "-n", "-X", "lua_script:" + dissector};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of `all`, which must not change between here and
        // execv.
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers that the
        // child copied from the test process.
        _exit(127);
    }
    // The parent must drop its own write end, or read would not report the end of output and each
    // run would last until the deadline.
    close(outPipe[1]);
    Result r;
    bool ended = false;
    // One deadline covers the whole run, however many reads it takes; the steady clock ignores
    // changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The wait shrinks with each pass: 12 seconds into a 30-second limit, poll waits at most
        // 18 more. Leaving through the break below, on a timeout or a failed poll, keeps `ended`
        // false.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{outPipe[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(outPipe[0], buf, sizeof buf);
        // Zero means that tshark closed its output; a read error is treated as the end too.
        if (n <= 0) {
            ended = true;
            break;
        }
        r.out.append(buf, std::size_t(n));
    }
    close(outPipe[0]);
    int status = 0;
    if (!ended) {
        // The killed child is still waited for, so no zombie remains, and the partial output is
        // returned to help explain the failure.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return {-1, r.out};
    }
    // Waiting comes after the pipe has been drained, because a child blocked on a full pipe would
    // not exit.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Keeps empty parts, so columns stay in place. getline alone loses an empty part at the end, so it
// is added back: "a\t" gives "a" and "", while an empty string gives no parts.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::stringstream in(s);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    if (!s.empty() && s.back() == sep)
        parts.push_back("");
    return parts;
}

// A copy of what the writers have put in the server's packet buffer up to the current offset, so
// building the next packet leaves earlier captures alone.
Bytes sent() { return Bytes(net_packet, net_packet + net_packetOffset); }

// Builds the 20-byte header of five little-endian words. The arguments are not in wire order: type
// and flags come first here but last in the datagram, at offsets 12 and 16.
Bytes header(u32 type, u32 flags, u32 tag = 7, u32 stamp = 9, u32 uid = 3)
{
    Bytes b(20);
    le32_write(&b[0], tag);
    le32_write(&b[4], stamp);
    le32_write(&b[8], uid);
    le32_write(&b[12], type);
    le32_write(&b[16], flags);
    return b;
}

void put32(Bytes& b, u32 v)
{
    b.resize(b.size() + 4);
    le32_write(&b[b.size() - 4], v);
}

// Writes a field of fixed size: short text is padded with NULs and long text is cut. Text of
// exactly `size` characters leaves no room for a NUL.
void putText(Bytes& b, const std::string& s, std::size_t size)
{
    Bytes field(size, 0);
    std::memcpy(field.data(), s.data(), std::min(s.size(), size));
    b.insert(b.end(), field.begin(), field.end());
}

class WiresharkDissector : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp at once, before dir_ is set.
        if (tsharkPath().empty())
            GTEST_SKIP() << "tshark is not installed";
        ASSERT_EQ(access(dissector.c_str(), R_OK), 0) << dissector;
        core_resetForTest();
        dir_ = e2e::makeTempDir();
    }
    void TearDown() override
    {
        core_resetForTest();
        // TearDown runs even after SetUp skipped or failed, when dir_ may still be empty and there
        // is no directory to remove.
        if (!dir_.empty())
            e2e::removeTree(dir_);
    }

    // One row per frame, one column per field; repeated fields are joined
    // with commas.
    std::vector<Row> fields(const Capture& capture, const std::vector<std::string>& names,
                            const std::vector<std::string>& options = {})
    {
        // The counter gives each run its own file, as one test may read a capture several times
        // with different options.
        const std::string file = dir_ + "/capture" + std::to_string(runs_++) + ".pcap";
        capture.write(file);
        std::vector<std::string> args = options;
        // Columns are split by tabs because commas already join repeated values; occurrence=a asks
        // for every value of a field, not just one.
        args.insert(args.end(), {"-r", file, "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a"});
        for (const auto& n : names)
            args.insert(args.end(), {"-e", n});
        Result r = tshark(args);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> lines = split(r.out, '\n');
        // The output ends in a newline, which split() turns into an extra empty line.
        if (!lines.empty() && lines.back().empty())
            lines.pop_back();
        std::vector<Row> rows;
        for (const auto& line : lines) {
            rows.push_back(split(line, '\t'));
            // Short rows are padded with empty strings, so a test can index every column it asked
            // for.
            rows.back().resize(names.size());
        }
        return rows;
    }

    // Returns the printed protocol tree, for checking labels and grouping that the field output
    // does not show. The -O option limits the details to this protocol.
    std::string verbose(const Capture& capture)
    {
        const std::string file = dir_ + "/verbose" + std::to_string(runs_++) + ".pcap";
        capture.write(file);
        Result r = tshark({"-r", file, "-V", "-O", "tarnwick"});
        EXPECT_EQ(r.status, 0);
        return r.out;
    }

    std::string dir_;
    int runs_ = 0;
};

// Every packet that the server sends, as its writers build it, is named by
// its type and shows the fields written, in order.
TEST_F(WiresharkDissector, NamesEveryServerPacketAndItsFields)
{
    // Rows are matched to this table by position, so its order is also the order of frames in the
    // capture.
    struct Case {
        u32 type;
        const char* name;
    } codes[] = {
        {231, "item list"},      {232, "chat message"},
        {233, "chat list"},      {234, "persona list"},
        {240, "chat post received"}, {245, "item"},
        {246, "user info"},      {247, "login accepted"},
        {248, "refused: banned"}, {249, "refused: wrong password"},
        {250, "refused: no such user"}, {251, "refused: wrong version"},
        {252, "registered"},     {253, "refused: password too short"},
        {254, "refused: name taken"}, {255, "refused: name too short"},
    };
    Capture c;
    const u8 hash[8] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7};
    // These ten values are the ones in fashionText below, in decimal: 0x1234 is 4660, 0xCD is 205,
    // 0x101 is 257 and 0x201 is 513.
    const fashion_t fashion{0x1234, 0xCD, 0x101, 0x201, 0x102, 0x202, 0x103, 0x203, 0x104, 0x204};
    u8 name[16] = "alice";
    u8 text[48] = "hello there";
    for (const Case& k : codes) {
        // The arguments are tag, stamp, uid and type. The stamp 0x22 is read back as 34.
        game_packetHeader(0x11, 0x22, 5, k.type);
        switch (k.type) {
        case 232:
            game_packetUID(4);
            game_packetText(text);
            game_packetCID(17);
            break;
        case 245:
            game_packetMap(2);
            game_packetPosition(10.5f, -3.25f);
            game_packetItem(41);
            game_packetCID(2);
            break;
        case 246:
            game_packetUID(4);
            game_packetName(name);
            game_packetFashion(fashion);
            break;
        case 247:
            game_packetHash(hash);
            game_packetFashion(fashion);
            game_packetMap(1);
            game_packetPosition(3.0f, 3.0f);
            break;
        case 231: {
            // The list writers return a pointer to space that the caller fills. Here slot 2 of 20
            // gets item 9, and the others hold all ones, which the dissector shows as -1.
            u8* p = game_packetListItem();
            for (int i = 0; i < 20; ++i)
                le32_write(p + 4 * i, i == 2 ? 9u : 0xFFFFFFFFu);
            break;
        }
        case 233: {
            u8* p = game_packetListChat();
            // The order is not sorted, so a list that was reordered or read from the wrong offset
            // would not match.
            const u32 ids[6] = {2, 3, 4, 5, 6, 1};
            for (int i = 0; i < 6; ++i)
                le32_write(p + 4 * i, ids[i]);
            break;
        }
        case 234: {
            game_packetMap(1);
            u8* p = game_packetListPersona();
            // Eight records of 20 bytes: uid, x, y, a state and sequence word, and exp. Clearing
            // them first gives the zeros expected in the unused slots, whose uid is then set to
            // all ones.
            std::memset(p, 0, 160);
            for (int i = 0; i < 8; ++i)
                le32_write(p + 20 * i, 0xFFFFFFFFu);
            le32_write(p + 40, 6);  // slot 2
            lef32_write(p + 44, 1.5f);
            lef32_write(p + 48, 2.5f);
            // The state goes in the high 16 bits and the sequence number in the low 16, so this
            // reads back as state 1 and seq 5.
            le32_write(p + 52, 1u << 16 | 5);
            le32_write(p + 56, u32(-3));
            break;
        }
        default:
            break;
        }
        c.reply(sent());
    }
    // The checks below use column numbers from this list, 0 for the Info column up to 24 for the
    // expert message. Adding a name in the middle shifts them all.
    auto rows = fields(c, {"_ws.col.Info", "tarnwick.type", "tarnwick.tag", "tarnwick.stamp", "tarnwick.uid",
                           "tarnwick.flags", "tarnwick.from_server", "tarnwick.uid_field", "tarnwick.text",
                           "tarnwick.cid", "tarnwick.map", "tarnwick.x", "tarnwick.y", "tarnwick.item",
                           "tarnwick.name", "tarnwick.fashion.value", "tarnwick.hash", "tarnwick.listitem.id",
                           "tarnwick.listchat.cid", "tarnwick.persona.uid", "tarnwick.persona.x",
                           "tarnwick.persona.state", "tarnwick.persona.seq", "tarnwick.persona.exp",
                           "_ws.expert.message"});
    // Stops the test on a wrong count, since the loop indexes `codes` by row.
    ASSERT_EQ(rows.size(), std::size(codes));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(codes[i].type);
        EXPECT_NE(r[0].find(std::string(codes[i].name) + " (" + std::to_string(codes[i].type) + ")"),
                  std::string::npos)
            << r[0];
        EXPECT_EQ(r[1], std::to_string(codes[i].type));
        EXPECT_EQ(r[2], "0x00000011");
        EXPECT_EQ(r[3], "34");
        EXPECT_EQ(r[4], "5");
        EXPECT_EQ(r[6], "1");
        EXPECT_EQ(r[24], "") << "the server's own packets raise nothing";
    }
    const std::string fashionText = "4660,205,257,513,258,514,259,515,260,516";
    auto at = [&](u32 type) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (codes[i].type == type)
                return rows[i];
        // A blank row of the full width makes the comparisons fail instead of reading past the
        // end.
        return Row(25);
    };
    Row chat = at(232);
    // Each field writer adds its own flag: UID 0x40000000, Text 0x00400000 and CID 0x00040000 make
    // up this value.
    EXPECT_EQ(chat[5], "0x40440000");
    EXPECT_EQ(chat[7], "4");
    EXPECT_EQ(chat[8], "hello there");
    EXPECT_EQ(chat[9], "17");
    Row item = at(245);
    EXPECT_EQ(item[10], "2");
    EXPECT_EQ(item[11], "10.5");
    EXPECT_EQ(item[12], "-3.25");
    EXPECT_EQ(item[13], "41");
    EXPECT_EQ(item[9], "2");
    Row info = at(246);
    EXPECT_EQ(info[7], "4");
    EXPECT_EQ(info[14], "alice");
    EXPECT_EQ(info[15], fashionText);
    Row login = at(247);
    EXPECT_EQ(login[5], "0x0f000000");
    EXPECT_EQ(login[16], "f0f1f2f3f4f5f6f7");
    EXPECT_EQ(login[15], fashionText);
    EXPECT_EQ(login[10], "1");
    EXPECT_EQ(login[11], "3");
    EXPECT_EQ(at(231)[17], "-1,-1,9,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1");
    EXPECT_EQ(at(233)[18], "2,3,4,5,6,1");
    Row persona = at(234);
    EXPECT_EQ(persona[10], "1");
    // A persona uid is shown unsigned, so an empty slot reads 4294967295, unlike the -1 of an
    // empty item slot.
    EXPECT_EQ(persona[19], "4294967295,4294967295,6,4294967295,4294967295,4294967295,4294967295,4294967295");
    EXPECT_EQ(persona[20], "0,0,1.5,0,0,0,0,0");
    EXPECT_EQ(persona[21], "0x00000000,0x00000000,0x00000001,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000");
    EXPECT_EQ(persona[22], "0,0,5,0,0,0,0,0");
    EXPECT_EQ(persona[23], "0,0,-3,0,0,0,0,0");
    EXPECT_EQ(at(252)[5], "0x00000000");
}

// A request with every field that the server reads, each at its place in
// bit order; texts up to their first NUL.
TEST_F(WiresharkDissector, ReadsEveryRequestFieldInBitOrder)
{
    // The fields must follow the header from the highest flag bit to the lowest, so the writes
    // below keep the order of this list.
    const u32 flags = FIELD_VERSION | FIELD_UID | FIELD_NAME | FIELD_PASSWORD | FIELD_HASH | FIELD_FASHION |
                      FIELD_MAP | FIELD_POSITION | FIELD_SEQ | FIELD_TEXT | FIELD_ITEM | FIELD_CID;
    Bytes d = header(2, flags, 0xABCD, 77, 0xFFFFFFFF);
    put32(d, 7);
    put32(d, 0x01020304);
    putText(d, "abcdefghijklmnop", 16);  // no NUL
    // The bytes after the first NUL are there to be ignored: the expected password is just "pw".
    Bytes pw = {'p', 'w', 0, 'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    d.insert(d.end(), pw.begin(), pw.end());
    for (int i = 0; i < 8; ++i)
        d.push_back(u8(0xA0 + i));
    // Read as a little-endian word this is 0x1234ABCD. The high half gives 4660, and only the low
    // byte of the other half counts, giving 205. The four words after it each hold two values,
    // high half first.
    d.insert(d.end(), {0xCD, 0xAB, 0x34, 0x12});
    for (int k = 1; k < 5; ++k)
        put32(d, (u32(0x100 + k) << 16) | u32(0x200 + k));
    put32(d, 2);
    put32(d, f32_bits(1.25f));
    put32(d, f32_bits(-7.5f));
    // The low half is the sequence number, 5; the high half is reported separately as ignored,
    // with the value 1.
    put32(d, 0x00010005);
    // The literal is in two pieces because the "a" of "all" would otherwise be taken as part of
    // the hex escape.
    putText(d, "hi\xff" "all", 48);  // shown escaped
    put32(d, 0xFFFFFFFF);
    put32(d, 12);
    // The 20-byte header plus 140 bytes of fields; this guards the hand-built layout before the
    // dissector is judged by it.
    ASSERT_EQ(d.size(), 160u);
    Capture c;
    c.request(d);
    auto rows = fields(c, {"tarnwick.type", "tarnwick.tag", "tarnwick.stamp", "tarnwick.uid", "tarnwick.flags",
                           "tarnwick.from_server", "tarnwick.version", "tarnwick.uid_field", "tarnwick.name",
                           "tarnwick.password", "tarnwick.hash", "tarnwick.fashion.value", "tarnwick.map",
                           "tarnwick.x", "tarnwick.y", "tarnwick.seq", "tarnwick.seq.ignored", "tarnwick.text",
                           "tarnwick.item", "tarnwick.cid", "tarnwick.flags.name", "tarnwick.flags.listchat",
                           "_ws.expert.message"});
    ASSERT_EQ(rows.size(), 1u);
    // One entry shorter than the column list: the expert message comes last and is checked by a
    // partial match below.
    const Row expected = {"2", "0x0000abcd", "77", "4294967295", "0xffd40000", "0", "7", "16909060",
                          "abcdefghijklmnop", "pw", "a0a1a2a3a4a5a6a7",
                          "4660,205,257,513,258,514,259,515,260,516", "2", "1.25", "-7.5", "5", "0x00000001",
                          "hi\\xffall", "-1", "12", "1", "0"};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(rows[0][i], expected[i]) << i;
    EXPECT_NE(rows[0].back().find("the server keeps only the first 15 characters"), std::string::npos)
        << rows[0].back();

    std::string tree = verbose(c);
    EXPECT_NE(tree.find("Type: log in (2)"), std::string::npos);
    EXPECT_NE(tree.find("Flags: 0xffd40000 (Version, UID, Name, Password, Hash, Fashion, Map, Position, Seq, "
                        "Text, Item, CID)"),
              std::string::npos);
    EXPECT_NE(tree.find("Position: (1.25, -7.5)"), std::string::npos);
    // Values are counted from 0, so this is the tenth and last one, 0x204.
    EXPECT_NE(tree.find("Value 9: 516"), std::string::npos);
}

// The dissector flags exactly the requests that the server's parse refuses,
// and says what is wrong with the others it cannot serve.
TEST_F(WiresharkDissector, FlagsWhatTheServerDrops)
{
    struct Case {
        u32 type, flags;
        // The length of the whole datagram, header included: name 16, password 16 and fashion 20
        // make 72 with the header.
        std::size_t len;
        const char* expert;  // a part of the expert message; "" for none
    } cases[] = {
        {1, FIELD_NAME | FIELD_PASSWORD | FIELD_FASHION, 72, ""},
        {1, FIELD_NAME | FIELD_PASSWORD, 52, "Request without Fashion"},
        {1, FIELD_NAME | FIELD_PASSWORD, 51, "Flags announce 52 bytes, the datagram has 51"},
        {1, FIELD_NAME | FIELD_PASSWORD, 53, "Flags announce 52 bytes, the datagram has 53"},
        {2, 0, 19, "shorter than the 20-byte header"},
        {2, 0, 3, "shorter than the 20-byte header"},
        {12, 0x00000001, 20, "Request without Hash"},
        {13, FIELD_LISTCHAT, 44, "Flags announce 20 bytes, the datagram has 44"},
        {13, FIELD_HASH | FIELD_ITEM | FIELD_LISTITEM, 32, "ListItem bit in a request"},
        {3, 0, 20, "Request type 3 has no handler"},
        {14, 0, 20, "Request type 14 has no handler"},
        {9, FIELD_TEXT, 300, "the server reads only the first 256"},
    };
    Capture c;
    for (const Case& k : cases) {
        Bytes d = header(k.type, k.flags);
        // Fills the body with zeros, or cuts into the header itself for the lengths 19 and 3.
        d.resize(k.len, 0);
        c.request(d);
    }
    auto rows = fields(c, {"_ws.expert.message", "_ws.col.Info"});
    ASSERT_EQ(rows.size(), std::size(cases));
    server_mapTotal = 4;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(std::to_string(k.type) + " " + std::to_string(k.len));
        if (*k.expert)
            EXPECT_NE(rows[i][0].find(k.expert), std::string::npos) << rows[i][0];
        else
            EXPECT_EQ(rows[i][0], "");
        Bytes d = header(k.type, k.flags);
        d.resize(k.len, 0);
        net_request rq;
        // The length tests come first, so net_parse is called only for 20 to 256 bytes. The
        // server's own parser decides what is expected, so a change in what it refuses shows up
        // here as a mismatch.
        const bool refused = k.len < 20 || k.len > 256 || !net_parse(d.data(), int(d.size()), rq);
        EXPECT_EQ(rows[i][1].find("[malformed]") != std::string::npos, refused) << rows[i][1];
    }
}

// Off the default port the dissector runs when told the port, by its
// preference or through Decode As, and the direction follows the port.
TEST_F(WiresharkDissector, ThePortIsAPreferenceAndDecodeAsWorks)
{
    Capture c;
    // Neither port is the default, so without an option the type column stays empty.
    c.add(header(2, 0), 30000, 20000);
    c.add(header(252, 0), 20000, 30000);
    const std::vector<std::string> names = {"tarnwick.type", "tarnwick.from_server"};
    auto none = fields(c, names);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0][0], "");
    auto byPreference = fields(c, names, {"-o", "tarnwick.port:20000"});
    ASSERT_EQ(byPreference.size(), 2u);
    EXPECT_EQ(byPreference[0], (Row{"2", "0"}));
    EXPECT_EQ(byPreference[1], (Row{"252", "1"}));
    // Naming the other port as the server's turns the direction round: the type 2 request now
    // counts as sent by the server, whatever its type suggests.
    auto reversed = fields(c, names, {"-o", "tarnwick.port:30000"});
    ASSERT_EQ(reversed.size(), 2u);
    EXPECT_EQ(reversed[0], (Row{"2", "1"}));
    // The port preference is left alone here and matches neither side, so the direction has to
    // come from the type.
    auto decodeAs = fields(c, names, {"-d", "udp.port==20000,tarnwick"});
    ASSERT_EQ(decodeAs.size(), 2u);
    EXPECT_EQ(decodeAs[0], (Row{"2", "0"})) << "by its type when no port says";
    EXPECT_EQ(decodeAs[1], (Row{"252", "1"}));
}

// A real exchange with the server: every request and every reply that the
// client saw, written to a capture and read back.
TEST_F(WiresharkDissector, ReadsARealExchange)
{
    e2e::Server server;
    server.start();
    e2e::Client client(server.port());
    Capture c;
    const u16 clientPort = client.localPort();
    // Records and sends the same bytes, then waits up to two seconds for a reply of the given
    // type. On a timeout it returns false, with the request already in the capture.
    auto exchange = [&](const e2e::Packet& p, u32 replyType) {
        Bytes d = p.bytes();
        c.add(d, clientPort, server.port());
        client.send(d);
        auto r = client.recvType(replyType, 2000);
        if (r)
            c.add(r->raw, server.port(), clientPort);
        return r.has_value();
    };
    e2e::Packet reg;
    reg.type = 1;
    reg.stamp = 1;
    reg.name("walker").password("secret").fashion({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_TRUE(exchange(reg, 252));
    e2e::Packet login;
    login.type = 2;
    login.stamp = 2;
    login.version(1).name("walker").password("secret");
    // Like `exchange`, but keeps the reply, because its uid and hash are needed afterwards.
    auto accepted = [&] {
        Bytes d = login.bytes();
        c.add(d, clientPort, server.port());
        client.send(d);
        return client.recvType(247, 2000);
    }();
    ASSERT_TRUE(accepted);
    c.add(accepted->raw, server.port(), clientPort);
    client.uid = accepted->uid;
    // The hash is the first field after the 20-byte header, so its 8 bytes sit at offsets 20 to
    // 27.
    client.token.assign(accepted->raw.begin() + 20, accepted->raw.begin() + 28);

    // The persona list comes after the login without a request of its own, so it is received and
    // recorded separately.
    auto persona = client.recvType(234, 2000);
    ASSERT_TRUE(persona);
    c.add(persona->raw, server.port(), clientPort);
    e2e::Packet post = client.request(9);
    post.stamp = 5;
    post.map(0).text("good day");
    ASSERT_TRUE(exchange(post, 240));
    e2e::Packet ask = client.request(12);
    ask.cid(0);
    ASSERT_TRUE(exchange(ask, 232));
    e2e::Packet drop = client.request(4);
    drop.stamp = 6;
    drop.map(0).position(4.5f, 5.5f).item(1);
    // No reply is awaited for the drop. The item request that follows shows its effect, by
    // returning the x position 4.5.
    c.add(drop.bytes(), clientPort, server.port());
    client.send(drop);
    e2e::Packet askItem = client.request(13);
    askItem.item(0);
    ASSERT_TRUE(exchange(askItem, 245));
    e2e::Packet who = client.request(11);
    who.uidField(client.uid);
    ASSERT_TRUE(exchange(who, 246));
    Bytes broken = client.request(8).bytes();
    // One byte short of what its flags announce. It goes only into the capture and is not sent to
    // the server.
    broken.pop_back();
    c.add(broken, clientPort, server.port());

    // The server's port is known only at run time, so it is passed as the preference.
    auto rows = fields(c, {"tarnwick.type", "tarnwick.from_server", "tarnwick.name", "tarnwick.text",
                           "tarnwick.cid", "tarnwick.x", "tarnwick.persona.uid", "_ws.expert.message"},
                       {"-o", "tarnwick.port:" + std::to_string(server.port())});
    std::vector<std::string> types;
    // Marks the direction after each type: "252<" came from the server and "2>" went to it.
    for (const auto& r : rows)
        types.push_back(r[0] + (r[1] == "1" ? "<" : ">"));
    EXPECT_EQ(types, (std::vector<std::string>{"1>", "252<", "2>", "247<", "234<", "9>", "240<", "12>", "232<",
                                               "4>", "13>", "245<", "11>", "246<", "8>"}));
    // Placed after the comparison of types, so a wrong count still prints the whole sequence
    // before the test stops.
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0][2], "walker");
    EXPECT_EQ(rows[3][5], "3");
    // Repeated values are joined by commas; the part before the first one is slot 0, which holds
    // this client.
    EXPECT_EQ(rows[4][6].substr(0, rows[4][6].find(',')), std::to_string(client.uid));
    EXPECT_EQ(rows[8][3], "good day");
    EXPECT_EQ(rows[8][4], "0");
    EXPECT_EQ(rows[11][5], "4.5");
    EXPECT_EQ(rows[11][4], "1") << "a lit item";
    EXPECT_EQ(rows[13][2], "walker");
    // The loop leaves out the last frame, the shortened one, which must be the only one to raise a
    // message.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i)
        EXPECT_EQ(rows[i][7], "") << i;
    EXPECT_NE(rows[14][7].find("the datagram has"), std::string::npos) << rows[14][7];
}

}  // namespace
