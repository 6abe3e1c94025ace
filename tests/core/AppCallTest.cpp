/*
 * Checks the messages a VCPU leaves in its exchange area when it returns to the host, and the
 * monitor state around each return. The fixture turns the test thread into VCPU 3 on a virtual
 * clock; its request handler plays the host and copies the area into a list at each return. A hook
 * run after that copy lets a test write a reply, raise request flags or sample state while the
 * VCPU is away. Areas are filled with a stale byte beforehand, so a field that a request leaves
 * unwritten can be told from one written as 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/HostLink/HostRet.h"
#include "Core/LowLevel.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Time/TscState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/FpuState.h"
#include "Hw.h"
#include "Core/Diag/PerfCounters.h"
#include "Platform.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"
#include "support/Saved.h"
#include "support/TestHost.h"

namespace {

using Mon::MonState;

// Bit 3, or 0x08, in the masks below: a running mask of 0x0F becomes 0x07 while this VCPU is
// stopped.
constexpr uint32_t kVcpu = 3;
constexpr uint8_t kStale = 0xA5;   // what the area held before the request
// At this rate one microsecond is 1000 ticks, which the tick counts in the tests rely on.
constexpr uint64_t kTscHz = 1000000000;

// One return to the host as the host saw it.
struct Seen {
    uint32_t vcpu;
    uint32_t reason;
    uint64_t switchReason;
    bool interruptsOff;
    // A copy, not a reference: once the host returns, the request zeroes the command and the
    // length in the live area.
    Mon::AppMessage area;
};

// What the reset of an application processor needs, put back afterwards:
// the VCPU's trap frame and register table, and the guest FPU state the
// restarted loop takes in.
struct ResetScene {
    // Declared first and so destroyed last: the old frame pointer is back in place before this
    // frame goes away.
    Mon::GuestSwitchStack frame{};
    Saved<Mon::GuestSwitchStack*> savedFrame{MonState.Vcpu[kVcpu].pGuestFrame};
    Saved<Mon::RegsVTable*> savedTable{Mon::g_pRegsVTable};
    Saved<volatile Mon::u32[Mon::MAX_VCPUS]> savedFpu{Mon::g_FpuGuestStateLoaded};
    ResetScene()
    {
        // The Saved members have already taken the old values when this body runs, so overwriting
        // the globals here loses nothing.
        MonState.Vcpu[kVcpu].pGuestFrame = &frame;
        Mon::g_pRegsVTable = &Mon::RegsVTableIntel;
        // Needs the frame and the table set above. 0x1234 serves as a marker: a VCPU that still
        // has it afterwards was not reset.
        Mon::g_pRegsVTable->SetRip(kVcpu, 0x1234);
    }
};

class AppCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::Install();
        Plat::ResetCurrentCpu();
        TestHost::BecomeVcpu(kVcpu);
        // Four VCPUs make index 3 the last valid one.
        MonState.SmpData.uVcpuCount = 4;
        Mon::SetTscFrequency(kTscHz);
        // A virtual counter lets a test stop exactly one tick short of a deadline, which real time
        // would not allow.
        Plat::TscSetVirtual(kTscHz);
        // Runs on the VCPU's own thread in the middle of its request, so the interrupt state and
        // the area seen here are those of the request.
        TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
            seen.push_back({vcpu, reason, TestHost::SwitchReason(vcpu), !Mon::HwIrqEnabled(),
                            TestHost::Exchange(vcpu)});
            // Comes after the recording, so what the hook writes into the area does not show in
            // seen.
            if (onHost)
                onHost();
        });
    }

    void TearDown() override
    {
        TestHost::Install();
        Plat::TscUseReal();
        Plat::ClearPerVcpuGs();
        // Tests that end in an abort or a run loop restart can leave interrupts disabled.
        Mon::HwIrqEnable();
        MonState.SmpData = {};
        // A throttle or deadline left behind would keep a later test's halt request inside the
        // monitor.
        MonState.AppCall.uHaltThrottleUsec[kVcpu] = 0;
        MonState.AppCall.uHaltThrottleDeadline[kVcpu] = 0;
        MonState.SystemTimers = {};
        MonState.System = {};
    }

    // The live area, as opposed to the copies in seen; it shows what a request left behind after
    // its return.
    Mon::AppMessage& Area() { return TestHost::Exchange(kVcpu); }
    void FillStale() { std::memset(&Area(), kStale, sizeof(Mon::AppMessage)); }

    std::vector<Seen> seen;
    std::function<void()> onHost;

    // Whether the cli-halt request ended in the run loop's restart rather
    // than returning.
    static bool CliHaltRestarts()
    {
        // Returns 0 when the context is saved and nonzero when the restart jumps back. The saved
        // context is good just while this function is active, so the request has to be sent from
        // here and not after a return.
        if (Mon::MonSetJmp(&MonState.Vcpu[kVcpu].RunLoopJmpCtx, 0) != 0)
            return true;
        Mon::SendCliHaltRequest();
        return false;
    }
    // The Saved members are built before SetUp and destroyed after TearDown, so they hold the
    // values from before the test. Tests may thus point counters at their own locals.
    Saved<Mon::PerfCounterSet> perf_{Mon::g_PerfCounters};
    Saved<Mon::TscRateInfo> tscRate_{MonState.TscRate};
    // Every VCPU's time accounting and run state, which the tests that run
    // several VCPU threads move.
    Saved<Mon::MON_STATE_SHARE[Mon::MAX_VCPUS]> shares_{MonStateShare};
};

// The starting point for an expected area: the same bytes as FillStale writes, onto which a test
// puts the fields the request should set.
Mon::AppMessage StaleArea()
{
    Mon::AppMessage m;
    std::memset(&m, kStale, sizeof m);
    return m;
}

// offset counts from the start of the message, not of Data: Data[0] is at offset 12. Nothing is
// checked, so offset plus size must stay within the message.
void PutBytes(Mon::AppMessage& m, uint32_t offset, const std::vector<uint8_t>& bytes)
{
    std::memcpy(reinterpret_cast<uint8_t*>(&m) + offset, bytes.data(), bytes.size());
}

// Gives the bytes in memory order; on x86, 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> U32Bytes(uint32_t v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Areas are compared as text so that a failure prints both, in groups of four bytes that line up
// with the header words.
std::string Hex(const Mon::AppMessage& m)
{
    std::string s;
    const auto* p = reinterpret_cast<const uint8_t*>(&m);
    for (size_t i = 0; i < sizeof m; i++) {
        // Room for two digits and the terminating zero.
        char b[4];
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
        if (i % 4 == 3)
            s += ' ';
    }
    return s;
}

// Each request writes its command, and only the length, argument and data
// its command defines (what it does not set keeps the stale bytes), leaves
// with its reason, and afterwards the command and the length read 0.
TEST_F(AppCall, EveryRequestWritesExactlyItsFieldsAndLeavesTheAreaIdle)
{
    struct Field {
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* name;
        std::function<void()> send;
        uint32_t reason;
        uint32_t command;
        // An empty optional means that the request must leave the field stale, which differs from
        // 0, a value it must write. The same holds for the argument.
        std::optional<uint32_t> length;
        std::optional<uint32_t> argument;
        std::vector<Field> data;
        // Set for requests that do not disable interrupts themselves; the caller does so before
        // the call and must find them still disabled after it.
        bool callerDisablesInterrupts = false;
    };
    uint8_t api[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t gui[2] = {9, 10};
    // Seven words: the first three arguments (0x80000380, 7 and the count 2), then four value
    // slots, of which the unused two are 0. Together with the four-byte API code that makes the
    // length 32.
    std::vector<uint8_t> guiPayload;
    for (uint32_t v : {0x80000380u, 7u, 2u, 9u, 10u, 0u, 0u})
        for (uint8_t b : U32Bytes(v))
            guiPayload.push_back(b);
    // A count of 2 makes index 1 of the async activation case valid.
    TestHost::AsyncDevs().uCount = 2;
    // VCPU 5 alone is halted. The wake case asks for 0x68, bits 3, 5 and 6; without the sender's
    // bit 3 that is 0x60, and of those just 0x20 is halted and sent.
    TestHost::Hypmon().uHaltedMask = 0x20;

    // Lengths follow from the data: the signal's 5 is one type byte and a four-byte mask, the API
    // request's 12 is the code and 8 request bytes, and the contexts' 4 * 192 is one block for
    // each of the four VCPUs.
    const Case cases[] = {
        {"reset", [] { Mon::SendResetRequest("triple-fault"); }, 4, 2, 0, kVcpu, {}},
        {"pause", [] { Mon::SendPauseRequest(); }, 4, 32, 0, kVcpu, {}},
        {"stop", [] { Mon::SendStopGuestExec(1); }, 4, 33, 0, kVcpu, {}},
        {"hibernate", [] { Mon::SendStopGuestExec(2); }, 4, 9, 0, kVcpu, {}},
        {"unknown stop reason", [] { Mon::SendStopGuestExec(7); }, 4, 33, 0, kVcpu, {}},
        {"serialisation", [] { Mon::SendSerializeRequest(); }, 4, 112, 0, {}, {}},
        {"guest contexts", [] { Mon::SendGuestCtx(); }, 4, 113, 4 * 192, kVcpu, {}},
        {"log flush", [] { Mon::SendLogFlush(); }, 3, 17, {}, {}, {}},
        {"freeze", [] { Mon::SendFreezeRequest(kVcpu); }, 3, 10, {}, {}, {}},
        {"wake timer thread", [] { Mon::SendWakeupTimerThreadRequest(kVcpu); }, 11, 40, {}, {}, {}},
        {"disable timer thread", [] { Mon::SendDisableTimerThreadRequest(); }, 10, 39, {}, {}, {}},
        {"wait lock", [] { Mon::SendWaitLock(); }, 9, 38, {}, {}, {}},
        {"monitor data", [] { Mon::SendMonData(Mon::APP_CMD_SEND_MONDATA); }, 4, 35, 1, kVcpu, {}},
        {"vcpu signal", [] { Mon::SendVcpuSignal(3, 0x12345678); }, 4, 96, 5, kVcpu,
         {{12, {3, 0x78, 0x56, 0x34, 0x12}}}},
        {"wake halted", [] { Mon::WakeFromHlt(0x68); }, 6, 96, 5, kVcpu, {{12, {5, 0x20, 0, 0, 0}}}},
        {"debugger", [] { Mon::SendDebuggerRequest(1, 2, 3); }, 4, 64, 512, {}, {{12, {1, 2, 3}}}},
        {"api request", [&] { Mon::SendApiRequest(Mon::API_GET_MON_SYM, api, 8, 0); }, 3, 49, 12, {},
         {{12, U32Bytes(1501)}, {16, {1, 2, 3, 4, 5, 6, 7, 8}}}},
        {"gui message", [&] { Mon::SendGuiMessage(0x80000380, 7, 2, gui); }, 3, 49, 32, {},
         {{12, U32Bytes(800)}, {16, guiPayload}}},
        {"async activation", [] { Mon::SendAsyncProcessActivate3(1); }, 4, 53, 8, {}, {{16, U32Bytes(1)}}},
        {"halt", [] { Mon::SendHaltRequest(10000); }, 7, 1, 4, kVcpu, {{12, U32Bytes(10000)}}},
        {"delay", [] { Mon::DelayVcpuExecution(1000); }, 7, 1, 4, kVcpu, {{12, U32Bytes(1000)}}},
        {"halt message", [] { Mon::SendHaltMessage(kVcpu, 5); }, 7, 1, 4, kVcpu, {{12, U32Bytes(5)}}, true},
        {"cli halt", [] { Mon::SendCliHaltRequest(); }, 4, 8, 0, kVcpu, {}},
        {"cli halt from ipi", [] { Mon::SendCliHaltFromIpi(); }, 4, 8, 0, kVcpu, {}, true},
        {"irq redirect", [] { Mon::SendIrqRedirect(0x31); }, 1, 7, 0x31, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        FillStale();
        if (c.callerDisablesInterrupts)
            Mon::HwIrqDisable();
        c.send();
        // The interrupt state must be the same after the request as before it, whichever side
        // disabled interrupts for the send.
        EXPECT_EQ(Mon::HwIrqEnabled(), !c.callerDisablesInterrupts) << "the request's own region is closed";
        Mon::HwIrqEnable();

        // Built from stale bytes, so comparing the whole area also catches a write to a field the
        // case does not list.
        Mon::AppMessage sent = StaleArea();
        sent.uCommand = c.command;
        if (c.length)
            sent.uLength = *c.length;
        if (c.argument)
            sent.uArgument = *c.argument;
        for (const Field& f : c.data)
            PutBytes(sent, f.offset, f.bytes);
        // Exactly one return to the host; the assertion also guards the seen[0] accesses below.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].vcpu, kVcpu);
        EXPECT_EQ(seen[0].reason, c.reason);
        EXPECT_EQ(seen[0].switchReason, c.reason);
        EXPECT_TRUE(seen[0].interruptsOff);
        EXPECT_EQ(Hex(seen[0].area), Hex(sent));

        // Finishing a request clears the command and the length alone; the argument and the data
        // stay as they were sent.
        Mon::AppMessage idle = sent;
        idle.uCommand = 0;
        idle.uLength = 0;
        EXPECT_EQ(Hex(Area()), Hex(idle));
    }
}

// Data holds 512 bytes and the API code takes 4, which leaves 508 for the request or the reply.
// Either one at 509 aborts.
TEST_F(AppCall, ApiRequestSizesAndReplyCopy)
{
    struct Case {
        const char* name;
        uint32_t request, reply;
        bool aborts;
    } cases[] = {
        {"largest request and reply", 508, 508, false},
        {"request too large", 509, 0, true},
        {"reply too large", 0, 509, true},
        {"no request bytes", 0, 4, false},
        {"no reply", 6, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The abort of an earlier case can leave interrupts off; each case starts with them on.
        Mon::HwIrqEnable();
        seen.clear();
        FillStale();
        // Four bytes larger than the largest transfer, so that a copy running past the reply would
        // show in the buffer.
        std::vector<uint8_t> buffer(512);
        for (size_t i = 0; i < buffer.size(); i++)
            buffer[i] = uint8_t(i);
        const std::vector<uint8_t> original = buffer;
        onHost = [&] {
            // The host's reply overwrites the request from offset 16.
            std::memset(Area().Data + 4, 0xEE, 508);
        };
        auto r = TestHost::RunCatchingAbort(
            [&] { Mon::SendApiRequest(Mon::API_GET_VM_CONFIG, buffer.data(), c.request, c.reply); });
        onHost = nullptr;
        if (c.aborts) {
            EXPECT_TRUE(r.aborted);
            EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@21.1(%u,%u,%u)", 224u, c.request, c.reply));
            EXPECT_TRUE(seen.empty());
            // The abort message fills the header words; the data is the request's.
            EXPECT_EQ(std::vector<uint8_t>(Area().Data, Area().Data + 512), std::vector<uint8_t>(512, kStale))
                << "the check comes before the area is touched";
            continue;
        }
        ASSERT_FALSE(r.aborted) << r.message;
        ASSERT_EQ(seen.size(), 1u);
        // One area serves both directions, so the larger size counts: 6 request bytes without a
        // reply give 10, no request with a 4-byte reply gives 8.
        EXPECT_EQ(seen[0].area.uLength, std::max(c.request, c.reply) + 4);
        uint32_t code;
        std::memcpy(&code, seen[0].area.Data, 4);
        EXPECT_EQ(code, uint32_t(Mon::API_GET_VM_CONFIG));
        for (uint32_t i = 0; i < 508; i++) {
            // Bytes past the request must still be stale, so nothing beyond c.request is taken
            // from the caller's buffer.
            uint8_t want = i < c.request ? original[i] : kStale;
            ASSERT_EQ(seen[0].area.Data[4 + i], want) << "request byte " << i;
        }
        for (uint32_t i = 0; i < buffer.size(); i++) {
            // The reply replaces the first c.reply bytes, and the rest of the caller's buffer
            // keeps its old content.
            uint8_t want = i < c.reply ? 0xEE : original[i];
            ASSERT_EQ(buffer[i], want) << "caller's byte " << i;
        }
    }
}

TEST_F(AppCall, GuiMessageChecksItsValues)
{
    const uint32_t values[5] = {};
    // Four values are the limit, so a count of 5 aborts even though the array is real.
    auto r = TestHost::RunCatchingAbort([&] { Mon::SendGuiMessage(0x80010013, 1, 5, values); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@21.2(5)");
    r = TestHost::RunCatchingAbort([&] { Mon::SendGuiMessage(0x80010013, 1, 1, nullptr); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@21.3");
    // A null pointer is accepted when the count is 0, as nothing is read through it.
    r = TestHost::RunCatchingAbort([&] { Mon::SendGuiMessage(0x80000537, 1, 0, nullptr); });
    EXPECT_FALSE(r.aborted);
    // The two messages that aborted did not reach the host; the single entry is the third one.
    EXPECT_EQ(seen.size(), 1u);
}

// The host sees the VCPU stopped; its return makes it a running VCPU again.
TEST_F(AppCall, StopRequestsStopTheVcpu)
{
    LogCapture cap;
    uint32_t runningAtHost = 0;
    // Samples the mask during the visit, since by the time the call returns the VCPU's bit is set
    // again.
    onHost = [&] { runningAtHost = MonState.SmpData.uRunningMask; };
    for (uint32_t reason : {1u, 2u, 7u}) {
        MonStateShare[kVcpu].uVcpuMpState = Mon::VCPU_MP_STARTED;
        MonState.SmpData.uRunningMask = 0x0F;
        Mon::SendStopGuestExec(reason);
        // The MP state stays STOPPED after the return, although the running bit has come back.
        EXPECT_EQ(MonStateShare[kVcpu].uVcpuMpState, uint32_t(Mon::VCPU_MP_STOPPED)) << reason;
        EXPECT_EQ(runningAtHost, 0x07u) << reason;
        EXPECT_EQ(MonState.SmpData.uRunningMask, 0x0Fu) << reason;
    }
    // Reason 7 alone is logged; it is then sent as the stop command, the same as reason 1.
    EXPECT_EQ(cap.Text(), "[SendStopGuestExec] Unknown reason 0x7! Send APP_CMD_STOP\n");
}

TEST_F(AppCall, ResetIsLoggedWithItsReason)
{
    LogCapture cap;
    Mon::SendResetRequest("triple-fault");
    // Comparing the whole text also shows that the reset logs nothing else.
    EXPECT_EQ(cap.Text(), "SystemReset by triple-fault\n");
}

TEST_F(AppCall, CliHaltStandsTheVcpuDown)
{
    struct Case {
        const char* name;
        uint32_t mpState;
        uint32_t mpStateAfter;
        // 0x19 is bits 0, 3 and 4; standing down a started VCPU 3 leaves 0x11. A VCPU that was not
        // started changes neither the mask nor its state.
        uint32_t runningAtHost;
    } cases[] = {
        {"started", Mon::VCPU_MP_STARTED, Mon::VCPU_MP_STOPPED, 0x11},
        {"not started", Mon::VCPU_MP_NOT_STARTED, Mon::VCPU_MP_NOT_STARTED, 0x19},
    };
    Mon::SystemTimersState& timers = MonState.SystemTimers;
    uint32_t runningAtHost = 0;
    onHost = [&] { runningAtHost = MonState.SmpData.uRunningMask; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up anew for each case because the request itself changes all of it.
        MonStateShare[kVcpu].uVcpuMpState = c.mpState;
        MonState.SmpData.uRunningMask = 0x19;
        timers.bWatchdogEnabled = 1;
        timers.Vcpu[kVcpu].bWatchdogArmed = 1;
        timers.uWatchdogMask = 0x0C;
        timers.DisableTimeUpdate = 0x0A;
        timers.MinTimerIntDelayUsec = 51;
        MonState.Tsc.Vcpu[kVcpu].u64GuestSysTimeTicks = 7;
        Mon::SendCliHaltRequest();
        EXPECT_EQ(MonStateShare[kVcpu].uVcpuMpState, c.mpStateAfter);
        EXPECT_EQ(runningAtHost, c.runningAtHost);
        EXPECT_EQ(timers.Vcpu[kVcpu].bWatchdogArmed, 0u);
        // Just this VCPU's bit goes: 0x0C loses 0x08 and leaves 0x04, and 0x0A below leaves 0x02.
        EXPECT_EQ(timers.uWatchdogMask, 0x04u);
        EXPECT_EQ(timers.DisableTimeUpdate, 0x02u);
        // The system time tick moves on by the minimum timer delay: 51 us at 1000 ticks each on
        // top of 7 gives 51007.
        EXPECT_EQ(MonState.Tsc.Vcpu[kVcpu].u64GuestSysTimeTicks, 7 + 51 * (kTscHz / 1000000));
    }

    // With the watchdog off its state is left alone.
    timers.bWatchdogEnabled = 0;
    timers.Vcpu[kVcpu].bWatchdogArmed = 1;
    timers.uWatchdogMask = 0x08;
    Mon::SendCliHaltRequest();
    EXPECT_EQ(timers.Vcpu[kVcpu].bWatchdogArmed, 1u);
    EXPECT_EQ(timers.uWatchdogMask, 0x08u);
}

// An INIT that arrives while the VCPU waits at the host resets it and
// restarts its run loop; a STARTUP with it starts it as well, at its
// vector.
TEST_F(AppCall, CliHaltAfterInitRestartsTheRunLoop)
{
    struct Case {
        const char* name;
        uint32_t requests;
        bool restarts;
        // INIT alone leaves the reset offset 0xFFF0, INIT with STARTUP leaves 0, and without an
        // INIT the marker 0x1234 stays.
        uint64_t rip;      // after the restart
    } cases[] = {
        {"no request", 0, false, 0x1234},
        {"startup alone", Mon::VCPU_REQ_STARTUP, false, 0x1234},
        {"init", Mon::VCPU_REQ_INIT, true, 0xFFF0},
        {"init and startup", Mon::VCPU_REQ_INIT | Mon::VCPU_REQ_STARTUP, true, 0},
    };
    ResetScene scene;
    // One case a call: the run loop's restart long-jumps into it, and the
    // loop around it keeps no state across the jump.
    auto run = [&](const Case& c) {
        Mon::g_pRegsVTable->SetRip(kVcpu, 0x1234);
        SCOPED_TRACE(c.name);
        Mon::SYSTEM_VCPU& sys = MonState.System.Vcpu[kVcpu];
        // A pending NMI is an unrelated request, and it has to survive the handling of INIT and
        // STARTUP.
        sys.uReqFlags = Mon::VCPU_REQ_NMI;
        // Raises the flags while the VCPU is at the host, so the monitor can notice them just
        // after the return.
        onHost = [&] { sys.uReqFlags = sys.uReqFlags | c.requests; };
        const bool restarted = CliHaltRestarts();
        EXPECT_EQ(restarted, c.restarts);
        // The restart jumps out of the request before interrupts are enabled again, whereas a
        // normal return enables them.
        EXPECT_EQ(Mon::HwIrqEnabled(), !c.restarts);
        // Without a restart the flags stay pending, so a lone STARTUP is still there afterwards.
        uint32_t left = Mon::VCPU_REQ_NMI | (c.restarts ? 0 : c.requests);
        EXPECT_EQ(sys.uReqFlags, left) << "INIT and STARTUP are consumed by the restart";
        EXPECT_EQ(Mon::g_pRegsVTable->GetRip(kVcpu), c.rip);
        Mon::HwIrqEnable();
    };
    for (const Case& c : cases)
        run(c);
}

// An application processor between INIT and STARTUP that the host wakes for
// something else (device events wake every VCPU) waits again, rather than
// running from the reset vector; the STARTUP starts it at its vector.
TEST_F(AppCall, CliHaltAfterInitWaitsForTheStartup)
{
    ResetScene scene;
    Mon::SYSTEM_VCPU& sys = MonState.System.Vcpu[kVcpu];
    // The INIT is pending before the request is sent, unlike in the previous test, where it
    // arrives during the visit.
    sys.uReqFlags = Mon::VCPU_REQ_INIT;
    // volatile keeps the count in memory, from where it is read after the run loop's long jump.
    volatile uint32_t visits = 0;
    onHost = [&] {
        // The first two visits end without a STARTUP and must lead back to the host; the third
        // brings it, hence three visits.
        if (++visits == 3)
            sys.uReqFlags = sys.uReqFlags | Mon::VCPU_REQ_STARTUP;
    };
    const bool restarted = CliHaltRestarts();
    EXPECT_TRUE(restarted);
    EXPECT_EQ(visits, 3u);
    EXPECT_EQ(sys.uReqFlags, 0u);
    EXPECT_EQ(Mon::g_pRegsVTable->GetRip(kVcpu), 0u);
    Mon::HwIrqEnable();
}

// An application processor that finds its INIT together with the STARTUP
// that followed it (the host's wake-up for the STARTUP ended a halt before
// the VCPU saw its INIT) starts at once without waiting at the host, where
// nothing would wake it again; the STARTUP's running state stays.
TEST_F(AppCall, CliHaltWithItsStartupAlreadyPendingStartsAtOnce)
{
    ResetScene scene;
    Mon::SYSTEM_VCPU& sys = MonState.System.Vcpu[kVcpu];
    sys.uReqFlags = Mon::VCPU_REQ_INIT | Mon::VCPU_REQ_STARTUP;
    sys.StartupVector = 0x99;
    Saved<Mon::u32> savedMpState{MonStateShare[kVcpu].uVcpuMpState};
    MonStateShare[kVcpu].uVcpuMpState = Mon::VCPU_MP_STARTED;
    MonState.SmpData.uRunningMask = 0x1;
    volatile uint32_t visits = 0;
    onHost = [&] { ++visits; };
    const bool restarted = CliHaltRestarts();
    EXPECT_TRUE(restarted);
    // Both requests were there on entry, so the monitor restarts the loop without a single visit
    // to the host.
    EXPECT_EQ(visits, 0u);
    EXPECT_EQ(sys.uReqFlags, 0u);
    // The offset is 0 even with vector 0x99: on x86 the vector of a STARTUP selects the code
    // segment, not the offset in it.
    EXPECT_EQ(Mon::g_pRegsVTable->GetRip(kVcpu), 0u);
    EXPECT_EQ(MonStateShare[kVcpu].uVcpuMpState, uint32_t(Mon::VCPU_MP_STARTED));
    // The start adds this VCPU's bit itself: 0x1 becomes 0x9.
    EXPECT_EQ(MonState.SmpData.uRunningMask, 0x1u | 1u << kVcpu);
    Mon::HwIrqEnable();
}

TEST_F(AppCall, HaltThrottleKeepsRepeatedHaltsInTheMonitor)
{
    // The counters are locals that the monitor reaches through pointers; perf_ puts the old
    // pointers back when the fixture ends.
    Mon::PerfCounter sent{}, rejected{};
    Mon::PerfVcpu(kVcpu).pSendHaltMsg = &sent;
    Mon::PerfVcpu(kVcpu).pSendHaltMsgRejected = &rejected;
    MonState.AppCall.uHaltThrottleUsec[kVcpu] = 100;   // 100000 ticks
    // Returns the host visits and the pauses caused by one halt request. A halt that is let
    // through gives (1, 0), a rejected one (0, 1).
    auto halt = [&] {
        seen.clear();
        uint64_t pauses = Plat::CurrentCpu().pauseCount;
        Mon::SendHaltRequest(1000);
        return std::make_pair(seen.size(), Plat::CurrentCpu().pauseCount - pauses);
    };
    // The halt let through at tick t sets the deadline to t + 100000. At t + 99999 a halt is still
    // rejected, and at t + 100000 it goes out.
    EXPECT_EQ(halt(), std::make_pair(size_t(1), uint64_t(0))) << "no deadline yet";
    EXPECT_EQ(halt(), std::make_pair(size_t(0), uint64_t(1))) << "rejected: one pause, no host";
    Plat::TscAdvance(99999);
    EXPECT_EQ(halt(), std::make_pair(size_t(0), uint64_t(1))) << "one tick before the deadline";
    Plat::TscAdvance(1);
    EXPECT_EQ(halt(), std::make_pair(size_t(1), uint64_t(0))) << "at the deadline";

    MonState.AppCall.uHaltThrottleUsec[kVcpu] = 0;
    EXPECT_EQ(halt(), std::make_pair(size_t(1), uint64_t(0)));
    EXPECT_EQ(halt(), std::make_pair(size_t(1), uint64_t(0))) << "without a throttle every halt leaves";
    // Sent are the first halt, the one at the deadline and the two without a throttle; rejected
    // are the two before the deadline.
    EXPECT_EQ(sent.uValue, 4u);
    EXPECT_EQ(rejected.uValue, 2u);
}

TEST_F(AppCall, HaltMessageRequiresInterruptsOff)
{
    // The fixture starts with interrupts enabled, which breaks what SendHaltMessage asks of its
    // caller. It aborts before any halt reaches the host.
    auto r = TestHost::RunCatchingAbort([] { Mon::SendHaltMessage(kVcpu, 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "[SendHaltMessage] !IrqEnabled()");
    for (const Seen& s : seen)
        EXPECT_NE(s.area.uCommand, uint32_t(Mon::APP_CMD_HALT));
}

TEST_F(AppCall, WakeFromHltLeavesOnlyForOtherHaltedVcpus)
{
    struct Case {
        const char* name;
        // The mask sent is the requested one without the sender, limited to halted VCPUs. In the
        // last case 0x6B without bit 3 is 0x63, and 0x63 & 0x3A is 0x22.
        uint32_t mask;
        uint32_t halted;
        uint32_t sent;   // 0: the monitor stays
    } cases[] = {
        {"only itself", 1u << kVcpu, ~0u, 0},
        {"nobody halted", 0x61, 0, 0},
        {"targets not halted", 0x41, 0x3A, 0},
        {"halted targets", 0x6B, 0x3A, 0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        TestHost::Hypmon().uHaltedMask = c.halted;
        Mon::WakeFromHlt(c.mask);
        if (!c.sent) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].reason, uint32_t(Mon::HOST_RET_WAKE_HALTED));
        EXPECT_EQ(seen[0].area.Data[0], Mon::VCPU_SIGNAL_WAKE_HALTED);
        uint32_t mask;
        // The mask follows the one-byte signal type and is not aligned, so it is copied out rather
        // than read through a pointer.
        std::memcpy(&mask, seen[0].area.Data + 1, 4);
        EXPECT_EQ(mask, c.sent);
    }
}

// The table holds 169 entries whatever count the host writes; the host's
// buffer ends there, so an access past it is caught.
TEST_F(AppCall, AsyncDeviceIndexOutsideTheTableIsIgnored)
{
    struct Case {
        const char* name;
        uint32_t count;
        int32_t index;
        bool valid;
    } cases[] = {
        {"negative", 3, -1, false},
        {"most negative", 3, INT32_MIN, false},
        {"at the count", 3, 3, false},
        {"below the count", 3, 2, true},
        {"count beyond the table, index at its end", 170, 169, false},
        {"count beyond the table, last entry", 170, 168, true},
        {"above an oversized count", 170, 171, false},
    };
    Mon::AsyncDevTable& table = TestHost::AsyncDevs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        table.uCount = c.count;
        for (Mon::AsyncDevEntry& e : table.Entries)
            e.uFlags = 0;
        // An index that is not valid reads as already pending, so a caller that asks first does
        // not try to activate it.
        EXPECT_EQ(Mon::AsyncDevIsActivationPending(c.index), c.valid ? 0u : 1u);
        Mon::SendAsyncProcessActivate3(c.index);
        EXPECT_EQ(seen.size(), c.valid ? 1u : 0u);
        if (!c.valid)
            continue;
        EXPECT_EQ(table.Entries[c.index].uFlags, Mon::ASYNC_DEV_ACTIVATION_PENDING);
        EXPECT_EQ(Mon::AsyncDevIsActivationPending(c.index), 1u);
        // The second activation finds the pending bit still set and does not leave for the host.
        Mon::SendAsyncProcessActivate3(c.index);
        EXPECT_EQ(seen.size(), 1u) << "pending until the host clears it";
    }
}

TEST_F(AppCall, AsyncDeviceLookup)
{
    // Entries 1 and 2 are equal, so the lookup must settle on one of them; the table order decides
    // for index 1.
    Mon::AsyncDevTable& table = TestHost::AsyncDevs();
    const std::pair<uint16_t, uint16_t> entries[] = {{2, 0}, {10, 0}, {10, 0}, {4, 1}};
    for (size_t i = 0; i < std::size(entries); i++) {
        table.Entries[i].uType = entries[i].first;
        table.Entries[i].uInstance = entries[i].second;
    }
    struct Case {
        uint32_t count;
        uint16_t type, instance;
        int32_t index;
    } cases[] = {
        {4, 10, 0, 1},    // the first match
        {4, 4, 1, 3},
        {4, 4, 0, -1},
        {3, 4, 1, -1},    // beyond the count
        {168, 10, 0, 1},
        {169, 10, 0, -1}, // a table this large is not valid
        {0xFFFFFFFF, 2, 0, -1},
    };
    for (const Case& c : cases) {
        table.uCount = c.count;
        EXPECT_EQ(Mon::AsyncDevGetIndex(c.type, c.instance), c.index)
            << "count " << c.count << " type " << c.type << " instance " << c.instance;
    }
}

// Of VCPUs activating one device at once exactly one leaves for the host,
// and nobody until the host has cleared the pending bit.
TEST_F(AppCall, ConcurrentActivationsSendOneRequest)
{
    constexpr int kThreads = 4, kRounds = 300;
    Mon::AsyncDevTable& table = TestHost::AsyncDevs();
    table.uCount = 3;
    Mon::PerfCounter device{}, byVcpu[kThreads]{};
    Mon::g_PerfCounters.pAdevActivate[2] = &device;
    for (int t = 0; t < kThreads; t++)
        Mon::PerfVcpu(t).pAsyncThreadActivate = &byVcpu[t];
    std::atomic<int> sent{0}, wrongIndex{0};
    // Replaces the fixture's handler, whose seen list has no lock; here four threads call it at
    // once, so it keeps to atomics.
    TestHost::SetRequestHandler([&](uint32_t vcpu, uint32_t reason) {
        const Mon::AppMessage& m = TestHost::Exchange(vcpu);
        if (m.uCommand != Mon::APP_CMD_API_ACTIVATE3)
            return;
        uint32_t index;
        std::memcpy(&index, m.Data + 4, 4);
        wrongIndex += index != 2 || reason != Mon::HOST_RET_SERVICE;
        sent++;
    });
    // The pending bit is cleared once all four threads have arrived. Cleared any earlier, a slow
    // thread could send a second request in the same round and sent would pass 300.
    std::barrier host(kThreads, [&]() noexcept { table.Entries[2].uFlags = 0; });
    std::vector<std::thread> vcpus;
    for (int t = 0; t < kThreads; t++) {
        vcpus.emplace_back([&, t] {
            // The CPU state and the VCPU identity belong to the thread, so each thread sets up its
            // own before it sends.
            Plat::ResetCurrentCpu();
            TestHost::BecomeVcpu(t);
            for (int round = 0; round < kRounds; round++) {
                Mon::SendAsyncProcessActivate3(2);
                host.arrive_and_wait();
            }
            Plat::ClearPerVcpuGs();
        });
    }
    for (std::thread& t : vcpus)
        t.join();
    // One request in each of the 300 rounds; the other three threads find the bit set and send
    // nothing.
    EXPECT_EQ(sent.load(), kRounds);
    EXPECT_EQ(wrongIndex.load(), 0);
    // Each activation sent is counted once for the device and once for the
    // VCPU that sent it.
    EXPECT_EQ(device.uValue, uint64_t(kRounds));
    // Which VCPU wins a round is left open, so just the sum over the four counters is fixed.
    uint64_t total = 0;
    for (const Mon::PerfCounter& c : byVcpu)
        total += c.uValue;
    EXPECT_EQ(total, uint64_t(kRounds));
}

TEST_F(AppCall, AbortMessageStaysInTheArea)
{
    FillStale();
    auto r = TestHost::RunCatchingAbort([] { Mon::SendAbortMsg(); });
    EXPECT_TRUE(r.aborted);
    // The abort message has no closing step: interrupts stay off, and the command and length stay
    // in the area instead of going to 0.
    EXPECT_FALSE(Mon::HwIrqEnabled());
    EXPECT_EQ(MonState.SmpData.uMonitorState, uint32_t(Mon::MON_STATE_ABORTED));
    EXPECT_EQ(TestHost::SwitchReason(kVcpu), uint64_t(Mon::HOST_RET_ABORT));
    Mon::AppMessage want = StaleArea();
    want.uArgument = kVcpu;
    want.uCommand = Mon::APP_CMD_ABORT;
    want.uLength = 0x40000001;
    EXPECT_EQ(Hex(Area()), Hex(want));
}

TEST_F(AppCall, MonEventSharedInfoIsKeptOnceFound)
{
    LogCapture cap;
    // A failed lookup is not remembered, so the buffer is found once the host provides it.
    EXPECT_EQ(Mon::GetMonEventSharedInfo(), nullptr);
    uint64_t info[8] = {};
    TestHost::ProvideBuffer(Mon::MONEVENT_SHAREDINFO_BUFFER, 0, info, sizeof info);
    EXPECT_EQ(Mon::GetMonEventSharedInfo(), info);
    TestHost::ProvideBuffer(Mon::MONEVENT_SHAREDINFO_BUFFER, 0, nullptr, 0);
    // The pointer comes from the monitor's own record now, as the host has withdrawn the buffer.
    EXPECT_EQ(Mon::GetMonEventSharedInfo(), info);
    // The remembered pointer leads to info on this test's stack, so it is cleared before info goes
    // out of scope.
    MonState.AppCall.pMonEventSharedInfo = nullptr;
}

// Commands and API codes without a name get a placeholder text that can be printed as it is.
TEST(AppCallNames, UnnamedCodes)
{
    EXPECT_STREQ(Mon::AppCmdName(Mon::APP_CMD_EMPTY), "APP_CMD_EMPTY");
    EXPECT_STREQ(Mon::AppCmdName(Mon::APP_CMD_VCPU_GUEST_CTX), "APP_CMD_VCPU_GUEST_CTX");
    EXPECT_STREQ(Mon::AppCmdName(Mon::APP_CMD_FREEZE), "unknown APP_CMD (!)");
    EXPECT_STREQ(Mon::ApiCodeName(Mon::API_HOT_PLUG_CPU), "API_HOT_PLUG_CPU");
    for (uint32_t code : {109u, 216u, 260u, 405u, 604u, 605u, 1396u})
        EXPECT_STREQ(Mon::ApiCodeName(code), "unknown API request") << code;
    EXPECT_STREQ(Mon::AsyncDevKindName(Mon::ASYNC_DEV_TYPE_NET_NIC), "devices.net.nic");
    EXPECT_STREQ(Mon::AsyncDevKindName(Mon::ASYNC_DEV_TYPE_SCSI_DEV), "devices.scsi.dev");
    // Here a kind without a name gives null instead of a placeholder, so a caller has to check
    // before printing it.
    EXPECT_EQ(Mon::AsyncDevKindName(12), nullptr);
}

} // namespace
