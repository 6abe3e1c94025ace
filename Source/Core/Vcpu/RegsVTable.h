// Guest register access: the table of operations through which every guest
// register that the VMCS or VMCB holds, or that lives in the processor's
// debug or control registers while the guest is out, is read and written.
// One instance works over the VMCS (through the VT-x register cache,
// Core/Hvt/Vtx/VmcsRegCache.h), one over the VMCB (Core/Hvt/Svm/Vmcb.cpp); the live one is
// chosen at initialisation by the host CPU's vendor. Also here: the
// isolation of the guest's debug registers while a debugger uses the
// processor's, the debug registers around a stay at the host, and the
// copies of the table-held registers into the state image.
#pragma once

#include "MonTypes.h"
#include "Hw.h"

namespace Mon {

using RegsGetFn = u64 (*)(u32 vcpu);
using RegsSetFn = void (*)(u32 vcpu, u64 value);
using RegsSetAttrFn = void (*)(u32 vcpu, u64 descriptorImage, u32 valid);
using RegsGetValidFn = u32 (*)(u32 vcpu);

// The 60 slots, in their fixed order.
struct RegsVTable {
    RegsGetFn GetGdtrLimit;      // 0
    RegsSetFn SetGdtrLimit;
    RegsGetFn GetGdtrBase;
    RegsSetFn SetGdtrBase;
    RegsGetFn GetIdtrLimit;
    RegsSetFn SetIdtrLimit;
    RegsGetFn GetIdtrBase;
    RegsSetFn SetIdtrBase;
    RegsGetFn GetLdtrSel;        // 8
    RegsSetFn SetLdtrSel;
    RegsGetFn GetLdtrLimit;
    RegsSetFn SetLdtrLimit;
    RegsGetFn GetLdtrBase;
    RegsSetFn SetLdtrBase;
    RegsGetFn GetLdtrAttr;       // 14
    RegsSetAttrFn SetLdtrAttr;
    RegsGetValidFn GetLdtrValid;
    RegsGetFn GetTrSel;          // 17
    RegsSetFn SetTrSel;
    RegsGetFn GetTrLimit;
    RegsSetFn SetTrLimit;
    RegsGetFn GetTrBase;
    RegsSetFn SetTrBase;
    RegsGetFn GetTrAttr;         // 23
    RegsSetAttrFn SetTrAttr;
    RegsGetValidFn GetTrValid;
    RegsGetFn GetRsp;            // 26
    RegsSetFn SetRsp;
    RegsGetFn GetRip;            // 28
    RegsSetFn SetRip;
    RegsGetFn GetRflags;         // 30
    RegsSetFn SetRflags;
    RegsGetFn GetSysenterCs;     // 32
    RegsSetFn SetSysenterCs;
    RegsGetFn GetSysenterEsp;
    RegsSetFn SetSysenterEsp;
    RegsGetFn GetSysenterEip;
    RegsSetFn SetSysenterEip;
    RegsGetFn GetKernelGSBase;   // 38
    RegsSetFn SetKernelGSBase;
    RegsGetFn GetDr0;            // 40
    RegsSetFn SetDr0;
    RegsGetFn GetDr1;
    RegsSetFn SetDr1;
    RegsGetFn GetDr2;
    RegsSetFn SetDr2;
    RegsGetFn GetDr3;
    RegsSetFn SetDr3;
    RegsGetFn GetDr6;            // 48
    RegsSetFn SetDr6;
    RegsGetFn GetDr7;
    RegsSetFn SetDr7;
    RegsGetFn GetCr0;            // 52
    RegsSetFn SetCr0;
    RegsGetFn GetCr2;
    RegsSetFn SetCr2;
    RegsGetFn GetCr3;
    RegsSetFn SetCr3;
    RegsGetFn GetCr4;            // 58
    RegsSetFn SetCr4;
};
MON_CHECK_SIZE(RegsVTable, 60 * 8);
MON_CHECK_OFFSET(RegsVTable, GetRsp, 26 * 8);
MON_CHECK_OFFSET(RegsVTable, GetRip, 28 * 8);
MON_CHECK_OFFSET(RegsVTable, GetRflags, 30 * 8);
MON_CHECK_OFFSET(RegsVTable, GetCr0, 52 * 8);
MON_CHECK_OFFSET(RegsVTable, GetCr4, 58 * 8);

// The two instances; the debug-register hook patches the live one.
extern RegsVTable RegsVTableIntel;
extern RegsVTable RegsVTableAmd;

// The live table, chosen once at initialisation by the host CPU's vendor;
// null before.
extern RegsVTable* g_pRegsVTable;

// Points g_pRegsVTable at the VMCS instance on an Intel host, else at the
// VMCB instance, whether or not hardware virtualisation is used later.
void RegsVTableSelect();

// A table that keeps every VCPU's RIP and RFLAGS as plain values in memory
// may say where; while it is the live table and its description the live
// one, the emulator's per-instruction reads and writes of the two go there
// in place of the calls.
struct RegsPlainFile {
    const RegsVTable* pTable;   // the table described
    const void* pBlocks;        // its array of MAX_VCPUS pointers, one to each VCPU's block (null until placed)
    u32 uRip;                   // RIP's offset in a block
    u32 uRflags;                // RFLAGS's
};
// The live table's description, or null when it has none.
extern const RegsPlainFile* g_pRegsPlainFile;
// The VMCB table's: each VCPU's VMCB (g_apVmcb) holds its RIP and RFLAGS.
extern const RegsPlainFile g_RegsPlainAmd;

// VCPU vcpu's block in the live table's plain file; null when the live
// table has none or the VCPU's block is not placed.
inline u8* RegsPlainBlock(u32 vcpu)
{
    const RegsPlainFile* f = g_pRegsPlainFile;
    if (!f || f->pTable != g_pRegsVTable)
        return nullptr;
    // The array holds pointers of the describer's type: copied, not read as u8*.
    u8* block;
    __builtin_memcpy(&block, static_cast<const u8*>(f->pBlocks) + vcpu * sizeof block, sizeof block);
    return block;
}

// A plain register (its offset in the description, its slots in the
// table) in the block RegsPlainBlock gave, or through the live table when
// it gave none.
template <u32 RegsPlainFile::*Offset, RegsGetFn RegsVTable::*Get>
inline u64 RegsPlainGet(const u8* block, u32 vcpu)
{
    return block ? *(const u64*)(block + g_pRegsPlainFile->*Offset) : (g_pRegsVTable->*Get)(vcpu);
}
template <u32 RegsPlainFile::*Offset, RegsSetFn RegsVTable::*Set>
inline void RegsPlainSet(u8* block, u32 vcpu, u64 value)
{
    if (block)
        *(u64*)(block + g_pRegsPlainFile->*Offset) = value;
    else
        (g_pRegsVTable->*Set)(vcpu, value);
}
inline u64 RegsGetRipIn(const u8* block, u32 vcpu) { return RegsPlainGet<&RegsPlainFile::uRip, &RegsVTable::GetRip>(block, vcpu); }
inline void RegsSetRipIn(u8* block, u32 vcpu, u64 value)
{
    RegsPlainSet<&RegsPlainFile::uRip, &RegsVTable::SetRip>(block, vcpu, value);
}
inline u64 RegsGetRflagsIn(const u8* block, u32 vcpu)
{
    return RegsPlainGet<&RegsPlainFile::uRflags, &RegsVTable::GetRflags>(block, vcpu);
}
inline void RegsSetRflagsIn(u8* block, u32 vcpu, u64 value)
{
    RegsPlainSet<&RegsPlainFile::uRflags, &RegsVTable::SetRflags>(block, vcpu, value);
}
inline u64 RegsGetRip(u32 vcpu) { return RegsGetRipIn(RegsPlainBlock(vcpu), vcpu); }
inline void RegsSetRip(u32 vcpu, u64 value) { RegsSetRipIn(RegsPlainBlock(vcpu), vcpu, value); }
inline void RegsSetRflags(u32 vcpu, u64 value) { RegsSetRflagsIn(RegsPlainBlock(vcpu), vcpu, value); }

// Slots 40-51 of the processor's DR0-DR3 and DR6: they act on the processor
// the code runs on, so callers use them only for the VCPU they run on.
template <u32 N> u64 RegsGetProcessorDr(u32) { return HwReadDr(N); }
template <u32 N> void RegsSetProcessorDr(u32, u64 value) { HwWriteDr(N, value); }

// --- guest debug-register isolation -------------------------------------------
// While a debugger uses the processor's debug registers, slots 40-51 of the
// live table read and write a per-VCPU shadow of the guest's.

// DR0, DR1, DR2, DR3, DR6 and DR7, in this order.
constexpr u32 REGS_DR_COUNT = 6;

// Slots 40-51.
struct RegsVTableDrSlots {
    RegsGetFn GetDr0;
    RegsSetFn SetDr0;
    RegsGetFn GetDr1;
    RegsSetFn SetDr1;
    RegsGetFn GetDr2;
    RegsSetFn SetDr2;
    RegsGetFn GetDr3;
    RegsSetFn SetDr3;
    RegsGetFn GetDr6;
    RegsSetFn SetDr6;
    RegsGetFn GetDr7;
    RegsSetFn SetDr7;
};

struct GUEST_DR_SHADOW {
    u64 uDr[REGS_DR_COUNT];
};

extern GUEST_DR_SHADOW GuestDrShadow[MAX_VCPUS];
extern u32 GuestDrIsolationCount[MAX_VCPUS];   // enables not yet matched by a disable
extern RegsVTableDrSlots RegsVTableDrSaved;     // slots 40-51 before the hook
extern volatile u32 RegsVTableDrHookCount;      // VCPUs with isolation on

// Once at first start: the isolation locks.
void GuestDrIsolationInit();
// Both return 1. The first enable of a VCPU moves its guest debug registers
// into its shadow (and the first of all VCPUs hooks the table); the last
// disable writes them back (and the last of all unhooks it).
u32 VcpuGuestDrIsolationEnable(u32 vcpu);
u32 VcpuGuestDrIsolationDisable(u32 vcpu);
// Writes DR0-DR3, DR6, DR7 through the setters the hook replaced; only
// while the table is hooked.
void RegsVTableDrWriteSaved(u32 vcpu, const u64* regs);
void RegsVTableDrHook();
void RegsVTableDrUnhook();
// Traces the live table's debug-register slots.
void MonDbgRegsVTableDrPrint();

// --- state image --------------------------------------------------------------
// Every VCPU's table-held registers into the saved-state copies (before
// suspend, with the other VCPUs at the host), and back (after resume).
void RegsVTableSaveAll();
void RegsVTableRestoreAll();

// --- bits of the registers that callers test -----------------------------------
constexpr u64 CR0_PE = 1ull << 0;
constexpr u64 CR0_MP = 1ull << 1;
constexpr u64 CR0_EM = 1ull << 2;
constexpr u64 CR0_TS = 1ull << 3;
constexpr u64 CR0_ET = 1ull << 4;
constexpr u64 CR0_NE = 1ull << 5;
constexpr u64 CR0_WP = 1ull << 16;
constexpr u64 CR0_NW = 1ull << 29;
constexpr u64 CR0_CD = 1ull << 30;
constexpr u64 CR0_PG = 1ull << 31;
constexpr u64 RFLAGS_IOPL_MASK = 3ull << 12;
constexpr u32 RFLAGS_IOPL_SHIFT = 12;
constexpr u64 RFLAGS_NT = 1ull << 14;
constexpr u64 RFLAGS_VM = 1ull << 17;

// --- stays at the host -----------------------------------------------------------
// DR0-DR3, DR6, DR7 of a VCPU's processor while the host runs.
struct HostDrSaveArea {
    u64 uDr[REGS_DR_COUNT];
};
extern HostDrSaveArea HostDrSave[MAX_VCPUS];

// On the current VCPU: save its debug registers and turn every breakpoint
// off before the host runs; load them all back afterwards.
void HostRetSaveDebugRegs();
void HostRetRestoreDebugRegs();

} // namespace Mon
