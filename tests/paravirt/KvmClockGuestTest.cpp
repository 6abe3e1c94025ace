// The KVM guest program (tests/guest/KvmClock.s), a guest of the Linux
// family run by emulation alone from the reset vector: CPUID, RDMSR, WRMSR,
// RDTSC and VMCALL go through the emulator's own handlers into the
// interface. The test plays the host: it answers the time-of-day request,
// and at checkpoint 10 it saves and loads the clock around a change of the
// TSC rate, as a resume on a faster host would.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "Core/Guest/Kvm.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "support/GuestBoard.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "support/TestHost.h"

extern "C" const uint8_t GuestKvmClock[], GuestKvmClockEnd[];

using namespace Mon;

namespace {

constexpr uint32_t kHostSeconds = 1700000000;
constexpr uint64_t kRecord = 0x20000;
constexpr uint64_t kWall = 0x21000;
constexpr uint32_t kClockFlagNew = 4;

class KvmClockGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        MonState.Param.iOsType = 0x0900;
        SetTscFrequency(2400000000);
        KvmInit();
        CpuidInit();
        StartAtResetVector(GuestKvmClock, GuestKvmClockEnd, 0x7000);
        board_.Start({});
        previous_ = TestHost::SetRequestHandler(nullptr);
        TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
            AppMessage* m = AppMessageOf(vcpu);
            uint32_t api;
            std::memcpy(&api, m->Data, 4);
            if (reason != HOST_RET_REQUEST || m->uCommand != APP_CMD_API_REQUEST || api != API_GET_SYSTEM_TIME) {
                if (previous_)
                    previous_(vcpu, reason);
                return;
            }
            RtcHostTime t = {};
            t.uTimeStamp = kHostSeconds;
            std::memcpy(m->Data + 4, &t, sizeof t);
        });
    }

    void TearDown() override
    {
        TestHost::SetRequestHandler(previous_);
        SetTscFrequency(tscHz_);
        board_.Stop();
        GuestMachine::TearDown();
    }

    GuestBoard board_;
    TestHost::RequestHandler previous_;
    const uint64_t tscHz_ = GetTscFrequency();
    Saved<KvmState> kvm_{g_Kvm};
    Saved<i32> osType_{MonState.Param.iOsType};
    Saved<volatile u32> paravirtClock_{MonState.SystemTimers.ParavirtGuestClock};
};

TEST_F(KvmClockGuest, ALinuxGuestFindsTheInterfaceAndKeepsItsClockMonotonic)
{
    std::map<uint32_t, uint32_t> seen;
    uint64_t expectedBoot = 0;
    uint32_t clockFlagWhileOn = 0;
    PvClockRecord before = {};
    RunProgram(2000000, [&](uint32_t step, uint32_t ebx) {
        seen[step] = ebx;
        if (step == 6)
            expectedBoot = kHostSeconds - TscToUsec(GetGuestTsc(VCPU)) / 1000000;
        if (step == 8)
            clockFlagWhileOn = MonState.SystemTimers.ParavirtGuestClock;
        if (step == 10) {
            before = Peek<PvClockRecord>(kRecord);
            KvmBeforeSuspend();
            SetTscFrequency(tscHz_ * 2);
            KvmAfterResume();
        }
    });
    EXPECT_TRUE(AtHlt());
    EXPECT_EQ(seen[1], 0x4B4D564Bu) << "KVMK";
    EXPECT_EQ(seen[2], 0x564B4D56u) << "VMKV";
    EXPECT_EQ(seen[3], 0x4Du) << "M";
    EXPECT_EQ(seen[4], 0x1000009u) << "clock source, its new MSRs, stable TSC";
    EXPECT_EQ(seen[5] % 2, 0u) << "the wall clock's version is even when written";
    EXPECT_NE(seen[5], 0u);
    EXPECT_NEAR((double)seen[6], (double)expectedBoot, 2.0) << "host seconds less the guest's uptime";
    EXPECT_EQ(seen[7], 2u);
    EXPECT_EQ(seen[8], 1u) << "TSC stable";
    EXPECT_EQ(clockFlagWhileOn & kClockFlagNew, kClockFlagNew);
    EXPECT_EQ(seen[9], 1u) << "the clock moved forward over the loop";
    EXPECT_EQ(seen[11], 1u) << "the clock moved forward across the TSC rate change";
    EXPECT_EQ(seen[12], 6u) << "moved at the save and again at the load";
    EXPECT_EQ(seen[13], (uint32_t)-1000) << "an unknown hypercall";
    EXPECT_EQ(seen[14], 8u) << "one flush done; 4 bytes left are not an operation";
    EXPECT_EQ(seen[15], (uint32_t)-14) << "a record past RAM is refused";
    EXPECT_EQ(seen[16], 0x20001u);
    EXPECT_EQ(seen[17], 0u);
    EXPECT_EQ(MonState.SystemTimers.ParavirtGuestClock & kClockFlagNew, 0u) << "turned off";

    // The record in guest memory is the monitor's, with the new scale.
    const PvClockRecord after = Peek<PvClockRecord>(kRecord);
    u32 mul;
    i8 shift;
    KvmTimeScale(tscHz_ * 2, &mul, &shift);
    EXPECT_EQ(after.uTscMul, mul);
    EXPECT_EQ(after.iTscShift, shift);
    EXPECT_GE(after.uSystemTime, before.uSystemTime);
    EXPECT_EQ(Peek<uint32_t>(kWall) % 2, 0u);
}

// The scale the guest applies for a TSC rate: the rate is brought into
// (1 GHz, 2 GHz] by halving or doubling, the shift counting the steps.
TEST(KvmTimeScale, RatesAtTheEdgesOfTheRange)
{
    struct Case {
        uint64_t hz;
        int shift;
        uint32_t mul;
    };
    const Case cases[] = {
        {2000000000, 0, 2147483648u},
        {2000000001, 0, 2147483648u},
        {2000000002, -1, 4294967291u},
        {1000000000, 1, 2147483648u},
        {3000000000, -1, 2863311530u},
    };
    for (const Case& c : cases) {
        u32 mul;
        i8 shift;
        KvmTimeScale(c.hz, &mul, &shift);
        EXPECT_EQ(shift, c.shift) << c.hz;
        EXPECT_EQ(mul, c.mul) << c.hz;
        // A second of ticks is a second of nanoseconds, to within the scale's rounding.
        EXPECT_NEAR((double)KvmScaleDelta(c.hz, mul, shift), 1e9, 2.0) << c.hz;
    }
}

} // namespace

namespace {

// Fault mended: a clock page that the loaded image places past this
// machine's RAM (it was made with more) ended the monitor when the records
// were published again. The VCPU's clock is dropped instead, the others
// keep theirs.
TEST_F(KvmClockGuest, AClockPagePastRamIsDroppedOnLoad)
{
    g_Kvm.bEnabled = 1;
    g_Kvm.uFeatures = KVM_FEATURE_CLOCKSOURCE2;
    g_Kvm.pvclock_init.uVersion = 2;
    g_Kvm.auSystemTimeMsr[VCPU] = 0xF0000001;
    KvmAfterResume();
    EXPECT_EQ(g_Kvm.auSystemTimeMsr[VCPU], 0u);
    EXPECT_EQ(g_Kvm.pvclock_init.uVersion, 4u);
}

} // namespace
