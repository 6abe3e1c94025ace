// The host program: opens the monitor, shows its registry and log, closes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <sys/wait.h>

namespace {

struct HostRun {
    std::string out;
    int status = -1;
};

HostRun RunHost(const std::string& args)
{
    HostRun r;
    FILE* p = popen((std::string(MON_HOST_PATH) + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        r.out += buf;
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(MonHost, OpensShowsTheRegistryAndCloses)
{
    HostRun r = RunHost("");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("monhost: monitor open, [0-9]+ monitor buffer pages\n"))) << r.out;
    for (const char* type : {"RING_LOG_BUFF_STATE", "ASYNC_MEMORY", "ASYNCDEV_SHAREDINFO_BUFFER"})
        EXPECT_NE(r.out.find(type), std::string::npos) << type;
    EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;
}

TEST(MonHost, AnswersHelpAndRefusesUnknownArguments)
{
    HostRun help = RunHost("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: monhost", 0), 0u) << help.out;
    EXPECT_EQ(RunHost("--bogus").status, 2);
}

} // namespace
