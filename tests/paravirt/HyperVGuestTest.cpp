// The Hyper-V guest program (tests/guest/HyperV.s), a guest of a Windows
// type run by emulation alone from the reset vector: CPUID and the
// synthetic MSRs go through the emulator's handlers into the interface. At
// each hypercall's checkpoint the test plays the tools gate: the page's
// RDPMC would enter the monitor call there (HvtProcessVmcall, EDX 8).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "Core/Guest/HyperV.h"
#include "Core/Guest/Kvm.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Std/Runtime.h"
#include "support/GuestBoard.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"

extern "C" const uint8_t GuestHyperV[], GuestHyperVEnd[];

using namespace Mon;

namespace {

constexpr uint64_t kHypercallPage = 0x20000;
constexpr uint64_t kRefTscPage = 0x21000;
constexpr uint32_t kWindows7 = 0x0806;

class HyperVGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        MonState.Param.iOsType = kWindows7;
        MonState.Param.bRdpmcTgDisable = 0;
        SetTscFrequency(2400000000);
        KvmInit();
        HvInit();
        CpuidInit();
        StartAtResetVector(GuestHyperV, GuestHyperVEnd, 0x7000);
        board_.Start({});
    }

    void TearDown() override
    {
        SetTscFrequency(tscHz_);
        board_.Stop();
        GuestMachine::TearDown();
    }

    // The checkpoints where the page's RDPMC would enter the gate.
    static bool GateStep(uint32_t step) { return step % 10 == 0 && step >= 10; }

    GuestBoard board_;
    const uint64_t tscHz_ = GetTscFrequency();
    Saved<KvmState> kvm_{g_Kvm};
    Saved<HvState> hv_{g_HvState};
    Saved<HvRuntime> hvRuntime_{g_HvRuntime};
    Saved<u32> hvEnabled_{g_bHvEnabled};
    Saved<u32> leaf4_{g_uHvLeaf4Features};
    Saved<u32> leaf6_{g_uHvLeaf6Features};
    Saved<i32> osType_{MonState.Param.iOsType};
    Saved<u32> tgDisable_{MonState.Param.bRdpmcTgDisable};
};

TEST_F(HyperVGuest, AWindowsGuestSetsUpThePagesAndMakesItsHypercalls)
{
    std::map<uint32_t, uint32_t> seen;
    RunProgram(2000000, [&](uint32_t step, uint32_t ebx) {
        seen[step] = ebx;
        if (GateStep(step))
            HvtProcessVmcall();
    });
    ASSERT_TRUE(AtHlt());
    EXPECT_EQ(seen[2], kHypercallPage + 1);
    EXPECT_EQ(seen[3], 0xF7FF00EBu) << "jmp +0; push edi: the 32-bit form";
    EXPECT_EQ(seen[4], HV_MIRROR_MAGIC);
    EXPECT_EQ(seen[5], 1u) << "sequence";
    const uint64_t scale = HvRefTscScale(2400000000);
    EXPECT_EQ(seen[6], (uint32_t)scale);
    EXPECT_EQ(seen[7], (uint32_t)(scale >> 32));
    // A second of TSC ticks is ten million 100-ns units.
    EXPECT_NEAR((double)MulHigh64(2400000000, scale), 1e7, 1.0);

    struct Call {
        uint32_t step;
        uint64_t result;
        const char* what;
    };
    const Call calls[] = {
        {10, HV_STATUS_SUCCESS, "hypercall 7 does nothing"},
        {20, 3ull << 32, "the flush list's three repetitions, in bits 32-43"},
        {30, HV_STATUS_SUCCESS, "flush address space"},
        {40, HV_STATUS_INVALID_HYPERCALL_CODE, "an unknown call"},
        {50, HV_STATUS_INVALID_PARAMETER, "an input block across its page's end"},
        {60, HV_STATUS_ACCESS_DENIED, "the interface is off after a zero OS id"},
    };
    for (const Call& c : calls) {
        EXPECT_EQ(seen[c.step + 1], (uint32_t)c.result) << c.what;
        EXPECT_EQ(seen[c.step + 2], (uint32_t)(c.result >> 32)) << c.what;
        EXPECT_EQ(seen[c.step + 3], 0u) << c.what << ": the operands come off the stack";
    }

    // The mirror record describes the interface as it was enabled.
    const HvMirrorRecord r = Peek<HvMirrorRecord>(kHypercallPage + HV_MIRROR_OFFSET);
    EXPECT_EQ(r.uRefTscMsr, kRefTscPage + 1);
    EXPECT_EQ(r.uHypercallPagePhyIdx, kHypercallPage >> 12);
    EXPECT_EQ(r.uVcpuCount, MonState.SmpData.uVcpuCount);
    EXPECT_EQ(r.uVersion, HV_MIRROR_VERSION);
    EXPECT_EQ(g_HvState.bHypercallEnable, 0u);
}

// The code the page holds for either code segment: the operands pushed
// as the monitor takes them, then the gate's monitor call 8.
TEST(HyperVCode, BothFormsPushTheOperandsAndCallTheGate)
{
    uint8_t code[HV_CODE_SIZE];
    const uint8_t wide[] = {0xEB, 0x00, 0x53, 0x41, 0x50, 0x52, 0x51, 0x31, 0xC9, 0xB8, 0x8E, 0xAF, 0xB6, 0x07,
                            0xBB, 0x16, 0x00, 0x00, 0x00, 0xBA, 0x08, 0x00, 0x00, 0x00, 0x0F, 0x33, 0x5B, 0xC3};
    ASSERT_EQ(HvHypercallCode(true, code), sizeof wide);
    EXPECT_EQ(std::vector<uint8_t>(code, code + sizeof wide), std::vector<uint8_t>(wide, wide + sizeof wide));
    const uint8_t narrow[] = {0xEB, 0x00, 0xFF, 0xF7, 0xFF, 0xF6, 0x53, 0x51, 0x52, 0x50, 0x31, 0xC9, 0xB8, 0x8E, 0xAF,
                              0xB6, 0x07, 0xBB, 0x16, 0x00, 0x00, 0x00, 0xBA, 0x08, 0x00, 0x00, 0x00, 0x0F, 0x33, 0xC3};
    ASSERT_EQ(HvHypercallCode(false, code), sizeof narrow);
    EXPECT_EQ(std::vector<uint8_t>(code, code + sizeof narrow), std::vector<uint8_t>(narrow, narrow + sizeof narrow));
}

// Only Windows types are offered the interface; among them the newer ones
// carry no mirror record in their page.
TEST(HyperVInit, TheGuestTypeDecides)
{
    Saved<i32> osType{MonState.Param.iOsType};
    Saved<u32> tgDisable{MonState.Param.bRdpmcTgDisable};
    Saved<u32> enabled{g_bHvEnabled};
    Saved<HvRuntime> runtime{g_HvRuntime};
    struct Case {
        u32 type;
        u32 enabled;
        u32 noMirror;
    };
    const Case cases[] = {
        {0x0806, 1, 0}, {0x080B, 1, 0}, {0x080C, 1, 1}, {0x08FF, 1, 0}, {0x0905, 0, 0}, {0x0F00, 0, 0}, {0x0700, 0, 0},
    };
    MonState.Param.bRdpmcTgDisable = 0;
    for (const Case& c : cases) {
        MonState.Param.iOsType = (i32)c.type;
        HvInit();
        EXPECT_EQ(g_bHvEnabled, c.enabled) << std::hex << c.type;
        EXPECT_EQ(g_HvRuntime.bNoMirrorRecord, c.noMirror) << std::hex << c.type;
    }
}

} // namespace
