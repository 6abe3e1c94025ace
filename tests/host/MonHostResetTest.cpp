// A guest that resets the machine, by a triple fault or through the reset
// control register, the system control port or the keyboard controller, starts again from the reset vector on each back end,
// as a PC does, and the run still ends by itself when its time is up.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/HostProgram.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A firmware image that writes a line "R" on the debug port, then runs
// reset, then halts.
std::string WriteFirmware(const Bytes& reset, const std::string& name)
{
    const Bytes greet = {0xBA, 0x02, 0x04,   // mov dx, 0x402
                         0xB0, 'R',  0xEE,   // mov al, 'R'; out dx, al
                         0xB0, '\n', 0xEE};  // mov al, 10; out dx, al
    Bytes code = greet;
    code.insert(code.end(), reset.begin(), reset.end());
    code.insert(code.end(), {0xF4, 0xEB, 0xFD});   // hlt; jmp back
    code.resize(0x100, 0xF4);
    code.insert(code.end(), 6, 0);                 // an IDTR of limit 0, base 0
    return WriteResetFirmware(code, "reset-" + name);
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class MonHostReset : public ::testing::TestWithParam<HostBackEnd> {
protected:
    void SetUp() override
    {
        if (const char* why = HostBackEndMissing(GetParam()))
            GTEST_SKIP() << why;
    }
};

TEST_P(MonHostReset, TheFirmwareStartsAgainAndTheRunEndsOnTime)
{
    struct Case {
        const char* name;
        Bytes reset;
        const char* reason;
    };
    const Case cases[] = {
        // lidt [cs:0x100] (limit 0); int3: #GP, #DF, then a shutdown.
        {"triple-fault", {0x2E, 0x0F, 0x01, 0x1E, 0x00, 0x01, 0xCC}, "SystemReset by triple-fault\n"},
        // A full reset through port 0xCF9.
        {"cf9", {0xBA, 0xF9, 0x0C, 0xB0, 0x06, 0xEE}, "SystemReset by PCI\n"},
        // in al, 0x92; or al, 1; out 0x92, al: the fast reset bit.
        {"port92", {0xE4, 0x92, 0x0C, 0x01, 0xE6, 0x92}, "SystemReset by system control port\n"},
        // mov al, 0xFE; out 0x64, al: the keyboard controller's reset pulse.
        {"kbc", {0xB0, 0xFE, 0xE6, 0x64}, "SystemReset by keyboard controller\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string firmware = WriteFirmware(c.reset, c.name);
        const std::string log = LogPath();
        const HostRun r = RunHost("--firmware " + firmware + " --backend " + GetParam().option +
                                  " --vcpus 2 --run-ms 8000 --debug-port --log " + log);
        std::ifstream in(log);
        std::stringstream logText;
        logText << in.rdbuf();
        std::remove(log.c_str());
        std::remove(firmware.c_str());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_GE(Count(r.out, "\nR\n"), 2u) << r.out;
        EXPECT_NE(r.out.find("monhost: the machine starts again (reset 1)\n"), std::string::npos) << r.out;
        // Each run's log is kept, each with its reset.
        EXPECT_GE(Count(logText.str(), c.reason), 2u) << logText.str();
        EXPECT_EQ(Count(r.out, "monhost: the monitor aborted"), 0u) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, MonHostReset, ::testing::ValuesIn(kHostBackEnds),
                         [](const ::testing::TestParamInfo<HostBackEnd>& i) { return HostBackEndName(i.param); });

} // namespace
