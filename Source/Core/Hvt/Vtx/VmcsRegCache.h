// The VT-x register cache: per VCPU, the guest registers of the VMCS instance
// of the register table, and the control registers of both instances.
//
// A stale entry must be read from its source (VMCS, MSR, processor, back
// end) before use; a dirty one holds a value still to be written there.
// A get reads the source only for a stale entry and only on the VCPU's own
// processor; a set only writes the cache, for any VCPU. Before VM entry the
// back end writes every dirty entry back in group order and marks all
// stale; while a VCPU does not run under VT-x nothing marks them stale and
// the cache is where its registers live.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Bit numbers within each group, in the order the flush writes them.
enum VmcsCache16Bit : u32 {
    VMCS_C16_LDTR_SEL,
    VMCS_C16_TR_SEL,
    VMCS_C16_COUNT,
};

enum VmcsCache32Bit : u32 {
    VMCS_C32_LDTR_LIMIT,
    VMCS_C32_TR_LIMIT,
    VMCS_C32_GDTR_LIMIT,
    VMCS_C32_IDTR_LIMIT,
    VMCS_C32_LDTR_AR,
    VMCS_C32_TR_AR,
    VMCS_C32_SYSENTER_CS,
    VMCS_C32_COUNT,
};

enum VmcsCacheNaturalBit : u32 {
    VMCS_CN_LDTR_BASE,
    VMCS_CN_TR_BASE,
    VMCS_CN_GDTR_BASE,
    VMCS_CN_IDTR_BASE,
    VMCS_CN_RSP,
    VMCS_CN_DR7,
    VMCS_CN_RIP,
    VMCS_CN_RFLAGS,
    VMCS_CN_SYSENTER_ESP,
    VMCS_CN_SYSENTER_EIP,
    VMCS_CN_COUNT,
};

enum RegsCacheCrBit : u32 {
    REGS_CACHE_CR0,
    REGS_CACHE_CR2,
    REGS_CACHE_CR3,
    REGS_CACHE_CR4,
    REGS_CACHE_CR_COUNT,
};

// Every bit of each group.
constexpr u32 VMCS_C16_ALL = 0x3;
constexpr u32 VMCS_C32_ALL = 0x7F;
constexpr u32 VMCS_CN_ALL = 0x3FF;
constexpr u32 REGS_CACHE_MSR_ALL = 0x1;   // KernelGSBase
constexpr u32 REGS_CACHE_CR_ALL = 0xF;

struct RegsCacheMasks {
    u32 uStale;
    u32 uDirty;
};

struct VMCS_REG_CACHE {
    u16 a16[VMCS_C16_COUNT];         // LDTR and TR selectors
    u32 a32[VMCS_C32_COUNT];         // limits, access rights, SYSENTER_CS
    u64 aNatural[VMCS_CN_COUNT];     // bases, RSP, DR7, RIP, RFLAGS, SYSENTER_ESP/EIP
    u64 uKernelGsBase;
    u64 aCr[REGS_CACHE_CR_COUNT];    // CR0, CR2, CR3, CR4
    RegsCacheMasks Natural;
    RegsCacheMasks Bits16;
    RegsCacheMasks Bits32;
    RegsCacheMasks Msr;
    RegsCacheMasks Cr;
};
MON_CHECK_OFFSET(VMCS_REG_CACHE, a32, 4);
MON_CHECK_OFFSET(VMCS_REG_CACHE, aNatural, 32);
MON_CHECK_OFFSET(VMCS_REG_CACHE, Natural, 152);

extern VMCS_REG_CACHE VmcsRegCache[MAX_VCPUS];

// VT-x, with the VCPU's VMCS current: right before VM entry, write back
// every dirty entry and mark all stale.
void RegsCacheFlushVmcs(u32 vcpu);
// VT-x, on the VCPU's own processor: read every stale entry and mark all
// dirty, so that the cache holds the whole guest state and the next flush
// writes it into whichever VMCS is current then.
void RegsCacheLoadAllVmcs(u32 vcpu);
// AMD-V: the same for the control registers, around VMRUN.
void RegsCacheFlushVmcb(u32 vcpu);
void RegsCacheLoadAllVmcb(u32 vcpu);

// The control-register entries that both instances keep here: a stale get
// (on the VCPU's own processor) fills the entry through fill.
u64 RegsCacheGetCr(u32 vcpu, u32 bit, u64 (*fill)(u32 vcpu));
void RegsCacheSetCr0(u32 vcpu, u64 value);
void RegsCacheSetCr3(u32 vcpu, u64 value);
void RegsCacheSetCr4(u32 vcpu, u64 value);

} // namespace Mon
