// The register frame of hardware-assisted guest entry, shared by the VT-x
// and AMD-V entry paths: the general-register part of the VCPU's trap
// frame.
#pragma once

#ifdef __ASSEMBLER__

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

// RDI at the register frame: the guest's registers but RSP, RAX and RDI
// into it.
.macro STORE_GUEST_REGS_BUT_RAX
    movq    %rcx, R_RCX(%rdi)
    movq    %rdx, R_RDX(%rdi)
    movq    %rbx, R_RBX(%rdi)
    movq    %rbp, R_RBP(%rdi)
    movq    %rsi, R_RSI(%rdi)
    movq    %r8, R_R8(%rdi)
    movq    %r9, R_R9(%rdi)
    movq    %r10, R_R10(%rdi)
    movq    %r11, R_R11(%rdi)
    movq    %r12, R_R12(%rdi)
    movq    %r13, R_R13(%rdi)
    movq    %r14, R_R14(%rdi)
    movq    %r15, R_R15(%rdi)
.endm

#endif
