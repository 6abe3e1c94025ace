// Monitor IPIs between VCPU threads, delivered through the stand-in's host
// APICs to the target thread's interrupt points.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/VcpuState.h"
#include "Hw.h"
#include "Platform.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/SmpFixture.h"
#include "support/TestHost.h"

using Mon::VCPU_RUN_AT_HOST;
using Mon::VCPU_RUN_IN_GUEST;
using Mon::VCPU_RUN_IN_MONITOR;

namespace {

std::atomic<int> g_GuestTlbFlushes;
void CountGuestTlbFlush() { g_GuestTlbFlushes++; }
const Mon::GUEST_TLB_FLUSH_OPS kCountingTlbOps = {CountGuestTlbFlush, nullptr};

struct HostRequest {
    uint32_t vcpu, reason, command, length;
};

class MonIpi : public SmpFixture {
protected:
    void Start(uint32_t vcpus)
    {
        StartVcpus(vcpus);
        stop_ = false;
        requests_.clear();
        g_GuestTlbFlushes = 0;
        Mon::GuestTlbFlushOps = &kCountingTlbOps;
        TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
            const Mon::AppMessage* m = Mon::AppMessageOf(vcpu);
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back({vcpu, reason, m->uCommand, m->uLength});
            if (onRequest_)
                onRequest_(vcpu, reason);
        });
    }

    void TearDown() override
    {
        stop_ = true;
        SmpFixture::TearDown();
        Mon::GuestTlbFlushOps = nullptr;
    }

    // VCPU v in run state `state`, taking interrupts at its pause points;
    // a deaf one keeps them disabled and never handles anything.
    void RunTarget(uint32_t v, uint32_t state, bool deaf = false)
    {
        hyp.Vcpu[v].uRunState = state;
        SpawnVcpu(v, [this, deaf] {
            if (deaf)
                Mon::HwIrqDisable();
            while (!stop_)
                Mon::HwPause();
        });
    }

    uint32_t Pending(uint32_t v) { return __atomic_load_n(&hyp.Vcpu[v].uPendingIpiKinds, __ATOMIC_SEQ_CST); }

    void WaitUntilHandled(uint32_t v)
    {
        while (Pending(v) != 0)
            std::this_thread::yield();
    }

    Plat::HostApicCounters Apic(uint32_t v) { return Plat::HostApicCountersOf(ApicIdOf(v)); }

    std::vector<HostRequest> Requests()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

    std::function<void(uint32_t, uint32_t)> onRequest_;

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<HostRequest> requests_;
};

TEST_F(MonIpi, NothingIsSentWithoutAnotherVcpuOrAKind)
{
    Start(4);
    RunTarget(1, VCPU_RUN_IN_GUEST);
    struct Case {
        uint32_t vcpus, mask, kinds;
    } cases[] = {
        {1, 0x2, Mon::MON_IPI_KICK},   // one VCPU
        {4, 0x0, Mon::MON_IPI_KICK},   // empty mask
        {4, 0x1, Mon::MON_IPI_KICK},   // only the caller
        {4, 0x2, 0},                   // no kind
    };
    for (const Case& c : cases) {
        Mon::VcpuCountHot = c.vcpus;
        EXPECT_EQ(Mon::SendMonIPI(c.mask, c.kinds, Mon::RUN_STATES_ALL), 0u) << c.vcpus << " " << c.mask;
    }
    EXPECT_EQ(Pending(1), 0u);
    EXPECT_EQ(Apic(1).received, 0u);
}

TEST_F(MonIpi, AKickInterruptsOnlyAVcpuInGuestCode)
{
    Start(3);
    RunTarget(1, VCPU_RUN_IN_GUEST);
    RunTarget(2, VCPU_RUN_IN_MONITOR);

    Mon::KickVcpu(1, 0);
    WaitUntilHandled(1);
    EXPECT_EQ(Apic(1).received, 1u);
    EXPECT_EQ(Apic(1).eois, 1u);

    Mon::KickVcpu(2, 0);
    EXPECT_EQ(Pending(2), 0u);
    EXPECT_EQ(Apic(2).received, 0u);
}

TEST_F(MonIpi, ASecondRequestForAPendingKindIsMergedAndWaitsOneSecond)
{
    Start(2);
    RunTarget(1, VCPU_RUN_IN_GUEST, /*deaf=*/true);
    LogCapture cap;
    Plat::TscSetVirtual(0, kTscHz / 100);

    for (int i = 0; i < 2; i++) {
        uint64_t before = Plat::TscRead();
        EXPECT_EQ(Mon::SendMonIPI(0x2, Mon::MON_IPI_TLB_FLUSH, Mon::RUN_STATES_MONITOR_OR_GUEST), 0x2u);
        uint64_t waited = Plat::TscRead() - before;
        EXPECT_GT(waited, kTscHz);
        EXPECT_LT(waited, kTscHz + kTscHz / 10);
    }
    EXPECT_EQ(Apic(1).received, 1u) << "the second request raised no interrupt";
    EXPECT_EQ(Pending(1), Mon::MON_IPI_TLB_FLUSH);
    EXPECT_EQ(cap.Text(), "IPI mask 0x1 delivery timeout on VCPU 1\n"
                          "IPI mask 0x1 delivery timeout on VCPU 1\n");
}

TEST_F(MonIpi, AFlushWaitsUntilEveryTargetHasFlushed)
{
    Start(3);
    Plat::TscSetVirtual(0);   // no time passes: only the targets end the wait
    RunTarget(1, VCPU_RUN_IN_GUEST);
    RunTarget(2, VCPU_RUN_IN_MONITOR);
    Mon::VcpuExecFlags[2].uFlags = Mon::VCPU_EXEC_VTX | Mon::VCPU_EXEC_EPT;

    EXPECT_EQ(Mon::SendMonIPI(0x6, Mon::MON_IPI_TLB_FLUSH, Mon::RUN_STATES_MONITOR_OR_GUEST), 0x6u);
    EXPECT_EQ(Pending(1), 0u);
    EXPECT_EQ(Pending(2), 0u);
    EXPECT_EQ(g_GuestTlbFlushes, 2) << "the guest TLB hook runs under nested paging too";
}

TEST_F(MonIpi, TheWaitGivesUpAfterOneSecondInAll)
{
    Start(4);
    RunTarget(2, VCPU_RUN_IN_GUEST, /*deaf=*/true);
    RunTarget(3, VCPU_RUN_IN_MONITOR, /*deaf=*/true);
    LogCapture cap;
    Plat::TscSetVirtual(0, kTscHz / 100);

    uint64_t before = Plat::TscRead();
    EXPECT_EQ(Mon::SendMonIPI(0xC, Mon::MON_IPI_EPT_FLUSH, Mon::RUN_STATES_MONITOR_OR_GUEST), 0xCu);
    uint64_t waited = Plat::TscRead() - before;
    EXPECT_GT(waited, kTscHz);
    // Every read moves this clock, and the halts' interrupts-off regions
    // read it too: a check costs a few steps of 1%.
    EXPECT_LT(waited, kTscHz + kTscHz / 5) << "the later VCPU times out at its first check";
    EXPECT_EQ(cap.Text(), "IPI mask 0x40 delivery timeout on VCPU 2\n"
                          "IPI mask 0x40 delivery timeout on VCPU 3\n");
}

TEST_F(MonIpi, RunStatesChooseTheTargetsAndEndTheWait)
{
    Start(3);
    Plat::TscSetVirtual(0);
    RunTarget(1, VCPU_RUN_AT_HOST, /*deaf=*/true);
    RunTarget(2, VCPU_RUN_IN_GUEST, /*deaf=*/true);
    LogCapture cap;

    EXPECT_EQ(Mon::SendMonIPI(0x6, Mon::MON_IPI_KICK, VCPU_RUN_IN_GUEST), 0x4u);
    EXPECT_EQ(Pending(1), 0u);
    EXPECT_EQ(Pending(2), Mon::MON_IPI_KICK);

    // The target leaves for the host while the sender waits for its flush.
    std::thread host([this, from = PausesOf(0)] {
        WaitForPauses(0, from, 100);
        __atomic_store_n(&hyp.Vcpu[2].uRunState, VCPU_RUN_AT_HOST, __ATOMIC_SEQ_CST);
    });
    EXPECT_EQ(Mon::SendMonIPI(0x6, Mon::MON_IPI_TLB_FLUSH, Mon::RUN_STATES_MONITOR_OR_GUEST), 0x4u);
    host.join();
    EXPECT_EQ(Pending(2), Mon::MON_IPI_KICK | Mon::MON_IPI_TLB_FLUSH) << "left for its next switch";
    EXPECT_EQ(cap.Text(), "");
}

TEST_F(MonIpi, ASharedVectorIsRedirectedToTheHostInsteadOfAcknowledged)
{
    for (uint32_t shared : {0u, 1u}) {
        SCOPED_TRACE(shared);
        Start(2);
        hyp.uIpiShared = shared;
        RunTarget(1, VCPU_RUN_IN_GUEST);
        Mon::KickVcpu(1, 0);
        WaitUntilHandled(1);
        auto requests = Requests();
        if (shared) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].vcpu, 1u);
            EXPECT_EQ(requests[0].reason, Mon::HOST_RET_IRQ_REDIRECT);
            EXPECT_EQ(requests[0].command, Mon::APP_CMD_IRQ_REDIRECT);
            EXPECT_EQ(requests[0].length, kIpiVector);
            EXPECT_EQ(Apic(1).eois, 0u);
        } else {
            EXPECT_TRUE(requests.empty());
            EXPECT_EQ(Apic(1).eois, 1u);
        }
        TearDown();
    }
}

TEST_F(MonIpi, TheSwitchHandlesWhatArrivedWithoutFlushing)
{
    Start(2);
    hyp.Vcpu[0].uPendingIpiKinds = 0x7B;
    Mon::SendLogFlush();
    EXPECT_EQ(Pending(0), 0u);
    EXPECT_EQ(g_GuestTlbFlushes, 0) << "the world switch has flushed";
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, Mon::APP_CMD_LOG_FLUSH);
    EXPECT_EQ(requests[1].command, Mon::APP_CMD_CLI_HALT) << "the debugger stop";

    // In the interrupt the flush runs, the EOI is written, and the abort
    // park halts at the host until the abort is over.
    int halts = 0;
    onRequest_ = [&](uint32_t, uint32_t reason) {
        if (reason == Mon::HOST_RET_HALT && ++halts == 2)
            hyp.uAbortInProgress = 0;
    };
    hyp.uAbortInProgress = 1;
    hyp.Vcpu[0].uPendingIpiKinds = Mon::MON_IPI_TLB_FLUSH | Mon::MON_IPI_ABORT_PARK;
    Mon::HwIrqDisable();
    Mon::ProcessMonIPI(1);
    EXPECT_EQ(Pending(0), 0u);
    EXPECT_EQ(g_GuestTlbFlushes, 1);
    EXPECT_EQ(Apic(0).eois, 1u);
    EXPECT_EQ(halts, 2);
}

TEST_F(MonIpi, XApicSendWaitsForThePreviousDelivery)
{
    Start(2);
    alignas(4096) static uint32_t apicPage[1024];
    Plat::HostApicConfigure(Plat::HostApicMode::XApic);
    Plat::HostApicMapPage(apicPage);
    TestHost::ProvideBuffer(Mon::HOST_APIC_MEM, 0, apicPage, sizeof apicPage);
    Mon::IpiDetectHostApic();
    Mon::IpiMapHostApic();
    EXPECT_EQ(Mon::MonState.Ipi.bX2Apic, 0u);
    EXPECT_EQ(Mon::MonState.Ipi.uXApicBasePage, 0xFEE00u);
    EXPECT_EQ(Mon::MonState.Ipi.pXApicPage, reinterpret_cast<volatile uint8_t*>(apicPage));

    RunTarget(1, VCPU_RUN_IN_GUEST);
    Plat::HostApicSetIcrBusyReads(3);
    Mon::KickVcpu(1, 0);
    WaitUntilHandled(1);
    EXPECT_EQ(Plat::HostApicIcrBusyReads(), 0u);
    EXPECT_EQ(Apic(1).received, 1u);
    EXPECT_EQ(Apic(1).eois, 1u);
    TestHost::ProvideBuffer(Mon::HOST_APIC_MEM, 0, nullptr, 0);
}

TEST_F(MonIpi, DetectsTheHostApicMode)
{
    Start(1);
    struct Case {
        Plat::HostApicMode mode;
        uint64_t base;
        uint32_t x2apic;
        uint64_t basePage;
    } cases[] = {
        {Plat::HostApicMode::Disabled, 0xFEE00000, 0, 0},
        {Plat::HostApicMode::X2Apic, 0xFEE00000, 1, 0},
        {Plat::HostApicMode::XApic, 0xFED00000, 0, 0xFED00},
    };
    for (const Case& c : cases) {
        Plat::HostApicConfigure(c.mode, c.base);
        Mon::IpiDetectHostApic();
        Mon::IpiMapHostApic();
        EXPECT_EQ(Mon::MonState.Ipi.bX2Apic, c.x2apic);
        EXPECT_EQ(Mon::MonState.Ipi.uXApicBasePage, c.basePage);
    }
    EXPECT_EQ(Mon::MonState.Ipi.pXApicPage, nullptr) << "HOST_APIC_MEM has no address";
}

TEST_F(MonIpi, InitRefusesAVectorOutsideTheInterrupts)
{
    Start(1);
    Mon::SystemFlagsStore saved = Mon::g_SystemFlags;
    struct Case {
        const char* settings;
        uint32_t defaultVector, result, vector;
        const char* line;
    } cases[] = {
        {"", 0x10, 0, 0x10, "Invalid IPI vector 0x10\n"},
        {"", 0, 1, 0, nullptr},
        {"", 0xE1, 1, 0xE1, nullptr},
        {"kernel.ipi_vector=0x1F2", 0xE1, 0, 0x1F2, "Invalid IPI vector 0x1f2\n"},
        {"kernel.ipi_vector=0xF2,kernel.ipi_shared=1,kernel.fast_guest_ipi=0", 0x10, 1, 0xF2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        Mon::g_SystemFlags = {};
        if (*c.settings)
            Mon::SystemFlagsSet(c.settings, uint32_t(strlen(c.settings)));
        LogCapture cap;
        Mon::MonState.Ipi.bFastGuestIpi = 7;
        EXPECT_EQ(Mon::IpiInit(c.defaultVector, 0), c.result);
        EXPECT_EQ(hyp.uIpiVector, c.vector);
        if (c.line) {
            EXPECT_TRUE(cap.Contains(c.line)) << cap.Text();
        } else {
            EXPECT_FALSE(cap.Contains("Invalid")) << cap.Text();
        }
        if (c.result) {
            EXPECT_EQ(Mon::MonState.Ipi.bFastGuestIpi, *c.settings ? 0u : 1u);
        }
    }
    EXPECT_EQ(hyp.uIpiShared, 1u);
    Mon::g_SystemFlags = saved;
}

} // namespace
