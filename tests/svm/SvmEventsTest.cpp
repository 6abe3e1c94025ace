// AMD-V event injection and register access: taking back an interrupted
// event, the interrupt and NMI windows, the TPR in V_TPR, CR0 with and
// without exits, CR3 under shadow paging and under RVI, EFER and the
// intercept switches of the operations table.
#include <gtest/gtest.h>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/Apic.h"
#include "svm/SvmRunVcpu.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"

namespace {

using namespace Mon;
using namespace SvmTest;

// EXITINTINFO and EVENTINJ share one layout: vector in bits 0-7, type in bits 8-10, "error code
// present" in bit 11, valid in bit 31 and the error code in bits 32-63.
constexpr uint64_t kValid = 1ull << 31;

class SvmEventsT : public SvmRunVcpu {
protected:
    // The base set-up comes first and the start second, so a test body finds a started VCPU and
    // can write VMCB fields without entering the guest.
    void SetUp() override
    {
        SvmRunVcpu::SetUp();
        StartSvm();
    }
    // Returns a reference, so a test's writes land in the VMCB that the operations under test
    // read.
    VMCB_CONTROL_AREA& Ctrl() { return Vmcb()->Ctrl; }
};

TEST_F(SvmEventsT, TakingThePendingEventMapsItsTypeAndClearsBothFields)
{
    // The exception case is 0x123480000B0E: vector 0xE, type 3, error code 0x1234. The expected
    // event has 0 as its last argument, so the error code is not carried over. Type 6 maps to
    // EVENT_NONE, yet the vector 0x20 stays in the packed value.
    struct Case {
        uint64_t exitIntInfo;
        uint32_t event;
    } cases[] = {
        {kValid | 0x31, PackPendingEvent(EVENT_EXTERNAL_INTERRUPT, 0x31, 0)},
        {kValid | 2u << 8 | 2, PackPendingEvent(EVENT_NMI, 2, 0)},
        {kValid | 3u << 8 | 1u << 11 | 0xE | 0x1234ull << 32, PackPendingEvent(EVENT_EXCEPTION, 0xE, 0)},
        {kValid | 4u << 8 | 0x80, PackPendingEvent(EVENT_SOFTWARE_INTERRUPT, 0x80, 0)},
        {kValid | 6u << 8 | 0x20, PackPendingEvent(EVENT_NONE, 0x20, 0)},
    };
    for (const Case& c : cases) {
        Ctrl().uExitIntInfo = c.exitIntInfo;
        // Both fields start out valid, so the two checks below show that each one is cleared, not
        // just the one the event is read from.
        Ctrl().uEventInj = c.exitIntInfo;
        EXPECT_EQ(HvtOpsSvm.TakePendingEvent(VCPU), c.event) << std::hex << c.exitIntInfo;
        EXPECT_EQ(Ctrl().uExitIntInfo & kValid, 0u);
        EXPECT_EQ(Ctrl().uEventInj & kValid, 0u);
    }
    // Bit 31 is clear, so vector 0x31 must not be taken, and the injection already waiting in
    // EVENTINJ must survive.
    Ctrl().uExitIntInfo = 0x31;
    Ctrl().uEventInj = kValid | 0x40;
    EXPECT_EQ(HvtOpsSvm.TakePendingEvent(VCPU), uint32_t{EVENT_NONE});
    EXPECT_EQ(Ctrl().uEventInj, kValid | 0x40) << "nothing changes without a valid EXITINTINFO";
}

TEST_F(SvmEventsT, InterruptsAndNmisAreArmedWithTheirWindows)
{
    EventTest::Outcome out = Run([] { HvtOpsSvm.InjectInterrupt(0x41); });
    ASSERT_FALSE(out.aborted) << out.abortMessage;
    // External interrupts have type 0, so only the valid bit and the vector remain: 0x80000041.
    EXPECT_EQ(Ctrl().uEventInj, kValid | 0x41);
    EXPECT_EQ(SvmStatistics.auGuestInterrupt[0x41], 1u);

    for (bool blocked : {false, true}) {
        // Cleared in each pass, so that a window bit seen below was set by that pass.
        Ctrl().uVIntr = 0;
        Ctrl().uInterceptMisc1 = 0;
        MonState.Emulate.Cpu[VCPU].Interruptibility = blocked ? INTERRUPTIBILITY_NMI : 0;
        out = Run([] { HvtOpsSvm.InjectNmi(); });
        ASSERT_FALSE(out.aborted) << out.abortMessage;
        EXPECT_EQ(Ctrl().uEventInj, kValid | 2u << 8 | 2);
        EXPECT_EQ((Ctrl().uInterceptMisc1 >> 20) & 1, blocked ? 1u : 0u) << "IRET intercepted while blocked";
        // With NMIs open the window is requested through V_IRQ. While they are blocked the IRET
        // intercept takes its place, because the IRET is what ends the blocking.
        EXPECT_EQ(Ctrl().uVIntr & (SVM_V_IRQ | SVM_V_IGN_TPR), blocked ? 0 : SVM_V_IRQ | SVM_V_IGN_TPR);
    }
    // The 5 stands in the V_TPR bits and must come through the request unchanged.
    Ctrl().uVIntr = 0x5;
    HvtOpsSvm.RequestInterruptWindow(VCPU);
    EXPECT_EQ(Ctrl().uVIntr, 0x5 | SVM_V_IRQ | SVM_V_IGN_TPR) << "a window whatever the TPR";
}

TEST_F(SvmEventsT, TprLivesInVTprWithTheLowNibbleKept)
{
    // Starts with priority 7 and V_IGN_TPR set, so the threshold call below has something to
    // replace and something to clear.
    Ctrl().uVIntr = SVM_V_INTR_MASKING | SVM_V_IGN_TPR | 0x7ull << 16;
    SvmSetTpr(VCPU, 0x5A);
    // V_TPR holds only the class, 0x5A >> 4 = 5. The nibble 0xA has no place there, yet SvmGetTpr
    // must return it.
    EXPECT_EQ(Ctrl().uVIntr & 0xFF, 0x5u);
    EXPECT_EQ(SvmGetTpr(VCPU), 0x5Au);
    // Priority 3 is not above V_TPR 5, so with V_IGN_TPR off the virtual interrupt waits until the
    // guest lowers its TPR below class 3.
    SvmSetTprThreshold(VCPU, 3);
    EXPECT_EQ(Ctrl().uVIntr, SVM_V_INTR_MASKING | SVM_V_IRQ | 0x3ull << 16 | 0x5)
        << "V_IRQ with the class as priority, V_IGN_TPR off";
}

TEST_F(SvmEventsT, Cr0RunsWithoutExitsOnlyWhenTheHardwareValueIsTheGuestsOwn)
{
    constexpr uint64_t PE = 1, MP = 2, TS = 8, ET = 0x10, WP = 0x10000, NW = 1ull << 29, CD = 1ull << 30,
                       PG = 1ull << 31;
    // Without RVI the hardware value gets PG, WP, ET and PE in each case; with RVI, WP stays as
    // the guest has it. CD and NW are not passed on. So PG|ET|PE gains WP and needs exits under
    // shadow paging, but equals the hardware value and runs without them under RVI.
    struct Case {
        uint64_t value;
        bool rvi;
        uint64_t hardware;
        bool passThrough;
    } cases[] = {
        {PG | WP | ET | PE, false, PG | WP | ET | PE, true},
        {PG | ET | PE, false, PG | WP | ET | PE, false},
        {PG | ET | PE, true, PG | ET | PE, true},
        {ET | PE, true, PG | ET | PE, false},
        {PG | WP | ET | PE | CD, false, PG | WP | ET | PE, false},
        {PG | WP | ET | PE | CD | NW, false, PG | WP | ET | PE, false},
        {PE, false, PG | WP | ET | PE, false},
    };
    for (const Case& c : cases) {
        VcpuExecFlags[VCPU].uFlags = c.rvi ? VCPU_EXEC_SVM | VCPU_EXEC_RVI : VCPU_EXEC_SVM;
        // Starts with CR0 intercepted (bit 0) and the selective write off, the reverse of what a
        // pass-through case must end with.
        Ctrl().uInterceptCrRead = Ctrl().uInterceptCrWrite = 0xFEFB;
        Ctrl().uInterceptMisc1 = 0;
        SvmSetGuestCr0(VCPU, c.value);
        EXPECT_EQ(Vmcb()->Save.uCr0, c.hardware) << std::hex << c.value;
        EXPECT_EQ(Ctrl().uInterceptCrRead & 1, c.passThrough ? 0 : 1) << std::hex << c.value;
        EXPECT_EQ(Ctrl().uInterceptCrWrite & 1, c.passThrough ? 0 : 1) << std::hex << c.value;
        // The selective intercept lets writes that change only TS or MP run and exits on the
        // others, so it replaces the full write intercept.
        EXPECT_EQ((Ctrl().uInterceptMisc1 >> 5) & 1, c.passThrough ? 1u : 0u) << "selective CR0 write";
        // The guest sets TS and MP itself while CR0 runs without exits.
        Vmcb()->Save.uCr0 |= MP | TS;
        // With exits the getter must return the value last set and ignore the bits planted in the
        // VMCB; without exits the VMCB is the source.
        EXPECT_EQ(SvmGetGuestCr0(VCPU), c.passThrough ? c.value | MP | TS : c.value) << std::hex << c.value;
    }
}

TEST_F(SvmEventsT, Cr3AndCr4FollowThePagingKind)
{
    VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_SVM;
    Vmcb()->Save.uCr3 = 0xABC000;
    SvmSetGuestCr3(VCPU, 0x5000);
    EXPECT_EQ(SvmGetGuestCr3(VCPU), 0x5000u);
    EXPECT_EQ(Vmcb()->Save.uCr3, 0xABC000u) << "the VMCB keeps the shadow root";
    SvmSetGuestCr4(VCPU, 0x10);
    // Shadow paging adds PAE (0x20) to the guest's 0x10, while RVI below leaves PAE to the guest.
    // The getter must hide the added bits.
    EXPECT_EQ(Vmcb()->Save.uCr4, 0x10u | 0x100 | 0x20);
    EXPECT_EQ(SvmGetGuestCr4(VCPU), 0x10u);

    VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_SVM | VCPU_EXEC_RVI;
    SvmSetGuestCr3(VCPU, 0x7000);
    EXPECT_EQ(Vmcb()->Save.uCr3, 0x7000u);
    EXPECT_EQ(SvmGetGuestCr3(VCPU), 0x7000u);
    SvmSetGuestCr4(VCPU, 0x10);
    EXPECT_EQ(Vmcb()->Save.uCr4, 0x10u | 0x100);
}

TEST_F(SvmEventsT, EferAndTheInterceptSwitches)
{
    // SVME (0x1000) is added in each case, since VMRUN refuses a guest EFER without it. LME alone
    // (0x100) is held back and reaches the VMCB only together with LMA, as in 0x500 to 0x1500.
    struct Case {
        uint64_t efer, vmcb;
    } cases[] = {
        {0x0, 0x1000}, {0x100, 0x1000}, {0x500, 0x1500}, {0xD01, 0x1D01},
    };
    for (const Case& c : cases) {
        HvtOpsSvm.SetGuestEfer(VCPU, c.efer);
        EXPECT_EQ(Vmcb()->Save.uEfer, c.vmcb) << std::hex << c.efer;
    }
    HvtOpsSvm.SetDrAccessExiting(VCPU, 1);
    EXPECT_EQ(Ctrl().uInterceptDrRead, 0xFFFF);
    EXPECT_EQ(Ctrl().uInterceptDrWrite, 0xFFFF);
    HvtOpsSvm.SetDrAccessExiting(VCPU, 0);
    EXPECT_EQ(Ctrl().uInterceptDrRead | Ctrl().uInterceptDrWrite, 0);
    // Bit 0 is set beforehand to show that switching on ORs the mask in (0x1 | 0x4000 = 0x4001)
    // and switching off removes only the given bits.
    Ctrl().uInterceptExceptions = 0x1;
    HvtOpsSvm.SetExceptionIntercepts(VCPU, 1, 0x4000);
    EXPECT_EQ(Ctrl().uInterceptExceptions, 0x4001u);
    HvtOpsSvm.SetExceptionIntercepts(VCPU, 0, 0x1);
    EXPECT_EQ(Ctrl().uInterceptExceptions, 0x4000u);
    // Cleared first so that the comparisons can be exact: a stray bit set by the RDTSC switch
    // would fail them.
    Ctrl().uInterceptMisc1 = Ctrl().uInterceptMisc2 = 0;
    HvtOpsSvm.SetRdtscExiting(VCPU, 1);
    EXPECT_EQ(Ctrl().uInterceptMisc1, 1u << 14);
    EXPECT_EQ(Ctrl().uInterceptMisc2, 1u << 7) << "the AMD profile has RDTSCP";
    HvtOpsSvm.SetRdtscExiting(VCPU, 0);
    EXPECT_EQ(Ctrl().uInterceptMisc1 | Ctrl().uInterceptMisc2, 0u);
    HvtOpsSvm.SetTscOffset(VCPU, 0x1234);
    EXPECT_EQ(Ctrl().uTscOffset, 0x1234u);
    EXPECT_EQ(HvtOpsSvm.GetLastError(), 0xFFFFFFFFu);
}

} // namespace
