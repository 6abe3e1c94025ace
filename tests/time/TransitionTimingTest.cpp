// Guest entry and exit timing: the monitor and guest tick accounts, the run
// state, the guest TSC in native-RDTSC mode and its floor across VCPUs, and
// the lock-free read of a timer's time left.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "Ca/Ziva.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonParam.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Time/TransitionTiming.h"
#include "Emulation/Cpu-64/GuestTsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Platform.h"
#include "support/SimClockFixture.h"

namespace {

using Mon::MonState;

class TransitionTiming : public SimClockFixture {
protected:
    // Four VCPUs, so that tests can check that a transition on one leaves the others' accounts
    // alone.
    void SetUp() override { StartTime(4); }

    Mon::MON_STATE_SHARE& Share(uint32_t v) { return MonStateShare[v]; }
    Mon::TSC_VCPU& Tsc(uint32_t v) { return MonState.Tsc.Vcpu[v]; }
    uint32_t RunState(uint32_t v) { return hyp.Vcpu[v].uRunState; }
};

TEST_F(TransitionTiming, AccountsMonitorAndGuestTicksAcrossTheStampWrap)
{
    Mon::MON_STATE_SHARE& s = Share(1);
    Mon::PerfCounter tscMon{}, tscGuest{};
    // Points the VCPU's counters at locals, so that the ticks added to them can be compared with
    // the shared accounts.
    Mon::PerfVcpu(1).pTscMon = &tscMon;
    Mon::PerfVcpu(1).pTscGuest = &tscGuest;
    uint64_t t0 = 0x1FFFFFF00ull;   // the low 32 bits wrap during the guest run
    // The stamp holds only the low 32 bits of the TSC. This one lies 0x100 before t0, so the first
    // entry books 0x100 ticks to the monitor.
    s.TscLastStamp = 0xFFFFFE00;
    Plat::TscSetVirtual(t0);

    Mon::TimingGuestEnter(1);
    EXPECT_EQ(s.TscMonitor, 0x100u);
    EXPECT_EQ(s.TscLastStamp, 0xFFFFFF00u);
    EXPECT_EQ(Tsc(1).u64SwitchGuestSysTimeTicks, t0);
    EXPECT_EQ(RunState(1), Mon::VCPU_RUN_IN_GUEST);

    Plat::TscAdvance(0x300);
    Mon::TimingGuestExit(1);
    // The low half went from 0xFFFFFF00 to 0x200. The difference taken modulo 2^32 is still 0x300,
    // so the wrap loses nothing as long as one stretch is shorter than 2^32 ticks.
    EXPECT_EQ(s.TscGuest, 0x300u);
    EXPECT_EQ(s.TscLastStamp, 0x200u);
    EXPECT_EQ(Tsc(1).u64GuestSysTimeTicks, 0x300u);
    EXPECT_EQ(RunState(1), Mon::VCPU_RUN_IN_MONITOR);

    Plat::TscAdvance(0x50);
    Mon::TimingGuestEnter(1);
    Plat::TscAdvance(0x1000);
    Mon::TimingGuestExit(1);
    // The first entry gave 0x100 and the second added the 0x50 spent in the monitor between the
    // two runs.
    EXPECT_EQ(s.TscMonitor, 0x150u);
    EXPECT_EQ(s.TscGuest, 0x1300u);
    EXPECT_EQ(Tsc(1).u64GuestSysTimeTicks, 0x1300u);
    // Nothing is lost between the two accounts.
    EXPECT_EQ(s.TscMonitor + s.TscGuest, Plat::TscRead() - (t0 - 0x100));
    EXPECT_EQ(Share(0).TscMonitor + Share(0).TscGuest, 0u);
    EXPECT_EQ(tscMon.uValue, 0x150u);
    EXPECT_EQ(tscGuest.uValue, 0x1300u);
    // The counters are locals of this test, so the pointers to them are cleared before they go out
    // of scope.
    Mon::PerfVcpu(1) = {};
}

TEST_F(TransitionTiming, GuestEntryTakesTheTimerInterruptOnlyUnderHardwareAssistance)
{
    struct Case {
        uint32_t execFlags;
        bool cleared;
    } cases[] = {{0, false}, {Mon::VCPU_EXEC_VTX, true}, {Mon::VCPU_EXEC_SVM, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.execFlags);
        Mon::VcpuExecFlags[2].uFlags = c.execFlags;
        // Set again for each case because entry may clear it. Bits 2 and 3 are set and VCPU 2
        // enters, so at most bit 2 may go; bit 3 belongs to another VCPU.
        MonState.SystemTimers.DisableTimeUpdate = 0b1100;
        Mon::TimingGuestEnter(2);
        EXPECT_EQ(MonState.SystemTimers.DisableTimeUpdate, c.cleared ? 0b1000u : 0b1100u);
    }
}

TEST_F(TransitionTiming, NativeRdtscGuestTscFollowsTheHostTscWhileInGuestCode)
{
    Mon::TscState& ts = MonState.Tsc;
    Plat::TscSetVirtual(1000000);
    ts.bNativeRdtscEnabled = 1;
    // A value unrelated to the host TSC, so that the new offset must be computed from the guest's
    // own TSC.
    Tsc(0).u64AsyncGuestTSC = 777777777;

    // Without an invariant TSC the offset is taken anew before each entry.
    Mon::TimingGuestEnter(0);
    EXPECT_EQ(Share(0).TscGuestOffset, Mon::GetGuestTscSince(0, 1000000));
    Plat::TscAdvance(500);
    Mon::TimingGuestExit(0);
    // Exit stores the host TSC at that moment, 1000000 + 500, plus the offset that entry chose.
    EXPECT_EQ(Tsc(0).u64AsyncGuestTSC, 1000500 + Share(0).TscGuestOffset);

    // With one, the offset the mode switch computed stays.
    ts.bInvariantTsc = 1;
    // A marker value: if entry computed the offset anew, 42 would not survive.
    Share(0).TscGuestOffset = 42;
    Mon::TimingGuestEnter(0);
    Plat::TscAdvance(8);
    Mon::TimingGuestExit(0);
    EXPECT_EQ(Share(0).TscGuestOffset, 42u);
    EXPECT_EQ(Tsc(0).u64AsyncGuestTSC, Plat::TscRead() + 42);

    // Emulated RDTSC: neither is touched.
    ts.bNativeRdtscEnabled = 0;
    ts.bInvariantTsc = 0;
    Mon::TimingGuestEnter(0);
    Mon::TimingGuestExit(0);
    EXPECT_EQ(Share(0).TscGuestOffset, 42u);
    // Still the value of the previous exit: host TSC 1000000 + 500 + 8, plus the offset 42.
    EXPECT_EQ(Tsc(0).u64AsyncGuestTSC, 1000508u + 42);
}

TEST_F(TransitionTiming, GuestEntryAnswersTheParavirtualDriversTscRequest)
{
    // Stands in for the memory shared with the driver: a mask with one request bit per VCPU, and
    // one 64-bit TSC slot per VCPU at a fixed stride.
    struct alignas(8) SharedArea {
        uint8_t bytes[Mon::ZIVA_SHARED_TSC_SLOT + Mon::ZIVA_SHARED_VCPU_STRIDE * Mon::MAX_VCPUS];
        uint32_t& Requests() { return *reinterpret_cast<uint32_t*>(bytes + Mon::ZIVA_SHARED_TSC_REQUEST_MASK); }
        uint64_t& Slot(uint32_t v)
        {
            return *reinterpret_cast<uint64_t*>(bytes + Mon::ZIVA_SHARED_TSC_SLOT + Mon::ZIVA_SHARED_VCPU_STRIDE * v);
        }
    } area = {};
    Mon::g_ZivaState.uState = Mon::ZIVA_STATE_REGISTERED;
    Mon::g_ZivaState.uFeatures = 0;
    Mon::g_ZivaState.pSharedArea = area.bytes;
    MonState.Tsc.bNativeRdtscEnabled = 1;
    MonState.Tsc.bInvariantTsc = 1;
    Share(1).TscGuestOffset = 100;
    Plat::TscSetVirtual(5000);
    // VCPUs 0 and 1 both ask, but only VCPU 1 enters. It fills its own slot with 5000 + 100 and
    // clears its own bit, leaving VCPU 0's request pending.
    area.Requests() = 0b11;

    Mon::TimingGuestEnter(1);
    EXPECT_EQ(area.Slot(1), 5100u);
    EXPECT_EQ(area.Requests(), 0b01u);
    EXPECT_EQ(area.Slot(0), 0u);

    // Asked no more, or no driver: the slot keeps its value.
    Plat::TscAdvance(10);
    // The first entry cleared the request bit, so this one writes nothing although the TSC has
    // moved by 10.
    Mon::TimingGuestEnter(1);
    Mon::g_ZivaState.uState = 0;
    // The request is raised again with no driver registered; entry must leave both the slot and
    // the bit as they are.
    area.Requests() = 0b10;
    Mon::TimingGuestEnter(1);
    EXPECT_EQ(area.Slot(1), 5100u);
    EXPECT_EQ(area.Requests(), 0b10u);
}

TEST_F(TransitionTiming, SynchronisedGuestTscNeverGoesBackAcrossVcpus)
{
    struct Case {
        uint32_t syncTsc, invariantTsc;
        bool floored;
    } cases[] = {{1, 0, true}, {0, 0, false}, {1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "sync " << c.syncTsc << " invariant " << c.invariantTsc);
        // Clears the floor left by the previous case. The clock is set back to 50000 below, so an
        // old floor of 51000 would otherwise carry over.
        MonState.Tsc = {};
        MonState.Tsc.bNativeRdtscEnabled = 1;
        MonState.Tsc.bInvariantTsc = c.invariantTsc;
        MonState.Param.bSyncTsc = c.syncTsc;
        // VCPU 0 leaves at 50000 + 1000 = 51000, VCPU 1 ten ticks later at 50010. Without the
        // floor a guest thread moving from 0 to 1 would see its TSC drop by 990.
        Share(0).TscGuestOffset = 1000;
        Share(1).TscGuestOffset = 0;
        Plat::TscSetVirtual(50000);

        Mon::TimingGuestExit(0);
        Plat::TscAdvance(10);
        Mon::TimingGuestExit(1);
        EXPECT_EQ(Tsc(0).u64AsyncGuestTSC, 51000u);
        // The floor applies only when synchronisation is on and the TSC is not invariant;
        // otherwise VCPU 1 keeps its own 50010.
        EXPECT_EQ(Tsc(1).u64AsyncGuestTSC, c.floored ? 51000u : 50010u);
    }
}

// Many VCPUs leaving guest code at once with scattered offsets: none sees
// its guest TSC go back, and the floor ends at the largest value handed out.
TEST_F(TransitionTiming, GuestTscFloorHoldsUnderConcurrentExits)
{
    constexpr uint32_t kVcpus = 4;
    constexpr int kExits = 50000;
    MonState.Tsc.bNativeRdtscEnabled = 1;
    MonState.Param.bSyncTsc = 1;
    Plat::TscSetVirtual(1ull << 40, 1);

    std::atomic<int> backwards{0};
    std::atomic<uint64_t> largest{0};
    std::atomic<uint32_t> ready{0};
    for (uint32_t v = 0; v < kVcpus; v++) {
        SpawnVcpu(v, [&, v] {
            // A fixed seed that differs per VCPU: the offsets are the same in each run but not the
            // same on each VCPU.
            std::mt19937_64 rng(v + 1);
            uint64_t last = 0;
            // Each thread waits until all have arrived, so that the exits really overlap.
            ready++;
            while (ready < kVcpus)
                std::this_thread::yield();
            for (int i = 0; i < kExits; i++) {
                // A new random offset before each exit makes the unfloored guest TSC jump both
                // ways, so it is the floor that keeps the values from falling.
                Share(v).TscGuestOffset = rng() % 20000;
                Mon::TimingGuestExit(v);
                uint64_t g = Tsc(v).u64AsyncGuestTSC;
                if (g < last)
                    backwards++;
                last = g;
            }
            uint64_t seen = largest;
            // Raises the shared maximum. A failed exchange reloads seen, so the loop ends once
            // this thread's value is stored or another has stored one at least as large.
            while (seen < last && !largest.compare_exchange_weak(seen, last)) {
            }
        });
    }
    JoinVcpus();
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(MonState.Tsc.u64MaxGuestTSC, largest.load());
}

TEST_F(TransitionTiming, TimerExpiryIsReadUnderTheTimerSequence)
{
    Mon::SysTimer t = {};
    t.ExpirationTime = 700;
    EXPECT_EQ(Mon::TimerGetExpiry(&t), 700u);   // not queued: the time that was left

    hyp.uVirtTime = 10000;
    t.Flags = Mon::SYSTIMER_QUEUED;
    t.ExpirationTime = 10300;
    // Once queued, the field holds an absolute virtual time, so the time left is 10300 - 10000 =
    // 300.
    EXPECT_EQ(Mon::TimerGetExpiry(&t), 300u);

    // A change in progress holds the reader until it is complete.
    MonState.SystemTimers.uTimerSeq = 1;
    uint64_t pauses = 0;
    std::atomic<uint64_t> read{0};
    // Adding 1 keeps 0 free to mean that the reader has not returned yet.
    SpawnVcpu(1, [&] { read = Mon::TimerGetExpiry(&t) + 1; });
    pauses = PausesOf(1);
    // 100 more pauses show that the reader is spinning on the odd sequence, so the check that
    // follows does not pass merely because the thread has not begun.
    WaitForPauses(1, pauses, 100);
    EXPECT_EQ(read, 0u);
    t.ExpirationTime = 10900;
    // The new expiry is written first and the even sequence released after it, so a reader that
    // sees 2 also sees 10900. It returns 900, stored as 901.
    __atomic_store_n(&MonState.SystemTimers.uTimerSeq, 2, __ATOMIC_RELEASE);
    JoinVcpus();
    EXPECT_EQ(read, 901u);
}

} // namespace
