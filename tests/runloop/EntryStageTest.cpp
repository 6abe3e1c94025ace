// The entry stage of the run loop (FastRestartInstr): the trap frame it
// fills from the guest state, the IOPL it compresses, the segments it
// synchronises, and when it does not enter; and the CS limit check of a
// pass.
#include <gtest/gtest.h>

#include "Core/HostLink/Dpc.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Hw.h"
#include "runloop/RunLoopVcpu.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"

using namespace Mon;

namespace RunLoopTest {

namespace {

constexpr uint64_t kShadowSlot = 0x1FFA;

uint32_t Iopl(uint64_t rflags) { return (uint32_t)(rflags >> 12) & 3; }

class EntryStage : public RunLoopVcpu {
protected:
    // Protected mode at this CPL, checked.
    void AtCpl(uint32_t cpl)
    {
        EnterProtectedMode(cpl);
        CheckModeAfter(MODE_CHECK_RECOMPUTE);
    }

    uint32_t Enter()
    {
        uint32_t result = FastRestartInstr();
        HwIrqEnable();
        return result;
    }
};

// Guest code always runs with CPL above IOPL, so that IN, OUT, CLI, STI
// and the IF-changing POPF and IRET trap.
TEST_F(EntryStage, TheFrameIoplStaysBelowTheCompressedRing)
{
    struct Case {
        uint32_t guestIopl, cpl, ringComp, frameIopl;
    } cases[] = {
        {3, 3, 0, 2},
        {0, 3, 0, 0},
        {2, 2, 0, 1},
        {3, 0, 0, 0},    // ring 1
        {3, 0, 1, 2},    // ring 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "IOPL " << c.guestIopl << " CPL " << c.cpl << " ringcomp " << c.ringComp);
        MonState.Param.uReRingComp = c.ringComp;
        ResetToRealMode();
        AtCpl(c.cpl);
        env.SetIopl(c.guestIopl);
        Enter();
        EXPECT_EQ(Iopl(Frame().Eflags), c.frameIopl);
    }
}

// The frame keeps its own TF, IF, IOPL, RF, VM, VIF, VIP and ID and takes
// the rest from the guest; the host reads the control registers and RFLAGS
// in the VCPU's shared record.
TEST_F(EntryStage, TheFrameTakesTheGuestsRegisters)
{
    AtCpl(0);
    R().rip = 0x401000;
    R().rsp = 0x7FF0;
    R().rflags = 0x2 | RFLAGS_CF | RFLAGS_ZF | RFLAGS_DF | RFLAGS_IF | (1u << 14);   // NT
    R().cr0 = CR0_PE | 0x80000000;
    R().cr2 = 0xBAD0;
    R().cr3 = 0x12345018;
    R().cr4 = 0x20;
    Frame().Eflags = RFLAGS_IF | RFLAGS_TF;
    EXPECT_EQ(Enter(), (u32)ENTRY_SEGMENTS_LOADED) << "monitor table pair 1";
    EXPECT_EQ(Frame().Rip, 0x401000u);
    EXPECT_EQ(Frame().Rsp, 0x7FF0u);
    EXPECT_EQ(Frame().Eflags, RFLAGS_IF | RFLAGS_TF | 0x2 | RFLAGS_CF | RFLAGS_ZF | RFLAGS_DF | (1u << 14));
    EXPECT_EQ(Share().uGuestCr0, CR0_PE | 0x80000000);
    EXPECT_EQ(Share().uGuestCr2, 0xBAD0u);
    EXPECT_EQ(Share().uGuestCr3, 0x12345018u);
    EXPECT_EQ(Share().uGuestCr3NoCache, 0x12345000u);
    EXPECT_EQ(Share().uGuestCr4, 0x20u);
    EXPECT_EQ(MonShareGetRflags(&Share()), R().rflags);
}

// With a monitor GDT of its own the guest's native segment registers are
// loaded before the entry.
TEST_F(EntryStage, AboveCplZeroTheNativeSegmentsAreLoadedBeforeEntry)
{
    AtCpl(1);
    ASSERT_EQ(Vs().uMonGdtIndex, 1u);
    EXPECT_EQ(Enter(), (u32)ENTRY_SEGMENTS_LOADED);
    EXPECT_EQ(HwReadSeg(HW_DS), 0x11u);
    EXPECT_EQ(HwReadSeg(HW_ES), 0xFFD1u) << "emulated: its shadow slot";
}

// Translated code reaches its share record through GS, which is not one of
// the native segments: the entry loads the frame's GS as well.
TEST_F(EntryStage, TranslatedCodeEntersWithTheFramesGs)
{
    AtCpl(0);
    ASSERT_NE(Vs().uMonGdtIndex, 0u);
    uint64_t* gdt = MonGdt(Vs().uMonGdtIndex);
    gdt[RE_DATA_SELECTOR / 8] = DescrWithDpl(gdt[RE_DATA_SELECTOR / 8], 1);
    Frame().uGs = RE_DATA_SELECTOR | 1;
    Vs().bReActive = 1;
    EXPECT_EQ(Enter(), (u32)ENTRY_SEGMENTS_LOADED);
    Vs().bReActive = 0;
    EXPECT_EQ(HwReadSeg(HW_GS), RE_DATA_SELECTOR | 1u);
}

// A changed emulated segment goes into its shadow slot at the compressed
// ring, without the L bit outside long mode; afterwards only the shadowed
// segments are current in the cache.
TEST_F(EntryStage, ChangedSegmentsReachTheirShadowSlots)
{
    AtCpl(0);
    MonState.Emulate.Cpu[VCPU].uSegModifiedMask = 1u << SEG_ES;
    Share().aSegRegSels[SEG_ES] = 0x18;
    Share().aSegRegDescrs[SEG_ES].Descr64[0] = 0x00AF93000000FFFFull;   // L set, DPL 0
    Enter();
    const uint64_t slot = MonGdt(Vs().uMonGdtIndex)[kShadowSlot];
    EXPECT_EQ((slot >> 45) & 3, 1u);
    EXPECT_EQ(slot & DESCR_L_BIT, 0u);
    const EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[VCPU];
    EXPECT_EQ(cpu.uSegModifiedMask, 0u);
    EXPECT_EQ(cpu.uSegSelLoadedMask, Vs().SregMod.uEmulateMask);
    EXPECT_EQ(cpu.uSegDescrLoadedMask, Vs().SregMod.uEmulateMask);
}

// Blocking work queued meanwhile is done before the guest runs.
TEST_F(EntryStage, ABlockingDpcMakesItRunTheLoopAgain)
{
    AtCpl(0);
    AtomicOr32(&MonState.MonPendingWork, MON_WORK_BLOCKING_DPC);
    EXPECT_EQ(FastRestartInstr(), (u32)ENTRY_RUN_AGAIN);
    EXPECT_TRUE(HwIrqEnabled());
    AtomicAnd32(&MonState.MonPendingWork, ~MON_WORK_BLOCKING_DPC);
}

TEST_F(EntryStage, AFullPassRequestAtEntryAborts)
{
    AtCpl(0);
    MonState.Emulate.Cpu[VCPU].uFullPassReq = 0x3;
    EventTest::Outcome out = Run([] { FastRestartInstr(); });
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.abortMessage, "PANIC@26.12 (3)");
}

// A guest that runs off the end of its code segment gets the #GP(0) the
// processor's fetch raises; at the limit itself it runs.
TEST_F(EntryStage, ARipBeyondTheCsLimitRaisesGp)
{
    AtCpl(0);
    env.SetSegment(SEG_CS, 0x08, 0, 0xFFFF);
    R().rip = 0xFFFF;
    EventTest::Outcome at = Run([] { CheckRipAgainstCsLimit(VCPU); });
    EXPECT_FALSE(at.restarted);
    EXPECT_FALSE(at.aborted);

    R().rip = 0x10000;
    EventTest::Outcome beyond = Run([] { CheckRipAgainstCsLimit(VCPU); });
    EXPECT_TRUE(beyond.restarted);
    EXPECT_FALSE(beyond.aborted) << beyond.abortMessage;
    EXPECT_TRUE(Calls().bDeliverException);
    EXPECT_EQ(Calls().uDeliverVector, (u32)VEC_GP);
    EXPECT_EQ(Calls().uDeliverErrorCode, 0u);
}

} // namespace

} // namespace RunLoopTest
