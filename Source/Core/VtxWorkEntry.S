// VT-x guest entry and exit. The guest's general registers live in the
// VCPU's register frame: the general-register part of its trap frame, which
// ends where the host RSP of the VMCS starts. An entry loads them from
// there; the exit pushes them back, so that every exit begins with the same
// stack and the stack does not grow by a level per exit.
//
// VMLAUNCH and VMRESUME are the processor layer's (HwAsm.h): the real
// instructions in the image, the stand-in's simulated VMX in the hosted
// build.

#include "HwAsm.h"

// Register frame slots, from R15 at the lowest address up to RAX.
#define R_R15   0x00
#define R_R14   0x08
#define R_R13   0x10
#define R_R12   0x18
#define R_R11   0x20
#define R_R10   0x28
#define R_R9    0x30
#define R_R8    0x38
#define R_RDI   0x40
#define R_RSI   0x48
#define R_RBP   0x50
#define R_RBX   0x60
#define R_RDX   0x68
#define R_RCX   0x70
#define R_RAX   0x78

#define FUNCTION(name) \
    .globl name; .hidden name; .type name, @function; name:
#define END(name) .size name, . - name

// RDI at the register frame: every guest register but RSP, RDI last.
.macro LOAD_GUEST_REGS
    movq    R_RAX(%rdi), %rax
    movq    R_RCX(%rdi), %rcx
    movq    R_RDX(%rdi), %rdx
    movq    R_RBX(%rdi), %rbx
    movq    R_RBP(%rdi), %rbp
    movq    R_RSI(%rdi), %rsi
    movq    R_R8(%rdi), %r8
    movq    R_R9(%rdi), %r9
    movq    R_R10(%rdi), %r10
    movq    R_R11(%rdi), %r11
    movq    R_R12(%rdi), %r12
    movq    R_R13(%rdi), %r13
    movq    R_R14(%rdi), %r14
    movq    R_R15(%rdi), %r15
    movq    R_RDI(%rdi), %rdi
.endm

    .text

// u32 VtxEnterGuest(const u64* registerFrame, u32 resume): comes back only
// when the entry failed, with the status word; the callee-saved registers
// are restored then.
FUNCTION(VtxEnterGuest)
    pushq   %rbx
    pushq   %rbp
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    testl   %esi, %esi
    jnz     1f
    LOAD_GUEST_REGS
    HW_VMX_ENTER 0
    jmp     2f
1:  LOAD_GUEST_REGS
    HW_VMX_ENTER 1
2:  popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbp
    popq    %rbx
    ret
END(VtxEnterGuest)

// The host RIP of every VMCS, with RSP at the host RSP: the top of the
// register frame. RSP ends at the frame's base, with the RSP slot holding
// a copy of RAX (the guest RSP lives in the VMCS).
FUNCTION(VtxExitEntry)
    PUSH_FRAME_REGS
    subq    $8, %rsp
    HW_LOAD_MONITOR_SEGMENTS
    addq    $8, %rsp
    cld
    callq   VtxSaveGuest
    ud2
END(VtxExitEntry)

    .section .note.GNU-stack, "", @progbits
