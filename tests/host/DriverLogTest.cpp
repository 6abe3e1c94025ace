// The host's copy of the monitor's log stays bounded: past its bound it
// says so once, keeps what came first and the latest tail (where an
// abort's message is), and stops growing.
#include <gtest/gtest.h>

#include <string>

#include "Driver.h"

namespace {

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(DriverLog, StopsGrowingPastItsBoundAndKeepsTheLatestTail)
{
    Host::Driver driver;
    constexpr size_t limit = 4096;
    driver.SetLogLimit(limit);
    driver.HostLog("first line");
    const std::string line(100, 'x');
    for (int i = 0; i < 20000; i++)   // about 2 MB, well past the bound and the tail
        driver.HostLog(line);
    driver.HostLog("last line");

    const std::string log = driver.Log();
    EXPECT_EQ(log.rfind("first line", 0), 0u);
    EXPECT_EQ(Count(log, "the log passed 4096 bytes"), 1u);
    EXPECT_NE(log.find("last line"), std::string::npos);
    EXPECT_LE(log.size(), limit + Host::kLogTailBytes + 200);

    driver.HostLog("after the check");
    EXPECT_EQ(Count(driver.Log(), "the log passed"), 1u);
    EXPECT_LE(driver.Log().size(), limit + Host::kLogTailBytes + 200);
}

TEST(DriverLog, ALogWithinItsBoundIsKeptWhole)
{
    Host::Driver driver;
    driver.SetLogLimit(4096);
    std::string expected;
    for (int i = 0; i < 30; i++) {
        const std::string line = "line " + std::to_string(i);
        driver.HostLog(line);
        expected += line + "\n";
    }
    EXPECT_EQ(driver.Log(), expected);
}

} // namespace
