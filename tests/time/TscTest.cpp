// The TSC rate and its conversions, and the guest TSC modes: the switch to native RDTSC once every running VCPU
// has been at CPL 3, its guard, the re-base after host TSC jumps and the
// guest's TSC writes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "Core/HostLink/Dpc.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/MonSmp.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Cpu-64/GuestTsc.h"
#include "Platform.h"
#include "support/HvtOps.h"
#include "support/SimClockFixture.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Time/TransitionTiming.h"
#include "support/Saved.h"

namespace {

using Mon::MonState;

TEST(TscRate, ConversionsTruncateBothTheReciprocalAndTheProduct)
{
    Mon::TscRateInfo saved = MonState.TscRate;
    Mon::SetTscFrequency(2000000000);
    EXPECT_EQ(MonState.TscRate.uTicksPerUsec, 2000u);
    EXPECT_EQ(MonState.TscRate.uReciprocal, 9223372036854775ull);
    struct Case {
        uint64_t ticks, usec;
    } toUsec[] = {{2000000, 999}, {2000000000, 999999}, {1999, 0}, {0, 0}};
    for (const Case& c : toUsec)
        EXPECT_EQ(Mon::TscToUsec(c.ticks), c.usec) << c.ticks;
    EXPECT_EQ(Mon::UsecToTsc(1000), 2000000u);
    EXPECT_EQ(Mon::NsecToTsc(1500), 3000u);
    // The 128-bit intermediate: ns x Hz overflows 64 bits here.
    EXPECT_EQ(Mon::NsecToTsc(100000000000000ull), 200000000000000ull);
    MonState.TscRate = saved;
}

// The switches run from the records the time start-up prepares.
class TscMode : public SimClockFixture {
protected:
    void Start(uint32_t vcpus, const char* settings = "")
    {
        StartTime(vcpus);
        Mon::SystemFlagsSet(settings, static_cast<uint32_t>(std::strlen(settings)));
        Mon::DpcInitQueues();
        Mon::VirtTimeInit();
        for (uint32_t v = 0; v < vcpus; v++)
            Mon::VcpuExecFlags[v].uFlags = Mon::VCPU_EXEC_VTX;
        hvt_.emplace();
        hvt_->Ops().SetRdtscExiting = [](uint32_t v, uint32_t on) { rdtscExiting[v] = on; };
        hvt_->Ops().SetTscOffset = [](uint32_t v, uint64_t offset) { hwOffset[v] = offset; };
        for (uint32_t v = 0; v < Mon::MAX_VCPUS; v++) {
            rdtscExiting[v] = 2;
            hwOffset[v] = 0;
        }
    }

    void TearDown() override
    {
        hvt_.reset();
        SimClockFixture::TearDown();
    }

    Mon::TscState& Tsc() { return MonState.Tsc; }
    bool Queued(const Mon::DpcRecord& dpc) { return Mon::DpcIsQueued(&dpc); }
    // Runs the blocking queue on VCPU 0, the others counting as away (they
    // have no threads here to wait at the host).
    void RunBlocking()
    {
        uint32_t running = MonState.SmpData.uRunningMask;
        MonState.SmpData.uRunningMask = 1;
        Mon::DpcProcessBlocking();
        MonState.SmpData.uRunningMask = running;
    }
    void RunOwnQueues()
    {
        for (uint32_t v = 0; v < MonState.SmpData.uVcpuCount; v++) {
            BecomeVcpu(v);
            Mon::DpcProcessQueue();
        }
        BecomeVcpu(0);
    }

    static inline uint32_t rdtscExiting[Mon::MAX_VCPUS];
    static inline uint64_t hwOffset[Mon::MAX_VCPUS];
    std::optional<TestHvt::OpsInstalled> hvt_;
};

TEST_F(TscMode, HostTscJumpRebasesOnlyInNativeMode)
{
    Start(2, "kernel.inv_tsc.max_diff=100");
    EXPECT_EQ(Tsc().InvTscMaxDiffTicks, 100 * kTicksPerUsec);
    struct Case {
        uint32_t native;
        uint64_t after, before;
        bool rebase;
    } cases[] = {
        {0, 10, 20, false},
        {1, 5000 + 100 * kTicksPerUsec, 5000, false},   // a step of the limit itself
        {1, 5000 + 100 * kTicksPerUsec + 1, 5000, true},
        {1, 5000, 5000, true},                            // not forwards
        {1, 4000, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        Tsc().bNativeRdtscEnabled = c.native;
        Mon::CheckHostTscJump(c.after, c.before);
        EXPECT_EQ(Queued(Tsc().TscRebaseDpc), c.rebase);
        RunBlocking();
    }
}

TEST_F(TscMode, NativeRdtscFollowsTheLastRunningVcpuAtCpl3)
{
    Start(2);
    SetGuestCpl(0, 0);
    Mon::NoteVcpuInRing3(0);
    EXPECT_EQ(MonState.FirstSwitchToRing3, 0u);

    SetGuestCpl(0, 3);
    SetGuestCpl(1, 3);
    MonState.SystemTimers.bLimitTimePeriod = 1;
    Mon::NoteVcpuInRing3(0);
    EXPECT_EQ(MonState.FirstSwitchToRing3, 1u);
    EXPECT_EQ(MonState.SystemTimers.bLimitTimePeriod, 0u);   // the first VCPU at CPL 3
    EXPECT_FALSE(Queued(Tsc().NativeRdtscOnDpc));

    Mon::NoteVcpuInRing3(1);
    ASSERT_TRUE(Queued(Tsc().NativeRdtscOnDpc));
    RunBlocking();
    EXPECT_EQ(Tsc().bNativeRdtscEnabled, 1u);
    RunOwnQueues();
    EXPECT_EQ(rdtscExiting[0], 0u);
    EXPECT_EQ(rdtscExiting[1], 0u);
}

TEST_F(TscMode, RdtscModeZeroNeverGoesNative)
{
    Start(1, "kernel.rdtsc_mode=0");
    SetGuestCpl(0, 3);
    Mon::NoteVcpuInRing3(0);
    EXPECT_FALSE(Queued(Tsc().NativeRdtscOnDpc));
}

// Long-mode guests of families 9 and 15 without a paravirtual clock stay
// emulated, with one VCPU as with two: their virtual time is held back on a
// slow processor, which a native TSC would drift from.
TEST_F(TscMode, LongModeGuardOfTheSmallStepFamilies)
{
    for (uint32_t vcpus : {1u, 2u}) {
        SCOPED_TRACE(vcpus);
        Start(vcpus);
        MonState.Param.iOsType = 0x901;
        MonState.Emulate.Cpu[0].Efer = Mon::EFER_LMA;
        Tsc().bInvariantTsc = 1;
        EXPECT_EQ(Mon::NativeRdtscGuardApplies(), 1u);
        Mon::NativeRdtscOn(0);
        EXPECT_EQ(Tsc().bNativeRdtscEnabled, 0u);
        EXPECT_EQ(Tsc().bInvariantTsc, 1u);
        SimClockFixture::TearDown();
    }
    // A guest with the KVM clock in use is trusted.
    Start(2);
    MonState.Param.iOsType = 0xF00;
    MonState.Emulate.Cpu[0].Efer = Mon::EFER_LMA;
    Mon::g_Kvm.uFlags = Mon::KVM_FLAG_DETECTED;
    Mon::VirtTimeSetFlags(1);
    EXPECT_EQ(Mon::NativeRdtscGuardApplies(), 0u);
}

// With an invariant TSC the guest TSC goes on from the emulated one plus
// the system time virtual time has not yet accounted, in one offset for all
// VCPUs when synchronised; the backlog is given up, not added to the TSC
// ahead of the timers.
TEST_F(TscMode, InvariantNativeOffsetsContinueTheEmulatedTsc)
{
    Start(2);
    Tsc().bInvariantTsc = 1;
    MonState.Param.bSyncTsc = 1;
    Tsc().EmGuestTsc = 1000000;
    Mon::SetGuestTsc(0, 5000000);
    Mon::SetGuestTsc(1, 4000000);
    MonState.SystemTimers.LastSysTime = Now() - 30;
    MonState.SystemTimers.RemainingTime = 20;
    Mon::NativeRdtscOn(0);
    uint64_t tsc = Plat::TscRead();
    for (uint32_t v = 0; v < 2; v++) {
        EXPECT_EQ(MonStateShare[v].TscGuestOffset + tsc, 5000000 + 30 * kTicksPerUsec) << v;
        EXPECT_EQ(Tsc().Vcpu[v].u64AsyncGuestTSC, 5000000 + 30 * kTicksPerUsec);
    }
    EXPECT_EQ(MonState.SystemTimers.RemainingTime, 0u);
    RunOwnQueues();
    EXPECT_EQ(hwOffset[1], MonStateShare[1].TscGuestOffset);

    // Back to emulation: every VCPU goes on from the largest guest TSC.
    Advance(10);
    Tsc().Vcpu[1].u64AsyncGuestTSC = 9000000;
    Mon::NativeRdtscOff(0);
    EXPECT_EQ(Tsc().bNativeRdtscEnabled, 0u);
    EXPECT_EQ(Mon::GetGuestTsc(0), 9000000u);
    EXPECT_EQ(Mon::GetGuestTsc(1), 9000000u);
    RunOwnQueues();
    EXPECT_EQ(rdtscExiting[0], 1u);
}

TEST_F(TscMode, GuestTscWriteFromVcpu0SetsItFromOthersOnlyRaises)
{
    Start(2);
    Tsc().EmGuestTsc = 0;
    struct Case {
        uint32_t writer;
        uint64_t value, expected;
    } cases[] = {{0, 100, 100}, {1, 50, 100}, {1, 700, 700}, {0, 300, 300}};
    Mon::SetGuestTscAll(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Tsc().uTscWriteVcpu = c.writer;
        Tsc().TscWriteValue = c.value;
        Mon::ApplyGuestTscWrite(0);
        EXPECT_EQ(Mon::GetGuestTsc(0), c.expected);
        EXPECT_EQ(Mon::GetGuestTsc(1), c.expected);
    }
}

// RDTSC in synchronised mode never gives less than the last value handed
// out; VCPU 0's write back to a lower TSC starts that floor again from the
// written value, another VCPU's write leaves it.
TEST_F(TscMode, ASynchronisedWriteFromVcpu0StartsTheReadsAgainFromItsValue)
{
    Start(2);
    MonState.Param.bSyncTsc = 1;
    Tsc().EmGuestTsc = 0;
    Mon::SetGuestTscAll(100);
    Tsc().u64LastRdtsc = 5000;
    struct Case {
        uint32_t writer;
        uint64_t value, last;
    } cases[] = {{1, 50, 5000}, {0, 300, 300}, {0, 9000, 9000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Tsc().uTscWriteVcpu = c.writer;
        Tsc().TscWriteValue = c.value;
        Mon::ApplyGuestTscWrite(0);
        EXPECT_EQ(Tsc().u64LastRdtsc, c.last);
    }
}

// A machine reset starts every guest TSC at 0 in each mode, whatever the
// VCPUs handed out before: the floors that keep a TSC from going back go
// too.
TEST_F(TscMode, AMachineResetStartsEveryGuestTscAtZero)
{
    struct Case {
        uint32_t native, invariant, sync;
    } cases[] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 1, 1}};
    Start(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.native * 100 + c.invariant * 10 + c.sync);
        MonState.Param.bSyncTsc = c.sync;
        Tsc().bInvariantTsc = c.invariant;
        Tsc().bNativeRdtscEnabled = c.native;
        Tsc().EmGuestTsc = 1000000;
        Mon::SetGuestTscAll(7000000);
        for (uint32_t v = 0; v < 2; v++)
            Tsc().Vcpu[v].u64AsyncGuestTSC = 8000000;
        Tsc().u64MaxGuestTSC = 9000000;
        Tsc().u64LastRdtsc = 9000000;

        Mon::TscMachineReset();

        const uint64_t tsc = Plat::TscRead();
        for (uint32_t v = 0; v < 2; v++) {
            EXPECT_EQ(Mon::GetGuestTsc(v), 0u) << v;
            EXPECT_EQ(Mon::GetGuestTscSince(v, 0), 0u) << v;
            if (c.native && c.invariant)
                EXPECT_EQ(MonStateShare[v].TscGuestOffset + tsc, 0u) << v;
        }
        EXPECT_EQ(Tsc().u64LastRdtsc, 0u);
        RunOwnQueues();
        if (c.native && c.invariant)
            EXPECT_EQ(hwOffset[1], MonStateShare[1].TscGuestOffset);
    }
}

TEST_F(TscMode, RebaseForgivesThePastButNotOnAFailedRead)
{
    Start(2);
    Mon::SystemTimersState& s = MonState.SystemTimers;
    s.LastSysTime = Now() - 5000;
    s.RemainingTime = 40;
    Mon::RebaseTscOffsets(0);
    EXPECT_EQ(s.LastSysTime, Now());
    EXPECT_EQ(s.RemainingTime, 40u);

    Advance(100);
    hyp.Vcpu[0].uBaseTsc = Plat::TscRead() + 1;
    Mon::RebaseTscOffsets(0);
    EXPECT_EQ(s.LastSysTime, Now() - 100);
}

TEST_F(TscMode, PatWriteStartsTheTrackingOverOnVcpu0)
{
    Start(2);
    MonState.Param.iOsType = 0x900;
    MonState.FirstSwitchToRing3 = 3;
    Tsc().bNativeRdtscEnabled = 1;
    Mon::VirtTimeSetFlags(4);
    BecomeVcpu(1);
    Mon::ResetRing3Tracking();
    EXPECT_EQ(MonState.FirstSwitchToRing3, 3u);
    BecomeVcpu(0);
    Mon::ResetRing3Tracking();
    EXPECT_EQ(MonState.FirstSwitchToRing3, 0u);
    EXPECT_EQ(MonState.SystemTimers.bLimitTimePeriod, 1u);
    EXPECT_EQ(MonState.SystemTimers.ParavirtGuestClock, 0u);
    EXPECT_TRUE(Queued(Tsc().NativeRdtscOffDpc));
    RunBlocking();
    EXPECT_EQ(Tsc().bNativeRdtscEnabled, 0u);
}

// RDTSC read on two synchronised VCPUs in turn: emulated reads at one
// virtual time step one past another, above the emulated base; the native
// TSC that follows starts past them, even read at the moment of the
// switch, and the emulated one after it goes on from the native reads.
TEST_F(TscMode, ReadsInTurnOnTwoVcpusNeverGoBackAcrossTheModeSwitches)
{
    Start(2);
    Tsc().bInvariantTsc = 1;
    MonState.Param.bSyncTsc = 1;
    Mon::GuestSwitchStack frames[2] = {};
    Saved<Mon::GuestSwitchStack*> frame0(MonState.Vcpu[0].pGuestFrame), frame1(MonState.Vcpu[1].pGuestFrame);
    MonState.Vcpu[0].pGuestFrame = &frames[0];
    MonState.Vcpu[1].pGuestFrame = &frames[1];

    uint64_t last = 0;
    uint32_t reads = 0;
    // A read on the VCPU as its processor makes it: through the emulation
    // while RDTSC exits, else the host TSC plus the offset loaded.
    auto read = [&](uint32_t v) {
        BecomeVcpu(v);
        const uint64_t value =
            rdtscExiting[v] == 0 ? Plat::TscRead() + hwOffset[v] : Mon::EmulateRdtsc(nullptr, v);
        BecomeVcpu(0);
        EXPECT_GE(value, last) << "read " << reads << " on VCPU " << v;
        last = value;
        reads++;
    };
    // Virtual time has caught up with the system time, and the clock
    // stands still: every read finds the same emulated base.
    auto emulatedInTurn = [&] {
        MonState.SystemTimers.LastSysTime = Now();
        for (uint32_t i = 0; i < 1000; i++)
            read(i % 2);
    };
    auto nativeInTurn = [&] {
        for (uint32_t i = 0; i < 10; i++) {
            read(i % 2);
            Advance(1);
        }
    };

    emulatedInTurn();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Mon::NativeRdtscOn(0);
        RunOwnQueues();
        ASSERT_EQ(rdtscExiting[1], 0u);
        nativeInTurn();
        for (uint32_t v = 0; v < 2; v++) {
            BecomeVcpu(v);
            Mon::TimingGuestExit(v);
        }
        BecomeVcpu(0);
        Mon::NativeRdtscOff(0);
        RunOwnQueues();
        ASSERT_EQ(rdtscExiting[1], 1u);
        emulatedInTurn();
    }
}

} // namespace
