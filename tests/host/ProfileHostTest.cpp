// The host program's --profile: a guest spinning in one loop runs past the
// profiler's calibration, and the profile written at the end finds the
// guest in that loop and names the monitor's functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "host/HostProgram.h"

extern "C" const uint8_t GuestProfileLoop[], GuestProfileLoopEnd[];

namespace {

// Where ProfileLoop.s keeps its loop.
constexpr uint64_t kLoopStart = 0x1000, kLoopEnd = 0x1010;

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A section of the profile: its lines after the heading and the column
// titles, up to the blank line that ends it.
std::vector<std::string> Section(const std::string& text, const std::string& heading)
{
    std::vector<std::string> lines;
    size_t at = text.find("\n" + heading + "\n");
    if (at == std::string::npos)
        return lines;
    at = text.find('\n', at + heading.size() + 2);   // past the column titles
    std::istringstream in(text.substr(at + 1));
    for (std::string line; std::getline(in, line) && !line.empty();)
        lines.push_back(line);
    return lines;
}

TEST(MonHostFirmwareProfile, TheProfileFindsTheGuestLoopAndNamesMonitorFunctions)
{
    const std::string base = ::testing::TempDir() + "monhost-profile-" + std::to_string(getpid());
    const std::string image = base + ".bin", profile = base + ".txt";
    {
        std::ofstream f(image, std::ios::binary);
        f.write(reinterpret_cast<const char*>(GuestProfileLoop), GuestProfileLoopEnd - GuestProfileLoop);
    }
    // Past the two seconds of monitor time that calibrate the timer.
    const HostRun run =
        RunHost("--firmware " + image + " --ram 16 --run-ms 4000 --log " + LogPath() + " --profile " + profile);
    std::remove(image.c_str());
    const std::string text = ReadFile(profile);
    std::remove(profile.c_str());
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_NE(run.out.find("monhost: the profile is in " + profile), std::string::npos) << run.out;

    EXPECT_NE(text.find("timer vector 0xdf, about "), std::string::npos) << "the host tick's vector\n" << text;

    const std::vector<std::string> guest = Section(text, "guest code");
    ASSERT_FALSE(guest.empty()) << text;
    std::smatch m;
    const std::regex line(R"(^ *(\d+) +cr3=\S+ +f000:([0-9a-f]{16})$)");
    ASSERT_TRUE(std::regex_match(guest[0], m, line)) << guest[0];
    const uint64_t rip = std::stoull(m[2], nullptr, 16);
    EXPECT_GE(rip, kLoopStart) << text;
    EXPECT_LT(rip, kLoopEnd) << text;
    uint64_t inLoop = 0, all = 0;
    for (const std::string& l : guest)
        if (std::regex_match(l, m, line)) {
            const uint64_t n = std::stoull(m[1]), r = std::stoull(m[2], nullptr, 16);
            all += n;
            inLoop += r >= kLoopStart && r < kLoopEnd ? n : 0;
        }
    EXPECT_GT(inLoop * 10, all * 9) << "the guest spends its time in the loop\n" << text;

    const std::vector<std::string> monitor = Section(text, "monitor functions");
    bool named = false;
    for (const std::string& l : monitor)
        named = named || l.find("Mon::") != std::string::npos;
    EXPECT_TRUE(named) << text;
}

} // namespace
