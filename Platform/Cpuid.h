// Part of the platform stand-in; see Platform.h.
//
// CPUID: the real processor answers unless a profile is installed. A profile
// is a static table of answers; a leaf it does not list answers all zeros,
// as processors that zero the leaves above their maximum do (so a profile
// reads consistently only for the leaves up to the maxima it reports).
// Overrides replace single answers on top of whatever answers otherwise.
#pragma once

#include <cstddef>

#include "Cpu.h"

namespace Plat {

// A row that answers every sub-leaf of its leaf.
constexpr u32 kCpuidAnySubleaf = 0xFFFFFFFF;

struct CpuidLeaf {
    u32 leaf;
    u32 subleaf;   // or kCpuidAnySubleaf for leaves that take none
    u32 eax, ebx, ecx, edx;
};

struct CpuidProfile {
    const char* name;
    const CpuidLeaf* leaves;
    size_t count;
};

// A modern Intel processor (GenuineIntel, family 6 model 0x9E, with VMX)
// and a modern AMD processor (AuthenticAMD, family 0x19 model 0x21, with SVM).
extern const CpuidProfile kCpuidProfileIntel;
// An Intel processor without the newer features (GenuineIntel, family 6
// model 0x17, with VMX): no XSAVE, AVX, x2APIC, RDTSCP or leaf 7.
extern const CpuidProfile kCpuidProfileIntelOld;
extern const CpuidProfile kCpuidProfileAmd;

// Installs a profile for the whole process (null: the real processor) and
// drops every override.
void SetCpuidProfile(const CpuidProfile* profile);
const CpuidProfile* GetCpuidProfile();

// Replaces the answer for (leaf, subleaf) until the next SetCpuidProfile; an
// override with kCpuidAnySubleaf answers every sub-leaf of its leaf.
void OverrideCpuidLeaf(const CpuidLeaf& row);

// With the limit on, the answers offer only the instruction-set and paging
// features the guest processor (GuestCpu.h) runs, whatever the profile or
// this machine has: the processor that runs guest code is the one its
// CPUID describes. Off by default; the hardware-assisted back ends of the
// host program turn it on.
void SetCpuidGuestCpuLimit(bool on);

// What the processor layer answers now (regs: EAX, EBX, ECX, EDX).
void CpuidQuery(u32 leaf, u32 subleaf, u32 regs[4]);
// Whether those answers name an AMD processor ("AuthenticAMD").
bool CpuidVendorIsAmd();

// The physical-address width the answers give (leaf 0x80000008, 36
// without it).
u32 CpuidPhysAddrBits();

} // namespace Plat
