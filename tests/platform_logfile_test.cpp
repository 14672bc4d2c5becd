// The log file that rotates by size: whole writes, the older files shifted
// and the oldest dropped, the size of a file found at start counted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/logfile.h"

namespace {

std::string contents(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(LogFileTest, RotatesBySizeKeepingWholeWritesAndTheNewestFiles)
{
    const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-log-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "out.log").string();
    {
        std::ofstream f(path, std::ios::binary);
        f << "12345678";  // a file from an earlier run counts towards the limit
    }
    sys_logFile log;
    ASSERT_EQ(sys_logOpen(log, path, 10, 2), 0);
    for (const char* line : {"aaaa\n", "bbbb\n", "cccc\n", "dd\n", "eeeeeeeeeeeeeeee\n", "f\n"})
        ASSERT_EQ(sys_logWrite(log, line, std::char_traits<char>::length(line)), 0) << line;
    sys_logClose(log);

    // Table of what each file holds: a write goes whole into one file, one
    // longer than the limit too.
    const struct {
        const char* name;
        const char* text;
    } expected[] = {
        {"out.log", "f\n"},
        {"out.log.1", "eeeeeeeeeeeeeeee\n"},
        {"out.log.2", "cccc\ndd\n"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(contents(dir / e.name), e.text) << e.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.log.3")) << "two older files are kept";
    std::filesystem::remove_all(dir);
}

}  // namespace
