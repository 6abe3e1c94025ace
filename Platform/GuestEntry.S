// The hosted IRETQ into guest code and the way back into the monitor IDT's
// common entries (GuestExecutor.h).

#include "HwAsm.h"

#define REGS_RDI 0x40

#define FUNCTION(name) \
    .globl name; .hidden name; .type name, @function; name:
#define END(name) .size name, . - name

    .text

// RSP at the entry path's word, then the interrupt frame (RIP, CS,
// RFLAGS, RSP, SS); the guest's registers loaded. The executor runs on the
// stack below the frame and never returns.
FUNCTION(PlatGuestIretq)
    PLAT_PUSH_GUEST_REGS
    movq    %rsp, %rdi
    leaq    15 * 8(%rsp), %rsi
    subq    $8, %rsp
    callq   PlatGuestEntered
    ud2
END(PlatGuestIretq)

// void PlatGuestExit(const GuestRegs* regs, u64 stubTop, u64 entry):
// continues at entry with RSP at stubTop and the guest's registers.
FUNCTION(PlatGuestExit)
    movq    %rsi, %rsp
    pushq   %rdx
    movq    0x00(%rdi), %r15
    movq    0x08(%rdi), %r14
    movq    0x10(%rdi), %r13
    movq    0x18(%rdi), %r12
    movq    0x20(%rdi), %r11
    movq    0x28(%rdi), %r10
    movq    0x30(%rdi), %r9
    movq    0x38(%rdi), %r8
    movq    0x48(%rdi), %rsi
    movq    0x50(%rdi), %rbp
    movq    0x58(%rdi), %rbx
    movq    0x60(%rdi), %rdx
    movq    0x68(%rdi), %rcx
    movq    0x70(%rdi), %rax
    movq    REGS_RDI(%rdi), %rdi
    ret
END(PlatGuestExit)

    .section .note.GNU-stack, "", @progbits
