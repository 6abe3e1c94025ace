// A guest that resets the machine, by a triple fault or through the reset
// control register, the system control port or the keyboard controller,
// starts again from the reset vector on each back end, as a PC does, in the
// same process with its RAM kept, and the run still ends by itself when its
// time is up.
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
        // One log for the whole run, where repeated lines may fold.
        EXPECT_GE(Count(logText.str(), c.reason), 1u) << logText.str();
        EXPECT_EQ(Count(r.out, "monhost: the monitor aborted"), 0u) << r.out;
    }
}

// A firmware that counts its boots at 0x500 and starts the application
// processor, which counts its starts at 0x600 and halts. The BSP prints both
// counts, the memory type of the first variable MTRR and the A20 gate on
// the debug port, makes that MTRR uncached and turns A20 off, and resets
// the machine; on its third boot it ends the run through the abort call
// with both counts.
std::string WriteCountingFirmware(const Bytes& reset, bool svm, const std::string& name)
{
    Bytes code = {
        0x31, 0xC0, 0x8E, 0xD8,                         // xor ax, ax; mov ds, ax
        0xFF, 0x06, 0x00, 0x05,                         // inc word [0x500]
        0x66, 0xB9, 0x1B, 0x00, 0x00, 0x00,             // mov ecx, IA32_APIC_BASE
        0x0F, 0x32, 0x0D, 0x00, 0x0C, 0x0F, 0x30,       // rdmsr; or ax, 0xC00 (x2APIC); wrmsr
        0x66, 0xB9, 0x30, 0x08, 0x00, 0x00,             // mov ecx, the x2APIC ICR
        0x66, 0x31, 0xD2,                               // xor edx, edx
        0x66, 0xB8, 0x00, 0x45, 0x0C, 0x00, 0x0F, 0x30, // INIT to all but self
        0x66, 0xB8, 0xF1, 0x46, 0x0C, 0x00, 0x0F, 0x30, // STARTUP at F100:0000
        0x66, 0xBE, 0x00, 0x00, 0x00, 0x01,             // mov esi, bound of the wait
        0xA1, 0x00, 0x06, 0x3B, 0x06, 0x00, 0x05,       // wait: mov ax, [0x600]; cmp ax, [0x500]
        0x74, 0x04, 0x66, 0x4E, 0x75, 0xF3,             // je report; dec esi; jnz wait
        0xBA, 0x02, 0x04,                               // report: mov dx, 0x402
        0xA0, 0x00, 0x05, 0x04, 0x30, 0xEE,             // the boot count as a digit
        0xA0, 0x00, 0x06, 0x04, 0x30, 0xEE,             // the AP's count as a digit
        0x66, 0xB9, 0x00, 0x02, 0x00, 0x00, 0x0F, 0x32, // rdmsr IA32_MTRR_PHYSBASE0
        0xBA, 0x02, 0x04,                               // mov dx, 0x402
        0x24, 0x0F, 0x04, 0x30, 0xEE,                   // its memory type as a digit
        0xE4, 0x92, 0xD0, 0xE8, 0x24, 0x01,             // in al, 0x92; shr al, 1; and al, 1
        0x04, 0x30, 0xEE,                               // the A20 gate as a digit
        0xB0, 0x0A, 0xEE,                               // a line end
        0x66, 0x31, 0xC0, 0x66, 0x31, 0xD2,             // xor eax, eax; xor edx, edx
        0x66, 0xB9, 0x00, 0x02, 0x00, 0x00, 0x0F, 0x30, // the MTRR uncached, which a reset undoes
        0xE6, 0x92,                                     // A20 off, which a reset undoes
        0x83, 0x3E, 0x00, 0x05, 0x03,                   // cmp word [0x500], 3
        0x73, 0x00,                                     // jae finish (below)
    };
    code.insert(code.end(), reset.begin(), reset.end());
    constexpr size_t kFinish = 0xC0, kIdtr = 0x100, kAp = 0x1000;
    code[code.size() - reset.size() - 1] = static_cast<unsigned char>(kFinish - (code.size() - reset.size()));
    code.resize(kFinish, 0xF4);                         // hlt after the reset
    const Bytes finish = {
        0x66, 0x0F, 0xB7, 0x1E, 0x00, 0x05,             // movzx ebx, word [0x500]
        0x66, 0x0F, 0xB7, 0x0E, 0x00, 0x06,             // movzx ecx, word [0x600]
        0x66, 0xB8, 0x02, 0x00, 0x00, 0x00,             // mov eax, 2: the abort call
        0x0F, 0x01, static_cast<unsigned char>(svm ? 0xD9 : 0xC1), 0xEB, 0xE9,   // vmmcall / vmcall; again
    };
    code.insert(code.end(), finish.begin(), finish.end());
    code.resize(kIdtr, 0xF4);
    code.insert(code.end(), 6, 0);                      // an IDTR of limit 0, base 0
    code.resize(kAp, 0xF4);
    const Bytes ap = {
        0x31, 0xC0, 0x8E, 0xD8,                         // xor ax, ax; mov ds, ax
        0xF0, 0xFF, 0x06, 0x00, 0x06,                   // lock inc word [0x600]
        0xFA, 0xF4, 0xEB, 0xFD,                         // cli; hlt; jmp back to hlt
    };
    code.insert(code.end(), ap.begin(), ap.end());
    return WriteResetFirmware(code, "count-" + name);
}

TEST_P(MonHostReset, TheMachineResetsInTheSameProcessWithItsRamKeptAndTheApWaitingForStartup)
{
    struct Case {
        const char* name;
        Bytes reset;
    };
    const Case cases[] = {
        {"triple-fault", {0x2E, 0x0F, 0x01, 0x1E, 0x00, 0x01, 0xCC}},   // lidt [cs:0x100]; int3
        {"cf9", {0xBA, 0xF9, 0x0C, 0xB0, 0x06, 0xEE}},
        {"kbc", {0xB0, 0xFE, 0xE6, 0x64}},
    };
    const bool svm = std::string(GetParam().option) == "svm";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string firmware = WriteCountingFirmware(c.reset, svm, c.name + std::string("-") + GetParam().option);
        const HostRun r = RunHost("--firmware " + firmware + " --backend " + GetParam().option +
                                  " --vcpus 2 --ram 16 --run-ms 30000 --debug-port");
        std::remove(firmware.c_str());
        // The counts survive in RAM (a new process would start from 1 each
        // time); the MTRR (write-back) and A20 (on) are back to their
        // power-on values at every boot.
        for (const char* line : {"\n1161\n", "\n2261\n", "\n3361\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        EXPECT_NE(r.out.find("monhost: the guest aborted the machine: 0x3, 0x3\n"), std::string::npos) << r.out;
        EXPECT_EQ(Count(r.out, "monhost: monitor initialised"), 1u) << r.out;
        EXPECT_NE(r.out.find("monhost: the machine starts again (reset 2)\n"), std::string::npos) << r.out;
        EXPECT_EQ(Count(r.out, "monhost: the monitor aborted"), 0u) << r.out;
        EXPECT_EQ(r.status, 4) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, MonHostReset, ::testing::ValuesIn(kHostBackEnds),
                         [](const ::testing::TestParamInfo<HostBackEnd>& i) { return HostBackEndName(i.param); });

} // namespace
