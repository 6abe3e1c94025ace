// CPUID: the host's answers under the guest feature masks, adjusted for the
// virtual machine; a minimal answer with a fixed signature for old guests.
#include "Emulation/Cpu-64/Cpu.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Hw.h"
#include "Std/Runtime.h"
#include "Core/HostCpu.h"

namespace Mon {

namespace {

// CpuidInit chooses one of two answer functions from the guest OS type, and EmulateCpuid calls it
// for each CPUID with the leaf from RAX and the subleaf from RCX. The answer is built in a
// four-word array and then written to the guest registers. StandardAnswer mostly starts from the
// host's CPUID and masks or replaces fields leaf by leaf, while MinimalAnswer limits the guest to
// the first few leaves. The brand string is patched once in the shared feature record, so
// CpuidInit has to run after that record is filled.
constexpr u32 XCR0_AVX = 0x4;

// The order matters where an answer is copied as 16 bytes, as for the brand string: the words land
// in EAX, EBX, ECX, EDX.
enum { EAX, EBX, ECX, EDX };

using CpuidAnswerFn = void (*)(u32 vcpu, u32 leaf, u32 subleaf, u32 r[4]);

// Null until CpuidInit has run; EmulateCpuid uses StandardAnswer meanwhile.
CpuidAnswerFn g_pCpuidAnswer;
u32 g_bVirtualCores;

const CPU_FEATURES_INFO& Features() { return MonState.CpuFeatures; }
// Never returns zero, so the places that compute the count minus one cannot wrap.
u32 VcpuCount() { return MonState.SmpData.uVcpuCount ? MonState.SmpData.uVcpuCount : 1; }
bool ApicIdsReported() { return (MonState.Param.uPlatformFlags & PLATFORM_FLAG_X2APIC) != 0; }

// Leaf 1 ECX and EDX as every answer gives them.
void MaskLeaf1(u32 vcpu, u32 r[4])
{
    const CPU_FEATURES_INFO& f = Features();
    r[ECX] &= f.Masks.EXT_FEATURES_MASK;
    r[EDX] &= f.Masks.FEATURES_MASK;
    if (ApicIdsReported()) {
        // The initial APIC ID in bits 31:24 becomes the VCPU number, replacing that of whichever
        // host processor ran CPUID.
        r[EBX] = (r[EBX] & 0x00FFFFFF) | (vcpu << 24);
        r[ECX] = (r[ECX] & ~CPUID1_ECX_X2APIC) | (MonState.Param.bX2ApicEnable ? CPUID1_ECX_X2APIC : 0);
    }
}

void Leaf1(u32 vcpu, u32 r[4])
{
    // Bits 23:16 carry the logical processor count, so four VCPUs give 0x00040000. The host's APIC
    // ID is cleared here, and MaskLeaf1 must come afterwards to put the VCPU's own in.
    r[EBX] = (r[EBX] & 0xFFFF) | (g_bVirtualCores ? (VcpuCount() & 0xFF) << 16 : 1u << 16);
    MaskLeaf1(vcpu, r);
    if (g_bVirtualCores)
        r[EDX] |= CPUID1_EDX_HTT;
    // Set after the masking, so that the feature masks cannot remove it. OSXSAVE below likewise
    // follows the guest's CR4 and not the host's.
    r[ECX] |= CPUID1_ECX_HYPERVISOR;
    r[ECX] &= ~CPUID1_ECX_OSXSAVE;
    if (g_pRegsVTable->GetCr4(vcpu) & CR4_OSXSAVE)
        r[ECX] |= CPUID1_ECX_OSXSAVE;
    GuestHacksCpuidSignature(&r[EAX]);
}

// Bits 25:14 and 31:26 hold counts minus one: the IDs sharing this cache and the cores in the
// package. With four VCPUs and a host sharing field of 15, both become 3.
void Leaf4(u32 r[4])
{
    if (!g_bVirtualCores) {
        r[EAX] &= 0x3FFF;
        return;
    }
    // Cache type 0 ends the list of caches and has no counts to adjust.
    if (!(r[EAX] & 0x1F))
        return;
    const u32 others = VcpuCount() - 1;
    u32 sharing = (r[EAX] >> 14) & 0xFFF;
    if (sharing > others)
        sharing = others;
    r[EAX] = (r[EAX] & 0x3FFF) | (sharing << 14) | (others << 26);
}

void LeafD(u32 vcpu, u32 subleaf, u32 r[4])
{
    const CPU_FEATURES_INFO& f = Features();
    const u32 mask = f.Masks.EXT_FEATURES_MASK;
    // Saved before the registers are cleared, because subleaf 1 still needs the host's value.
    const u32 host = r[EAX];
    r[EAX] = r[EBX] = r[ECX] = r[EDX] = 0;
    if (!(f.uLeaf1Ecx & mask & CPUID1_ECX_XSAVE))
        return;
    const VCPU_MONITOR_STATE& v = MonState.Vcpu[vcpu];
    const bool avx = (mask & CPUID1_ECX_AVX) != 0;
    const bool avxAllowed = avx && (v.MonitorXcr0 & XCR0_AVX);
    switch (subleaf) {
    case 0:
        r[EAX] = 3;
        // 0x240 is the 512-byte legacy area plus the 64-byte XSAVE header. ECX is the size for
        // everything the guest may enable, EBX for what it has enabled now: with AVX allowed but
        // not yet switched on, ECX is 0x340 and EBX 0x240.
        r[EBX] = r[ECX] = 0x240;
        if (avxAllowed) {
            r[EAX] |= XCR0_AVX;
            r[ECX] += 0x100;
        }
        if (avx && (v.XcrState.Guest.XFEATURE_ENABLED_MASK & XCR0_AVX))
            r[EBX] += 0x100;
        break;
    case 1: r[EAX] = host & f.Masks.uLeafDEaxMask; break;
    case 2:
        // The AVX state takes 0x100 bytes at offset 0x240, matching the sizes given by subleaf 0.
        if (avxAllowed) {
            r[EAX] = 0x100;
            r[EBX] = 0x240;
        }
        break;
    }
}

void StandardAnswer(u32 vcpu, u32 leaf, u32 subleaf, u32 r[4])
{
    const CPU_FEATURES_INFO& f = Features();
    const bool amd = f.uVendorCode == CPU_VENDOR_AMD;
    if (leaf >= 0x40000000 && leaf <= 0x40000006) {
        r[EAX] = r[EBX] = r[ECX] = r[EDX] = 0;
        return;   // the paravirtual interfaces answer, when on
    }
    HwCpuid(leaf, subleaf, r);
    switch (leaf) {
    case 1: Leaf1(vcpu, r); break;
    case 4: Leaf4(r); break;
    case 5:
        r[EAX] = 0x1000;
        r[EBX] = 0x1000;
        r[ECX] = 3;
        r[EDX] = 0x220;
        break;
    case 6: r[EAX] = 6; r[EBX] = r[ECX] = r[EDX] = 0; break;
    case 7: r[EBX] &= f.Masks.uLeaf7EbxMask; break;
    case 0xB:
        r[EAX] = r[EBX] = 0;
        r[ECX] = subleaf & 0xFF;
        r[EDX] = vcpu;
        break;
    case 0xD: LeafD(vcpu, subleaf, r); break;
    case 0x80000001:
        if (amd) {
            r[EDX] &= f.Masks.uExtEdxMask;
            r[ECX] &= f.Masks.AMD_EXT_MASK;
        } else {
            r[EAX] = 0;
            r[EDX] = f.uExtEdx & f.Masks.uExtEdxMask;
            r[ECX] = f.uExtEcx & f.Masks.AMD_EXT_MASK;
        }
        r[EBX] = 0;
        break;
    case 0x80000002:
    case 0x80000003:
    // Each leaf returns 16 bytes of the 48-byte brand, so 0x80000003 starts at offset 16.
    case 0x80000004: memcpy(r, f.szBrand + (leaf - 0x80000002) * 16, 16); break;
    case 0x80000007:
        r[EDX] &= f.Masks.uPowerEdxMask;
        if (amd)
            r[EDX] &= ~0x100u;
        break;
    case 0x80000008:
        r[EAX] = (r[EAX] & ~0xFFu) | GetGuestPhysAddrWidth();
        if (amd)
            r[ECX] = (VcpuCount() - 1) & 0xFF;
        break;
    }
}

void MinimalAnswer(u32 vcpu, u32 leaf, u32, u32 r[4])
{
    const bool amd = Features().uVendorCode == CPU_VENDOR_AMD;
    const u32 max = amd ? 1 : 2;
    // Leaves past the maximum answer as the highest one does, extended leaves included: 0x80000000
    // becomes 2, or 1 on AMD.
    if (leaf > max)
        leaf = max;
    switch (leaf) {
    case 0:
        r[EAX] = max;
        // The vendor string is spread over EBX, EDX and ECX, in that order.
        memcpy(&r[EBX], amd ? "Auth" : "Genu", 4);
        memcpy(&r[EDX], amd ? "enti" : "ineI", 4);
        memcpy(&r[ECX], amd ? "cAMD" : "ntel", 4);
        break;
    case 1:
        HwCpuid(1, 0, r);
        r[EAX] = amd ? 0x630 : 0x665;
        r[EBX] = amd ? 0 : 1;
        MaskLeaf1(vcpu, r);
        break;
    default: HwCpuid(leaf, 0, r); break;
    }
}

bool MinimalGuest(i32 os)
{
    if (((u32)os >> 8) == 0x0C)
        return true;
    switch (os) {
    case 0x801: case 0x802: case 0x805: case 0xB01: case 0xB02: case 0xB03: case 0xBFF: return true;
    }
    return false;
}

// A brand ending in a speed such as "2.66GHz" shows the VM's speed.
void RewriteBrandSpeed(char* brand, u32 size, u32 mhz)
{
    // Starting at 4 leaves room for the four characters before "GHz", and the upper bound keeps
    // all three letters inside the buffer.
    for (u32 i = 4; i + 3 <= size && brand[i]; i++) {
        if (brand[i] != 'G' || brand[i + 1] != 'H' || brand[i + 2] != 'z')
            continue;
        if (brand[i - 3] != '.')
            return;
        char text[8];
        snprintf(text, sizeof text, "%u.%02u", mhz / 1000, (mhz % 1000) / 10);
        // Exactly four characters are replaced, so mhz must be below 10000, which CpuidInit
        // checks. For 3200, "2.66GHz" becomes "3.20GHz".
        memcpy(brand + i - 4, text, 4);
        return;
    }
}

void WriteAnswer(u32 vcpu, const u32 r[4])
{
    GuestGprWrite(vcpu, GPR_RAX, r[EAX]);
    GuestGprWrite(vcpu, GPR_RBX, r[EBX]);
    GuestGprWrite(vcpu, GPR_RCX, r[ECX]);
    GuestGprWrite(vcpu, GPR_RDX, r[EDX]);
}

} // namespace

void CpuidInit()
{
    g_pCpuidAnswer = MinimalGuest(MonState.Param.iOsType) ? MinimalAnswer : StandardAnswer;
    g_bVirtualCores = SystemFlagGetU32("kernel.virtual_cores", 1);
    const u32 mhz = MonState.Param.uCpuMhz;
    if (mhz < 10000 && mhz != GetTscFrequency() / 1000000)
        RewriteBrandSpeed(MonState.CpuFeatures.szBrand, 48, mhz);
}

void EmulateCpuid(u32 vcpu)
{
    const u32 leaf = (u32)GuestGprRead(vcpu, GPR_RAX);
    const u32 subleaf = (u32)GuestGprRead(vcpu, GPR_RCX);
    u32 r[4] = {};
    (g_pCpuidAnswer ? g_pCpuidAnswer : StandardAnswer)(vcpu, leaf, subleaf, r);
    WriteAnswer(vcpu, r);
    // The zeros from StandardAnswer are already in the registers here, so a KVM answer replaces
    // them. Minimal guests are left out, as their leaf was clamped.
    if (g_pCpuidAnswer != MinimalAnswer && leaf >= 0x40000000 && leaf <= 0x40000006) {
        HvtCpuidHypervisorLeaf(leaf);
        if (g_Kvm.bEnabled && KvmCpuidSignature(leaf, r))
            WriteAnswer(vcpu, r);
    }
}

void Em_CPUID_func(DcInstruction*) { EmulateCpuid(GetCurrentVcpuNumber()); }

} // namespace Mon
