// Deferred procedure calls on VCPU threads: the per-VCPU queues and the
// blocking rendezvous.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Platform.h"
#include "support/LogCapture.h"
#include "support/SmpFixture.h"
#include "support/TestHost.h"

namespace {

struct HostRequest {
    uint32_t vcpu, reason, command, data;   // data: halt time-out or wake mask
};

class Dpc : public SmpFixture {
protected:
    void Start(uint32_t vcpus)
    {
        StartVcpus(vcpus);
        Mon::DpcInitQueues();
        for (auto& w : Mon::g_DpcWaitUsec)
            w = 0;
        TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
            const Mon::AppMessage* m = Mon::AppMessageOf(vcpu);
            uint32_t data = 0;
            std::memcpy(&data, m->Data + (m->uCommand == Mon::APP_CMD_VCPU_SIGNAL ? 1 : 0), sizeof data);
            {
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back({vcpu, reason, m->uCommand, data});
            }
            std::this_thread::yield();
        });
    }

    std::vector<HostRequest> Requests(uint32_t vcpu)
    {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<HostRequest> r;
        for (const auto& q : requests_)
            if (q.vcpu == vcpu)
                r.push_back(q);
        return r;
    }

private:
    std::mutex mutex_;
    std::vector<HostRequest> requests_;
};

std::string g_Trace;

void Trace(uint64_t argument) { g_Trace += static_cast<char>(argument); }

TEST_F(Dpc, QueuesOnlyForStartedVcpusAndOnlyOnce)
{
    Start(2);
    MonStateShare[1].uVcpuMpState = Mon::VCPU_MP_NOT_STARTED;
    g_Trace.clear();
    Mon::DpcRecord d;
    Mon::DpcInit(&d, Trace, 'a');
    EXPECT_FALSE(Mon::DpcIsQueued(&d));

    Mon::DpcEnqueueToVcpu(&d, 1);
    EXPECT_FALSE(Mon::DpcIsQueued(&d));
    EXPECT_EQ(Mon::VcpuExecFlags[1].uAsyncWork, 0u);

    Mon::DpcEnqueueLocal(&d);
    EXPECT_TRUE(Mon::DpcIsQueued(&d));
    EXPECT_EQ(Mon::VcpuExecFlags[0].uAsyncWork, Mon::VCPU_ASYNC_DPC);
    Mon::VcpuExecFlags[0].uAsyncWork = 0;
    Mon::DpcEnqueueToVcpu(&d, 0);
    EXPECT_EQ(Mon::VcpuExecFlags[0].uAsyncWork, Mon::VCPU_ASYNC_DPC) << "the bit is set again";

    Mon::DpcProcessQueue();
    EXPECT_EQ(g_Trace, "a");
    EXPECT_FALSE(Mon::DpcIsQueued(&d));
    EXPECT_EQ(Mon::VcpuExecFlags[0].uAsyncWork, 0u);
    EXPECT_TRUE(Mon::vcpu_dpcq[0].lock.iValue > 0);
}

Mon::DpcRecord g_A, g_B;

void RequeueOnce(uint64_t argument)
{
    Trace(argument);
    if (g_Trace.size() == 1) {
        Mon::DpcEnqueueLocal(&g_A);
        Mon::DpcEnqueueLocal(&g_B);
    }
}

TEST_F(Dpc, WorkQueuedByARoutineRunsInTheSamePass)
{
    Start(1);
    g_Trace.clear();
    Mon::DpcInit(&g_A, RequeueOnce, 'A');
    Mon::DpcInit(&g_B, Trace, 'B');
    Mon::DpcEnqueueLocal(&g_A);
    Mon::DpcProcessQueue();
    EXPECT_EQ(g_Trace, "AAB");
    EXPECT_EQ(Mon::VcpuExecFlags[0].uAsyncWork, Mon::VCPU_ASYNC_DPC) << "set again by the re-enqueues";
    Mon::DpcProcessQueue();
    EXPECT_EQ(g_Trace, "AAB");
}

void QueueBlockingB(uint64_t argument)
{
    Trace(argument);
    Mon::DpcEnqueueBlocking(&g_B);
}

TEST_F(Dpc, OneStartedVcpuRunsTheBlockingQueueAtOnce)
{
    Start(2);
    MonStateShare[1].uVcpuMpState = Mon::VCPU_MP_NOT_STARTED;
    hyp.uHaltedMask = 0x2;
    g_Trace.clear();
    Mon::DpcInit(&g_A, QueueBlockingB, 'A');
    Mon::DpcInit(&g_B, Trace, 'B');

    Mon::DpcProcessBlocking();
    EXPECT_EQ(g_Trace, "") << "nothing pending";
    Mon::DpcEnqueueBlocking(&g_A);
    Mon::DpcEnqueueBlocking(&g_A);
    EXPECT_EQ(Mon::MonState.MonPendingWork, Mon::MON_WORK_BLOCKING_DPC);

    Mon::DpcProcessBlocking();
    EXPECT_EQ(g_Trace, "AB");
    EXPECT_EQ(Mon::MonState.MonPendingWork, 0u);
    EXPECT_EQ(Mon::g_uDpcRendezvousMask, 0u);
    EXPECT_TRUE(Requests(0).empty()) << "nobody to wake or wait for";
    EXPECT_TRUE(Mon::blocking_dpc_lock.iValue > 0);
}

struct RunRecord {
    std::atomic<int> runs{0};
    std::atomic<uint32_t> vcpu{~0u};
    std::atomic<uint32_t> rendezvousAtRun{~0u};
};
RunRecord g_Run;
std::function<void()> g_DuringRun;

void RecordRun(uint64_t)
{
    g_Run.runs++;
    g_Run.vcpu = Mon::GetCurrentVcpuNumber();
    g_Run.rendezvousAtRun = Mon::AtomicRead32(&Mon::g_uDpcRendezvousMask);
    if (g_DuringRun)
        g_DuringRun();
}

TEST_F(Dpc, ASecondVcpuParksAtTheHostAndRunsNothing)
{
    Start(2);
    Plat::TscSetVirtual(0);
    hyp.uHaltedMask = 0x2;
    g_Run.runs = 0;
    Mon::DpcRecord d;
    Mon::DpcInit(&d, RecordRun, 0);
    Mon::DpcEnqueueBlocking(&d);

    // The runner keeps the VCPU parked for a few of its sleeps.
    g_DuringRun = [this] {
        while (Requests(1).size() < 3)
            std::this_thread::yield();
    };
    std::atomic<bool> returned{false};
    SpawnVcpu(1, [&] {
        while (Mon::SpinLockValue(&Mon::blocking_dpc_lock) > 0 || Mon::SpinLockOwner(&Mon::blocking_dpc_lock) != 0)
            std::this_thread::yield();
        Mon::DpcProcessBlocking();
        returned = true;
    });
    Mon::DpcProcessBlocking();
    JoinVcpus();
    g_DuringRun = nullptr;

    EXPECT_EQ(g_Run.runs, 1);
    EXPECT_EQ(g_Run.vcpu, 0u);
    EXPECT_EQ(g_Run.rendezvousAtRun, 0u) << "VCPU 1 acknowledged before the routine ran";
    EXPECT_TRUE(returned);
    auto woken = Requests(0);
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0].reason, Mon::HOST_RET_WAKE_HALTED);
    EXPECT_EQ(woken[0].command, Mon::APP_CMD_VCPU_SIGNAL);
    EXPECT_EQ(woken[0].data, 0x2u);
    auto parked = Requests(1);
    ASSERT_GE(parked.size(), 3u);
    for (const auto& q : parked) {
        EXPECT_EQ(q.reason, Mon::HOST_RET_HALT);
        EXPECT_EQ(q.command, Mon::APP_CMD_HALT);
        EXPECT_EQ(q.data, 1000u);
    }
    EXPECT_EQ(Mon::MonState.MonPendingWork, 0u);
    EXPECT_TRUE(Mon::blocking_dpc_lock.iValue > 0);
}

// A VCPU in guest code leaves it only when an interrupt comes for its host
// CPU: the runner kicks it with a monitor IPI, so it joins without waiting
// for the host's timer (here time stands still and no timer runs).
TEST_F(Dpc, TheRunnerKicksAVcpuOutOfGuestCode)
{
    Start(2);
    Mon::MonState.Ipi.bFastGuestIpi = 1;
    Plat::TscSetVirtual(0);
    hyp.Vcpu[1].uRunState = Mon::VCPU_RUN_IN_GUEST;
    g_Run.runs = 0;
    Mon::DpcRecord d;
    Mon::DpcInit(&d, RecordRun, 0);
    Mon::DpcEnqueueBlocking(&d);

    std::atomic<bool> kicked{false};
    SpawnVcpu(1, [&] {
        // Bounded only so that a missing kick fails the test, not hangs it.
        for (int waits = 0; waits < 1000 && !Plat::InterruptPending(); waits++)
            Plat::WaitForInterrupt(10000);
        kicked = Plat::InterruptPending();
        hyp.Vcpu[1].uRunState = Mon::VCPU_RUN_IN_MONITOR;
        Mon::DpcProcessBlocking();
    });
    Mon::DpcProcessBlocking();
    JoinVcpus();

    EXPECT_TRUE(kicked) << "an interrupt took VCPU 1 out of guest code";
    EXPECT_EQ(Plat::HostApicCountersOf(ApicIdOf(1)).received, 1u) << "one kick";
    EXPECT_EQ(g_Run.runs, 1);
    EXPECT_EQ(g_Run.vcpu, 0u);
    EXPECT_EQ(g_Run.rendezvousAtRun, 0u) << "VCPU 1 acknowledged before the routine ran";
}

TEST_F(Dpc, TheRunnerGivesUpOnAVcpuThatDoesNotJoinWithinOneSecond)
{
    Start(3);
    // VCPU 1 runs but never comes to the rendezvous; VCPU 2 is paused.
    Mon::MonState.InterVcpuSignal.uPausedMask = 0x4;
    Plat::TscSetVirtual(0, kTscHz / 100);
    LogCapture cap;
    g_Run.runs = 0;
    Mon::DpcRecord d;
    Mon::DpcInit(&d, RecordRun, 0);
    Mon::DpcEnqueueBlocking(&d);

    Mon::DpcProcessBlocking();
    EXPECT_EQ(g_Run.runs, 1);
    EXPECT_EQ(g_Run.rendezvousAtRun, 0x6u);
    EXPECT_EQ(cap.Text(), "Blocking DPC rendezvous timeout on VCPU 1\n");
    EXPECT_GT(Mon::g_DpcWaitUsec[0], 1000000u);
    EXPECT_LT(Mon::g_DpcWaitUsec[0], 1100000u);
    EXPECT_EQ(Mon::MonState.MonPendingWork, 0u);
}

} // namespace
