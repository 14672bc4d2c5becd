// The PostgreSQL test instance itself: it starts, answers, restarts with its
// data, can be stopped with SIGSTOP, and leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/pg.h"

TEST(PgInstance, StartsAnswersRestartsAndIsRemoved)
{
    PG_SKIP_UNLESS_AVAILABLE();
    std::string dir;
    {
        pgtest::Instance pg;
        dir = pg.dir();
        EXPECT_NE(pg.uri().find("host=" + dir), std::string::npos) << pg.uri();
        EXPECT_TRUE(pg.tcpUri().empty());
        pg.sql("CREATE TABLE t (v INT); INSERT INTO t VALUES (7)");
        EXPECT_EQ(pg.sql("SELECT v FROM t"), "7");
        pg.down();
        EXPECT_TRUE(pg.pids().empty());
        pg.up();
        EXPECT_EQ(pg.sql("SELECT v FROM t"), "7");
        EXPECT_GE(pg.pids().size(), 2u);  // the postmaster and its workers
        pg.signal(SIGSTOP);
        pg.signal(SIGCONT);
        EXPECT_EQ(pg.sql("SELECT count(*) FROM t"), "1");
        pg.reset();
        EXPECT_THROW(pg.sql("SELECT v FROM t"), std::runtime_error);
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir).parent_path()));
}
