// The host's debug port answers the guest's read-back whichever engine runs
// the IN: under VT-x or AMD-V, and from the translation cache, where a
// machine without unrestricted guest runs real-mode code and protected-mode
// code without paging before any VM entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "host/HostProgram.h"

extern "C" const uint8_t GuestDebugPortRead[], GuestDebugPortReadEnd[];

namespace {

struct Engine {
    const char* backEnd;
    const char* title;
    bool amdOnly;
};
void PrintTo(const Engine& e, std::ostream* os) { *os << e.backEnd; }

const Engine kEngines[] = {
    {"vtx", "VT-x", false},
    {"svm", "AMD-V", true},
    {"re", "VT-x with the translator", false},
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class MonHostDebugPort : public ::testing::TestWithParam<Engine> {};

TEST_P(MonHostDebugPort, TheGuestReadsItsAnswerBackInRealAndProtectedMode)
{
    const Engine& e = GetParam();
    const HostBackEnd b{e.backEnd, e.title, e.amdOnly};
    if (const char* why = HostBackEndMissing(b))
        GTEST_SKIP() << why;
    const std::string image = ::testing::TempDir() + "monhost-debug-port-" + std::to_string(getpid()) + ".bin";
    {
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(GuestDebugPortRead), GuestDebugPortReadEnd - GuestDebugPortRead);
    }
    const std::string log = LogPath();
    const HostRun r = RunHost("--firmware " + image + " --backend " + e.backEnd +
                              " --vcpus 1 --ram 64 --debug-port --run-ms 60000 "
                              "--setting kernel.dmm_size_mb=8 --log " + log);
    const std::string logText = ReadText(log);
    std::remove(image.c_str());
    std::remove(log.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("monhost: running " + image + " on " + e.title + "\n"), std::string::npos) << r.out;
    // The lines reach the terminal and the log.
    EXPECT_NE(r.out.find("\nreal mode read E9\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nprotected mode read E9\n"), std::string::npos) << r.out;
    EXPECT_NE(logText.find("monhost: debug port: protected mode read E9"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("monhost: the guest turned the machine off\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, MonHostDebugPort, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& i) { return std::string(i.param.backEnd); });

} // namespace
