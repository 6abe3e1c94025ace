// Guest register access: the table of operations through which every guest
// register that the VMCS or VMCB holds, or that lives in the processor's
// debug or control registers while the guest is out, is read and written;
// and the debug registers around a stay at the host. So far the table is its
// shape and the live pointer; the VT-x and AMD-V instances come with the
// register access tables themselves.
#pragma once

#include "MonTypes.h"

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

// The live table, chosen once at initialisation by the host CPU's vendor.
extern RegsVTable* g_pRegsVTable;

// Chooses the live table (monitor initialisation).
void RegsVTableSelect();
// Prepares the isolation of the guest's debug registers (first start).
void GuestDrIsolationInit();

constexpr u64 CR0_PE = 1ull << 0;
constexpr u64 CR0_EM = 1ull << 2;
constexpr u64 CR0_TS = 1ull << 3;
constexpr u64 CR4_OSFXSR = 1ull << 9;
constexpr u64 RFLAGS_IOPL_MASK = 3ull << 12;
constexpr u32 RFLAGS_IOPL_SHIFT = 12;
constexpr u64 RFLAGS_VM = 1ull << 17;

// DR0-DR3, DR6, DR7 of a VCPU's processor while the host runs.
struct HostDrSaveArea {
    u64 uDr[6];
};
extern HostDrSaveArea HostDrSave[MAX_VCPUS];

// On the current VCPU: save its debug registers and turn every breakpoint
// off before the host runs; load them all back afterwards.
void HostRetSaveDebugRegs();
void HostRetRestoreDebugRegs();

} // namespace Mon
