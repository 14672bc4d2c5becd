// The login throttle on its own: however many other failures arrive (other
// accounts from the same address, the same account from forged addresses),
// one account and address get no more than ten compared passwords a minute,
// and the memory it holds stays bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "accounts/user.h"
#include "net/throttle.h"
#include "net/net_testing.h"

namespace {

constexpr u32 HOME = 0x0100007Fu;  // 127.0.0.1
constexpr u32 VICTIM = 0;
// README's figures, written here rather than taken from the code under test.
constexpr int FAILURES = 10;          // compared passwords a minute per account and address
constexpr u32 BURST = 64;             // new accounts at once from one address
constexpr u32 BURST_SLASH24 = 256;    // from one /24
constexpr u32 BURST_ALL = 1024;       // from every address together
constexpr int PAIRS = 65536;          // (account, address) entries held at most

struct NetThrottle : ::testing::Test {
    void SetUp() override { throttle_reset(); }
    void TearDown() override { throttle_reset(); }

    // Runs `f` with standard output (the floods' lockout lines) dropped.
    static void quietly(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        testing::internal::GetCapturedStdout();
    }

    // One wrong password for `uid` from `ip`, as the login handler meets it.
    // Returns true when the password was compared (not refused unseen).
    static user account(u32 uid, u32 home = 0)
    {
        user u{};
        u.uid = uid;
        u.ip = home;
        std::memcpy(u.name, "someone", 7);
        return u;
    }

    // `home`: the account's last good address.
    static bool guess(u32 uid, u32 ip, u32 now, u32 home = 0)
    {
        const user u = account(uid, home);
        if (throttle_isLocked(&u, ip, now))
            return false;
        throttle_fail(&u, ip, now);
        return true;
    }

    static bool locked(u32 uid, u32 ip, u32 now, u32 home = 0)
    {
        const user u = account(uid, home);
        return throttle_isLocked(&u, ip, now);
    }
};

}  // namespace

// The guesser interleaves its guesses with floods of other failures; within
// a minute no more than ten of its guesses may be compared.
TEST_F(NetThrottle, OtherFailuresNeverResetTheCountOfAPair)
{
    struct Case {
        const char* what;
        std::function<void(u32 k, u32 now)> flood;  // one failure of the flood
    } cases[] = {
        {"other accounts from the same address", [](u32 k, u32 now) { guess(1 + k, HOME, now); }},
        {"the same account from other addresses", [](u32 k, u32 now) { guess(VICTIM, 0x0A000000u + k, now); }},
        {"other accounts from other addresses",
         [](u32 k, u32 now) { guess(1 + k % 1000, 0x0A000000u + k, now); }},
    };
    for (const Case& c : cases) {
        throttle_reset();
        int compared = 0;
        u32 now = 1000;
        quietly([&] {
            for (int round = 0; round < 30; ++round) {
                compared += guess(VICTIM, HOME, now);
                for (u32 k = 0; k < 5000; ++k)
                    c.flood(u32(round) * 5000 + k, now);
                now += 1000;  // thirty rounds within the minute
            }
        });
        EXPECT_EQ(compared, FAILURES) << c.what;
        EXPECT_LE(throttle_entriesForTest(), PAIRS) << c.what;
    }
}

// A running lockout outlives any flood, and ends after its minute.
TEST_F(NetThrottle, LockoutHoldsThroughAFloodAndEndsOnTime)
{
    quietly([] {
        for (int i = 0; i < FAILURES; ++i)
            guess(VICTIM, HOME, 1000);
    });
    ASSERT_TRUE(locked(VICTIM, HOME, 1000));
    quietly([] {
        for (u32 k = 1; k <= 100000; ++k) {
            guess(k, HOME, 2000);
            guess(k, HOME + (k << 8), 2000);
        }
    });
    EXPECT_LE(throttle_entriesForTest(), PAIRS);
    EXPECT_TRUE(locked(VICTIM, HOME, 60999));
    EXPECT_FALSE(locked(VICTIM, HOME, 61000)) << "the minute is over";
}

// Once the table of pairs is full, an address that has no entry of its own
// for an account shares one count with every such address (so no failure goes
// uncounted); addresses with entries and other accounts keep their own.
TEST_F(NetThrottle, AFullTableCountsNewAddressesOfAnAccountTogether)
{
    guess(VICTIM, HOME, 1000);
    for (u32 k = 0; k < u32(PAIRS); ++k)
        guess(100 + k % 5000, 0x0A000000u + k, 1000);
    ASSERT_EQ(throttle_entriesForTest(), PAIRS);
    int compared = 0;
    quietly([&] {
        for (u32 k = 0; k < u32(FAILURES); ++k)
            compared += guess(VICTIM, 0x0B000000u + k, 2000);
    });
    EXPECT_EQ(compared, FAILURES);
    EXPECT_TRUE(locked(VICTIM, 0x0C000001u, 2000)) << "any other new address of that account";
    EXPECT_FALSE(locked(VICTIM, HOME, 2000)) << "an address with its own entry";
    EXPECT_FALSE(locked(7, 0x0C000001u, 2000)) << "another account";
    // The first minute's entries run out; the shared lockout still holds,
    // also for an address that now gets an entry of its own.
    throttle_sweepAllForTest(61500);
    EXPECT_EQ(throttle_entriesForTest(), 0);
    EXPECT_TRUE(locked(VICTIM, 0x0C000001u, 61500));
    EXPECT_FALSE(locked(VICTIM, 0x0C000001u, 62000)) << "the minute is over";
    EXPECT_TRUE(guess(VICTIM, 0x0C000001u, 62000));
    EXPECT_EQ(throttle_entriesForTest(), 1);
}

// A forged flood fills the table and locks the account out from every new
// address through the shared count; the account's last good address keeps
// a count of its own, so its owner still gets in, and guesses from there
// are still held to ten a minute.
TEST_F(NetThrottle, TheLastGoodAddressNeverSharesTheCountOfNewOnes)
{
    quietly([] {
        for (u32 k = 0; k < u32(PAIRS) + 5000; ++k)
            guess(100 + k % 5000, 0x0A000000u + k, 1000);
        for (u32 k = 0; k < 30; ++k)
            guess(VICTIM, 0x0B000000u + k, 1000, HOME);
    });
    ASSERT_EQ(throttle_entriesForTest(), PAIRS);
    EXPECT_TRUE(locked(VICTIM, 0x0C000001u, 1000, HOME)) << "a new address";
    EXPECT_FALSE(locked(VICTIM, HOME, 1000, HOME)) << "the owner's own address";
    int compared = 0;
    quietly([&] {
        for (int i = 0; i < 2 * FAILURES; ++i)
            compared += guess(VICTIM, HOME, 2000, HOME);
    });
    EXPECT_EQ(compared, FAILURES) << "the owner's address has its own ten";
    EXPECT_TRUE(locked(VICTIM, HOME, 2000, HOME));
}

// New accounts per address, per /24 and in all, within the default limit.
TEST_F(NetThrottle, RegistrationsPourIntoLeakyBuckets)
{
    struct Case {
        const char* what;
        u32 attempts;
        std::function<u32(u32 k)> address;  // of attempt k
        u32 msBetween;
        u32 allowed;
    } cases[] = {
        {"a burst from one address", 100, [](u32) { return HOME; }, 0, BURST},
        {"one a second from one address", 100, [](u32) { return HOME; }, 1000, 100},
        {"two a second from one address", 200, [](u32) { return HOME; }, 500,
         BURST + 100 - 1 /* the burst, then one a second as the bucket drains */},
        {"a burst from one /24", 1000, [](u32 k) { return 0x0002000Au | (k % 250 + 1) << 24; }, 0,
         BURST_SLASH24},
        {"a forged flood of every address", 200000, [](u32 k) { return 0x0A000000u + (k << 8); }, 0,
         BURST_ALL},
    };
    for (const Case& c : cases) {
        throttle_reset();
        u32 now = 1000, allowed = 0;
        for (u32 k = 0; k < c.attempts; ++k, now += c.msBetween) {
            allowed += throttle_mayRegister(c.address(k), now);
            if (k % 100 == 0)  // as the tick passes do between datagrams
                throttle_sweep(now);
        }
        EXPECT_NEAR(double(allowed), double(c.allowed), 1.0) << c.what;
        EXPECT_LE(throttle_registerBucketsForTest(), 2 * THROTTLE_REGISTER_ADDRESSES) << c.what;
    }
    throttle_reset();
    throttle_sweepAllForTest(1000);
    for (int k = 0; k < 10; ++k)
        throttle_mayRegister(HOME + (u32(k) << 24), 1000);
    EXPECT_EQ(throttle_registerBucketsForTest(), 11);
    throttle_sweepAllForTest(1000 + 3000);  // ten accounts leave a /24 in 2.5 s
    EXPECT_EQ(throttle_registerBucketsForTest(), 0) << "empty buckets are forgotten";

    throttle_registration.burst = 0;
    throttle_reset();
    u32 allowed = 0;
    for (u32 k = 0; k < 100000; ++k)
        allowed += throttle_mayRegister(HOME, 1000);
    throttle_registration = throttle_registerLimit{};
    EXPECT_EQ(allowed, 100000u) << "the limit turned off";
}
