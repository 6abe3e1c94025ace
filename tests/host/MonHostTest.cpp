// The host program: opens the monitor, shows its registry, initialises it,
// runs its VCPUs, stops them, closes it and shows its log.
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

TEST(MonHost, RunsTheVcpusAndCloses)
{
    // The default page pool once, a small one otherwise.
    for (const char* vcpus : {"1 --setting kernel.dmm_size_mb=4", "4"}) {
        HostRun r = RunHost(std::string("--run-ms 50 --vcpus ") + vcpus);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("monhost: monitor open, [0-9]+ monitor buffer pages\n"))) << r.out;
        for (const char* type : {"RING_LOG_BUFF_STATE", "ASYNC_MEMORY", "ASYNCDEV_SHAREDINFO_BUFFER"})
            EXPECT_NE(r.out.find(type), std::string::npos) << type;
        EXPECT_NE(r.out.find(std::string("running ") + vcpus[0] + " VCPU"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("FirstStartInit is OK\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;
    }
}

// With "kernel.gen_abort" at 0 the first start aborts.
TEST(MonHost, AnAbortEndsTheProgramWithItsMessage)
{
    HostRun r = RunHost("--setting kernel.gen_abort=0 --setting kernel.dmm_size_mb=4");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("monhost: the monitor aborted: PANIC@26.4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mon.abort.message = PANIC@26.4\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("monhost: monitor closed"), std::string::npos) << r.out;
}

TEST(MonHost, AnswersHelpAndRefusesUnknownArguments)
{
    HostRun help = RunHost("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: monhost", 0), 0u) << help.out;
    EXPECT_EQ(RunHost("--bogus").status, 2);
    EXPECT_EQ(RunHost("--vcpus 33").status, 2);
}

} // namespace
