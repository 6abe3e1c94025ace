// Raising and injecting guest events: the combination with the event in
// delivery, the triple fault, the error-code rules, both delivery paths,
// the NMI, interrupt and debug-trap steps, the register cache and the event
// trace.
#include <cstring>
#include <string>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Vanderpool/Vmcs.h"
#include "support/TestLapic.h"
#include "core/GuestEventEnv.h"
#include "support/LogCapture.h"

namespace {

using namespace Mon;
using namespace EventTest;

constexpr u32 NO_EVENT = EVENT_NONE;

// The error code defaults to 0, so a table row can give the vector alone when only the class of
// the pending exception matters.
u32 Exception(u32 vector, u32 error = 0) { return PackPendingEvent(EVENT_EXCEPTION, vector, error); }
u32 Interrupt(u32 vector) { return PackPendingEvent(EVENT_EXTERNAL_INTERRUPT, vector, 0); }

class Raise : public GuestEvents {
protected:
    // Raises vector/error with `pending` in delivery; the exception the
    // guest is given.
    struct Delivered {
        bool restarted;
        u32 vector, hasError, error;
    };
    Delivered RaiseWith(u32 pending, u32 vector, u32 error)
    {
        Cpu().PendingEvent = pending;
        Outcome o = Run([&] { RaiseException(vector, error); });
        EXPECT_FALSE(o.aborted) << o.abortMessage;
        // Calls() is reset in SetUp and not between raises, so these fields describe the latest
        // delivery of the test. Where a raise may deliver nothing, check uDeliverCount as well, as
        // the triple-fault test does.
        return {o.restarted, Calls().uDeliverVector, Calls().bDeliverHasErrorCode, Calls().uDeliverErrorCode};
    }
};

// Each row starts one raise with a given event in delivery. After a pending #GP or #DE a second
// contributory exception (#NP, #TS) becomes a double fault with error code 0, while #PF and #UD go
// through unchanged. A pending #PF turns whatever these rows raise after it into a double fault.
// An external interrupt or NMI in delivery sets bit 0 (EXT) in a selector-style error code, so
// 0x10 becomes 0x11 and 0x28 becomes 0x29. The #PF row keeps 4, because bit 0 of a page-fault
// error code means something else. INT n sets no EXT bit: 0x402 is vector 0x80 times 8 plus the
// IDT bit, and stays so.
TEST_F(Raise, CombinesWithTheEventInDelivery)
{
    struct Case {
        const char* name;
        u32 pending, vector, error;
        u32 wantVector, wantError;
    } const cases[] = {
        {"nothing in delivery", NO_EVENT, VEC_GP, 0x10, VEC_GP, 0x10},
        {"#GP during #PF", Exception(VEC_PF, 2), VEC_GP, 0x10, VEC_DF, 0},
        {"#PF during #GP", Exception(VEC_GP), VEC_PF, 6, VEC_PF, 6},
        {"#DB (benign) during #PF", Exception(VEC_PF), VEC_DB, 0, VEC_DF, 0},
        {"#PF during #PF", Exception(VEC_PF), VEC_PF, 4, VEC_DF, 0},
        {"#NP during #GP", Exception(VEC_GP), VEC_NP, 0x28, VEC_DF, 0},
        {"#TS during #DE", Exception(VEC_DE), VEC_TS, 8, VEC_DF, 0},
        {"#GP during #UD", Exception(VEC_UD), VEC_GP, 0, VEC_GP, 0},
        {"#UD during #GP", Exception(VEC_GP), VEC_UD, 0, VEC_UD, 0},
        {"#GP during an external interrupt", Interrupt(0x30), VEC_GP, 0x10, VEC_GP, 0x11},
        {"#NP during an NMI", PackPendingEvent(EVENT_NMI, 2, 0), VEC_NP, 0x28, VEC_NP, 0x29},
        {"#PF during an external interrupt", Interrupt(0x30), VEC_PF, 4, VEC_PF, 4},
        {"#GP during INT n", PackPendingEvent(EVENT_SOFTWARE_INTERRUPT, 0x80, 0), VEC_GP, 0x402, VEC_GP, 0x402},
        {"interrupt 14 is no page fault", Interrupt(VEC_PF), VEC_UD, 0, VEC_UD, 0},
        {"an unknown type classes by vector", PackPendingEvent(6, VEC_PF, 0), VEC_UD, 0, VEC_DF, 0},
    };
    // The rows share one VCPU. RaiseWith writes PendingEvent anew for each, so no row depends on
    // what the one before left there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Delivered d = RaiseWith(c.pending, c.vector, c.error);
        EXPECT_TRUE(d.restarted);
        EXPECT_EQ(d.vector, c.wantVector);
        EXPECT_EQ(d.error, c.wantError);
        EXPECT_EQ(Cpu().PendingEvent, NO_EVENT) << "the delivery completed";
    }
}

TEST_F(Raise, AFaultDuringADoubleFaultResetsTheMachine)
{
    LogCapture log;
    // With a double fault in delivery there is nothing left to escalate to, so the #GP and its
    // error code 0x18 are dropped and the machine is reset instead.
    Delivered d = RaiseWith(Exception(VEC_DF), VEC_GP, 0x18);
    EXPECT_TRUE(log.Contains("TripleFault\n"));
    EXPECT_TRUE(log.Contains("Events history for VCPU 0:"));
    EXPECT_TRUE(log.Contains("SystemReset by triple-fault"));
    // The order counts: the host is first asked to show the message, then to reset the machine.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, (u32)APP_CMD_API_REQUEST);
    EXPECT_EQ(requests[0].apiCode, (u32)API_GUI_MESSAGE);
    EXPECT_EQ(requests[0].gui.uCode, 0x80000380u);
    EXPECT_EQ(requests[0].gui.uCount, 3u);
    for (u32 v : requests[0].gui.Values)
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(requests[1].command, (u32)APP_CMD_RESET);
    // The event is abandoned: nothing is delivered, the run loop restarts
    // with no event in delivery.
    EXPECT_TRUE(d.restarted);
    EXPECT_EQ(Calls().uDeliverCount, 0u);
    EXPECT_EQ(Cpu().PendingEvent, NO_EVENT);

    // The hardware's own shutdown report takes the same action and returns.
    requests.clear();
    // Called without Run because here it returns to its caller; requests was cleared, so the
    // indexes start from 0 again.
    GuestTripleFault();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].command, (u32)APP_CMD_RESET);
}

TEST_F(Raise, ATripleFaultAbortsWhenConfiguredTo)
{
    const char flags[] = "kernel.abort_3fault=1";
    // The length leaves out the terminating zero. The parsed flags are global and stay set until
    // TearDown clears g_SystemFlags, so both calls below see the setting.
    SystemFlagsSet(flags, sizeof flags - 1);
    Cpu().PendingEvent = Exception(VEC_DF);
    Outcome o = Run([] { RaiseException(VEC_PF, 0); });
    EXPECT_TRUE(o.aborted);
    EXPECT_EQ(o.abortMessage, "TripleFault");
    // The abort replaces the message and the reset, so the host gets no request from this path.
    EXPECT_TRUE(requests.empty());
    o = Run([] { GuestTripleFault(); });
    EXPECT_EQ(o.abortMessage, "TripleFault");
}

// Two conditions must both hold for an error code: the guest is in protected or long mode, and the
// vector is one that defines a code. #GP therefore has none in real mode and one in 32-bit mode,
// while #UD and vector 0x30 have none in the modes tried here.
TEST_F(Raise, ErrorCodesGoWithProtectedModeExceptionsThatHaveOne)
{
    struct Case {
        DcTest::Mode mode;
        u32 vector;
        u32 hasError;
    } const cases[] = {
        {DcTest::Mode::Real, VEC_GP, 0},  {DcTest::Mode::Real, VEC_PF, 0},  {DcTest::Mode::Prot32, VEC_GP, 1},
        {DcTest::Mode::Prot32, VEC_AC, 1}, {DcTest::Mode::Prot32, VEC_DF, 1}, {DcTest::Mode::Prot32, VEC_UD, 0},
        {DcTest::Mode::Long64, VEC_SS, 1}, {DcTest::Mode::Long64, 0x30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vector);
        env.SetMode(c.mode);
        Delivered d = RaiseWith(NO_EVENT, c.vector, 0);
        EXPECT_EQ(d.vector, c.vector);
        EXPECT_EQ(d.hasError, c.hasError);
    }
}

// CR2, DR6 and DR7 must hold their new values before the guest's handler runs, since the handler
// reads them to learn the cause.
TEST_F(Raise, PageAndDebugFaultsWriteTheirRegistersFirst)
{
    Run([] { RaisePageFault(0xDEAD000, 5); });
    EXPECT_EQ(R().cr2, 0xDEAD000u);
    EXPECT_EQ(Calls().uDeliverVector, (u32)VEC_PF);

    const GuestFaultInfo fault = {VEC_PF, 2, 0xBEEF000};
    Run([&] { RaiseFault(&fault); });
    EXPECT_EQ(R().cr2, 0xBEEF000u);
    EXPECT_EQ(Calls().uDeliverErrorCode, 2u);

    R().dr7 = 0x2401;
    Run([] { RaiseDebugException(VCPU, 0x4001); });
    // The requested bits 0x4001 (single step and breakpoint 0) are joined with 0x0FF0, the DR6
    // bits that read as one: 0x4001 | 0x0FF0 = 0x4FF1.
    EXPECT_EQ(R().dr6, 0x4FF1u);
    // GD is bit 13, so 0x2401 without 0x2000 leaves 0x0401. With GD still set, the handler's own
    // access to a debug register would fault again.
    EXPECT_EQ(R().dr7, 0x0401u) << "GD cleared";
    EXPECT_EQ(Calls().uDeliverVector, (u32)VEC_DB);
}

// A fault must show the guest the state from before the faulting instruction. The cache holds RIP,
// RSP and CS as first loaded; the test then changes all three as a half-emulated instruction
// would, and the raise has to put the loaded values back.
TEST_F(Raise, TheRegisterCacheIsRolledBackAndTheShadowsEnd)
{
    GuestRegCache& rc = Cpu().RegCache;
    R().rip = 0x1000;
    R().rsp = 0x8000;
    RegCacheLoadRip(&rc, VCPU);
    RegCacheLoadRsp(&rc, VCPU);
    RegCacheLoadCs(&rc, VCPU);
    R().rip = 0x1003;
    R().rsp = 0x7FF8;
    MonStateShare[VCPU].aSegRegSels[SEG_CS] = 0x99;
    Cpu().Interruptibility = INTERRUPTIBILITY_MOV_SS | INTERRUPTIBILITY_NMI;
    Cpu().uDebugFlags = VCPU_REQ_SINGLE_STEP;
    Run([] { RaiseException(VEC_GP, 0); });
    EXPECT_EQ(R().rip, 0x1000u);
    EXPECT_EQ(R().rsp, 0x8000u);
    EXPECT_EQ(MonStateShare[VCPU].aSegRegSels[SEG_CS], 0u);
    EXPECT_EQ(rc.uFlags, 0u);
    // Only the one-instruction MOV SS shadow ends here. NMI blocking outlasts the exception and
    // must survive it.
    EXPECT_EQ(Cpu().Interruptibility, INTERRUPTIBILITY_NMI);
    EXPECT_EQ(Cpu().uDebugFlags, 0u);
}

TEST_F(Raise, TheRegisterCacheCopiesSegmentsFlatIn64BitCodeAndRefusesAnUnusableCs)
{
    env.SetMode(DcTest::Mode::Long64);
    env.SetSegment(SEG_SS, 0x18, 0x5000, 0xFFFF);
    // Long mode alone does not make the segments flat: the L bit in the CS descriptor marks 64-bit
    // code, as opposed to compatibility code. With it set, the base 0x5000 and limit 0xFFFF given
    // to SS are ignored, though the selector is still copied.
    MonStateShare[VCPU].aSegRegDescrs[SEG_CS].Descr64[0] |= DESCR_L_BIT;
    GuestRegCache rc{};
    RegCacheLoadSs(&rc, VCPU);
    EXPECT_EQ(rc.uSsSel, 0x18u);
    EXPECT_EQ(rc.SsDescr.uBase, 0u);
    EXPECT_EQ(rc.SsDescr.uLimitInBytes, ~0ull);

    env.SetMode(DcTest::Mode::Prot32);
    MonStateShare[VCPU].aSegRegDescrs[SEG_CS].bValid = 0;
    rc = {};
    Outcome o = Run([&] { RegCacheLoadCs(&rc, VCPU); });
    EXPECT_EQ(o.abortMessage, "PANIC@77.4");
}

class Inject : public Raise {};

TEST_F(Inject, AnUnknownTypeAborts)
{
    Outcome o = Run([] { InjectEvent(5, 0x30, 0); });
    // The message carries the rejected type and the vector in decimal, so 0x30 appears as 48.
    EXPECT_EQ(o.abortMessage, "PANIC@73.45(5, 48)");
}

// Vectors are recorded in decimal: 0x41 is 65 and 0x21 is 33. The #GP meets the #PF that the back
// end hands over, so the combination rules still apply and "exception 8 1 0" is queued: double
// fault, has an error code, code 0. The software delivery path is not entered.
TEST_F(Inject, UnderHardwareAssistanceTheBackEndQueuesTheEvent)
{
    UseVtx();
    Cpu().PendingEvent = NO_EVENT;
    Run([] { InjectEvent(EVENT_EXTERNAL_INTERRUPT, 0x41, 0); });
    Run([] { InjectEvent(EVENT_NMI, 2, 0); });
    Run([] { InjectEvent(EVENT_SOFTWARE_INTERRUPT, 0x21, 0); });
    // The event in delivery comes from the back end, which cancels it.
    Hvt().takePending = Exception(VEC_PF, 2);
    Outcome o = Run([] { RaiseException(VEC_GP, 0x10); });
    EXPECT_TRUE(o.restarted);
    EXPECT_EQ(Hvt().calls,
              (std::vector<std::string>{"interrupt 65", "nmi", "soft 33", "exception 8 1 0"}));
    EXPECT_EQ(Cpu().PendingEvent, NO_EVENT) << "kept by the back end";
    EXPECT_EQ(Calls().uDeliverCount, 0u);
}

// These tests start from a pending request, in the request flags or the local APIC, and check
// whether the delivery step injects it, leaves it pending or asks for a window.
class Deliver : public GuestMemoryEvents {
protected:
    // The local APIC as start-up leaves it: software-enabled, TPR 0.
    void SetUp() override
    {
        GuestMemoryEvents::SetUp();
        TestLapic::StartUp(VCPU + 1);
    }
    void TearDown() override
    {
        TestLapic::Clear();
        GuestMemoryEvents::TearDown();
    }
    void Request(u32 vector) { APICAcceptInterrupt(VCPU, vector, APIC_TRIGGER_EDGE, APIC_SOURCE_IOAPIC); }
    APIC_REGISTERS& Apic() { return g_Lapic[VCPU].Registers; }
    // IRR is read as 32-bit words with one bit per vector: 0x35 is 53, so word 1, bit 21.
    bool Requested(u32 vector) { return Apic().IRR[vector / 32] >> (vector % 32) & 1; }
    volatile u32& ReqFlags() { return MonState.System.Vcpu[VCPU].uReqFlags; }
};

TEST_F(Deliver, AnNmiWaitsWhileOneIsHandledOrInAShadow)
{
    // The start-up request is there to show that delivering the NMI clears its own bit and leaves
    // other requests alone.
    ReqFlags() = VCPU_REQ_NMI | VCPU_REQ_STARTUP;
    Cpu().Interruptibility = INTERRUPTIBILITY_NMI;
    EXPECT_FALSE(Run([] { DeliverPendingNmi(VCPU); }).restarted);
    EXPECT_EQ(Calls().uDeliverCount, 0u);
    EXPECT_EQ(ReqFlags(), VCPU_REQ_NMI | VCPU_REQ_STARTUP);

    // In an STI shadow: the current instruction is emulated and the run
    // loop restarted; the NMI stays pending.
    Cpu().Interruptibility = INTERRUPTIBILITY_STI;
    EXPECT_TRUE(Run([] { DeliverPendingNmi(VCPU); }).restarted);
    EXPECT_EQ(Calls().uEmulateCount, 1u);
    EXPECT_EQ(Calls().uEmulateReason, (u32)EMULATE_REASON_RESTART);
    EXPECT_EQ(ReqFlags(), VCPU_REQ_NMI | VCPU_REQ_STARTUP);

    // Delivered: with no IDT here its delivery ends in a triple fault,
    // which restarts the run loop.
    Cpu().Interruptibility = 0;
    EXPECT_TRUE(Run([] { DeliverPendingNmi(VCPU); }).restarted);
    EXPECT_EQ(Calls().uDeliverVector, 2u);
    EXPECT_EQ(ReqFlags(), (u32)VCPU_REQ_STARTUP);
    // Delivery blocks further NMIs by setting this flag, the same state that held the NMI back in
    // the first step.
    EXPECT_EQ(Cpu().Interruptibility, INTERRUPTIBILITY_NMI);
}

// Three calls run with the same request: in a MOV SS shadow, with an event already armed for the
// next entry, and with neither. The first two may only ask for a window and must keep the request;
// the third injects and clears it.
TEST_F(Deliver, UnderVtxAnNmiWindowIsRequestedWhileAnEventIsArmedOrInAShadow)
{
    UseVtx();
    ReqFlags() = VCPU_REQ_NMI;
    Cpu().Interruptibility = INTERRUPTIBILITY_MOV_SS;
    DeliverPendingNmi(VCPU);
    Cpu().Interruptibility = 0;
    VtxVcpuControls[VCPU].uPendingIntInfo = VMX_INT_INFO_VALID | 0x30;
    DeliverPendingNmi(VCPU);
    VtxVcpuControls[VCPU].uPendingIntInfo = 0;
    DeliverPendingNmi(VCPU);
    EXPECT_EQ(Hvt().calls, (std::vector<std::string>{"nmi window", "nmi window", "nmi"}));
    EXPECT_EQ(ReqFlags(), 0u);
}

// Priority classes are the upper four bits: vector 0x35 is class 3 and TPR 0x40 is class 4, so the
// interrupt is held. The threshold 0x30 records the class that the guest's TPR has to drop to
// before delivery can succeed.
TEST_F(Deliver, AnInterruptBelowTheTaskPriorityArmsTheThreshold)
{
    Request(0x35);
    APICSetTpr(VCPU, 0x40);
    EXPECT_FALSE(Run([] { DeliverPendingInterrupts(VCPU); }).restarted);
    EXPECT_EQ(MonStateShare[VCPU].uTprThreshold, 0x30u) << "class 3, as a priority in the shared record";
    EXPECT_TRUE(Requested(0x35));
    EXPECT_EQ(Calls().uDeliverCount, 0u);
    EXPECT_EQ(MonState.System.Vcpu[VCPU].bInterruptRequest, 1u) << "looked for again";
}

// The higher vector goes first. Once 0x61 is in service its class 6 blocks 0x52 of class 5, which
// stays in IRR. Acknowledging moves 0x61 from IRR to ISR: 0x61 is 97, so word 3, bit 1.
TEST_F(Deliver, DeliverableInterruptsAreAcknowledgedAndInjected)
{
    Request(0x61);
    Request(0x52);
    Run([] { DeliverPendingInterrupts(VCPU); });
    EXPECT_EQ(Calls().uDeliverCount, 1u) << "0x52 waits for the end of 0x61";
    EXPECT_EQ(Calls().uDeliverVector, 0x61u);
    EXPECT_FALSE(Requested(0x61));
    EXPECT_TRUE(Requested(0x52));
    EXPECT_EQ(Apic().ISR[0x61 / 32], 1u << (0x61 % 32));
}

TEST_F(Deliver, AnInterruptWaitsForIfAndTheStiShadow)
{
    Request(0x41);
    // IF clear: noted for the guest's next trap, nothing emulated.
    R().rflags = 0x2;
    EXPECT_FALSE(Run([] { DeliverPendingInterrupts(VCPU); }).restarted);
    EXPECT_EQ(MonStateShare[VCPU].bWaitForIf, 1u);
    EXPECT_EQ(Calls().uEmulateCount, 0u);

    // Just after STI: the shadow is detected from the guest's code and the
    // instruction in the shadow runs first.
    env.SetSegment(SEG_CS, 0x8, 0x10000);
    R().rflags = 0x202;
    R().rip = 0x101;
    // The code lies at CS base 0x10000 plus offset: STI (0xFB) at 0x10100 and NOP (0x90) at
    // 0x10101, where RIP 0x101 points. The byte before RIP is what reveals the shadow; emulating
    // the one-byte NOP moves RIP to 0x102.
    GuestBytes(0x10100, {0xFB, 0x90});
    EXPECT_TRUE(Run([] { DeliverPendingInterrupts(VCPU); }).restarted);
    EXPECT_EQ(Calls().uEmulateReason, (u32)EMULATE_REASON_RESTART);
    EXPECT_EQ(R().rip, 0x102u) << "the instruction in the shadow ran";
    EXPECT_FALSE(Cpu().Interruptibility & INTERRUPTIBILITY_STI) << "and ended the shadow";
    EXPECT_EQ(Calls().uDeliverCount, 0u);
    EXPECT_TRUE(Requested(0x41));
}

TEST_F(Deliver, UnderVtxTheInterruptWindowIsTheBackEnds)
{
    UseVtx();
    Request(0x41);
    R().rflags = 0x2;
    GuestBytes(0xFFF, {0xFB});   // no STI detection under hardware assistance
    R().rip = 0x1000;
    DeliverPendingInterrupts(VCPU);
    EXPECT_EQ(Cpu().Interruptibility, 0u);
    R().rflags = 0x202;
    DeliverPendingInterrupts(VCPU);
    // With IF clear (0x2) only a window is requested; with IF set (0x202) the same interrupt is
    // injected, 0x41 being 65.
    EXPECT_EQ(Hvt().calls, (std::vector<std::string>{"irq window", "interrupt 65"}));
}

// The low bits of uDebugFlags, 0x4001, become DR6 bits, while 0x80000000 is a request flag and
// must not reach DR6. A MOV SS shadow postpones the trap and leaves the flags untouched for the
// next try.
TEST_F(Deliver, ADebugTrapTakesItsBitsFromTheRequests)
{
    UseVtx();
    Cpu().uDebugFlags = 0x80004001;
    R().dr7 = 0x2000;
    Cpu().Interruptibility = INTERRUPTIBILITY_MOV_SS;
    Run([] { DeliverPendingDebugTrap(VCPU); });
    EXPECT_TRUE(Hvt().calls.empty()) << "not in a MOV SS shadow";
    EXPECT_EQ(Cpu().uDebugFlags, 0x80004001u);

    Cpu().Interruptibility = 0;
    EXPECT_TRUE(Run([] { DeliverPendingDebugTrap(VCPU); }).restarted);
    EXPECT_EQ(R().dr6, 0x4FF1u);
    EXPECT_EQ(R().dr7, 0u);
    // When the back end is asked for its pending event, the DR6 bits are already taken out and
    // only the request flag remains, so the same trap cannot be reported twice.
    EXPECT_EQ(Hvt().debugFlagsAtTake, 0x80000000u);
    EXPECT_EQ(Hvt().calls, (std::vector<std::string>{"exception 1 0 0"}));
    EXPECT_EQ(Cpu().uDebugFlags, 0u) << "cleared by the injection";
}

TEST_F(Deliver, RequestsMakeTheVcpuLook)
{
    SetVcpuRequest(VCPU, VCPU_REQ_TASK_SWITCH);
    EXPECT_EQ(Cpu().uDebugFlags, VCPU_REQ_TASK_SWITCH);
    EXPECT_EQ(MonState.System.Vcpu[VCPU].bAsyncFlag, 1u);
}

class EventTrace : public GuestEvents {};

// The ring stores this function with its two arguments and calls it only when the history is
// printed; the second argument is not used here.
void PrintEvent(u64 n, u64) { OutputToLog(LOG_NO_VCPU_PREFIX, "event %u", (u32)n); }

TEST_F(EventTrace, TheRingKeepsTheLastSixteenAndPrintsThemOldestFirst)
{
    LogCapture log;
    HvtPrintEventsHistory(VCPU, 16);
    // The text is compared from the heading on, so whatever the log writes before it does not
    // matter.
    EXPECT_EQ(log.Text().substr(log.Text().find("Events")), "Events history for VCPU 0:\n(none)\n");

    for (u64 n = 1; n <= 20; n++)
        EventTraceAdd(VCPU, PrintEvent, n, 0);
    const EventTraceRing& ring = MonState.EventTrace[VCPU];
    EXPECT_EQ(ring.uCount, 20u);
    // Twenty events in sixteen slots: 17 to 20 overwrite slots 0 to 3, while slots 4 to 15 still
    // hold 5 to 16. uCount goes on to 20, and so also tells where the oldest record lies.
    for (u32 i = 0; i < EVENT_TRACE_RECORDS; i++)
        EXPECT_EQ(ring.aRecords[i].uArg1, i < 4 ? 17 + i : 1 + i) << i;

    LogCapture all;
    HvtPrintEventsHistory(VCPU, 16);
    std::string want = "Events history for VCPU 0:\n";
    for (int n = 5; n <= 20; n++)
        want += "- event " + std::to_string(n) + "\n";
    EXPECT_EQ(all.Text().substr(all.Text().find("Events")), want);

    LogCapture last;
    // A smaller count picks the newest records, still printed oldest first.
    HvtPrintEventsHistory(VCPU, 2);
    EXPECT_EQ(last.Text().substr(last.Text().find("Events")),
              "Events history for VCPU 0:\n- event 19\n- event 20\n");
}

} // namespace
