// RDTSC and RDTSCP through the emulator: a strictly increasing guest TSC,
// TSC_AUX in ECX, the checks of CR4.TSD and LOCK, and writes of the TSC MSR.
#include <gtest/gtest.h>

#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Time/TscState.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "MsrDefs.h"
#include "dc/DcTestEnv.h"
#include "support/Saved.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

constexpr u32 RAX = 0, RCX = 1, RDX = 2;
constexpr u32 V = DcTest::VCPU;
constexpr u64 kBase = 0x123456789A0;
constexpr u64 CR4_TSD = 1ull << 2;

class TscEnv {
public:
    explicit TscEnv(Mode mode = Mode::Long64) : env(mode)
    {
        MonState.Tsc.EmGuestTsc = kBase;
        MonState.Tsc.Vcpu[V].EmTscOffset = 0;
        MonState.Tsc.aEmTsc[V] = 0;
        MonState.Tsc.u64LastRdtsc = 0;
        MonState.Tsc.bNativeRdtscEnabled = 0;
        MonState.Param.bSyncTsc = 0;
        MonState.CpuFeatures.Masks.uExtEdxMask = CPUIDX_EDX_RDTSCP;
        MonState.Vcpu[V].MsrState = {};
        // No host clock: system time stands still, and the time update
        // each read forces finds nothing to do.
        SetTscFrequency(0);
    }

    // EDX:EAX after the instruction; the outcome through out.
    u64 Read(const char* bytes, Env::Outcome* out = nullptr)
    {
        env.Gpr(RAX) = env.Gpr(RDX) = env.Gpr(RCX) = ~0ull;
        const Env::Outcome o = env.Execute(Bytes(bytes));
        if (out)
            *out = o;
        EXPECT_EQ(env.Gpr(RAX) >> 32, o.raised ? 0xFFFFFFFFu : 0u);
        return env.Gpr(RDX) << 32 | (env.Gpr(RAX) & 0xFFFFFFFF);
    }

    Saved<TscState> tsc{MonState.Tsc};
    Saved<TscRateInfo> rate{MonState.TscRate};
    Saved<MonParamData> param{MonState.Param};
    Saved<CPU_FEATURES_INFO> features{MonState.CpuFeatures};
    Env env;
};

TEST(EmTsc, ReadsIncreaseStrictly)
{
    TscEnv t;
    EXPECT_EQ(t.Read("0F 31"), kBase);
    EXPECT_EQ(t.Read("0F 31"), kBase + 1) << "no time passed";
    MonState.Tsc.EmGuestTsc = kBase + 1000;
    EXPECT_EQ(t.Read("0F 31"), kBase + 1000);

    // In synchronised mode the VCPUs share one last value.
    MonState.Param.bSyncTsc = 1;
    MonState.Tsc.u64LastRdtsc = kBase + 5000;
    EXPECT_EQ(t.Read("0F 31"), kBase + 5001);
    EXPECT_EQ(MonState.Tsc.u64LastRdtsc, kBase + 5001);
}

TEST(EmTsc, RdtscpLoadsTscAux)
{
    TscEnv t;
    MonState.Vcpu[V].MsrState.Guest.IA32_TSC_AUX = 0x17;
    EXPECT_EQ(t.Read("0F 01 F9"), kBase);
    EXPECT_EQ(t.env.Gpr(RCX), 0x17u);

    MonState.CpuFeatures.Masks.uExtEdxMask = 0;
    Env::Outcome out;
    t.Read("0F 01 F9", &out);
    EXPECT_TRUE(out.raised);
    EXPECT_EQ(out.vector, (u32)VEC_UD);
    EXPECT_EQ(t.env.Gpr(RCX), ~0ull);
}

TEST(EmTsc, Checks)
{
    struct {
        const char* name;
        Mode mode;
        u32 cpl;
        u64 cr4;
        const char* bytes;
        u32 vector;   // 0: none
    } const cases[] = {
        {"LOCK RDTSC", Mode::Long64, 0, 0, "F0 0F 31", VEC_UD},
        {"TSD at CPL 3", Mode::Long64, 3, CR4_TSD, "0F 31", VEC_GP},
        {"TSD at CPL 3, RDTSCP", Mode::Prot32, 3, CR4_TSD, "0F 01 F9", VEC_GP},
        {"TSD in virtual-8086 mode", Mode::V86, 3, CR4_TSD, "0F 31", VEC_GP},
        {"TSD at CPL 0", Mode::Prot32, 0, CR4_TSD, "0F 31", 0},
        {"TSD in real mode", Mode::Real, 0, CR4_TSD, "0F 31", 0},
        {"no TSD at CPL 3", Mode::Long64, 3, 0, "0F 31", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TscEnv t(c.mode);
        t.env.SetCpl(c.cpl);
        t.env.R().cr4 = c.cr4;
        Env::Outcome out;
        const u64 value = t.Read(c.bytes, &out);
        EXPECT_EQ(out.raised, c.vector != 0);
        if (c.vector) {
            EXPECT_EQ(out.vector, c.vector);
            EXPECT_EQ(out.errorCode, 0u);
            EXPECT_EQ(MonState.Tsc.aEmTsc[V], 0u) << "nothing handed out";
        } else {
            EXPECT_EQ(value, kBase);
        }
    }
}

TEST(EmTsc, WritesOfTheTscMsr)
{
    TscEnv t;
    t.env.Gpr(RCX) = MSR_IA32_TIME_STAMP_COUNTER;
    t.env.Gpr(RAX) = 0x1000;
    t.env.Gpr(RDX) = 0x5;
    ASSERT_FALSE(t.env.Execute(Bytes("0F 30")).raised);
    EXPECT_EQ(MonState.Tsc.Vcpu[V].EmTscOffset, 0x500001000 - kBase);
    EXPECT_EQ(t.Read("0F 31"), 0x500001001u) << "past the value written";
    MonState.Tsc.EmGuestTsc = MonState.Tsc.EmGuestTsc + 0x100;
    EXPECT_EQ(t.Read("0F 31"), 0x500001100u);
}

// The TSC MSR reads the guest TSC: base plus offset, and with native RDTSC
// never below the last value the VCPU was seen with; while the hold flag is
// set (an invariant host TSC, the processor adding the offset) that last
// value alone. A read leaves the last value as it was.
TEST(EmTsc, TheMsrReadsTheHeldValueWithNativeRdtsc)
{
    const struct {
        u32 native, hold;
        u64 last, read;
    } cases[] = {
        {0, 0, kBase + 50, kBase},     {0, 1, kBase + 50, kBase},     {1, 0, kBase + 50, kBase + 50},
        {1, 0, kBase - 50, kBase},     {1, 1, kBase - 50, kBase - 50}, {1, 1, kBase + 50, kBase + 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.native << c.hold << " " << c.last - kBase);
        TscEnv t;
        MonState.Tsc.bNativeRdtscEnabled = c.native;
        MonState.Tsc.bInvariantTsc = c.hold;
        MonState.Tsc.Vcpu[V].u64AsyncGuestTSC = c.last;
        t.env.Gpr(RCX) = MSR_IA32_TIME_STAMP_COUNTER;
        ASSERT_FALSE(t.env.Execute(Bytes("0F 32")).raised);
        EXPECT_EQ(t.env.Gpr(RDX) << 32 | t.env.Gpr(RAX), c.read);
        EXPECT_EQ(MonState.Tsc.Vcpu[V].u64AsyncGuestTSC, c.last);
    }
}

} // namespace
