// RDMSR and WRMSR through the emulator: the MSR model's stores, checks and
// forwards, EFER, the MTRR and PAT rules, and a seeded random sequence of
// accesses checked against what the processor would keep.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Core/HostLink/HostRet.h"
#include "Core/Guest/HyperV.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Time/TscState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/Msr.h"
#include "Hw.h"
#include "MsrDefs.h"
#include "Platform.h"
#include "dc/DcTestEnv.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/TestLapic.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

constexpr u32 RAX = 0, RCX = 1, RDX = 2;
constexpr u32 NONE = ~0u;

// A VCPU whose host offers SEP, PAT, SYSCALL, NX, long mode and RDTSCP,
// all of them passed to the guest, with a power-on MSR block.
class MsrEnv {
public:
    explicit MsrEnv(Mode mode = Mode::Prot32) : env(mode)
    {
        CPU_FEATURES_INFO& f = MonState.CpuFeatures;
        f.uVendorCode = CPU_VENDOR_AMD;
        f.uFamily = 0x10;
        f.uLeaf1Edx = CPUID1_EDX_SEP | CPUID1_EDX_PAT;
        f.uExtEdx = CPUIDX_EDX_SYSCALL | CPUIDX_EDX_NX | CPUIDX_EDX_LM | CPUIDX_EDX_RDTSCP;
        f.Masks.uExtEdxMask = f.uExtEdx;
        f.Masks.uPhysAddrWidth = 36;
        MonState.Vcpu[DcTest::VCPU].MsrState = {};
        MonState.Param.uPatParam = 1;
        Plat::ResetMsrFile();
        g_HvState = {};
        g_Kvm = {};
    }

    Env::Outcome Wrmsr(u32 msr, u64 value)
    {
        env.Gpr(RCX) = msr;
        env.Gpr(RAX) = 0xAAAAAAAA00000000 | (value & 0xFFFFFFFF);
        env.Gpr(RDX) = 0xBBBBBBBB00000000 | (value >> 32);
        return env.Execute(Bytes("0F 30"));
    }

    // The value RDMSR leaves in EDX:EAX; NONE-filled when it raised.
    u64 Rdmsr(u32 msr, Env::Outcome* out = nullptr)
    {
        env.Gpr(RCX) = msr;
        env.Gpr(RAX) = env.Gpr(RDX) = ~0ull;
        const Env::Outcome o = env.Execute(Bytes("0F 32"));
        if (out)
            *out = o;
        if (o.raised)
            return ~0ull;
        EXPECT_EQ(env.Gpr(RAX) >> 32, 0u) << "RAX zero-extended";
        EXPECT_EQ(env.Gpr(RDX) >> 32, 0u) << "RDX zero-extended";
        return env.Gpr(RDX) << 32 | (env.Gpr(RAX) & 0xFFFFFFFF);
    }

    GUEST_MSR_STORE& Store() { return MonState.Vcpu[DcTest::VCPU].MsrState.Guest; }

    // A later test's VCPU would run with the EFER (NXE, LME) a case left.
    Saved<u64> efer{MonState.Emulate.Cpu[DcTest::VCPU].Efer};
    Saved<CPU_FEATURES_INFO> features{MonState.CpuFeatures};
    Saved<MonParamData> param{MonState.Param};
    Saved<HvState> hv{g_HvState};
    Saved<KvmState> kvm{g_Kvm};
    // Its MSR records, and the root resync an NXE change asks of the mode
    // check, which a later test's mode check would otherwise carry out.
    Saved<VCPU_MONITOR_STATE> vcpu{MonState.Vcpu[DcTest::VCPU]};
    Env env;
};

struct MsrCase {
    const char* name;
    u32 msr;
    u64 value;
    u32 vector;         // of the WRMSR
    u64 readBack;       // what RDMSR gives afterwards
};

void PrintTo(const MsrCase& c, std::ostream* os) { *os << c.name; }

const MsrCase kMsrCases[] = {
    {"an unmodelled MSR drops writes and reads 0", 0x1234, 0x55, NONE, 0},
    {"MISC_ENABLE keeps its fixed bits", MSR_IA32_MISC_ENABLE, 0, NONE, 0x1810},
    {"MISC_ENABLE keeps only its writable bits", MSR_IA32_MISC_ENABLE, 0xFFFFFFFF, NONE, 0x41B51},
    {"SYSENTER_CS keeps 32 bits", MSR_IA32_SYSENTER_CS, 0x1234567800000010, NONE, 0x10},
    {"SYSENTER_ESP", MSR_IA32_SYSENTER_ESP, 0xFFFF800000001000, NONE, 0xFFFF800000001000},
    {"SYSENTER_EIP", MSR_IA32_SYSENTER_EIP, 0x401000, NONE, 0x401000},
    {"STAR", MSR_IA32_STAR, 0x0023001000000000, NONE, 0x0023001000000000},
    {"LSTAR", MSR_IA32_LSTAR, 0xFFFFFFFF81000000, NONE, 0xFFFFFFFF81000000},
    {"a non-canonical LSTAR is #GP", MSR_IA32_LSTAR, 0x0000800000000000, VEC_GP, 0},
    {"a non-canonical CSTAR is #GP", MSR_IA32_CSTAR, 0x8000000000000000, VEC_GP, 0},
    {"FMASK", MSR_IA32_FMASK, 0x47700, NONE, 0x47700},
    {"KernelGSBase", MSR_IA32_KernelGSBase, 0xFFFF880000000000, NONE, 0xFFFF880000000000},
    {"a non-canonical KernelGSBase is #GP", MSR_IA32_KernelGSBase, 0x0001000000000000, VEC_GP, 0},
    {"TSC_AUX", MSR_IA32_TSC_AUX, 0x12345, NONE, 0x12345},
    {"TSC_AUX above 32 bits is #GP", MSR_IA32_TSC_AUX, 1ull << 32, VEC_GP, 0},
    {"SYSCFG outside its writable bits is #GP", MSR_AMD64_SYSCFG, 0x20601, VEC_GP, 0},
    {"SYSCFG", MSR_AMD64_SYSCFG, 0x3C0000, NONE, 0x3C0000},
    {"MTRRCAP is read-only", MSR_IA32_MTRRCAP, 0x508, VEC_GP, 0},
    {"PLATFORM_INFO is read-only", 0xCE, 0, VEC_GP, 0},
    // MTRRs: the types and bits the processor refuses.
    {"a WB variable base", 0x200, 0x80000006, NONE, 0x80000006},
    {"a variable base of type 2 is #GP", 0x202, 0x80000002, VEC_GP, 0},
    {"a variable base of type 7 is #GP", 0x202, 0x80000007, VEC_GP, 0},
    {"a variable base beyond the guest's 36 address bits is #GP", 0x202, 0x1000000006, VEC_GP, 0},
    {"a variable mask with low bits is #GP", 0x203, 0xFFF000801, VEC_GP, 0},
    {"a variable mask", 0x203, 0xFF0000800, NONE, 0xFF0000800},
    {"a fixed range of WB and WP", MSR_IA32_MTRR_FIX4K_C0000, 0x0505050506060606, NONE, 0x0505050506060606},
    {"a fixed range with a type-2 byte is #GP", MSR_IA32_MTRR_FIX64K_00000, 0x0606060606020606, VEC_GP, 0},
    {"a fixed range with a type-3 byte is #GP", MSR_IA32_MTRR_FIX16K_A0000, 0x0300000000000000, VEC_GP, 0},
    {"a fixed range with a type-7 byte is #GP", MSR_IA32_MTRR_FIX4K_F8000, 0x07, VEC_GP, 0},
    {"DEF_TYPE with type 2 is #GP", MSR_IA32_MTRR_DEF_TYPE, 0xC02, VEC_GP, 0},
    {"DEF_TYPE with a reserved bit is #GP", MSR_IA32_MTRR_DEF_TYPE, 0x1C06, VEC_GP, 0},
    {"DEF_TYPE", MSR_IA32_MTRR_DEF_TYPE, 0xC06, NONE, 0xC06},
    // PAT.
    {"PAT", MSR_IA32_CR_PAT, 0x0007010600070406, NONE, 0x0007010600070406},
    {"PAT with a bit of F8h in an entry is #GP", MSR_IA32_CR_PAT, 0x0007040600070486, VEC_GP, 0},
    {"PAT with a reserved type 2 is #GP", MSR_IA32_CR_PAT, 0x0007040600070402, VEC_GP, 0},
    {"PAT with UC in entry 0 is the guest's", MSR_IA32_CR_PAT, 0x0007040600070400, NONE, 0x0007040600070400},
    // EFER.
    {"EFER with a reserved bit is #GP", MSR_IA32_EFER, 0x2, VEC_GP, 0},
    {"EFER with SCE, LME and NXE", MSR_IA32_EFER, 0x901, NONE, 0x901},
    {"EFER never takes LMA from the value", MSR_IA32_EFER, 0x500, NONE, 0x100},
    // The paravirtual interfaces' MSRs, before a hypercall page or clock is
    // offered.
    {"the Hyper-V guest OS id", MSR_HV_GUEST_OS_ID, 0x8100000000001234, NONE, 0x8100000000001234},
    {"the Hyper-V hypercall page is kept, not enabled", MSR_HV_HYPERCALL, 0x12345001, NONE, 0x12345000},
    {"the Hyper-V VP index is the VCPU's", MSR_HV_VP_INDEX, 7, NONE, DcTest::VCPU},
    {"the Hyper-V reference counter is read-only", MSR_HV_TIME_REF_COUNT, 0, VEC_GP, 0},
    {"the Hyper-V reference TSC is refused with the interface off", MSR_HV_REFERENCE_TSC, 0x5001, NONE, 0},
    {"the Hyper-V APIC assist page without the EOI mark", MSR_HV_APIC_ASSIST_PAGE, 0x5002, NONE, 0x5000},
    {"the KVM wall clock reads 0 with no clock offered", MSR_KVM_WALL_CLOCK, 0x1000, NONE, 0},
    {"the KVM system time reads 0 with no clock offered", MSR_KVM_SYSTEM_TIME, 0x1001, NONE, 0},
};

class MsrCases : public ::testing::TestWithParam<MsrCase> {};

TEST_P(MsrCases, WriteThenRead)
{
    const MsrCase& c = GetParam();
    MsrEnv m;
    const u64 before = m.Rdmsr(c.msr);
    const Env::Outcome out = m.Wrmsr(c.msr, c.value);
    if (c.vector != NONE) {
        ASSERT_TRUE(out.raised);
        EXPECT_EQ(out.vector, c.vector);
        EXPECT_EQ(out.errorCode, 0u);
        EXPECT_EQ(m.Rdmsr(c.msr), before) << "a refused write changes nothing";
        return;
    }
    ASSERT_FALSE(out.raised) << "vector " << out.vector;
    EXPECT_EQ(m.Rdmsr(c.msr), c.readBack);
}

INSTANTIATE_TEST_SUITE_P(Em, MsrCases, ::testing::ValuesIn(kMsrCases));

TEST(EmMsr, StoresAndForwards)
{
    MsrEnv m;
    // PERF_CTL's low word reaches PERF_STATUS too; the upper bits stay.
    m.Store().IA32_PERF_CTL = 0x1111000000002222;
    m.Store().IA32_PERF_STATUS = 0x0000060000000000;
    ASSERT_FALSE(m.Wrmsr(MSR_IA32_PERF_CTL, 0xFFFF0000ABCD).raised);
    EXPECT_EQ(m.Rdmsr(MSR_IA32_PERF_CTL), 0x111100000000ABCDu);
    EXPECT_EQ(m.Rdmsr(MSR_IA32_PERF_STATUS), 0x000006000000ABCDu);

    // FEATURE_CONTROL is writable until locked.
    m.Store().IA32_FEATURE_CONTROL_MSR = 0;
    ASSERT_FALSE(m.Wrmsr(MSR_IA32_FEATURE_CONTROL, 5).raised);
    const Env::Outcome locked = m.Wrmsr(MSR_IA32_FEATURE_CONTROL, 0);
    EXPECT_TRUE(locked.raised);
    EXPECT_EQ(locked.vector, (u32)VEC_GP);
    EXPECT_EQ(m.Rdmsr(MSR_IA32_FEATURE_CONTROL), 5u);

    // The FS and GS bases are the segment cache's.
    ASSERT_FALSE(m.Wrmsr(MSR_IA32_FSBASE, 0x7FFF12340000).raised);
    EXPECT_EQ(MonStateShare[DcTest::VCPU].aSegRegDescrs[SEG_FS].uBase, 0x7FFF12340000u);
    EXPECT_NE(MonState.Emulate.Cpu[DcTest::VCPU].uSegModifiedMask & (1u << SEG_FS), 0u);
    EXPECT_EQ(m.Rdmsr(MSR_IA32_FSBASE), 0x7FFF12340000u);
    EXPECT_TRUE(m.Wrmsr(MSR_IA32_GSBASE, 0x0000800000000000).raised);

    // AMD family 10h reports two OS-visible workarounds.
    EXPECT_EQ(m.Rdmsr(MSR_AMD64_OSVW_LEN), 2u);
    // Intel has no such MSR: it reads as unmodelled.
    MonState.CpuFeatures.uVendorCode = CPU_VENDOR_INTEL;
    EXPECT_EQ(m.Rdmsr(MSR_AMD64_OSVW_LEN), 0u);
}

TEST(EmMsr, FeatureChecks)
{
    MsrEnv m;
    CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    // Without SEP on the host the SYSENTER MSRs refuse writes.
    f.uLeaf1Edx &= ~CPUID1_EDX_SEP;
    EXPECT_TRUE(m.Wrmsr(MSR_IA32_SYSENTER_EIP, 0x1000).raised);
    EXPECT_EQ(m.env.R().sysenterEip, 0u);
    // Without RDTSCP for the guest TSC_AUX is #GP both ways.
    f.Masks.uExtEdxMask &= ~CPUIDX_EDX_RDTSCP;
    Env::Outcome out;
    m.Rdmsr(MSR_IA32_TSC_AUX, &out);
    EXPECT_TRUE(out.raised);
    EXPECT_TRUE(m.Wrmsr(MSR_IA32_TSC_AUX, 1).raised);
    // Without SYSCALL on the host the SYSCALL MSRs refuse writes.
    f.uExtEdx &= ~CPUIDX_EDX_SYSCALL;
    EXPECT_TRUE(m.Wrmsr(MSR_IA32_STAR, 1).raised);
}

TEST(EmMsr, EferRules)
{
    MsrEnv m(Mode::Prot32);
    // LME may not change while paging is on.
    m.env.R().cr0 |= CR0_PG;
    Env::Outcome out = m.Wrmsr(MSR_IA32_EFER, 0x100);
    EXPECT_TRUE(out.raised);
    EXPECT_EQ(out.vector, (u32)VEC_GP);
    EXPECT_EQ(MonState.Emulate.Cpu[DcTest::VCPU].Efer, 0u);
    m.env.R().cr0 &= ~CR0_PG;

    // NXE without NX for the guest stays clear and raises nothing.
    MonState.CpuFeatures.Masks.uExtEdxMask &= ~CPUIDX_EDX_NX;
    out = m.Wrmsr(MSR_IA32_EFER, EFER_NXE | EFER_SCE);
    EXPECT_FALSE(out.raised);
    EXPECT_EQ(m.Rdmsr(MSR_IA32_EFER), EFER_SCE);

    // SCE without SYSCALL for the guest is #GP, and nothing else changes.
    MonState.CpuFeatures.Masks.uExtEdxMask &= ~CPUIDX_EDX_SYSCALL;
    MonState.Emulate.Cpu[DcTest::VCPU].Efer = 0;
    out = m.Wrmsr(MSR_IA32_EFER, EFER_SCE | EFER_LME);
    EXPECT_TRUE(out.raised);
    EXPECT_EQ(MonState.Emulate.Cpu[DcTest::VCPU].Efer, 0u);

    // LME without long mode for the guest is #GP.
    MonState.CpuFeatures.Masks.uExtEdxMask &= ~CPUIDX_EDX_LM;
    EXPECT_TRUE(m.Wrmsr(MSR_IA32_EFER, EFER_LME).raised);
}

// A guest PAT without write-back in entry 0 stays the guest's: the
// processor keeps a PAT the monitor's own mappings can live with.
TEST(EmMsr, GuestPatReachesTheProcessorOnlyWithWriteBackEntryZero)
{
    MsrEnv m;
    LogCapture log;
    const u64 hostPat = HwReadMsr(MSR_IA32_CR_PAT);
    ASSERT_FALSE(m.Wrmsr(MSR_IA32_CR_PAT, 0x0007040600070400).raised);
    EXPECT_EQ(m.Store().IA32_CR_PAT, 0x0007040600070400u);
    EXPECT_EQ(HwReadMsr(MSR_IA32_CR_PAT), hostPat);
    EXPECT_FALSE(log.Contains("PANIC@68.21"));
    ASSERT_FALSE(m.Wrmsr(MSR_IA32_CR_PAT, 0x0007010600070106).raised);
    EXPECT_EQ(HwReadMsr(MSR_IA32_CR_PAT), 0x0007010600070106u);
}

// The Hyper-V MSRs that reach the local APIC and the clock: TPR, ICR and
// EOI, and the reference counter in 100-ns units of virtual time. A
// Windows 8 guest's id takes the flush recommendations away.
TEST(EmMsr, HyperVMsrsReachTheLocalApicAndTheClock)
{
    MsrEnv m;
    Saved<u32> leaf4{g_uHvLeaf4Features};
    TestLapic::StartUp(1);
    constexpr u32 V = DcTest::VCPU;
    ASSERT_FALSE(m.Wrmsr(MSR_HV_TPR, 0x1A5).raised);
    EXPECT_EQ(APICGetTpr(V), 0xA5u);
    EXPECT_EQ(m.Rdmsr(MSR_HV_TPR), 0xA5u);
    g_Lapic[V].Registers.ICR = 0x0300000000004041;
    EXPECT_EQ(m.Rdmsr(MSR_HV_ICR), 0x0300000000004041u);
    APIC_REGISTERS& r = g_Lapic[V].Registers;
    r.ISR[0x51 / 32] |= 1u << (0x51 % 32);
    ASSERT_FALSE(m.Wrmsr(MSR_HV_EOI, 0).raised);
    EXPECT_EQ(r.ISR[0x51 / 32], 0u) << "the in-service vector ended";

    // No host clock: the read's time update finds nothing to do.
    Saved<TscRateInfo> rate{MonState.TscRate};
    SetTscFrequency(0);
    HypmonData hyp{};
    Saved<HypmonData*> shared{MonState.pHypmonData};
    MonState.pHypmonData = &hyp;
    hyp.uVirtTime = 123456;
    EXPECT_EQ(m.Rdmsr(MSR_HV_TIME_REF_COUNT), 1234560u);

    g_uHvLeaf4Features = 0x2F;
    ASSERT_FALSE(m.Wrmsr(MSR_HV_GUEST_OS_ID, 0x0001040602000000).raised);   // Windows 6.2
    EXPECT_EQ(g_uHvLeaf4Features, 0x29u);
    TestLapic::Clear();
}

// The interface is offered to Windows guests only, unless the settings
// turn it off; its feature words come from the settings while it is on.
TEST(EmMsr, HyperVIsOfferedToWindowsGuestsOnly)
{
    Saved<MonParamData> param{MonState.Param};
    Saved<SystemFlagsStore> flags{g_SystemFlags};
    Saved<u32> on{g_bHvEnabled}, leaf4{g_uHvLeaf4Features}, leaf6{g_uHvLeaf6Features};
    Saved<HvState> hv{g_HvState};
    struct Case {
        const char* what;
        u32 osType;
        const char* settings;
        u32 enabled, leaf4, leaf6;
    } const cases[] = {
        {"Windows", 0x80D, "", 1, 0x2F, 1},
        {"Windows, own feature words", 0x809, "kernel.hyperv.features.leaf4=3\nkernel.hyperv.features.leaf6=0\n", 1, 3, 0},
        {"Windows, turned off", 0x80D, "kernel.hyperv=0\n", 0, 0, 0},
        {"Linux", 0x500, "", 0, 0, 0},
        {"other family, turned on", 0x90A, "kernel.hyperv=1\n", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MonState.Param.iOsType = (i32)c.osType;
        MonState.Param.bRdpmcTgDisable = 0;
        g_SystemFlags = {};
        SystemFlagsSetFrom(&g_SystemFlags, c.settings, (u32)strlen(c.settings));
        g_bHvEnabled = 1;
        g_uHvLeaf4Features = g_uHvLeaf6Features = 0x55;
        g_HvState.bHypercallEnable = 1;
        HvInit();
        EXPECT_EQ(g_bHvEnabled, c.enabled);
        EXPECT_EQ(g_uHvLeaf4Features, c.leaf4);
        EXPECT_EQ(g_uHvLeaf6Features, c.leaf6);
        EXPECT_EQ(g_HvState.bHypercallEnable, 0u) << "the state starts clear";
    }
}

// Once the guest has found the KVM interface, CESR and CTR0 are its older
// clock MSRs; before, CESR is a plain store.
TEST(EmMsr, KvmTakesTheLegacyClockMsrsOnceFound)
{
    MsrEnv m;
    g_Kvm.bEnabled = 1;
    g_Kvm.uFeatures = KVM_FEATURE_CLOCKSOURCE;
    g_Kvm.uWallClockMsr = 0x7000;
    g_Kvm.auSystemTimeMsr[DcTest::VCPU] = 0x8001;
    ASSERT_FALSE(m.Wrmsr(MSR_CESR, 0x55).raised);
    EXPECT_EQ(m.Rdmsr(MSR_CESR), 0x55u);
    EXPECT_EQ(m.Rdmsr(MSR_KVM_WALL_CLOCK), 0x7000u);
    EXPECT_EQ(m.Rdmsr(MSR_KVM_SYSTEM_TIME), 0x8001u);
    g_Kvm.uFlags = KVM_FLAG_DETECTED;
    EXPECT_EQ(m.Rdmsr(MSR_CESR), 0x7000u);
    EXPECT_EQ(m.Rdmsr(MSR_CTR0), 0x8001u);
    EXPECT_EQ(m.Store().CESR, 0x55u);
}

TEST(EmMsr, UnmodelledAccessesAreLogged)
{
    MsrEnv m;
    LogCapture log;
    Saved<i32> level{g_LogLevel};
    g_LogLevel = 1;
    m.Rdmsr(0x1234);
    m.Wrmsr(0x1234, 7);
    EXPECT_TRUE(log.Contains("[RdGuestMsr] (!) Read from unsupported register  (0x1234), EDX:EAX = 0x0000000000000000"))
        << log.Text();
    EXPECT_TRUE(log.Contains("[WrGuestMsr] (!) Write to unsupported register  (0x1234), EDX:EAX = 0x7")) << log.Text();
    g_LogLevel = 3;
    m.Rdmsr(MSR_IA32_MISC_ENABLE);
    EXPECT_TRUE(log.Contains("[RdGuestMsr]     Read from supported register MSR_IA32_MISC_ENABLE (0x1a0)"))
        << log.Text();
}

// A seeded random walk over the model through RDMSR and WRMSR: a write
// either takes effect or raises #GP(0) and leaves the MSR as it was; the
// plain stores read back what was written.
TEST(EmMsr, RandomAccessesKeepTheModel)
{
    MsrEnv m(Mode::Long64);
    const u32 msrs[] = {0x200, 0x201, 0x20E, 0x20F, MSR_IA32_MTRR_FIX64K_00000, 0x26D,
                        MSR_IA32_MTRR_DEF_TYPE, MSR_IA32_CR_PAT, MSR_IA32_STAR, MSR_IA32_LSTAR, MSR_IA32_CSTAR,
                        MSR_IA32_FMASK, MSR_IA32_TSC_AUX, MSR_AMD64_NB_CFG, MSR_AMD64_SYSCFG, MSR_CESR,
                        MSR_IA32_MISC_ENABLE, MSR_IA32_PERF_CTL, MSR_IA32_FEATURE_CONTROL, MSR_IA32_EFER,
                        MSR_IA32_SYSENTER_ESP, MSR_IA32_KernelGSBase, 0x8B, 0x1234, 0xC0011000};
    const u32 plain[] = {MSR_IA32_STAR, MSR_IA32_FMASK, MSR_AMD64_NB_CFG, MSR_CESR, MSR_IA32_SYSENTER_ESP};
    const u64 patterns[] = {0, 6, 0x0606060606060606, 0x0007040600070406, 0xFFFFFFFFFFFFFFFF, 0x800, 0xFFFFF000,
                            0xFFFF800000000000, 0x0000800000000000, 0xC06, 0x901};
    std::mt19937_64 rng(0x5EED0106);
    for (u32 step = 0; step < 3000; step++) {
        const u32 msr = msrs[rng() % std::size(msrs)];
        u64 value = rng();
        switch (rng() % 3) {
        case 0: value = patterns[rng() % std::size(patterns)]; break;
        case 1: value &= 0xFFFFFFFF; break;
        }
        SCOPED_TRACE(testing::Message() << std::hex << "step " << step << " msr " << msr << " value " << value);
        if (rng() % 2) {
            Env::Outcome out;
            m.Rdmsr(msr, &out);
            ASSERT_TRUE(!out.raised || msr == MSR_IA32_TSC_AUX);
            continue;
        }
        const u64 before = m.Rdmsr(msr);
        const Env::Outcome out = m.Wrmsr(msr, value);
        if (out.raised) {
            ASSERT_EQ(out.vector, (u32)VEC_GP);
            ASSERT_EQ(m.Rdmsr(msr), before);
        } else if (std::find(std::begin(plain), std::end(plain), msr) != std::end(plain)) {
            ASSERT_EQ(m.Rdmsr(msr), value);
        }
    }
}

} // namespace
