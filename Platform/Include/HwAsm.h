// The processor layer of the entry and exit paths (EntryExit.S) in the
// hosted build: the segment registers are the simulated processor's, and
// the IRETQ into guest code goes to the stand-in's guest executor
// (GuestExecutor.h), which comes back through the monitor IDT's common
// entries with the next exit.
#pragma once

#include "HwAsmCommon.h"

#ifdef __ASSEMBLER__

// The helpers are plain calls: the caller-saved registers are free at each
// use, and RSP is 8 bytes off a 16-byte boundary (at a trap frame or 32
// bytes above one).

.macro HW_LOAD_FRAME_SEGMENTS mask
    movq    %rsp, %rdi
    movl    $(\mask), %esi
    subq    $8, %rsp
    callq   PlatLoadFrameSegments
    addq    $8, %rsp
.endm

.macro HW_PUSH_FRAME_SEGMENTS
    subq    $32, %rsp
    movq    %rsp, %rdi
    subq    $8, %rsp
    callq   PlatStoreFrameSegments
    addq    $8, %rsp
.endm

.macro HW_LOAD_MONITOR_SEGMENTS
    subq    $8, %rsp
    callq   PlatLoadMonitorSegments
    addq    $8, %rsp
.endm

.macro HW_IRETQ_TO_GUEST path
    pushq   $(\path)
    jmp     PlatGuestIretq
.endm

// A GuestRegs record (GuestExecutor.h) of the registers, at RSP.
.macro PLAT_PUSH_GUEST_REGS
    pushq   %rax
    pushq   %rcx
    pushq   %rdx
    pushq   %rbx
    pushq   %rbp
    pushq   %rsi
    pushq   %rdi
    pushq   %r8
    pushq   %r9
    pushq   %r10
    pushq   %r11
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
.endm

// A process has no stack at the guest's RSP: the stand-in's SYSCALL
// enters the gate on a scratch stack of the thread whose top word is the
// guest's RSP, and PlatSyscallGateStack does on the simulated GS, from
// record 0 at `share`, what the image's instructions do, giving the VCPU's SYSCALL stack. The registers
// are taken from the scratch stack after the move, RBX last.
.macro HW_SYSCALL_GATE_STACK share
    PLAT_PUSH_GUEST_REGS
    movq    15 * 8(%rsp), %rdi
    leaq    \share(%rip), %rsi
    movq    %rsp, %rbx
    andq    $-16, %rsp
    callq   PlatSyscallGateStack
    movq    %rax, %rsp
    pushq   15 * 8(%rbx)
    movq    0x00(%rbx), %r15
    movq    0x08(%rbx), %r14
    movq    0x10(%rbx), %r13
    movq    0x18(%rbx), %r12
    movq    0x20(%rbx), %r11
    movq    0x28(%rbx), %r10
    movq    0x30(%rbx), %r9
    movq    0x38(%rbx), %r8
    movq    0x40(%rbx), %rdi
    movq    0x48(%rbx), %rsi
    movq    0x50(%rbx), %rbp
    movq    0x60(%rbx), %rdx
    movq    0x68(%rbx), %rcx
    movq    0x70(%rbx), %rax
    movq    0x58(%rbx), %rbx
.endm

// The simulated VMX takes the guest's registers from the stack; it returns
// only when the entry failed, with the status word in EAX. RSP is 16-byte
// aligned after the 15 pushes.
.macro HW_VMX_ENTER resume
    PLAT_PUSH_GUEST_REGS
    movq    %rsp, %rdi
    movl    $(\resume), %esi
    callq   PlatVmxEnter
    addq    $(15 * 8), %rsp
.endm

// The registers as a GuestRegs record, popped back after the call with
// what the callee left there.
.macro PLAT_POP_GUEST_REGS
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %r11
    popq    %r10
    popq    %r9
    popq    %r8
    popq    %rdi
    popq    %rsi
    popq    %rbp
    popq    %rbx
    popq    %rdx
    popq    %rcx
    popq    %rax
.endm

// Calls fn with the first argument arg (a register other than RSP) and
// every general register preserved, or changed through the record.
.macro PLAT_CALL_KEEPING_REGS fn, arg
    PLAT_PUSH_GUEST_REGS
    movq    \arg, %rdi
    movq    %rsp, %rbx
    andq    $-16, %rsp
    callq   \fn
    movq    %rbx, %rsp
    PLAT_POP_GUEST_REGS
.endm

// The simulated SVM (Svm.h): VMRUN reads the VMCB address from the
// record's RAX and leaves the guest's registers in the record.
.macro HW_SVM_VMRUN
    PLAT_CALL_KEEPING_REGS PlatSvmVmrun, %rsp
.endm

.macro HW_SVM_VMLOAD
    PLAT_CALL_KEEPING_REGS PlatSvmVmload, %rax
.endm

.macro HW_SVM_VMSAVE
    PLAT_CALL_KEEPING_REGS PlatSvmVmsave, %rax
.endm

#endif
