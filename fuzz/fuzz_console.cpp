// Console lines into the command handling, one line per newline of the input,
// against a small world: three users (one online in a frequency, one banned,
// one offline) on two maps. Saves go to a temporary working directory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "fuzz_common.h"
#include "net/loop.h"
#include "net/transport.h"
#include "platform/clock.h"
#include "server/console.h"
#include "world/frequency.h"
#include "world/map.h"
#include "core/core_testing.h"

namespace {

std::string dir;
std::FILE* sink = nullptr;

void buildWorld()
{
    core_resetForTest();
    server_mapTotal = 2;
    fuzz_check(game_mapCreate(2), "maps");
    store_resetForTest();
    net_loopStart(sys_tick());
    const char* const names[] = {"alpha", "bravo", "charlie"};
    for (int i = 0; i < 3; ++i) {
        u32 uid;
        user* u = user_add(&uid);
        fuzz_check(u != nullptr, "user_add");
        std::strncpy(reinterpret_cast<char*>(u->name), names[i], 16);
        u->x = u->y = 3.0f;
        user_indexName(u);
    }
    user* online = user_find(0);
    online->flags = USER_ONLINE;
    online->addr = sys_addrLoopback(4000);
    map_addUser(0, online);
    user_find(1)->flags = USER_BANNED;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/tarnwick-fuzz-console-XXXXXX";
    fuzz_check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir = tmpl;
    fuzz_check(chdir(dir.c_str()) == 0, "chdir");
    std::atexit([] {
        unlink((dir + "/server.db").c_str());
        rmdir(dir.c_str());
    });
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    sink = std::fopen("/dev/null", "w");
    sys_tickUseTestClock(1000);
    net_setSendHook([](const u8*, int, const sys_addr&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size)
{
    buildWorld();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    bool escape = false;  // every other line as for a terminal
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        console_execute(line.c_str(), sink, escape);
        escape = !escape;
        at = end + 1;
    }
    fuzz_checkWorld();
    // A tick after the commands must cope with whatever they left.
    sys_tickAdvance(100);
    {
        tick_pass(sys_tick());
    }
    fuzz_checkWorld();
    return 0;
}
