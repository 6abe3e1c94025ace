// The monitor calls of cooperating guest code: the VMCALL exit and the
// tools gate's form, their privilege check, the numbers served, the
// retired and unknown ones, and a guest that asks the monitor to stop.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Core/HostLink/AppCall.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "core/GuestEventEnv.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

namespace {

using namespace Mon;
using namespace EventTest;

class Vmcall : public GuestEvents {
protected:
    void SetUp() override
    {
        GuestEvents::SetUp();
        UseVtx();
        R().rip = 0x401000;
    }

    GuestSwitchStack& F() { return env.Frame(); }
    // The trace record `back` records before the newest.
    const EventTraceRecord& Trace(uint32_t back = 0)
    {
        const EventTraceRing& ring = MonState.EventTrace[VCPU];
        return ring.aRecords[(ring.uCount - 1 - back) % EVENT_TRACE_RECORDS];
    }
    size_t Stops()
    {
        size_t n = 0;
        for (const HostRequest& r : requests)
            n += r.command == APP_CMD_STOP;
        return n;
    }

    LogCapture log;
    Saved<KvmState> kvm_{g_Kvm};
};

TEST_F(Vmcall, AnUnknownNumberIsAnInvalidOpcodeAtTheVmcall)
{
    F().uEax = 3;
    Outcome out = Run([] { HvtHandleVmcall(); });
    EXPECT_TRUE(out.restarted);
    EXPECT_EQ(Hvt().calls, std::vector<std::string>{"exception 6 0 0"});
    EXPECT_TRUE(log.Contains("Unknown VMCALL #3\n")) << log.Text();
    // The call's record, then the injection's.
    EXPECT_EQ(Trace(1).pfnFormat, HvtPrintVmcallEvent);
    EXPECT_EQ(Trace(1).uArg1, 3u);
    EXPECT_EQ(Trace(1).uArg2, 0x401003u) << "the trace shows the RIP past the VMCALL";
    EXPECT_EQ(R().rip, 0x401000u) << "the fault is delivered at the VMCALL";
}

TEST_F(Vmcall, OutsideCplZeroEveryNumberIsAnInvalidOpcodeWithoutALogLine)
{
    env.SetCpl(3);
    F().uEax = 1;
    F().uEbx = 0x9000;
    R().cr3 = 0x5000;
    Outcome out = Run([] { HvtHandleVmcall(); });
    EXPECT_TRUE(out.restarted);
    EXPECT_EQ(Hvt().calls, std::vector<std::string>{"exception 6 0 0"});
    EXPECT_FALSE(log.Contains("VMCALL"));
    EXPECT_EQ(R().cr3, 0x5000u);
}

TEST_F(Vmcall, TheRipOfA32BitGuestWrapsAt4Gb)
{
    R().rip = 0xFFFFFFFE;
    F().uEax = 8;
    Outcome out = Run([] { HvtHandleVmcall(); });
    EXPECT_FALSE(out.restarted);
    EXPECT_EQ(R().rip, 0x1u);
    EXPECT_EQ(Trace().uArg2, 0x1u);
}

TEST_F(Vmcall, TheServedNumbers)
{
    const struct Case {
        uint32_t number;
        uint64_t cr3;   // the guest's CR3 afterwards
    } cases[] = {{1, 0x9000}, {6, 0xA000}, {4, 0x5000}, {7, 0x5000}, {8, 0x5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        R().cr3 = 0x5000;
        F().uEax = c.number;
        F().uEbx = 0x9000;
        F().uEdi = 0xA000;
        Hvt().calls.clear();
        Outcome out = Run([] { HvtHandleVmcall(); });
        EXPECT_FALSE(out.restarted);
        EXPECT_TRUE(Hvt().calls.empty());
        EXPECT_EQ(R().cr3, c.cr3);
    }
    EXPECT_FALSE(log.Contains("Unknown VMCALL"));
}

TEST_F(Vmcall, WithTheKvmInterfaceOnEveryVmcallIsAKvmHypercall)
{
    g_Kvm.bEnabled = 1;
    for (uint32_t number : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
        F().uEax = number;
        Outcome out = Run([] { HvtHandleVmcall(); });
        EXPECT_FALSE(out.restarted) << number;
    }
    EXPECT_TRUE(Hvt().calls.empty());
    EXPECT_EQ(Stops(), 0u);
    EXPECT_FALSE(log.Contains("VMCALL"));
}

// Fault mended: number 2 ended the whole monitor with the guest's values
// in the abort message. The guest may stop only its own machine, and its
// values are logged as numbers; the stop carries them, so that the host
// does not take it for a power-off.
TEST_F(Vmcall, TheAbortCallStopsOnlyThisMachineAndLogsTheValuesAsNumbers)
{
    F().uEax = 2;
    F().uEbx = 0x2573257325732573;   // "%s%s%s%s"
    F().uEcx = 0x6E25;               // "%n"
    Outcome out = Run([] { HvtHandleVmcall(); });
    EXPECT_FALSE(out.aborted) << out.abortMessage;
    EXPECT_FALSE(out.restarted);
    EXPECT_EQ(Stops(), 1u);
    const HostRequest& stop = requests.back();
    EXPECT_EQ(stop.command, uint32_t(APP_CMD_STOP));
    EXPECT_EQ(stop.length, APP_DATA_GUEST_ABORT_BYTES);
    EXPECT_EQ(stop.words[0], 0x2573257325732573u);
    EXPECT_EQ(stop.words[1], 0x6E25u);
    EXPECT_TRUE(log.Contains("PANIC@56.111.22(2573257325732573,0000000000006e25)\n")) << log.Text();
    EXPECT_EQ(R().rip, 0x401003u) << "the guest goes on after the call if the host resumes it";

    // The tools gate's form of the same call.
    F().uEdx = 2;
    uint32_t result = 0;
    out = Run([&] { result = HvtProcessVmcall(); });
    EXPECT_FALSE(out.aborted);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(Stops(), 2u);
}

// Fault mended: the guest's number indexed the table of calls unchecked.
TEST_F(Vmcall, ANumberBeyondTheTableIsUnknown)
{
    for (uint32_t number : {9u, 0x100u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(number);
        F().uEdx = number;
        Hvt().calls.clear();
        Outcome out = Run([] { HvtProcessVmcall(); });
        EXPECT_TRUE(out.restarted);
        EXPECT_EQ(Hvt().calls, std::vector<std::string>{"exception 6 0 0"});
        EXPECT_TRUE(log.Contains("Unknown VMCALL #" + std::to_string(number) + "\n"));
    }
    EXPECT_STREQ(VmcallName(0xFFFFFFFF), "VMCALL unknown");
    EXPECT_STREQ(VmcallName(8), "VMCALL_HYPERV");
}

// Guest-chosen numbers, privilege levels and entry points, seeded, through
// the real dispatch: every call ends as its number says and none reaches
// further than the guest's own machine.
TEST_F(Vmcall, RandomCallsFromTheGuest)
{
    std::mt19937_64 rng(0x5EED26);
    size_t expectedStops = 0;
    for (int i = 0; i < 2000; i++) {
        uint32_t number = static_cast<uint32_t>(rng() % 12);
        if (rng() % 4 == 0)
            number = static_cast<uint32_t>(rng());
        const uint32_t cpl = rng() % 3 == 0 ? 3 : 0;
        const bool toolsGate = rng() % 2;
        env.SetCpl(cpl);
        R().rip = 0x401000;
        R().cr3 = 0x5000;
        F().uEax = toolsGate ? rng() : number;
        F().uEdx = toolsGate ? number : rng();
        F().uEbx = rng();
        F().uEcx = rng();
        F().uEdi = rng();
        Hvt().calls.clear();
        Outcome out = Run([&] {
            if (toolsGate)
                HvtProcessVmcall();
            else
                HvtHandleVmcall();
        });
        SCOPED_TRACE(testing::Message() << "call " << i << " number " << number << " cpl " << cpl);
        ASSERT_FALSE(out.aborted) << out.abortMessage;
        const bool served = cpl == 0 && (number == 1 || number == 2 || number == 4 || number == 6 ||
                                         number == 7 || number == 8);
        EXPECT_EQ(out.restarted, !served);
        EXPECT_EQ(Hvt().calls.empty(), served);
        if (served && number == 2)
            expectedStops++;
        EXPECT_EQ(R().rip, served && !toolsGate ? 0x401003u : 0x401000u);
    }
    EXPECT_EQ(Stops(), expectedStops);
}

} // namespace
