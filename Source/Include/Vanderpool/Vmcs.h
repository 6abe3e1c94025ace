// VMX definitions: VMCS field encodings, control bits, exit reasons, the
// capability MSRs and the VM-instruction error numbers.
//
// An encoding says what the field is: bit 0 the access type (1: the high 32
// bits of a 64-bit field), bits 1-9 the index, bits 10-11 the type (0
// control, 1 read-only exit information, 2 guest state, 3 host state) and
// bits 13-14 the width (0 16-bit, 1 64-bit, 2 32-bit, 3 natural width).
#pragma once

#include "MonTypes.h"

namespace Mon {

enum VmcsFieldWidth : u32 {
    VMCS_WIDTH_16 = 0,
    VMCS_WIDTH_64 = 1,
    VMCS_WIDTH_32 = 2,
    VMCS_WIDTH_NATURAL = 3,
};

enum VmcsFieldType : u32 {
    VMCS_TYPE_CONTROL = 0,
    VMCS_TYPE_EXIT_INFO = 1,
    VMCS_TYPE_GUEST = 2,
    VMCS_TYPE_HOST = 3,
};

constexpr u32 VMCS_ENC_ACCESS_HIGH = 0x1;

inline constexpr VmcsFieldWidth VmcsEncodingWidth(u32 encoding) { return (VmcsFieldWidth)((encoding >> 13) & 3); }
inline constexpr VmcsFieldType VmcsEncodingType(u32 encoding) { return (VmcsFieldType)((encoding >> 10) & 3); }

enum VmcsField : u32 {
    // 16-bit control.
    VMCS_VPID = 0x0000,

    // 16-bit guest state.
    VMCS_GUEST_ES_SEL = 0x0800,
    VMCS_GUEST_CS_SEL = 0x0802,
    VMCS_GUEST_SS_SEL = 0x0804,
    VMCS_GUEST_DS_SEL = 0x0806,
    VMCS_GUEST_FS_SEL = 0x0808,
    VMCS_GUEST_GS_SEL = 0x080A,
    VMCS_GUEST_LDTR_SEL = 0x080C,
    VMCS_GUEST_TR_SEL = 0x080E,
    VMCS_GUEST_INTR_STATUS = 0x0810,

    // 16-bit host state.
    VMCS_HOST_ES_SEL = 0x0C00,
    VMCS_HOST_CS_SEL = 0x0C02,
    VMCS_HOST_SS_SEL = 0x0C04,
    VMCS_HOST_DS_SEL = 0x0C06,
    VMCS_HOST_FS_SEL = 0x0C08,
    VMCS_HOST_GS_SEL = 0x0C0A,
    VMCS_HOST_TR_SEL = 0x0C0C,

    // 64-bit control.
    VMCS_IO_BITMAP_A = 0x2000,
    VMCS_IO_BITMAP_B = 0x2002,
    VMCS_MSR_BITMAP = 0x2004,
    VMCS_EXIT_MSR_STORE_ADDR = 0x2006,
    VMCS_EXIT_MSR_LOAD_ADDR = 0x2008,
    VMCS_ENTRY_MSR_LOAD_ADDR = 0x200A,
    VMCS_TSC_OFFSET = 0x2010,
    VMCS_VIRTUAL_APIC_ADDR = 0x2012,
    VMCS_APIC_ACCESS_ADDR = 0x2014,
    VMCS_EPT_POINTER = 0x201A,

    // 64-bit read-only exit information.
    VMCS_GUEST_PHYSICAL_ADDR = 0x2400,

    // 64-bit guest state.
    VMCS_GUEST_VMCS_LINK_PTR = 0x2800,
    VMCS_GUEST_DEBUGCTL = 0x2802,
    VMCS_GUEST_PAT = 0x2804,
    VMCS_GUEST_EFER = 0x2806,
    VMCS_GUEST_PERF_GLOBAL_CTRL = 0x2808,
    VMCS_GUEST_PDPTE0 = 0x280A,
    VMCS_GUEST_PDPTE1 = 0x280C,
    VMCS_GUEST_PDPTE2 = 0x280E,
    VMCS_GUEST_PDPTE3 = 0x2810,

    // 32-bit control.
    VMCS_PIN_BASED_CONTROLS = 0x4000,
    VMCS_PROC_BASED_CONTROLS = 0x4002,
    VMCS_EXCEPTION_BITMAP = 0x4004,
    VMCS_PF_ERROR_CODE_MASK = 0x4006,
    VMCS_PF_ERROR_CODE_MATCH = 0x4008,
    VMCS_CR3_TARGET_COUNT = 0x400A,
    VMCS_EXIT_CONTROLS = 0x400C,
    VMCS_EXIT_MSR_STORE_COUNT = 0x400E,
    VMCS_EXIT_MSR_LOAD_COUNT = 0x4010,
    VMCS_ENTRY_CONTROLS = 0x4012,
    VMCS_ENTRY_MSR_LOAD_COUNT = 0x4014,
    VMCS_ENTRY_INT_INFO = 0x4016,
    VMCS_ENTRY_EXCEPTION_ERROR = 0x4018,
    VMCS_ENTRY_INSTRUCTION_LENGTH = 0x401A,
    VMCS_TPR_THRESHOLD = 0x401C,
    VMCS_PROC_BASED_CONTROLS2 = 0x401E,
    VMCS_PLE_GAP = 0x4020,
    VMCS_PLE_WINDOW = 0x4022,

    // 32-bit read-only exit information.
    VMCS_VM_INSTRUCTION_ERROR = 0x4400,
    VMCS_EXIT_REASON = 0x4402,
    VMCS_EXIT_INT_INFO = 0x4404,
    VMCS_EXIT_INT_ERROR = 0x4406,
    VMCS_IDT_VECTORING_INFO = 0x4408,
    VMCS_IDT_VECTORING_ERROR = 0x440A,
    VMCS_EXIT_INSTRUCTION_LENGTH = 0x440C,
    VMCS_EXIT_INSTRUCTION_INFO = 0x440E,

    // 32-bit guest state.
    VMCS_GUEST_ES_LIMIT = 0x4800,
    VMCS_GUEST_CS_LIMIT = 0x4802,
    VMCS_GUEST_SS_LIMIT = 0x4804,
    VMCS_GUEST_DS_LIMIT = 0x4806,
    VMCS_GUEST_FS_LIMIT = 0x4808,
    VMCS_GUEST_GS_LIMIT = 0x480A,
    VMCS_GUEST_LDTR_LIMIT = 0x480C,
    VMCS_GUEST_TR_LIMIT = 0x480E,
    VMCS_GUEST_GDTR_LIMIT = 0x4810,
    VMCS_GUEST_IDTR_LIMIT = 0x4812,
    VMCS_GUEST_ES_AR = 0x4814,
    VMCS_GUEST_CS_AR = 0x4816,
    VMCS_GUEST_SS_AR = 0x4818,
    VMCS_GUEST_DS_AR = 0x481A,
    VMCS_GUEST_FS_AR = 0x481C,
    VMCS_GUEST_GS_AR = 0x481E,
    VMCS_GUEST_LDTR_AR = 0x4820,
    VMCS_GUEST_TR_AR = 0x4822,
    VMCS_GUEST_INTERRUPTIBILITY = 0x4824,
    VMCS_GUEST_ACTIVITY_STATE = 0x4826,
    VMCS_GUEST_SMBASE = 0x4828,
    VMCS_GUEST_SYSENTER_CS = 0x482A,
    VMCS_GUEST_PREEMPTION_TIMER = 0x482E,

    // 32-bit host state.
    VMCS_HOST_SYSENTER_CS = 0x4C00,

    // Natural-width control.
    VMCS_CR0_GUEST_HOST_MASK = 0x6000,
    VMCS_CR4_GUEST_HOST_MASK = 0x6002,
    VMCS_CR0_READ_SHADOW = 0x6004,
    VMCS_CR4_READ_SHADOW = 0x6006,
    VMCS_CR3_TARGET_VALUE0 = 0x6008,

    // Natural-width read-only exit information.
    VMCS_EXIT_QUALIFICATION = 0x6400,
    VMCS_GUEST_LINEAR_ADDR = 0x640A,

    // Natural-width guest state.
    VMCS_GUEST_CR0 = 0x6800,
    VMCS_GUEST_CR3 = 0x6802,
    VMCS_GUEST_CR4 = 0x6804,
    VMCS_GUEST_ES_BASE = 0x6806,
    VMCS_GUEST_CS_BASE = 0x6808,
    VMCS_GUEST_SS_BASE = 0x680A,
    VMCS_GUEST_DS_BASE = 0x680C,
    VMCS_GUEST_FS_BASE = 0x680E,
    VMCS_GUEST_GS_BASE = 0x6810,
    VMCS_GUEST_LDTR_BASE = 0x6812,
    VMCS_GUEST_TR_BASE = 0x6814,
    VMCS_GUEST_GDTR_BASE = 0x6816,
    VMCS_GUEST_IDTR_BASE = 0x6818,
    VMCS_GUEST_DR7 = 0x681A,
    VMCS_GUEST_RSP = 0x681C,
    VMCS_GUEST_RIP = 0x681E,
    VMCS_GUEST_RFLAGS = 0x6820,
    VMCS_GUEST_PENDING_DBG_EXCEPTIONS = 0x6822,
    VMCS_GUEST_SYSENTER_ESP = 0x6824,
    VMCS_GUEST_SYSENTER_EIP = 0x6826,

    // Natural-width host state.
    VMCS_HOST_CR0 = 0x6C00,
    VMCS_HOST_CR3 = 0x6C02,
    VMCS_HOST_CR4 = 0x6C04,
    VMCS_HOST_FS_BASE = 0x6C06,
    VMCS_HOST_GS_BASE = 0x6C08,
    VMCS_HOST_TR_BASE = 0x6C0A,
    VMCS_HOST_GDTR_BASE = 0x6C0C,
    VMCS_HOST_IDTR_BASE = 0x6C0E,
    VMCS_HOST_SYSENTER_ESP = 0x6C10,
    VMCS_HOST_SYSENTER_EIP = 0x6C12,
    VMCS_HOST_RSP = 0x6C14,
    VMCS_HOST_RIP = 0x6C16,
};

// The segment fields of segment register i (0 ES .. 5 GS) are i fields
// apart in each group.
inline constexpr u32 VmcsGuestSegSel(u32 i) { return VMCS_GUEST_ES_SEL + 2 * i; }
inline constexpr u32 VmcsGuestSegBase(u32 i) { return VMCS_GUEST_ES_BASE + 2 * i; }
inline constexpr u32 VmcsGuestSegLimit(u32 i) { return VMCS_GUEST_ES_LIMIT + 2 * i; }
inline constexpr u32 VmcsGuestSegAr(u32 i) { return VMCS_GUEST_ES_AR + 2 * i; }
inline constexpr u32 VmcsCr3TargetValue(u32 i) { return VMCS_CR3_TARGET_VALUE0 + 2 * i; }

// Segment access rights as VMX keeps them: the descriptor's access byte in
// bits 0-7, AVL, L, D/B and G in bits 12-15, and "unusable" in bit 16.
constexpr u32 VMX_AR_DESCRIPTOR_BITS = 0xF0FF;
constexpr u32 VMX_AR_UNUSABLE = 0x10000;

// Pin-based VM-execution controls.
enum VmxPinBasedControl : u32 {
    VMX_PIN_EXTERNAL_INTERRUPT = 0x1,
    VMX_PIN_NMI = 0x8,
    VMX_PIN_VIRTUAL_NMI = 0x20,
    VMX_PIN_PREEMPTION_TIMER = 0x40,
};

// Primary processor-based VM-execution controls.
enum VmxProcBasedControl : u32 {
    VMX_PROC_INTERRUPT_WINDOW = 0x4,
    VMX_PROC_TSC_OFFSET = 0x8,
    VMX_PROC_HLT = 0x80,
    VMX_PROC_INVLPG = 0x200,
    VMX_PROC_MWAIT = 0x400,
    VMX_PROC_RDPMC = 0x800,
    VMX_PROC_RDTSC = 0x1000,
    VMX_PROC_CR3_LOAD = 0x8000,
    VMX_PROC_CR3_STORE = 0x10000,
    VMX_PROC_CR8_LOAD = 0x80000,
    VMX_PROC_CR8_STORE = 0x100000,
    VMX_PROC_TPR_SHADOW = 0x200000,
    VMX_PROC_NMI_WINDOW = 0x400000,
    VMX_PROC_MOV_DR = 0x800000,
    VMX_PROC_UNCONDITIONAL_IO = 0x1000000,
    VMX_PROC_IO_BITMAPS = 0x2000000,
    VMX_PROC_MONITOR_TRAP = 0x8000000,
    VMX_PROC_MSR_BITMAPS = 0x10000000,
    VMX_PROC_MONITOR = 0x20000000,
    VMX_PROC_PAUSE = 0x40000000,
    VMX_PROC_SECONDARY = 0x80000000,
};

// Secondary processor-based VM-execution controls.
enum VmxProcBasedControl2 : u32 {
    VMX_PROC2_APIC_ACCESS = 0x1,
    VMX_PROC2_EPT = 0x2,
    VMX_PROC2_DESCRIPTOR_TABLE = 0x4,
    VMX_PROC2_RDTSCP = 0x8,
    VMX_PROC2_X2APIC = 0x10,
    VMX_PROC2_VPID = 0x20,
    VMX_PROC2_WBINVD = 0x40,
    VMX_PROC2_UNRESTRICTED_GUEST = 0x80,
    VMX_PROC2_PAUSE_LOOP = 0x400,
};

// VM-exit controls.
enum VmxExitControl : u32 {
    VMX_EXIT_SAVE_DEBUG = 0x4,
    VMX_EXIT_HOST_64 = 0x200,
    VMX_EXIT_ACK_INTERRUPT = 0x8000,
    VMX_EXIT_SAVE_PREEMPTION_TIMER = 0x400000,
};

// VM-entry controls.
enum VmxEntryControl : u32 {
    VMX_ENTRY_LOAD_DEBUG = 0x4,
    VMX_ENTRY_IA32E_GUEST = 0x200,
};

// Interruption information (VM-entry, VM-exit and IDT-vectoring): vector
// in bits 0-7, type in bits 8-10, error-code valid in bit 11, valid in
// bit 31.
constexpr u32 VMX_INT_INFO_VECTOR = 0xFF;
constexpr u32 VMX_INT_INFO_TYPE_SHIFT = 8;
constexpr u32 VMX_INT_INFO_TYPE_MASK = 0x700;
constexpr u32 VMX_INT_INFO_ERROR_CODE = 0x800;
constexpr u32 VMX_INT_INFO_VALID = 0x80000000;

enum VmxInterruptionType : u32 {
    VMX_INT_TYPE_EXTERNAL = 0,
    VMX_INT_TYPE_NMI = 2,
    VMX_INT_TYPE_HARDWARE_EXCEPTION = 3,
    VMX_INT_TYPE_SOFTWARE_INTERRUPT = 4,
    VMX_INT_TYPE_PRIV_SOFTWARE_EXCEPTION = 5,
    VMX_INT_TYPE_SOFTWARE_EXCEPTION = 6,
};

inline constexpr u32 VmxIntInfoType(u32 info) { return (info & VMX_INT_INFO_TYPE_MASK) >> VMX_INT_INFO_TYPE_SHIFT; }

// Guest interruptibility state.
enum VmxInterruptibility : u32 {
    VMX_BLOCKING_STI = 0x1,
    VMX_BLOCKING_MOV_SS = 0x2,
    VMX_BLOCKING_NMI = 0x8,
};

// Basic exit reasons; bit 31 of the exit reason marks a failed VM entry.
enum VmxExitReason : u32 {
    VMX_EXIT_EXCEPTION = 0,
    VMX_EXIT_EXTERNAL_INTERRUPT = 1,
    VMX_EXIT_TRIPLE_FAULT = 2,
    VMX_EXIT_INTERRUPT_WINDOW = 7,
    VMX_EXIT_NMI_WINDOW = 8,
    VMX_EXIT_TASK_SWITCH = 9,
    VMX_EXIT_CPUID = 10,
    VMX_EXIT_GETSEC = 11,
    VMX_EXIT_HLT = 12,
    VMX_EXIT_INVD = 13,
    VMX_EXIT_INVLPG = 14,
    VMX_EXIT_VMCALL = 18,
    VMX_EXIT_CR_ACCESS = 28,
    VMX_EXIT_DR_ACCESS = 29,
    VMX_EXIT_IO = 30,
    VMX_EXIT_RDMSR = 31,
    VMX_EXIT_WRMSR = 32,
    VMX_EXIT_INVALID_GUEST_STATE = 33,
    VMX_EXIT_MSR_LOADING = 34,
    VMX_EXIT_MONITOR = 39,
    VMX_EXIT_PAUSE = 40,
    VMX_EXIT_MACHINE_CHECK = 41,
    VMX_EXIT_TPR_BELOW_THRESHOLD = 43,
    VMX_EXIT_APIC_ACCESS = 44,
    VMX_EXIT_EPT_VIOLATION = 48,
    VMX_EXIT_EPT_MISCONFIG = 49,
    VMX_EXIT_INVEPT = 50,
    VMX_EXIT_PREEMPTION_TIMER = 52,
    VMX_EXIT_INVVPID = 53,
    VMX_EXIT_REASONS = 56,
};
constexpr u32 VMX_EXIT_ENTRY_FAILURE = 0x80000000;

// Capability MSRs.
enum VmxCapabilityMsr : u32 {
    MSR_IA32_VMX_BASIC = 0x480,
    MSR_IA32_VMX_PINBASED_CTLS = 0x481,
    MSR_IA32_VMX_PROCBASED_CTLS = 0x482,
    MSR_IA32_VMX_EXIT_CTLS = 0x483,
    MSR_IA32_VMX_ENTRY_CTLS = 0x484,
    MSR_IA32_VMX_MISC = 0x485,
    MSR_IA32_VMX_CR0_FIXED0 = 0x486,
    MSR_IA32_VMX_CR0_FIXED1 = 0x487,
    MSR_IA32_VMX_CR4_FIXED0 = 0x488,
    MSR_IA32_VMX_CR4_FIXED1 = 0x489,
    MSR_IA32_VMX_VMCS_ENUM = 0x48A,
    MSR_IA32_VMX_PROCBASED_CTLS2 = 0x48B,
    MSR_IA32_VMX_EPT_VPID_CAP = 0x48C,
};

// Bits of IA32_VMX_EPT_VPID_CAP: the INVEPT and INVVPID types offered.
constexpr u64 VMX_CAP_INVEPT_SINGLE_CONTEXT = 1ull << 25;
constexpr u64 VMX_CAP_INVVPID_ADDRESS = 1ull << 40;
constexpr u64 VMX_CAP_INVVPID_SINGLE_CONTEXT = 1ull << 41;
constexpr u64 VMX_CAP_INVVPID_ALL_CONTEXT = 1ull << 42;

// INVEPT and INVVPID types.
enum VmxInvalidationType : u32 {
    VMX_INVVPID_ADDRESS = 0,
    VMX_INV_SINGLE_CONTEXT = 1,
    VMX_INV_ALL_CONTEXT = 2,
};

// The memory operand of INVEPT (EPT pointer) and INVVPID (VPID and linear
// address).
struct VmxInvDescriptor {
    u64 uFirst;
    u64 uSecond;
};

// VM-instruction error numbers (the VM-instruction error field).
enum VmInstructionError : u32 {
    VMXERR_VMCLEAR_INVALID_ADDRESS = 2,
    VMXERR_VMCLEAR_VMXON_POINTER = 3,
    VMXERR_VMLAUNCH_NOT_CLEAR = 4,
    VMXERR_VMRESUME_NOT_LAUNCHED = 5,
    VMXERR_INVALID_CONTROL_FIELDS = 7,
    VMXERR_INVALID_HOST_STATE = 8,
    VMXERR_VMPTRLD_INVALID_ADDRESS = 9,
    VMXERR_VMPTRLD_VMXON_POINTER = 10,
    VMXERR_VMPTRLD_BAD_REVISION = 11,
    VMXERR_UNSUPPORTED_COMPONENT = 12,
    VMXERR_VMWRITE_READ_ONLY = 13,
    VMXERR_VMXON_IN_ROOT = 15,
    VMXERR_INVALID_INVEPT_INVVPID = 28,
};

} // namespace Mon
