// The status page's data: JSON text for any bytes, the address of --http, and
// snapshots of frequencies and recent lines taken from the live structures.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "accounts/user.h"
#include "core/config.h"
#include "core/metrics.h"
#include "server/http.h"
#include "server/history.h"
#include "server/json.h"
#include "server/status.h"
#include "world/chat.h"
#include "world/frequency.h"
#include "world/map.h"
#include "store/store_testing.h"
#include "core/core_testing.h"
#include "server/server_testing.h"
#include "world/world_testing.h"

namespace {

TEST(StatusJson, EveryByteGivesValidText)
{
    // 0xe9 is U+00E9 and is written C3 A9; 0xc3 before "(" is U+00C3, written C3 83, and the "("
    // stays. The case with a NUL gives its length, since a plain literal would end there.
    const struct {
        std::string bytes, json;
    } cases[] = {
        {"plain name", "\"plain name\""},
        {"<b>x</b>&", "\"\\u003cb\\u003ex\\u003c/b\\u003e\\u0026\""},
        {"q\"b\\", "\"q\\u0022b\\u005c\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"\x80\x9f", "\"\\u0080\\u009f\""},
        {"\xa0\xe9\xff", "\"\xc2\xa0\xc3\xa9\xc3\xbf\""},  // Latin-1 code points in UTF-8
        {"\xc3(", "\"\xc3\x83(\""},                         // invalid UTF-8 is two Latin-1 bytes
    };
    for (const auto& c : cases) {
        std::string out;
        json_bytes(out, reinterpret_cast<const u8*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(out, c.json) << c.bytes;
    }
    std::string text;
    const u8 field[4] = {'a', 'b', 0, 'c'};  // a field ends at its first NUL
    json_text(text, field, sizeof field);
    EXPECT_EQ(text, "\"ab\"");
}

TEST(StatusJson, Base64)
{
    // Inputs of one, two and three bytes cover both paddings and none; an empty input still gives
    // a pair of quotes. In the last case FF FE FD fills the group "//79", and the FC left over
    // becomes "/A==".
    const struct {
        std::string in, out;
    } cases[] = {{"", "\"\""}, {"f", "\"Zg==\""}, {"fo", "\"Zm8=\""}, {"foo", "\"Zm9v\""}, {"\xff\xfe\xfd\xfc", "\"//79/A==\""}};
    for (const auto& c : cases) {
        std::string out;
        json_base64(out, reinterpret_cast<const u8*>(c.in.data()), c.in.size());
        EXPECT_EQ(out, c.out);
    }
}

TEST(StatusJson, NumbersAreExact)
{
    // Millisecond times must come out as whole numbers without an exponent. Infinity has no form
    // in JSON and becomes null.
    const struct {
        double d;
        const char* json;
    } doubles[] = {{1798228123456.0, "1798228123456"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e300, "1e+300"}, {std::numeric_limits<double>::infinity(), "null"}};
    for (const auto& c : doubles) {
        std::string out;
        json_number(out, c.d);
        EXPECT_EQ(out, c.json);
    }
    // Floats need digits of their own: 12.3f widened to double would print as 12.300000190734863.
    // 16777217 is 2^24 + 1, which a float cannot hold, so the literal is already 16777216.
    const struct {
        float f;
        const char* json;
    } floats[] = {{12.3f, "12.3"}, {0.5f, "0.5"}, {16777217.0f, "16777216"}, {-0.0001f, "-1e-04"}};
    for (const auto& c : floats) {
        std::string out;
        json_number(out, c.f);
        EXPECT_EQ(out, c.json);
    }
}

TEST(HttpAddress, ParsedAndClassified)
{
    const struct {
        const char* text;
        bool ok;
        const char* host;
        u16 port;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"127.1.2.3:1", true, "127.1.2.3", 1, true},
        {"localhost:65535", true, "localhost", 65535, true},
        {"[::1]:80", true, "::1", 80, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"192.168.1.5:8080", true, "192.168.1.5", 8080, false},
        {"127.example.org:80", true, "127.example.org", 80, false},
        {"[::]:80", true, "::", 80, false},
        {"127.0.0.1:0", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {":8080", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {"::1:80", false, "", 0, false},
        {"127.0.0.1:80x", false, "", 0, false},
    };
    for (const auto& c : cases) {
        std::string host;
        u16 port = 0;
        ASSERT_EQ(http_parseAddress(c.text, host, port), c.ok) << c.text;
        // For refused text the empty host and port 0 in the table are fillers and are not
        // compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(http_isLoopback(host), c.loopback) << c.text;
    }
}

struct StatusSnapshot : ::testing::Test {
    void SetUp() override
    {
        core_resetForTest();
        // Set after the core reset, which could otherwise undo it, and equal to the number of maps
        // created next.
        server_mapTotal = 2;
        ASSERT_TRUE(game_mapCreate(2));
        store_resetForTest();
        chat_resetRecentForTest();
    }
    void TearDown() override
    {
        game_mapDestroy();
        store_resetForTest();
        core_resetForTest();
    }
    // The name is written before it is indexed, and the map is set before the user is added to it.
    // The uids count up from 0 in the order of the calls. A map beyond the total leaves the user
    // online without a frequency.
    static user* placed(const char* name, u32 map)
    {
        u32 uid;
        user* u = user_add(&uid);
        std::snprintf(reinterpret_cast<char*>(u->name), sizeof u->name, "%s", name);
        user_indexName(u);
        u->map = map;
        user_setOnline(u);
        map_addUser(map, u);
        return u;
    }
};

TEST_F(StatusSnapshot, FrequenciesWithTheirPlayers)
{
    // Ten players and the rogue get uids 0 to 10. The first frequency takes uids 0 to 7, and 8, 9
    // and 10 go to the second.
    for (int i = 0; i < 10; ++i)
        placed(("p" + std::to_string(i)).c_str(), 1);
    user* banned = placed("rogue", 1);
    // Or-ed in, so the online bit stays: a banned user who is still on the map counts among the 11
    // online.
    banned->flags |= USER_BANNED | USER_FROZEN;

    status_server s;
    status_takeServer(s);
    EXPECT_EQ(s.accounts, 11u);
    EXPECT_EQ(s.online, 11u);
    EXPECT_EQ(s.frequencies, 2u);
    // Only the map with players is listed; the other is counted.
    EXPECT_EQ(s.mapTotal, 2u);
    ASSERT_EQ(s.maps.size(), 1u);
    EXPECT_EQ(s.maps[0].map, 1u);
    EXPECT_EQ(s.maps[0].users, 11u);
    std::vector<status_mapSummary> page;
    // Returns the number of maps and not the size of the page, so a caller can tell where the list
    // ends. The page is replaced at each call: starting at 0, 1 and 5 it holds two, one and no
    // maps.
    EXPECT_EQ(status_takeMaps(0, 100, page), 2u);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ((std::pair{page[0].users, page[1].users}), (std::pair{0u, 11u}));
    EXPECT_EQ(status_takeMaps(1, 100, page), 2u);
    EXPECT_EQ(page.size(), 1u);
    EXPECT_EQ(status_takeMaps(5, 100, page), 2u);
    EXPECT_TRUE(page.empty()) << "a page past the last map";

    std::vector<status_player> players;
    u32 frequencies = 0;
    ASSERT_TRUE(status_takePlayers(1, players, frequencies));
    ASSERT_EQ(frequencies, 2u);
    std::string json = status_playersJson(1, frequencies, players);
    // Frequency 1 begins with uid 8, the ninth player placed.
    EXPECT_NE(json.find("{\"frequency\":1,\"players\":[{\"uid\":8,\"name\":\"p8\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"rogue\",\"exp\":0,\"state\":0,\"stunned\":false,\"frozen\":true,\"banned\":true"),
              std::string::npos)
        << json;
    // Two maps are numbered 0 and 1, so 2 is the first number out of range.
    EXPECT_FALSE(status_takePlayers(2, players, frequencies));

    status_frequency f;
    ASSERT_TRUE(status_takeFrequency(1, 1, f));
    EXPECT_EQ(f.players.size(), 3u);
    // Frequencies count from 0 too: with two of them, 2 does not exist.
    EXPECT_FALSE(status_takeFrequency(1, 2, f));
    EXPECT_FALSE(status_takeFrequency(0, 0, f));  // map 0 has no frequency yet
}

// A user sent to a map beyond the total is online in no frequency: counted
// and named, so that the online figure adds up with the maps table.
TEST_F(StatusSnapshot, OnlineInNoFrequencyIsCountedAndNamed)
{
    placed("home", 0);
    // Only maps 0 and 1 exist, so "lost" finds no frequency; the 2 online are one in the table and
    // one named apart.
    placed("lost", 7);
    status_server s;
    status_takeServer(s);
    EXPECT_EQ(s.online, 2u);
    EXPECT_EQ(s.inNoFrequency, 1u);
    std::string json = status_serverJson(s);
    EXPECT_NE(json.find("\"inNoFrequency\":1,\"noFrequency\":[{\"uid\":1,\"name\":\"lost\",\"map\":7}]"),
              std::string::npos)
        << json;
}

TEST(StatusHistory, SamplesTheCountersOverEachInterval)
{
    metrics_resetForTest();
    history_resetForTest();
    // The arguments are the wall time in milliseconds, a running time in microseconds and the
    // users online. The first sample has nothing to be measured against, so its interval and
    // counts are 0.
    history_take(1000000, 0, 3);
    // The mean is (200 + 400 + 3000) / 3 = 1200 us. The slowest is known just by its histogram
    // bucket, so 3000 us is reported as that bucket's upper bound, 5000.
    for (u64 us : {200, 400, 3000})
        metrics_passDone(us);
    metrics_bump(metrics.datagramsReceived, 50);
    history_take(1010000, 10000000, 4);
    // With no upper bound to report, the slowest is given as -1, while the mean is still the exact
    // 200000. The 50 datagrams of the interval before do not show again, as samples hold
    // differences.
    metrics_passDone(200000);  // beyond the last bucket
    history_take(1020000, 20000000, 4);
    EXPECT_EQ(history_json(),
              "{\"intervalMs\":10000,\"samples\":["
              "{\"timeMs\":1000000,\"intervalMs\":0,\"online\":3,\"passes\":0,\"passMeanUs\":0,\"passSlowestUs\":0,"
              "\"received\":0},"
              "{\"timeMs\":1010000,\"intervalMs\":10000,\"online\":4,\"passes\":3,\"passMeanUs\":1200,"
              "\"passSlowestUs\":5000,\"received\":50},"
              "{\"timeMs\":1020000,\"intervalMs\":10000,\"online\":4,\"passes\":1,\"passMeanUs\":200000,"
              "\"passSlowestUs\":-1,\"received\":0}]}");
    // Five more samples than fit push out the three above and the first five of these: with 360
    // kept, i = 5 to 364 remain. The cast comes before the multiplication because 364 * 10000000
    // would overflow an int.
    for (int i = 0; i < HISTORY_SAMPLES + 5; ++i)
        history_take(2000000 + u64(i), 30000000 + u64(i) * 10000000, 1);
    const std::string full = history_json();
    EXPECT_EQ(full.find("\"timeMs\":1000000"), std::string::npos);  // the oldest made room
    EXPECT_NE(full.find("{\"timeMs\":2000005,"), std::string::npos);
    EXPECT_NE(full.find("\"timeMs\":2000364,"), std::string::npos);
    // The counters and the history are shared by the whole process, and this test has no fixture
    // to reset them.
    metrics_resetForTest();
    history_resetForTest();
}

TEST_F(StatusSnapshot, RecentLinesKeepTheLatest)
{
    user* u = placed("talker", 0);
    u8 text[48] = {};
    for (int i = 0; i < CHAT_RECENT_LINES + 5; ++i) {
        std::snprintf(reinterpret_cast<char*>(text), sizeof text, "line %d", i);
        {
            chat_noteLine(u, text);
        }
    }
    const u8 news[48] = "server restarts soon";
    chat_noteAnnounce(news);
    status_server s;
    status_takeServer(s);
    ASSERT_EQ(s.lines.size(), std::size_t(CHAT_RECENT_LINES));
    EXPECT_STREQ(reinterpret_cast<const char*>(s.lines.front().text), "line 6");
    EXPECT_TRUE(s.lines.back().announce);
    std::string json = status_serverJson(s);
    // The closing brackets in the pattern show that the announcement is the last entry; unlike a
    // player's line it has no name, map or frequency.
    EXPECT_NE(json.find("\"announce\":true,\"text\":\"server restarts soon\"}]}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"talker\",\"map\":0,\"frequency\":0,\"text\":\"line 36\""), std::string::npos);
    // Times in whole milliseconds: lines a moment apart show apart.
    s.lines.back().unixMs = 1798228123456;
    // The time was changed in the snapshot alone; the JSON is made from that copy and not from the
    // live lines.
    json = status_serverJson(s);
    EXPECT_NE(json.find("\"timeMs\":1798228123456,\"announce\":true"), std::string::npos) << json;
}

}  // namespace
