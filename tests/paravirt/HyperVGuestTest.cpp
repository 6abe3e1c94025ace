// The Hyper-V guest program (tests/guest/HyperV.s), a guest of a Windows
// type run by emulation alone from the reset vector: CPUID and the
// synthetic MSRs go through the emulator's handlers into the interface,
// and its hypercalls through the page's code and the tools gate.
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
#include "Core/Vcpu/ApicCalls.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/ApicState.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "MsrDefs.h"
#include "Std/Runtime.h"
#include "support/GuestBoard.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "support/TestLapic.h"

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
    RunProgram(2000000, [&](uint32_t step, uint32_t ebx) { seen[step] = ebx; });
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

// A call whose code lies outside the interface's page is refused; from the
// page it is taken, and the page's address is known from then on. A state
// lost comes back from the page.
TEST_F(HyperVGuest, ACallFromAnotherPageIsRefusedAndALostStateIsRecovered)
{
    env.SetMode(DcTest::Mode::Long64);
    UsePaging(Paging::Long);
    constexpr uint64_t kOther = 0x24000, kStack = 0x6000;
    for (uint64_t page : {kHypercallPage, kOther, kStack})
        Map(page, page, GPTE_P | GPTE_RW);
    HvWriteMsr(VCPU, MSR_HV_GUEST_OS_ID, 0x0001040601000000);
    HvWriteMsr(VCPU, MSR_HV_HYPERCALL, kHypercallPage | 1);
    ASSERT_EQ(g_HvState.bHypercallEnable, 1u);
    auto call = [&](uint64_t rip) {
        const uint64_t operands[3] = {HV_CALL_NOTIFY_IDLE, 0, 0};
        Poke(kStack, operands, sizeof operands);
        R().rip = rip;
        R().rsp = kStack;
        EXPECT_FALSE(Catch([] { HvHypercall(HV_KIND_GATE); }).raised);
        EXPECT_EQ(R().rsp, kStack + 24) << "the operands taken either way";
        return env.Gpr(0);
    };
    EXPECT_EQ(call(kOther + 0x18), HV_STATUS_ACCESS_DENIED);
    EXPECT_EQ(call(kHypercallPage + 0x18), HV_STATUS_SUCCESS);
    EXPECT_EQ(g_HvRuntime.uHypercallPageLinear, kHypercallPage);

    // State lost (an image without it): the page's mirror record brings it
    // back at the next call.
    g_HvState = {};
    g_HvRuntime.uHypercallPageLinear = 0;
    EXPECT_EQ(call(kHypercallPage + 0x18), HV_STATUS_SUCCESS);
    EXPECT_EQ(g_HvState.bHypercallEnable, 1u);
    EXPECT_EQ(g_HvState.uGuestOsId, 0x0001040601000000u);
    EXPECT_EQ(g_HvState.uHypercallPagePhyIdx, kHypercallPage >> 12);
}

// The APIC assist page: an interrupt taken with nothing else pending is
// marked as needing no EOI; the guest's clearing of the mark ends it, once.
// An interrupt taken while a mark is outstanding needs its own EOI, and the
// page cannot be moved until the guest has answered the mark.
TEST_F(HyperVGuest, TheAssistPageEndsAnInterruptTheGuestClearedTheMarkOf)
{
    constexpr uint64_t kAssist = 0x22000;
    constexpr uint32_t V = VCPU;
    TestLapic::StartUp(1);
    APIC_REGISTERS& r = g_Lapic[V].Registers;
    r.SVR |= APIC_SVR_ENABLE;
    auto inService = [&](uint32_t vector) { return (r.ISR[vector / 32] >> (vector % 32)) & 1; };
    auto take = [&](uint32_t vector) {
        APICAcceptInterrupt(V, vector, APIC_TRIGGER_EDGE, APIC_SOURCE_IPI);
        ASSERT_EQ(APICAcknowledgeInterrupt(V), (int32_t)vector);
    };
    Poke<uint32_t>(kAssist, 0xFFFFFFFF);
    HvWriteMsr(V, MSR_HV_APIC_ASSIST_PAGE, kAssist | 1);
    EXPECT_EQ(Peek<uint32_t>(kAssist), 0u);

    take(0x51);
    EXPECT_EQ(Peek<uint32_t>(kAssist), 0u) << "the interface is off: no mark";
    APICEoi(V);

    g_HvState.bHypercallEnable = 1;
    take(0x51);
    EXPECT_EQ(Peek<uint32_t>(kAssist), 1u);
    take(0x61);
    APICCheckAssistEoi(V);
    EXPECT_TRUE(inService(0x61) && inService(0x51)) << "the mark still set";
    HvWriteMsr(V, MSR_HV_APIC_ASSIST_PAGE, 0);
    EXPECT_EQ(HvReadMsr(V, MSR_HV_APIC_ASSIST_PAGE) & ~0xFFFull, kAssist) << "moved while marked: refused";

    Poke<uint32_t>(kAssist, 0);
    APICCheckAssistEoi(V);
    EXPECT_FALSE(inService(0x61));
    EXPECT_TRUE(inService(0x51));
    APICCheckAssistEoi(V);
    EXPECT_TRUE(inService(0x51)) << "one mark, one EOI";
    APICEoi(V);
    EXPECT_FALSE(inService(0x51));

    take(0x52);
    EXPECT_EQ(Peek<uint32_t>(kAssist), 1u) << "marked again";
    g_auHvApicAssist[V] = 0;
    HvRefTscAfterResume();
    Poke<uint32_t>(kAssist, 0);
    APICCheckAssistEoi(V);
    EXPECT_FALSE(inService(0x52)) << "the outstanding mark came back with the state";
    TestLapic::Clear();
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
