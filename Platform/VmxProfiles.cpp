// The VMX capability profiles of the simulated processor and the MSRs that
// report them.
#include <atomic>

#include "Cpuid.h"
#include "Vanderpool/Vmcs.h"
#include "Vmx.h"

namespace Plat {

namespace {

// IA32_VMX_BASIC: revision 0x13, 4 KB regions, write-back VMCS memory,
// INS/OUTS exit information.
constexpr u64 BASIC_RECENT = 0x0058100000000000ull | VMCS_REVISION_ID;
// An older processor with its own revision.
constexpr u64 BASIC_OLDER = 0x0058100000000000ull | 0x0E;

// Control MSRs: allowed-1 settings high, the must-be-1 settings low.
constexpr u64 PIN_BASED = 0x0000007F00000016ull;
constexpr u64 PROC_BASED = 0xFFF9FFFE0401E172ull;
// The true settings: CR3-load and CR3-store exiting (bits 15, 16) may be 0.
constexpr u64 PROC_BASED_TRUE = 0xFFF9FFFE04006172ull;
constexpr u64 BASIC_TRUE_CONTROLS = 1ull << 55;
constexpr u32 MSR_IA32_VMX_TRUE_PINBASED_CTLS = 0x48D;
constexpr u32 MSR_IA32_VMX_TRUE_PROCBASED_CTLS = 0x48E;
constexpr u32 MSR_IA32_VMX_TRUE_EXIT_CTLS = 0x48F;
constexpr u32 MSR_IA32_VMX_TRUE_ENTRY_CTLS = 0x490;
constexpr u64 PROC_BASED_NO_SECONDARY = 0x7FF9FFFE0401E172ull;
constexpr u64 EXIT = 0x01FFFFFF00036DFFull;
constexpr u64 ENTRY = 0x0003FFFF000011FFull;
// TSC >> 5 for the preemption timer, 4 CR3-target values.
constexpr u64 MISC = 0x00000000000401E5ull;
constexpr u64 CR0_FIXED0 = 0x80000021;
constexpr u64 CR0_FIXED1 = 0xFFFFFFFF;
constexpr u64 CR4_FIXED0 = 0x2000;
constexpr u64 CR4_FIXED1 = 0x7767FF;
constexpr u64 VMCS_ENUM = 0x2E;
constexpr u64 PROC_BASED2 = 0x00001FFF00000000ull;
constexpr u64 PROC_BASED2_NO_VPID = 0x00001FDF00000000ull;
// INVEPT single and all context; INVVPID individual address, single and
// all context (and single context retaining globals).
constexpr u64 EPT_VPID_CAP = 0x00000F0106734141ull;
constexpr u64 EPT_CAP_NO_INVVPID = 0x0000000006734141ull;

// A processor whose VMX-preemption timer does not count as specified.
constexpr u32 SIGNATURE_PREEMPTION_ERRATUM = 0x206E6;

std::atomic<const VmxProfile*> g_Profile{&kVmxProfileRecent};

} // namespace

const VmxProfile kVmxProfileRecent = {
    "recent",   BASIC_RECENT | BASIC_TRUE_CONTROLS, PIN_BASED, PROC_BASED, EXIT, ENTRY, MISC, CR0_FIXED0, CR0_FIXED1,
    CR4_FIXED0, CR4_FIXED1, VMCS_ENUM, PROC_BASED2, EPT_VPID_CAP, 0, PROC_BASED_TRUE,
};

const VmxProfile kVmxProfileNoSecondary = {
    "no secondary controls", BASIC_RECENT, PIN_BASED, PROC_BASED_NO_SECONDARY, EXIT, ENTRY, MISC, CR0_FIXED0,
    CR0_FIXED1, CR4_FIXED0, CR4_FIXED1, VMCS_ENUM, 0, 0, 0,
};

const VmxProfile kVmxProfileNoVpid = {
    "no VPID",  BASIC_RECENT, PIN_BASED, PROC_BASED,          EXIT,          ENTRY, MISC, CR0_FIXED0, CR0_FIXED1,
    CR4_FIXED0, CR4_FIXED1,   VMCS_ENUM, PROC_BASED2_NO_VPID, EPT_CAP_NO_INVVPID, 0,
};

const VmxProfile kVmxProfilePreemptionErratum = {
    "preemption-timer erratum", BASIC_OLDER, PIN_BASED, PROC_BASED, EXIT, ENTRY, MISC, CR0_FIXED0, CR0_FIXED1,
    CR4_FIXED0, CR4_FIXED1, VMCS_ENUM, PROC_BASED2, EPT_VPID_CAP, SIGNATURE_PREEMPTION_ERRATUM,
};

void SetVmxProfile(const VmxProfile* profile)
{
    g_Profile = profile ? profile : &kVmxProfileRecent;
    if (profile && profile->cpuSignature) {
        u32 leaf1[4];
        CpuidQuery(1, 0, leaf1);
        OverrideCpuidLeaf({1, kCpuidAnySubleaf, profile->cpuSignature, leaf1[1], leaf1[2], leaf1[3]});
    }
}

const VmxProfile& CurrentVmxProfile() { return *g_Profile.load(); }

bool VmxCapabilityMsr(u32 msr, u64* value)
{
    const VmxProfile& p = CurrentVmxProfile();
    switch (msr) {
    case Mon::MSR_IA32_VMX_BASIC: *value = p.basic; return true;
    case Mon::MSR_IA32_VMX_PINBASED_CTLS: *value = p.pinBased; return true;
    case Mon::MSR_IA32_VMX_PROCBASED_CTLS: *value = p.procBased; return true;
    case Mon::MSR_IA32_VMX_EXIT_CTLS: *value = p.exit; return true;
    case Mon::MSR_IA32_VMX_ENTRY_CTLS: *value = p.entry; return true;
    case Mon::MSR_IA32_VMX_MISC: *value = p.misc; return true;
    case Mon::MSR_IA32_VMX_CR0_FIXED0: *value = p.cr0Fixed0; return true;
    case Mon::MSR_IA32_VMX_CR0_FIXED1: *value = p.cr0Fixed1; return true;
    case Mon::MSR_IA32_VMX_CR4_FIXED0: *value = p.cr4Fixed0; return true;
    case Mon::MSR_IA32_VMX_CR4_FIXED1: *value = p.cr4Fixed1; return true;
    case Mon::MSR_IA32_VMX_VMCS_ENUM: *value = p.vmcsEnum; return true;
    case Mon::MSR_IA32_VMX_PROCBASED_CTLS2: *value = p.procBased2; return true;
    case Mon::MSR_IA32_VMX_EPT_VPID_CAP: *value = p.eptVpidCap; return true;
    case MSR_IA32_VMX_TRUE_PROCBASED_CTLS:
        *value = p.procBasedTrue;
        return p.procBasedTrue != 0;
    // A processor that reports true controls has all four MSRs; these allow
    // no more than their plain ones.
    case MSR_IA32_VMX_TRUE_PINBASED_CTLS: *value = p.pinBased; return (p.basic & BASIC_TRUE_CONTROLS) != 0;
    case MSR_IA32_VMX_TRUE_EXIT_CTLS: *value = p.exit; return (p.basic & BASIC_TRUE_CONTROLS) != 0;
    case MSR_IA32_VMX_TRUE_ENTRY_CTLS: *value = p.entry; return (p.basic & BASIC_TRUE_CONTROLS) != 0;
    default: return false;
    }
}

} // namespace Plat
