// The processor layer of the entry and exit paths (EntryExit.S) in
// monitor.img: segment-register moves and the IRETQ into guest code.
#pragma once

#include "HwAsmCommon.h"

#ifdef __ASSEMBLER__

// RSP at the trap frame: loads the selected selectors of its first four
// slots (GS, FS, DS, ES).
.macro HW_LOAD_FRAME_SEGMENTS mask
    .if (\mask) & HW_SEGS_GS
    movw    0x00(%rsp), %gs
    .endif
    .if (\mask) & HW_SEGS_FS
    movw    0x08(%rsp), %fs
    .endif
    .if (\mask) & HW_SEGS_DS
    movw    0x10(%rsp), %ds
    .endif
    .if (\mask) & HW_SEGS_ES
    movw    0x18(%rsp), %es
    .endif
.endm

// RSP 32 bytes above the trap frame: pushes ES, DS, FS and GS into its
// first four slots. RAX is free.
.macro HW_PUSH_FRAME_SEGMENTS
    movq    %es, %rax
    pushq   %rax
    movq    %ds, %rax
    pushq   %rax
    movq    %fs, %rax
    pushq   %rax
    movq    %gs, %rax
    pushq   %rax
.endm

// DS and ES from SS, GS the monitor's per-VCPU selector. RAX is free.
.macro HW_LOAD_MONITOR_SEGMENTS
    movq    %ss, %rax
    movw    %ax, %ds
    movw    %ax, %es
    movw    $0xFF70, %ax
    movw    %ax, %gs
.endm

// The first instructions of a SYSCALL gate, entered with the guest's RSP
// and GS: RAX waits in CR2 while GS becomes the per-VCPU selector; the
// guest's GS selector and RSP go into the shared record; RSP becomes the
// VCPU's SYSCALL stack, with the guest's RSP pushed on it. Every other
// register stays the guest's. GS's base is the VCPU's record's distance
// from `share`, record 0, as for every GS read of the monitor.
.macro HW_SYSCALL_GATE_STACK share
    movq    %rax, %cr2
    movl    %gs, %eax
    shll    $16, %eax
    movw    $HW_PER_VCPU_SELECTOR, %ax
    movw    %ax, %gs
    shrl    $16, %eax
    movw    %ax, %gs:\share+HW_SHARE_SYSCALL_GUEST_GS(%rip)
    movq    %rsp, %gs:\share+HW_SHARE_SYSCALL_GUEST_RSP(%rip)
    movq    %gs:\share+HW_SHARE_SYSCALL_STACK(%rip), %rsp
    movq    %cr2, %rax
    pushq   %gs:\share+HW_SHARE_SYSCALL_GUEST_RSP(%rip)
.endm

// RSP at the processor's interrupt frame, the guest's registers loaded.
.macro HW_IRETQ_TO_GUEST path
    iretq
.endm

// The guest's registers loaded: VMLAUNCH (resume 0) or VMRESUME. Only a
// failed entry falls through, with the status word (CF in bit 0, ZF in
// bit 8) in EAX.
.macro HW_VMX_ENTER resume
    .if \resume
    vmresume
    .else
    vmlaunch
    .endif
    setc    %al
    setz    %ah
    movzwl  %ax, %eax
.endm

// SVM: VMRUN, VMLOAD and VMSAVE of the page whose physical address is in
// RAX. VMRUN comes back at the #VMEXIT with the guest's general registers
// but RAX, which is the host's again.
.macro HW_SVM_VMRUN
    vmrun   %rax
.endm

.macro HW_SVM_VMLOAD
    vmload  %rax
.endm

.macro HW_SVM_VMSAVE
    vmsave  %rax
.endm

#endif
