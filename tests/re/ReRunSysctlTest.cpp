// Fast system calls under the translator: a kernel-like program goes
// between CPL 0 and CPL 3 by SYSEXIT and SYSENTER, run by the guest
// processor alone (which carries them out as the processor manual has
// them), by the emulator alone and translated, where the guest's
// instructions are the host's fast-call instruction in the cache and reach
// the gate handler. Three hosts: one that takes system calls by SYSENTER
// (every SYSENTER and SYSEXIT reaches the gate); one that takes them by
// SYSCALL, which destroys ECX: only the SYSEXITs after the known sequence,
// which says where ECX is, reach the gate, the others and every SYSENTER
// are emulated; and a SYSENTER host whose CPL 3 already uses SYSCALL, so
// that the user's SYSENTER is emulated with a warning.
#include "re/ReRun.h"
#include "Core/HostCpu.h"
#include "Core/HostCpuState.h"
#include "Core/MonStateRecord.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

extern "C" const uint8_t GuestTranslatedSysctl[], GuestTranslatedSysctlEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

// Worked out by hand from the program: the selectors, stacks and IF that
// SYSENTER and SYSEXIT give each side.
const std::vector<Check> kSysctlChecks = {{41, 3151894405u}, {42, 2056684548u}};

struct SysctlHost {
    const char* name;
    CpuVendor vendor;
    u8 cpl3;            // registered for CPL 3 before the runs
    u32 gates;          // guest instructions that reach the gate
    const char* logged;
};

class ReRunSysctl : public ReRunT, public ::testing::WithParamInterface<SysctlHost> {
protected:
    ReRunSysctl()
    {
        program_ = GuestTranslatedSysctl;
        programEnd_ = GuestTranslatedSysctlEnd;
    }
    // The host's fast system calls as the first start leaves them, and the
    // registration the case begins with.
    void UseHost()
    {
        CPU_FEATURES_INFO& f = MonState.CpuFeatures;
        f.uVendorCode = GetParam().vendor;
        f.uLeaf1Edx = CPUID1_EDX_SEP;
        f.uExtEdx = CPUIDX_EDX_SYSCALL | CPUIDX_EDX_LM;
        f.Masks.uExtEdxMask = f.uExtEdx;
        MonState.Param.uSysenterMode = 2;
        bReSysctlOpt = 0;
        // The flat descriptors SYSENTER and SYSEXIT load, as at first start.
        InitSysctlDescriptors();
        FastSysctlInit();
        std::memset(g_FastSysPatched, 0, sizeof g_FastSysPatched);
        g_FastSysctl.auRegistered[3] = GetParam().cpl3;
    }

    Saved<CPU_FEATURES_INFO> features_{MonState.CpuFeatures};
    Saved<SYSCTL_PATCHED[FAST_SYSCTL_CELLS]> cells_{g_FastSysPatched};
    Saved<FastSysctlEntry[FAST_SYSCTL_ENTRIES]> table_{g_FastSysctlTable};
    Saved<u32> opt_{bReSysctlOpt};
    Saved<VCPU_MONITOR_STATE> vcpuState_{MonState.Vcpu[VCPU]};
    // The processor's SYSENTER MSRs, which the program writes in the run
    // by the processor alone.
    struct Msrs {
        u64 v[3];
        Msrs() { for (u32 i = 0; i < 3; i++) v[i] = Plat::ReadMsr(0x174 + i); }
        ~Msrs() { for (u32 i = 0; i < 3; i++) Plat::WriteMsr(0x174 + i, v[i]); }
    } msrs_;
};

TEST_P(ReRunSysctl, RoundTripsEndAsTheProcessorAndTheEmulatorDo)
{
    const SysctlHost& h = GetParam();
    const Outcome onProcessor = OnProcessor(true);
    ASSERT_EQ(onProcessor.checks, kSysctlChecks);
    UseHost();
    const Outcome emulated = Emulated(true);
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    UseHost();
    LogCapture log;
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated against the processor");
    EXPECT_EQ(gates_, h.gates);
    if (h.logged)
        EXPECT_TRUE(log.Contains(h.logged)) << h.logged;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ReRunSysctl,
    ::testing::Values(SysctlHost{"sysenter", CPU_VENDOR_INTEL, 0, 14, nullptr},
                      SysctlHost{"syscall", CPU_VENDOR_AMD, 0, 6, nullptr},
                      SysctlHost{"sysenter_cpl3_syscall", CPU_VENDOR_INTEL, SYSCTL_SYSCALL, 7,
                                 "Warning: SYSENTER (0x34!=0x05) registration failed for cpl=3, it will be emulated"}),
    [](const ::testing::TestParamInfo<SysctlHost>& i) { return std::string(i.param.name); });

} // namespace
