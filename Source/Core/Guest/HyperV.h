// The Hyper-V interface offered to guests.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Non-zero while the interface is offered ("kernel.hyperv").
extern u32 g_bHvEnabled;

// The configured feature words of CPUID leaves 0x40000004 and 0x40000006
// ("kernel.hyperv.features.leaf4", "kernel.hyperv.features.leaf6").
extern u32 g_uHvLeaf4Features;
extern u32 g_uHvLeaf6Features;

// The interface's state as the guest's synthetic MSRs set it.
struct HvState {
    u32 bHypercallEnable;
    u64 uGuestOsId;
    u64 uHypercallPagePhyIdx;   // guest page number
    u64 uApicAssistPageMsr[MAX_VCPUS];
    u32 bRefTscEnable;
    u64 uRefTscPagePhyIdx;
};
extern HvState g_HvState;

// What is not saved: the hypercall page's guest-linear address (0 until a
// call has shown it), and whether the page carries the mirror record.
struct HvRuntime {
    u64 uHypercallPageLinear;
    u32 bNoMirrorRecord;
};
extern HvRuntime g_HvRuntime;

// The code area of the hypercall page, and the mirror record after it.
constexpr u32 HV_CODE_SIZE = 100;
constexpr u32 HV_MIRROR_OFFSET = 0xFD0;
constexpr u32 HV_MIRROR_SIZE = 48;
constexpr u32 HV_MIRROR_MAGIC = 0x48505256;
constexpr u32 HV_MIRROR_VERSION = 0x20002;

// The record at HV_MIRROR_OFFSET of the hypercall page; each VCPU's APIC
// assist MSR lies below it, 8 bytes a VCPU.
struct HvMirrorRecord {
    u64 uRefTscMsr;
    u64 uGuestOsId;
    u64 uHypercallPagePhyIdx;
    u32 uCodeSize;
    u32 uEntrySize;
    u32 uVcpuCount;
    u32 uVersion;
    u32 uRecordSize;
    u32 uMagic;
};
static_assert(sizeof(HvMirrorRecord) == HV_MIRROR_SIZE, "the page's layout");

// The reference TSC page as the guest reads it.
struct HvRefTscPage {
    u32 uSequence;
    u32 uReserved;
    u64 uScale;
    i64 iOffset;
};
static_assert(sizeof(HvRefTscPage) == 24, "the guest's layout");

// The hypercall status words the monitor answers with (the published
// interface's values) and the parts of the input value.
constexpr u64 HV_STATUS_SUCCESS = 0;
constexpr u64 HV_STATUS_INVALID_HYPERCALL_CODE = 2;
constexpr u64 HV_STATUS_INVALID_PARAMETER = 5;
constexpr u64 HV_STATUS_ACCESS_DENIED = 6;
constexpr u32 HV_CALL_SWITCH_VA = 1;
constexpr u32 HV_CALL_FLUSH_SPACE = 2;
constexpr u32 HV_CALL_FLUSH_LIST = 3;
constexpr u32 HV_CALL_NOTIFY_IDLE = 7;
constexpr u64 HV_CALL_FAST = 1ull << 16;
constexpr u32 HV_FLUSH_ALL_PROCESSORS = 1;
constexpr u32 HV_FLUSH_ALL_SPACES = 2;
// The dispatch kinds: the hypercall page's gate call, and an older VMCALL.
constexpr u32 HV_KIND_GATE = 8;
constexpr u32 HV_KIND_OLD = 4;

// The interface state and its flag (first start).
void HvInit();
// The guest's synthetic MSRs back to their power-on values (a machine
// reset); the interface stays as the settings chose it.
void HvMachineReset();
// The synthetic MSRs 0x40000000-0x40000002, 0x40000020-0x40000021 and
// 0x40000070-0x40000073 of the VCPU.
u64 HvReadMsr(u32 vcpu, u32 msr);
void HvWriteMsr(u32 vcpu, u32 msr, u64 value);
// A Hyper-V hypercall of the current VCPU, by VMCALL number 4 or 8: the
// tools gate's monitor call (the hypercall page) arrives as 8, with the
// three operands on the guest stack. The caller has checked CPL 0.
void HvHypercall(u32 vmcallNumber);
// The hypercall page's code for a 64-bit (wide) or 32-bit code segment;
// its length.
u32 HvHypercallCode(bool wide, u8 code[HV_CODE_SIZE]);
// A guest page number the interface may read and write: guest RAM.
bool HvPageInRam(u64 page);
// The reference TSC page's scale for a TSC rate: 100 ns units in 2^64ths.
u64 HvRefTscScale(u64 hz);
// (Re)writes the reference TSC page, the mirror record and its entries.
void HvWriteRefTscPage();
void HvWriteMirrorRecord();
void HvWriteMirrorEntry(u32 vcpu);
// Around a state image: the reference time is kept across a change of the
// TSC rate.
void HvRefTscBeforeSuspend();
void HvRefTscAfterResume();
// Each VCPU's APIC-assist word: both low bits set while the assist page is
// enabled and an EOI is pending.
extern volatile u32 g_auHvApicAssist[MAX_VCPUS];
// 1 when the guest cleared its APIC-assist word: an implicit EOI is due.
u32 HvApicAssistCheckEoi(u32 vcpu);
// After the acknowledge emptied IRR: with the assist page enabled, tells
// the guest no EOI is needed for the vector and records an assisted EOI as
// outstanding.
void HvApicAssistSetNoEoi(u32 vcpu, u32 vector);

} // namespace Mon
