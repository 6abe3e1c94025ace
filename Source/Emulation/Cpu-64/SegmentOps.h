// The guest segment cache of each VCPU (selectors and decoded descriptors
// in MON_STATE_SHARE, made current on demand), the fetch and decoding of
// guest descriptors, the descriptor checks of far transfers, task switches
// and event delivery, and the loading of segment registers by the
// processor's rules for the current mode.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/DescrTab/DescrTabState.h"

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

// Fetches (with DCF_FETCH) and checks a descriptor; returns only when every
// requested check passed. level is what the privilege flags compare with.
void CheckDescriptor(u32 site, u16 selector, DESCRIPTOR_INFO* d, u32 flags, u32 level, u32 vector, u32 npVector);

// CS loaded by a real-mode or virtual-8086-mode transfer, its old value
// recorded for the rollback first.
void SetCsNonProtected(u16 selector);
// Installs an already checked descriptor.
void CommitSegReg(u32 seg, u16 selector, const DESCRIPTOR_INFO* d);

// A data segment register made null: the selector with the null load
// descriptor (unusable), valid, loaded and modified in the cache.
void InstallNullSegReg(u32 seg, u16 selector);

// Loads LDTR from the GDT (a null selector empties it): a selector of no
// LDT raises invalidVector, an absent LDT absentVector, each with the
// selector (LLDT: #GP and #NP; a task switch: #TS for both).
void LoadLdtr(u16 selector, u32 invalidVector, u32 absentVector);

// After a return to an outer privilege level: ES, DS, FS and GS that the
// new CPL may not use become null.
void NullifyInaccessibleSegRegs();
// Why a data segment register is unusable at the CPL: 0 usable (or null),
// 1 not valid, 2 system descriptor, 3 execute-only code, 4 privilege,
// 5 not present.
u32 SegRegUsableAtCpl(u32 seg);

} // namespace Mon
