// Inter-VCPU signals between VCPU threads: the sender's bounded wait for
// the acknowledgements, and what each code makes the receivers do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "Core/HostLink/AppCall.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/InterVcpuSignal.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Hw.h"
#include "support/GuestRegs.h"
#include "support/HvtOps.h"
#include "support/SimClockFixture.h"

namespace {

using Mon::MonState;

std::atomic<uint32_t> g_HvtSaves;

class InterVcpuSignal : public SimClockFixture {
protected:
    void SetUp() override
    {
        // The segment-cache checks start from no cache loaded.
        MonState.Emulate = {};
        hvt_.emplace();
        g_HvtSaves = 0;
        hvt_->Ops().SaveGuestState = [] { g_HvtSaves++; };
    }

    void TearDown() override
    {
        quit_ = true;
        SimClockFixture::TearDown();
        hvt_.reset();
        MonState.Emulate = {};
    }

    // VCPU v as its run loop: answers the signal when it sees it pending,
    // once.
    void Receive(uint32_t v)
    {
        SpawnVcpu(v, [this] {
            while (!quit_ && !(__atomic_load_n(&MonState.MonPendingWork, __ATOMIC_ACQUIRE) & Mon::MON_WORK_VCPU_SIGNAL))
                Mon::HwPause();
            if (!quit_)
                Mon::InterVcpuSignalProcess();
        });
    }

    // The sender's waits at the host last until the receivers answered,
    // however late their threads are scheduled.
    void HostWaitsForAnswers()
    {
        OnRequest([](uint32_t vcpu, uint32_t reason) {
            if (vcpu != 0 || reason != Mon::HOST_RET_HALT)
                return;
            for (int i = 0; i < 5000 && __atomic_load_n(&MonState.InterVcpuSignal.uPendingMask, __ATOMIC_ACQUIRE); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }

    // Every segment cache of VCPU v is current.
    bool SegmentCachesValid(uint32_t v)
    {
        const Mon::EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[v];
        return (cpu.uSegSelLoadedMask & cpu.uSegDescrLoadedMask & 0x3F) == 0x3F;
    }

    std::atomic<bool> quit_{false};

private:
    TestRegs::Scope regs_;   // the receivers load their segment caches
    std::optional<TestHvt::OpsInstalled> hvt_;
};

TEST_F(InterVcpuSignal, UnansweredSignalGivesUpAfter69WaitsAtTheHost)
{
    StartTime(3);
    EXPECT_EQ(Mon::InterVcpuSignalAll(Mon::VCPU_SIGNAL_STOP), 1u);
    auto waits = Requests(0, Mon::HOST_RET_HALT);
    ASSERT_EQ(waits.size(), 69u);
    for (const HostRequest& w : waits)
        EXPECT_EQ(w.haltTimeout, 1000u);
    EXPECT_EQ(MonState.InterVcpuSignal.uPendingMask, 0b110u);
    EXPECT_EQ(MonState.MonPendingWork & Mon::MON_WORK_VCPU_SIGNAL, 0u);
}

TEST_F(InterVcpuSignal, OnlyRunningVcpusAreWaitedFor)
{
    StartTime(3);
    MonState.SmpData.uRunningMask = 0b001;
    EXPECT_EQ(Mon::InterVcpuSignalAll(Mon::VCPU_SIGNAL_STOP), 0u);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(InterVcpuSignal, StopParksTheReceiversAtTheHost)
{
    StartTime(3);
    Mon::VcpuExecFlags[2].uFlags = Mon::VCPU_EXEC_VTX;
    HostWaitsForAnswers();
    Receive(1);
    Receive(2);
    EXPECT_EQ(Mon::InterVcpuSignalAll(Mon::VCPU_SIGNAL_STOP), 0u);
    JoinVcpus();

    for (uint32_t v : {1u, 2u}) {
        SCOPED_TRACE(v);
        auto halts = Requests(v, Mon::HOST_RET_SERVICE);
        ASSERT_EQ(halts.size(), 1u);
        EXPECT_EQ(halts[0].command, Mon::APP_CMD_CLI_HALT);
        EXPECT_EQ(MonStateShare[v].uVcpuMpState, Mon::VCPU_MP_STOPPED);
        EXPECT_TRUE(SegmentCachesValid(v));
    }
    EXPECT_EQ(g_HvtSaves, 1u);   // the VT-x VCPU's guest state came out of its VMCS
}

TEST_F(InterVcpuSignal, WaitCodeHoldsTheReceiversUntilTheReportIsWritten)
{
    StartTime(3);
    MonState.InterVcpuSignal.uReportFlag = 1;
    HostWaitsForAnswers();
    Receive(1);
    Receive(2);
    EXPECT_EQ(Mon::InterVcpuSignalAll(Mon::VCPU_SIGNAL_WAIT_REPORT), 0u);

    // They acknowledged, and wait at the host in steps of 1000 us.
    for (uint32_t v : {1u, 2u})
        while (Requests(v, Mon::HOST_RET_HALT).empty())
            std::this_thread::yield();
    for (const HostRequest& r : Requests())
        EXPECT_TRUE(r.reason == Mon::HOST_RET_HALT && r.haltTimeout == 1000) << r.vcpu << " " << r.reason;

    __atomic_store_n(&MonState.InterVcpuSignal.uReportFlag, 0, __ATOMIC_RELEASE);
    JoinVcpus();
    EXPECT_TRUE(SegmentCachesValid(1));
    EXPECT_TRUE(SegmentCachesValid(2));
    EXPECT_EQ(MonState.SmpData.uRunningMask, 0b111u);
}

TEST_F(InterVcpuSignal, SaveContextCodeOnlyAcknowledges)
{
    StartTime(2);
    Mon::VcpuExecFlags[1].uFlags = Mon::VCPU_EXEC_SVM;
    HostWaitsForAnswers();
    Receive(1);
    EXPECT_EQ(Mon::InterVcpuSignalAll(Mon::VCPU_SIGNAL_SAVE_CONTEXT), 0u);
    JoinVcpus();
    EXPECT_TRUE(Requests(1, Mon::HOST_RET_SERVICE).empty());
    EXPECT_FALSE(SegmentCachesValid(1));
    EXPECT_EQ(g_HvtSaves, 0u);
}

} // namespace
