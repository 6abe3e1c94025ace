#include "support/SimClockFixture.h"

#include <cstring>
#include <thread>

#include "Ca/Ziva.h"
#include "Core/Abort.h"
#include "Core/AppCall.h"
#include "Core/Hvt.h"
#include "Core/MonitorState.h"
#include "Core/Tsc.h"
#include "Core/Watchdog.h"
#include "Core/TransitionTiming.h"
#include "Core/RealTime.h"
#include "Core/SystemFlags.h"
#include "Core/VcpuState.h"
#include "support/TestHost.h"

namespace {

// What the time start-up leaves: no timer queued, high resolution.
void ResetTimeState()
{
    Mon::SystemTimersState& s = Mon::MonState.SystemTimers;
    s = {};
    Mon::ListInit(&s.TimerList);
    Mon::SpinLockInit(&s.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:1745");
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
    Mon::g_ZivaState = {};
    Mon::g_VtxPinBasedControls = 0;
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
    StartVcpus(count);
    Mon::g_SystemFlags = {};
    Mon::SetTscFrequency(kTscHz);
    clock = std::make_unique<Host::SimClock>(kStartUsec, kTscHz, kStartTsc);
    Host::PublishTimeBases(hyp, Mon::MAX_VCPUS, *clock);
    clock->Advance(1);
    ResetTimeState();
    TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
        const Mon::AppMessage* m = Mon::AppMessageOf(vcpu);
        HostRequest r{vcpu, reason, m->uCommand, 0};
        if (m->uCommand == Mon::APP_CMD_HALT)
            std::memcpy(&r.haltTimeout, m->Data, sizeof r.haltTimeout);
        std::function<void(uint32_t, uint32_t)> fn;
        {
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(r);
            fn = onRequest_;
        }
        if (fn)
            fn(vcpu, reason);
        std::this_thread::yield();
    });
}

void SimClockFixture::TearDown()
{
    SmpFixture::TearDown();
    ResetTimeState();
    Mon::g_SystemFlags = {};
    clock.reset();
}

std::vector<SimClockFixture::HostRequest> SimClockFixture::Requests()
{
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
    onRequest_ = std::move(fn);
}

TestHost::AbortResult SimClockFixture::CatchAbort(const std::function<void()>& fn)
{
    uint32_t first = Mon::g_uFirstAborter;
    Mon::g_uFirstAborter = 1;
    TestHost::AbortResult r = TestHost::RunCatchingAbort(fn);
    Mon::g_uFirstAborter = first;
    return r;
}
