/*
 * Puts the several-VCPU fixture on a simulated clock and gives the monitor's time code a known
 * state to start from. StartTime builds this on top of StartVcpus: it publishes the time bases,
 * resets the timers and swaps in a register table backed by plain arrays. From then on the request
 * handler records the returns to the host on the thread that makes them, and a mutex guards the
 * list and the test's callback. TearDown joins the threads before it takes the clock and the table
 * away.
 */
#include "support/SimClockFixture.h"

#include <cstring>
#include <thread>

#include "Ca/Ziva.h"
#include "Core/Diag/Abort.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/MonParam.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/Watchdog.h"
#include "Core/Time/TransitionTiming.h"
#include "Core/Time/RealTime.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/VcpuState.h"
#include "support/TestHost.h"
#include "Emulation/Mainboard/Power/PowerManState.h"

namespace {

// At namespace scope because the lambdas in the register table capture nothing and so cannot reach
// the fixture object.
uint64_t g_GuestCr0[Mon::MAX_VCPUS];
uint64_t g_GuestRflags[Mon::MAX_VCPUS];
Mon::RegsVTable g_GuestRegs;
Mon::RegsVTable* g_SavedRegs;

// Pair each call with a TearDown: a second call in a row would save the test's own table as the
// one to put back.
void InstallGuestRegs()
{
    for (uint32_t v = 0; v < Mon::MAX_VCPUS; v++) {
        g_GuestCr0[v] = Mon::CR0_PE;
        // Bit 1 of RFLAGS is fixed at 1 on x86, so it goes in beside the interrupt flag.
        g_GuestRflags[v] = Mon::RFLAGS_IF | 0x2;
    }
    g_GuestRegs.GetCr0 = [](uint32_t v) -> uint64_t { return g_GuestCr0[v]; };
    g_GuestRegs.GetRflags = [](uint32_t v) -> uint64_t { return g_GuestRflags[v]; };
    g_GuestRegs.GetCr4 = [](uint32_t) -> uint64_t { return 0; };
    g_SavedRegs = Mon::g_pRegsVTable;
    Mon::g_pRegsVTable = &g_GuestRegs;
}

// What the time start-up leaves: no timer queued, high resolution.
void ResetTimeState()
{
    Mon::SystemTimersState& s = Mon::MonState.SystemTimers;
    s = {};
    // Has to follow the wipe above, which would erase the list head again.
    Mon::ListInit(&s.TimerList);
    Mon::SpinLockInit(&s.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:1745");
    // The latest possible deadline, so any real one compares as earlier.
    s.MinTimer = ~0ull;
    s.uMinTimerDelta = 0xFFFFFFFF;
    s.uMinTimerCoefficient = 8;
    Mon::g_TimerThread = {};
    Mon::g_TimerThread.uPeriod = 976;
    Mon::g_TimerThread.uThreshold = 8000;
    Mon::g_TimerThread.uLowResPeriod = 30000;
    Mon::g_TimerThread.LowResHold = 60000;
    Mon::RTimersInit();
    Mon::MonState.Tsc = {};
    Mon::MonState.Param.bSyncTsc = 0;
    Mon::MonState.Param.bEnableAsyncPMTimer = 0;
    Mon::MonState.Param.iOsType = 0;
    Mon::MonState.FirstSwitchToRing3 = 0;
    Mon::MonState.bAsyncPmTimerEnabled = 0;
    Mon::MonState.u64AsyncPmTime = 0;
    Mon::g_PowerManState = {};
    for (Mon::HostSwitchVcpu& sw : Mon::MonState.HostSwitch.Vcpu)
        sw.uLastLeftTime = 0;
    Mon::g_Kvm = {};
    Mon::g_ZivaState = {};
    Mon::g_Vtx.uPinControls = 0;
    Mon::g_bOuterHvSameKind = 0;
    for (Mon::MON_STATE_SHARE& share : MonStateShare) {
        share.TscLastStamp = 0;
        share.TscMonitor = share.TscMonitorHlt = share.TscHost = share.TscHostHlt = 0;
        share.TscGuest = share.TscGuestOffset = 0;
    }
}

} // namespace

void SimClockFixture::StartTime(uint32_t count)
{
    // Comes first because it runs TestHost::Install, which zeroes HypmonData and drops the request
    // handler; the time bases and the handler set below would be lost otherwise.
    StartVcpus(count);
    Mon::g_SystemFlags = {};
    // Replaces the 3 GHz that StartVcpus set: kTscHz here is this class's own constant, which
    // hides the one in SmpFixture.
    Mon::SetTscFrequency(kTscHz);
    clock = std::make_unique<Host::SimClock>(kStartUsec, kTscHz, kStartTsc);
    Host::PublishTimeBases(hyp, Mon::MAX_VCPUS, *clock);
    clock->Advance(1);
    ResetTimeState();
    hyp.uVirtTime = 0;
    InstallGuestRegs();
    TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
        const Mon::AppMessage* m = Mon::AppMessageOf(vcpu);
        HostRequest r{vcpu, reason, m->uCommand, 0};
        // Other commands leave haltTimeout at 0, since their data means something else.
        if (m->uCommand == Mon::APP_CMD_HALT)
            std::memcpy(&r.haltTimeout, m->Data, sizeof r.haltTimeout);
        std::function<void(uint32_t, uint32_t)> fn;
        {
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(r);
            // Copied under the lock but called after it is released: a callback that uses
            // Requests() or OnRequest() takes the same mutex, which is not recursive.
            fn = onRequest_;
        }
        if (fn)
            fn(vcpu, reason);
        std::this_thread::yield();
    });
}

void SimClockFixture::TearDown()
{
    // Joins the VCPU threads and clears the handler that captured this, so neither can use the
    // clock or the table removed below.
    SmpFixture::TearDown();
    ResetTimeState();
    Mon::g_pRegsVTable = g_SavedRegs;
    Mon::g_SystemFlags = {};
    clock.reset();
}

std::vector<SimClockFixture::HostRequest> SimClockFixture::Requests()
{
    // The lock covers the copy only; VCPU threads may add requests while the caller looks at its
    // snapshot.
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

std::vector<SimClockFixture::HostRequest> SimClockFixture::Requests(uint32_t vcpu, uint32_t reason)
{
    std::vector<HostRequest> r;
    for (const HostRequest& q : Requests())
        if (q.vcpu == vcpu && q.reason == reason)
            r.push_back(q);
    return r;
}

void SimClockFixture::OnRequest(std::function<void(uint32_t, uint32_t)> fn)
{
    std::lock_guard<std::mutex> g(mutex_);
    // An empty function turns the callback off. A thread that has already copied the old one may
    // still call it once more.
    onRequest_ = std::move(fn);
}

TestHost::AbortResult SimClockFixture::CatchAbort(const std::function<void()>& fn)
{
    uint32_t first = Mon::g_uFirstAborter;
    // Set for this call only. The line that restores it also runs after an abort, because
    // RunCatchingAbort returns normally in both cases.
    Mon::g_uFirstAborter = 1;
    TestHost::AbortResult r = TestHost::RunCatchingAbort(fn);
    Mon::g_uFirstAborter = first;
    return r;
}

// Call it after StartTime, which sets the registers of all VCPUs back to their defaults.
void SimClockFixture::SetGuestCr0(uint32_t vcpu, uint64_t cr0) { g_GuestCr0[vcpu] = cr0; }

void SimClockFixture::SetGuestRflags(uint32_t vcpu, uint64_t rflags) { g_GuestRflags[vcpu] = rflags; }

void SimClockFixture::SetGuestCpl(uint32_t vcpu, uint32_t cpl)
{
    Mon::DESCRIPTOR_INFO& ss = MonStateShare[vcpu].aSegRegDescrs[Mon::SEG_SS];
    // Bits 45 and 46 of a descriptor are its DPL, which for SS equals the CPL. A cpl of 3 sets
    // 0x600000000000; a value above 3 would spill into the present bit.
    ss.Descr64[0] = (ss.Descr64[0] & ~(3ull << 45)) | (uint64_t)cpl << 45;
    Mon::EMULATED_CPU_STATE& cpu = Mon::MonState.Emulate.Cpu[vcpu];
    // Marks the selector and the descriptor as loaded, so the cached SS edited above counts as
    // current.
    cpu.uSegSelLoadedMask |= 1u << Mon::SEG_SS;
    cpu.uSegDescrLoadedMask |= 1u << Mon::SEG_SS;
}
