// A real-mode guest program, assembled from tests/guest/RealModeArith.s in
// the test build, loaded into guest RAM and run by EmulateInstruction alone,
// one instruction after another from its entry to its HLT; its results are
// then read from guest memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Diag/PerfCounters.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "support/GuestMachine.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"

extern "C" const uint8_t GuestRealModeArith[], GuestRealModeArithEnd[];

using namespace Mon;

namespace {

constexpr uint64_t kLoad = 0x7C00;        // segment 0x07C0, offset 0
constexpr uint32_t kResults = 0x200, kFib = 0x220, kWords = 0x300;

class GuestProgram : public GuestMachine {
protected:
    // Runs from offset 0 until the next instruction is HLT; the number of
    // instructions emulated, or -1 when one raised a guest exception.
    int RunToHlt(uint32_t limit)
    {
        for (uint32_t n = 0; n < limit; n++) {
            if (Peek<uint8_t>(kLoad + (uint16_t)R().rip) == 0xF4)
                return (int)n;
            const Raised r = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            if (r.raised) {
                ADD_FAILURE() << "vector " << r.vector << " at IP " << std::hex << R().rip;
                return -1;
            }
        }
        ADD_FAILURE() << "no HLT after " << limit << " instructions";
        return -1;
    }
};

TEST_F(GuestProgram, RealModeArithmeticRunsToHltByEmulationAlone)
{
    UsePaging(Paging::Off);
    env.SetMode(DcTest::Mode::Real);
    for (uint32_t seg : {SEG_ES, SEG_CS, SEG_SS, SEG_DS})
        env.SetSegment(seg, kLoad >> 4, kLoad, 0xFFFF);
    R().rip = 0;
    R().rflags = 0x2;
    MonState.CpuFeatures.uLeaf1Edx |= 1u << 15;   // CMOV
    MonState.CpuFeatures.Masks.FEATURES_MASK |= 1u << 15;
    Poke(kLoad, GuestRealModeArith, (uint32_t)(GuestRealModeArithEnd - GuestRealModeArith));
    PerfCounter emulated{};
    PerfVcpu(VCPU).pInstrEmul = &emulated;

    const int steps = RunToHlt(5000);
    PerfVcpu(VCPU).pInstrEmul = nullptr;
    ASSERT_GT(steps, 0);
    EXPECT_EQ(emulated.uValue, (uint64_t)steps) << "one count per instruction";

    // What the program should have computed, worked out here.
    uint32_t sum = 0;
    for (uint32_t k = 0; k < 16; k++)
        sum += Peek<uint16_t>(kLoad + kWords + 2 * k);
    const uint64_t r = kLoad + kResults;
    EXPECT_EQ(Peek<uint16_t>(r + 0) | (uint32_t)Peek<uint16_t>(r + 2) << 16, sum);
    EXPECT_EQ(Peek<uint32_t>(r + 4), 777u) << "gcd(1071 * 37, 462 * 37)";
    EXPECT_EQ(Peek<uint32_t>(r + 8) & 0xFFFFFF, 0x010157u) << "BCD 4789 + 5368, with its carry";
    EXPECT_EQ(Peek<uint16_t>(r + 0xC), 16u) << "bits set in F0F0A5C3";
    EXPECT_EQ(Peek<uint16_t>(r + 0xE), 7000u);
    EXPECT_EQ(Peek<uint16_t>(r + 0x10), 16u) << "highest bit of 12345h";
    EXPECT_EQ((int16_t)Peek<uint16_t>(r + 0x12), -1234 / 7);
    EXPECT_EQ((int16_t)Peek<uint16_t>(r + 0x14), -1234 % 7);
    EXPECT_EQ(Peek<uint16_t>(r + 0x16), 0x0F06u) << "AAM of 9Ch";
    const std::vector<uint8_t> hex = Peek(r + 0x18, 4);
    EXPECT_EQ(std::string(hex.begin(), hex.end()), "BEEF");
    EXPECT_EQ((int16_t)Peek<uint16_t>(r + 0x1C), (int16_t)(2000 * -3));
    uint32_t a = 0, b = 1;
    for (uint32_t k = 0; k < 20; k++) {
        EXPECT_EQ(Peek<uint32_t>(kLoad + kFib + 4 * k), a) << "Fibonacci " << k;
        const uint32_t next = a + b;
        a = b;
        b = next;
    }
}

} // namespace
