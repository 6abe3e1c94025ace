// What both builds' processor layers of the entry and exit paths
// (HwAsm.h, with EntryExit.S) share: the frame segments a load selects, the
// numbers of the entry paths, the pushes that build a frame's general
// registers, and the save of the callee-saved registers around routines
// that load the guest's (or another context's) values into them.
#pragma once

// Selectors of the frame that HW_LOAD_FRAME_SEGMENTS loads.
#define HW_SEGS_ES 0x1
#define HW_SEGS_DS 0x2
#define HW_SEGS_FS 0x4
#define HW_SEGS_GS 0x8
#define HW_SEGS_DS_ES (HW_SEGS_DS | HW_SEGS_ES)
#define HW_SEGS_FS_DS_ES (HW_SEGS_FS | HW_SEGS_DS_ES)
#define HW_SEGS_GS_FS_DS_ES (HW_SEGS_GS | HW_SEGS_FS_DS_ES)

// The entry path an IRETQ into guest code comes from (the hosted build's
// guest executor records it).
#define HW_ENTRY_WITH_SEGS 1
#define HW_ENTRY_FS_DS_ES 2
#define HW_ENTRY_REGS 3
#define HW_ENTRY_REGS_ALT 4
#define HW_ENTRY_AFTER_INTERRUPT 5

// The SYSCALL gates' words in the per-VCPU shared record (MON_STATE_SHARE:
// uSyscallStack, uSyscallGuestRsp, uSyscallGuestGs) and the selector
// whose base is that record.
#define HW_SHARE_SYSCALL_STACK 0x018
#define HW_SHARE_SYSCALL_GUEST_RSP 0x020
#define HW_SHARE_SYSCALL_GUEST_GS 0x028
#define HW_PER_VCPU_SELECTOR 0xFF70

#ifdef __ASSEMBLER__

// The general registers of a trap frame, pushed in the frame's order: RAX at
// the top, R15 at RSP. The slot after RBX (RSP's place in that order) gets a
// copy of RAX for the caller to fill.
.macro PUSH_FRAME_REGS
    pushq   %rax
    pushq   %rcx
    pushq   %rdx
    pushq   %rbx
    pushq   %rax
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

// The C convention's callee-saved registers, RBP first: after the pushes
// the saved RBP is at 40(%rsp).
.macro PUSH_CALLEE_SAVED
    pushq   %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
.endm

.macro POP_CALLEE_SAVED
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
.endm

#endif
