// The real server with too little memory: registrations pour in until the
// heap runs out; the server says what failed, keeps serving the accounts it
// has, and still saves and stops when told.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "support/e2e.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNWICK_SANITIZED 1
#endif
#endif

namespace {

using e2e::Client;
using e2e::Packet;
using e2e::Server;
using e2e::ServerOptions;

TEST(HardeningMemoryTest, OutOfMemoryIsReportedAndTheServerServesOn)
{
    E2E_SKIP_ON_WINDOWS("memory pressure is made with RLIMIT_DATA, a Linux limit");
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "sanitizers reserve memory beyond any small data limit";
#else
    ServerOptions o;
    o.dataLimit = 80L << 20;
    o.args = {"--register-limit", "off"};  // registers until memory runs out
    Server s(o);
    s.start();
    Client first(s.port());
    ASSERT_EQ(first.registerUser("first", "pw1"), 252u);

    // Batches of registrations until a batch is not answered in full.
    Client flood(s.port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    unsigned next = 0;
    std::size_t users = 1;  // registered and answered, "first" included
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        const unsigned batch = 50;  // well within the socket buffers
        for (unsigned i = 0; i < batch; ++i) {
            Packet p;
            p.type = 1;
            p.stamp = next + i;
            p.name("user" + std::to_string(next + i)).password("pw1");
            flood.send(p);
        }
        unsigned answered = 0;
        while (answered < batch && flood.recvType(252, 1000))
            ++answered;
        users += answered;
        next += batch;
        refused = answered < batch;
    }
    ASSERT_TRUE(refused) << "memory never ran out after " << next << " registrations";

    ASSERT_TRUE(s.running());
    EXPECT_TRUE(s.waitFor("\nRegistry:Error - Out of memory, registration refused\n", 3000))
        << s.output() << "after " << next << " registrations";
    auto r = first.login("first", "pw1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 247u);
    EXPECT_EQ(s.console("list first").substr(0, 10), "  On?: 1\n ");

    s.closeInput();
    int status = s.stop(SIGTERM, 30000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.output();  // the exit save succeeded
    EXPECT_EQ(e2e::readFile(s.dir() + "/server.db").size(), 81u * users) << "every account saved";
#endif
}

}  // namespace
