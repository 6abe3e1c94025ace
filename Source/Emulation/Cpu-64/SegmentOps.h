// The guest segment cache of each VCPU (selectors and decoded descriptors
// in MON_STATE_SHARE, made current on demand), the fetch and decoding of
// guest descriptors, the descriptor checks of far transfers, task switches
// and event delivery, and the loading of segment registers by the
// processor's rules for the current mode.
#pragma once

#include "MonTypes.h"
#include "Core/MonitorState.h"
#include "Emulation/Cpu-64/DescrTabState.h"

namespace Mon {

struct GuestFaultInfo;

// The check word of CheckDescriptor. Of 0x20, 0x40, 0x10000, 0x4 and 0x8
// only the first set takes effect, likewise of 0x400, 0x4000 and 0x20000;
// the others are independent.
enum DescrCheckFlags : u32 {
    DCF_FETCH = 0x1,                     // fetch from the GDT or LDT; else check the caller's record
    DCF_TSS_AVAILABLE = 0x4,
    DCF_TSS_BUSY = 0x8,
    DCF_NOT_NULL = 0x10,
    DCF_CODE = 0x20,
    DCF_DATA_OR_READABLE_CODE = 0x40,
    DCF_DPL_EQ_RPL = 0x80,
    DCF_RPL_EQ_LEVEL = 0x100,
    DCF_DPL_EQ_LEVEL = 0x200,
    DCF_TRANSFER_PRIV = 0x400,
    DCF_DPL_GE_LEVEL = 0x800,
    DCF_DPL_GE_RPL = 0x1000,
    DCF_DPL_LE_LEVEL = 0x2000,
    DCF_RETURN_PRIV = 0x4000,
    DCF_DPL_GE_MAX = 0x8000,
    DCF_WRITABLE_DATA = 0x10000,
    DCF_RETURN_RPL_PRIV = 0x20000,
    DCF_DATA_PRIV = 0x40000,
};

// Bits of the raw 8-byte descriptor; DESCR_PRESENT and DESCR_DPL_MASK are
// in DescrTab.h.
constexpr u64 DESCR_ACCESSED = 1ull << 40;
constexpr u64 DESCR_S = 1ull << 44;
constexpr u64 DESCR_G = 1ull << 55;
inline u32 DescrAccess(u64 descr) { return (u32)(descr >> 40) & 0xFF; }

// Types of system descriptors (S clear).
enum SystemType : u32 {
    SYS_TSS16_AVAILABLE = 1,
    SYS_LDT = 2,
    SYS_TSS16_BUSY = 3,
    SYS_TSS_AVAILABLE = 9,
    SYS_TSS_BUSY = 11,
    SYS_CALL_GATE = 12,
};
inline u32 DescrType(u64 descr) { return (u32)(descr >> 40) & 0xF; }

// The cached descriptor of a protected-mode null selector: read-only
// expand-down data with limit 0xFFFF, which admits no offset.
extern const DESCRIPTOR_INFO NullSegmentModel;

// Makes the cache entry of one segment register of the current VCPU current.
void LoadSegRegCache(u32 seg);

// Reads a descriptor from the guest GDT or LDT into descr64 (16 bytes for a
// long-mode system descriptor): 1 when read, 0 when the selector lies
// outside its table (then, unless noFault, the vector is raised with the
// selector as error code).
u32 LoadDescriptor(u16 selector, u64* descr64, u32 vector, u32 noFault);
// The same without raising anything, for diagnostic readers: 1 on success,
// with the guest page of the descriptor (all ones until known).
u32 ReadGuestDescriptor(u16 selector, u64* descr, u32* guestPage, GuestFaultInfo* fault);

// Base, limit in bytes and validity from Descr64; and back.
void GatherDescriptorInfo(DESCRIPTOR_INFO* d);
void PackDescriptorInfo(DESCRIPTOR_INFO* d);

// Fetches (with DCF_FETCH) and checks a descriptor; returns only when every
// requested check passed. level is what the privilege flags compare with.
void CheckDescriptor(u32 site, u16 selector, DESCRIPTOR_INFO* d, u32 flags, u32 level, u32 vector, u32 npVector);

// Loads a segment register by the processor's rules for the current mode;
// raises the architectural exception on failure.
void SetSegReg(u32 seg, u16 selector);
// CS loaded by a real-mode or virtual-8086-mode transfer, its old value
// recorded for the rollback first.
void SetCsNonProtected(u16 selector);
// Installs an already checked descriptor.
void CommitSegReg(u32 seg, u16 selector, const DESCRIPTOR_INFO* d);
// Install a new CS or SS after a far transfer, a delivery, a return or a
// fast system call; the stored selector carries rpl. The old value is
// recorded in the register cache first.
void LoadCsDescriptor(u16 selector, const DESCRIPTOR_INFO* d, u32 rpl);
void LoadSsDescriptor(u16 selector, const DESCRIPTOR_INFO* d, u32 rpl);

// A data segment register made null: the selector with the null load
// descriptor (unusable), valid, loaded and modified in the cache.
void InstallNullSegReg(u32 seg, u16 selector);

// After a return to an outer privilege level: ES, DS, FS and GS that the
// new CPL may not use become null.
void NullifyInaccessibleSegRegs();
// Why a data segment register is unusable at the CPL: 0 usable (or null),
// 1 not valid, 2 system descriptor, 3 execute-only code, 4 privilege,
// 5 not present.
u32 SegRegUsableAtCpl(u32 seg);

// The cached descriptor of a segment, loaded first when stale.
inline DESCRIPTOR_INFO* SegCacheGet(u32 vcpu, u32 seg)
{
    const EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    if (MON_UNLIKELY(!(cpu->uSegSelLoadedMask & cpu->uSegDescrLoadedMask & (1u << seg))))
        LoadSegRegCache(seg);
    return &MonStateShare[vcpu].aSegRegDescrs[seg];
}

// A new base for the cached FS or GS (WRFSBASE, WRGSBASE, SWAPGS): the
// entry becomes current and is taken at the next guest entry.
void SegCacheSetBase(u32 vcpu, u32 seg, u64 base);

// Long mode active: EFER.LMA.
inline bool GuestLongMode(u32 vcpu) { return (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) != 0; }

// 64-bit code: long mode active and the L bit of the cached CS.
inline bool GuestIn64BitCode(u32 vcpu)
{
    return (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) && (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_L_BIT);
}

// The guest CPL: the DPL of the cached SS descriptor.
inline u32 GetGuestCpl(u32 vcpu) { return DescrDpl(SegCacheGet(vcpu, SEG_SS)->Descr64[0]); }

// For a segment model that maps native descriptors: loads each native
// segment into the cache and moves those with a null selector to the
// emulated set.
void SregModEmulateNullSels(u32 vcpu, SEG_MODEL* model);
// Copies the cached descriptor of a segment register into the monitor's
// shadow GDT or LDT slot of its selector, DPL set to the compressed ring;
// the remap refreshes it after a segment-model or monitor-GDT change.
// Map gives the record (null when the selector is one the monitor's own
// descriptors occupy); Remap gives 0 in that case.
ShadowDescr* MapSegRegDescriptor(u32 seg);
u32 RemapSegRegDescriptor(u32 seg);

} // namespace Mon
