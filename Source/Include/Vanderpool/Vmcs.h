// VMX definitions: VMCS field encodings and the VM-instruction error numbers.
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

    // 32-bit read-only exit information.
    VMCS_VM_INSTRUCTION_ERROR = 0x4400,
    VMCS_EXIT_REASON = 0x4402,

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

    // Natural-width control fields.
    VMCS_CR0_GUEST_HOST_MASK = 0x6000,
    VMCS_CR4_GUEST_HOST_MASK = 0x6002,
    VMCS_CR0_READ_SHADOW = 0x6004,
    VMCS_CR4_READ_SHADOW = 0x6006,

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
};

// Segment access rights as VMX keeps them: the descriptor's access byte in
// bits 0-7, AVL, L, D/B and G in bits 12-15, and "unusable" in bit 16.
constexpr u32 VMX_AR_DESCRIPTOR_BITS = 0xF0FF;
constexpr u32 VMX_AR_UNUSABLE = 0x10000;

// VM-instruction error numbers (the VM-instruction error field).
enum VmInstructionError : u32 {
    VMXERR_VMCLEAR_INVALID_ADDRESS = 2,
    VMXERR_VMCLEAR_VMXON_POINTER = 3,
    VMXERR_VMLAUNCH_NOT_CLEAR = 4,
    VMXERR_VMRESUME_NOT_LAUNCHED = 5,
    VMXERR_VMPTRLD_INVALID_ADDRESS = 9,
    VMXERR_VMPTRLD_VMXON_POINTER = 10,
    VMXERR_VMPTRLD_BAD_REVISION = 11,
    VMXERR_UNSUPPORTED_COMPONENT = 12,
    VMXERR_VMWRITE_READ_ONLY = 13,
    VMXERR_VMXON_IN_ROOT = 15,
};

} // namespace Mon
