#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/Diag/Abort.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Time/TscState.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Dbg/Debugger.h"
#include "Core/Vcpu/FpuState.h"
#include "Hw.h"
#include "Platform.h"
#include "support/HvtOps.h"
#include "support/GuestRegs.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/TestHost.h"

extern "C" {
void ProbeWorldSwitchSave(Mon::WorldSwitchCtx* ctx, uint64_t* rspAtCall);
extern char ProbeWorldSwitchSaveResume[];
}

namespace {

using Mon::MonState;

constexpr uint32_t kVcpu = 2;
constexpr uint64_t kTicksPerUsec = 1024;   // exact in both directions
constexpr uint64_t kTscStart = 7000000000ull;

// The host's time base makes the system time the TSC in microseconds.
class HostRetT : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::Install();
        Plat::ResetCurrentCpu();
        TestHost::BecomeVcpu(kVcpu);
        Mon::SetTscFrequency(kTicksPerUsec * 1000000);
        Plat::TscSetVirtual(kTscStart);
        TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
            hostCalls++;
            if (onHost)
                onHost(reason);
        });
        Mon::HwIrqDisable();
    }

    void TearDown() override
    {
        TestHost::Install();
        Plat::TscUseReal();
        Plat::ResetCurrentCpu();
        MonStateShare[kVcpu] = {};
        MonState.SmpData = {};
        MonState.Param.bSvmUsed = 0;
        MonState.Emulate = {};
        MonState.HostSwitch.Vcpu[kVcpu].uBreakFlag = 0;
        Mon::VcpuExecFlags[kVcpu] = {};
        memset(&Mon::MonitorDebugger, 0, sizeof Mon::MonitorDebugger);
        Mon::g_FpuGuestStateLoaded[kVcpu] = 0;
    }

    Mon::MON_STATE_SHARE& Share() { return MonStateShare[kVcpu]; }
    Mon::HypmonVcpu& Hyp() { return TestHost::Hypmon().Vcpu[kVcpu]; }

    int hostCalls = 0;
    std::function<void(uint32_t reason)> onHost;
    TestRegs::Scope regs_;   // the guest's CR0 bits decide the host's with the FPU state loaded
    Saved<Mon::TscRateInfo> tscRate_{Mon::MonState.TscRate};
};

TEST_F(HostRetT, RunStateAndReasonWordAroundTheStay)
{
    for (uint32_t reason : {1u, 4u, 7u, 16u}) {
        SCOPED_TRACE(reason);
        MonState.SmpData.uRunningMask = 0x01;
        uint32_t runStateAtHost = 0;
        uint64_t reasonAtHost = 0;
        bool interruptsOffAtHost = false;
        onHost = [&](uint32_t) {
            runStateAtHost = Hyp().uRunState;
            reasonAtHost = TestHost::SwitchReason(kVcpu);
            interruptsOffAtHost = !Mon::HwIrqEnabled();
            Plat::TscAdvance(2 * kTicksPerUsec);
        };
        Mon::HostRet(reason);
        EXPECT_EQ(runStateAtHost, uint32_t(Mon::VCPU_RUN_AT_HOST));
        EXPECT_EQ(reasonAtHost, reason);
        EXPECT_TRUE(interruptsOffAtHost);
        EXPECT_EQ(Hyp().uRunState, uint32_t(Mon::VCPU_RUN_IN_MONITOR));
        EXPECT_EQ(MonState.SmpData.uRunningMask, 0x01u | (1u << kVcpu));
        EXPECT_EQ(MonState.HostSwitch.Vcpu[kVcpu].uLastLeftTime, Plat::TscRead() / kTicksPerUsec - 2)
            << "the system time just before the switch";
        EXPECT_EQ(Share().DbgCtx.uSaved, 1u);
    }
}

// Monitor time up to the switch goes to the halt word while a halt request
// is pending; the stay goes to the host halt word for reason 7.
TEST_F(HostRetT, TimeAccounting)
{
    struct Case {
        const char* name;
        uint32_t reason;
        uint32_t debugFlags;
        uint32_t lastStampBehind;   // ticks since the last accounting point
        uint64_t stayUsec;          // 0: the host returns at once
        bool monitorHalt, hostHalt;
    } cases[] = {
        {"request", 4, 0, 1234, 5000, false, false},
        {"halt", 7, 0, 1234, 5000, false, true},
        {"halt request pending", 4, Mon::DEBUG_FLAGS_HALT, 77, 3, true, false},
        {"one-pass halt pending", 7, Mon::DEBUG_FLAGS_HALT_ONE_PASS | 0x4001, 77, 3, true, true},
        {"other debug bits", 3, 0x3FFFFFFF, 77, 3, false, false},
        {"instant return counts 10 us", 4, 0, 5, 0, false, false},
    };
    // The counters follow the shared words, and count each return.
    Saved<Mon::PerfCounterSet> perf(Mon::g_PerfCounters);
    Mon::PerfCounter rets{}, mon{}, monHlt{}, host{}, hostHlt{};
    Mon::PerfVcpuCounters& p = Mon::PerfVcpu(kVcpu);
    p.pMonRetToHost = &rets;
    p.pTscMon = &mon;
    p.pTscMonHlt = &monHlt;
    p.pTscHost = &host;
    p.pTscHostHlt = &hostHlt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Share() = {};
        Share().uVcpuNumber = kVcpu;
        for (Mon::PerfCounter* counter : {&mon, &monHlt, &host, &hostHlt})
            counter->uValue = 0;
        uint64_t tsc0 = Plat::TscRead();
        Share().TscLastStamp = uint32_t(tsc0) - c.lastStampBehind;
        MonState.Emulate.Cpu[kVcpu].uDebugFlags = c.debugFlags;
        onHost = [&](uint32_t) { Plat::TscAdvance(c.stayUsec * kTicksPerUsec); };
        Mon::HostRet(c.reason);

        uint64_t stay = (c.stayUsec ? c.stayUsec : 10) * kTicksPerUsec;
        EXPECT_EQ(Share().TscMonitor, c.monitorHalt ? 0 : c.lastStampBehind);
        EXPECT_EQ(Share().TscMonitorHlt, c.monitorHalt ? c.lastStampBehind : 0);
        EXPECT_EQ(Share().TscHost, c.hostHalt ? 0 : stay);
        EXPECT_EQ(Share().TscHostHlt, c.hostHalt ? stay : 0);
        EXPECT_EQ(Share().TscLastStamp, uint32_t(Plat::TscRead()));
        EXPECT_EQ(Share().TscGuest, 0u);
        EXPECT_EQ(mon.uValue, Share().TscMonitor);
        EXPECT_EQ(monHlt.uValue, Share().TscMonitorHlt);
        EXPECT_EQ(host.uValue, Share().TscHost);
        EXPECT_EQ(hostHlt.uValue, Share().TscHostHlt);
    }
    EXPECT_EQ(rets.uValue, std::size(cases));
}

TEST_F(HostRetT, AFailedTimeReadCountsTheShortestStay)
{
    // The host moves its base past the TSC of the leave: that read fails, the
    // one on return succeeds, and the stay is the minimum, not the distance
    // from time 0.
    Hyp().uBaseTime = 1000000000;
    Hyp().uBaseTsc = Plat::TscRead() + 1000;
    Share() = {};
    Share().uVcpuNumber = kVcpu;
    onHost = [&](uint32_t) { Plat::TscAdvance(5000 * kTicksPerUsec); };
    Mon::HostRet(4);
    EXPECT_EQ(Share().TscHost, 10 * kTicksPerUsec);
    EXPECT_EQ(Share().TscLastStamp, uint32_t(Plat::TscRead()));
}

TEST_F(HostRetT, MonitorTimeWrapsInThirtyTwoBits)
{
    Plat::TscSetVirtual((1ull << 32) * 3 + 0x10);
    Share().TscLastStamp = 0xFFFFFFF0;
    Mon::HostRet(4);
    EXPECT_EQ(Share().TscMonitor, 0x20u);
}

TEST_F(HostRetT, ProcessorStateIsTheHostsDuringTheStay)
{
    struct Case {
        const char* name;
        uint32_t execFlags;
        bool guestFpu;
    } cases[] = {
        {"software engines", 0, false},
        {"VT-x, guest FPU loaded", Mon::VCPU_EXEC_VTX, true},
        {"AMD-V", Mon::VCPU_EXEC_SVM, false},
    };
    static std::vector<std::string>* events;
    std::vector<std::string> seen;
    events = &seen;
    TestHvt::OpsInstalled hvt;
    hvt.Ops().Deactivate = [] { events->push_back("deactivate"); };
    hvt.Ops().Activate = [] { events->push_back("activate"); };
    const uint64_t dr[8] = {0x1000, 0x2000, 0x3000, 0x4000, 0, 0, 0xFFFF4FF1, 0x2FFF};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        for (uint32_t i : {0u, 1u, 2u, 3u, 6u, 7u})
            Mon::HwWriteDr(i, dr[i]);
        Mon::HwWriteCr(2, 0xDEAD000);
        Mon::VcpuExecFlags[kVcpu].uFlags = c.execFlags;
        Mon::g_FpuGuestStateLoaded[kVcpu] = 0;
        if (c.guestFpu)
            Mon::FpuLoadGuestState();
        onHost = [&](uint32_t) {
            seen.push_back("host");
            EXPECT_EQ(Mon::HwReadDr(7), 0x2C00u) << "breakpoints off, bits 10-15 kept";
            EXPECT_EQ(Mon::g_FpuGuestStateLoaded[kVcpu], 0u);
            // The host uses the registers for its own purposes.
            for (uint32_t i : {0u, 1u, 2u, 3u, 6u, 7u})
                Mon::HwWriteDr(i, 0x5555);
            Mon::HwWriteCr(2, 0x1234);
        };
        Mon::HostRet(4);
        for (uint32_t i : {0u, 1u, 2u, 3u, 6u, 7u})
            EXPECT_EQ(Mon::HwReadDr(i), dr[i]) << "DR" << i;
        EXPECT_EQ(Mon::HwReadCr(2), 0xDEAD000u);
        EXPECT_EQ(Mon::g_FpuGuestStateLoaded[kVcpu], c.guestFpu ? 1u : 0u);
        std::vector<std::string> order = {"host"};
        if (c.execFlags)
            order = {"deactivate", "host", "activate"};
        EXPECT_EQ(seen, order);
    }
}

TEST_F(HostRetT, WithInterruptsEnabledItAbortsBeforeLeaving)
{
    // As a later aborter: the first one's report would leave the log's
    // abort copy open, every later line urgent, for the rest of the process.
    Saved<volatile Mon::u32> firstAborter{Mon::g_uFirstAborter};
    Mon::g_uFirstAborter = 1;
    Mon::HwIrqEnable();
    auto r = TestHost::RunCatchingAbort([] { Mon::HostRet(4); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@26.9");
    EXPECT_EQ(hostCalls, 0);
}

// A stay at least "kernel.host_timeout" long (default 100000 us) is logged,
// a halt only when it overstays its time-out by 15000 us as well.
TEST_F(HostRetT, SlowStaysAreLogged)
{
    struct Case {
        const char* name;
        std::function<void()> send;
        uint64_t stayUsec;
        const char* line;   // null: nothing logged
    } cases[] = {
        {"api request at the threshold",
         [] {
             uint8_t req[8] = {};
             Mon::SendApiRequest(Mon::API_GET_MON_SYM, req, 8, 8);
         },
         100000, "[2] HostRet: t=100000 API_GET_MON_SYM (gt=777)\n"},
        {"unnamed api request", [] { Mon::SendApiRequest(109, nullptr, 0, 0); }, 150000,
         "[2] HostRet: t=150000 unknown API request (gt=777)\n"},
        {"api request below the threshold", [] { Mon::SendApiRequest(Mon::API_GET_MON_SYM, nullptr, 0, 0); },
         99999, nullptr},
        {"short halt", [] { Mon::SendHaltRequest(10000); }, 20000, nullptr},
        {"halt within its slack", [] { Mon::SendHaltRequest(100000); }, 115000, nullptr},
        {"halt beyond its slack", [] { Mon::SendHaltRequest(100000); }, 115001,
         "[2] HostRet: t=115001 hlt=100000 (gt=777)\n"},
        {"huge halt time-out", [] { Mon::SendHaltRequest(0xFFFFFFFF); }, 200000, nullptr},
        {"other request", [] { Mon::SendPauseRequest(); }, 200000, "[2] HostRet: t=200000 req=32 (gt=777)\n"},
    };
    Mon::HwIrqEnable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        onHost = [&](uint32_t) {
            Plat::TscAdvance(c.stayUsec * kTicksPerUsec);
            TestHost::Hypmon().uVirtTime += 777;
        };
        c.send();
        EXPECT_EQ(cap.Text(), c.line ? c.line : "");
    }
}

TEST_F(HostRetT, HostTimeoutSetting)
{
    Mon::SystemFlagsSet("kernel.host_timeout=5000", 24);
    Mon::HostRetInit();
    Mon::g_SystemFlags = {};
    EXPECT_EQ(MonState.HostSwitch.uHostTimeoutUsec, 5000u);
    LogCapture cap;
    onHost = [&](uint32_t) { Plat::TscAdvance(5000 * kTicksPerUsec); };
    Mon::HostRet(9);
    EXPECT_EQ(cap.Text(), "[2] HostRet: t=5000 req=0 (gt=0)\n");
}

// Whether the monitor debugger breaks in is decided without breaking: under
// AMD-V it never does, and a VCPU whose break flag is still set does not
// break again.
TEST_F(HostRetT, NoDebuggerBreakUnderAmdVOrWhileTheFlagIsSet)
{
    Mon::MonitorDebugger.Initialised = 1;
    Mon::MonitorDebugger.BreakRequest = 1;
    MonState.Param.bSvmUsed = 1;
    Mon::HostRet(4);
    EXPECT_EQ(MonState.HostSwitch.Vcpu[kVcpu].uBreakFlag, 0u);

    MonState.Param.bSvmUsed = 0;
    MonState.HostSwitch.Vcpu[kVcpu].uBreakFlag = 1;
    Mon::HostRet(4);
    EXPECT_EQ(MonState.HostSwitch.Vcpu[kVcpu].uBreakFlag, 1u);
    EXPECT_EQ(hostCalls, 2);
}

// Monitor IPIs sent while the VCPU was at the host are handled on its way
// back. Enable when the monitor IPIs are handled (MonIpi.cpp is still a
// stand-in that handles nothing).
TEST_F(HostRetT, MonitorIpisPendingOnReturnAreHandled)
{
    onHost = [&](uint32_t) { Hyp().uPendingIpiKinds = Mon::MON_IPI_KICK | Mon::MON_IPI_TLB_FLUSH; };
    Mon::HostRet(4);
    EXPECT_EQ(Hyp().uPendingIpiKinds, 0u);
}

TEST(WorldSwitch, SaveContextStoresEveryRegisterAndTheResumePoint)
{
    Mon::WorldSwitchCtx ctx = {};
    uint64_t rspAtCall = 0;
    ProbeWorldSwitchSave(&ctx, &rspAtCall);
    EXPECT_EQ(ctx.uRip, (uint64_t)ProbeWorldSwitchSaveResume);
    EXPECT_EQ(ctx.uRsp, rspAtCall);
    const std::pair<const char*, uint64_t> regs[] = {
        {"rax", ctx.uRax}, {"rcx", ctx.uRcx}, {"rdx", ctx.uRdx}, {"rbx", ctx.uRbx}, {"rbp", ctx.uRbp},
        {"rsi", ctx.uRsi}, {"r8", ctx.uR8},   {"r9", ctx.uR9},   {"r10", ctx.uR10}, {"r11", ctx.uR11},
        {"r12", ctx.uR12}, {"r13", ctx.uR13}, {"r14", ctx.uR14}, {"r15", ctx.uR15}};
    const uint64_t want[] = {0x1000, 0x1001, 0x1002, 0x1003, 0x1005, 0x1006, 0x1008,
                             0x1009, 0x100A, 0x100B, 0x100C, 0x100D, 0x100E, 0x100F};
    for (size_t i = 0; i < std::size(regs); i++)
        EXPECT_EQ(regs[i].second, want[i]) << regs[i].first;
    EXPECT_EQ(ctx.uRdi, (uint64_t)&ctx);
    EXPECT_EQ(ctx.uRflags & (Mon::RFLAGS_CF | 0x2), Mon::RFLAGS_CF | 0x2);
    EXPECT_EQ(ctx.uSaved, 1u);
}

// The system time extrapolates the host's base with the TSC and waits out
// the host's updates of the base.
class SystemTime : public HostRetT {};

TEST_F(SystemTime, ExtrapolatesTheHostBase)
{
    Mon::HypmonVcpu& h = Hyp();
    h.uBaseTime = 1000000;
    h.uBaseTsc = kTscStart - 5000 * kTicksPerUsec;
    h.uCorrection = 2 * kTicksPerUsec;
    uint64_t tsc = 0;
    EXPECT_EQ(Mon::GetSystemTime(&tsc), 1005002u);
    EXPECT_EQ(tsc, kTscStart);
    EXPECT_EQ(Mon::GetSystemTime(nullptr), 1005002u);
}

TEST_F(SystemTime, TscNotPastTheBaseIsAnError)
{
    LogCapture cap;
    Hyp().uBaseTsc = kTscStart;
    uint64_t tsc = 42;
    EXPECT_EQ(Mon::GetSystemTime(&tsc), 0u);
    EXPECT_EQ(tsc, 42u);
    EXPECT_EQ(cap.Text(), "[GetSystemTime] TSC is wrong!!! 1a13b8600 <= 1a13b8600\n") << "7000000000 in hex";
}

TEST_F(SystemTime, WaitsWhileTheHostUpdatesTheBase)
{
    Mon::HypmonVcpu& h = Hyp();
    h.uSequence = 3;
    h.uBaseTime = 999;
    const Plat::SimCpu* reader = &Plat::CurrentCpu();
    std::thread host([&] {
        while (__atomic_load_n(&reader->pauseCount, __ATOMIC_RELAXED) < 3)
            std::this_thread::yield();
        __atomic_store_n(&h.uBaseTime, 2000, __ATOMIC_RELAXED);
        __atomic_store_n(&h.uSequence, 4, __ATOMIC_RELEASE);
    });
    EXPECT_EQ(Mon::GetSystemTime(nullptr), 2000 + kTscStart / kTicksPerUsec);
    host.join();
}

} // namespace
