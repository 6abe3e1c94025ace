// AMD-V guest run. VMRUN returns at the #VMEXIT, so one call runs the guest
// once: the host's callee-saved registers and the state VMSAVE covers are
// kept around it, the guest's general registers come from the VCPU's
// register frame and go back there (RAX lives in the VMCB).
//
// VMRUN, VMLOAD and VMSAVE are the processor layer's (HwAsm.h): the real
// instructions in the image, the stand-in's simulated SVM in the hosted
// build.

#include "HwAsm.h"
#include "Core/Hvt/HvtEntry.h"

// Stack slots while the guest's registers are loaded.
#define S_VMCB      0x00
#define S_FRAME     0x08
#define S_HOST_SAVE 0x10

    .text

// void SvmRunGuest(u64* registerFrame, u64 vmcbPa, u64 hostVmsavePa)
FUNCTION(SvmRunGuest)
    PUSH_CALLEE_SAVED
    pushq   %rdx
    pushq   %rdi
    pushq   %rsi
    movq    %rdx, %rax
    HW_SVM_VMSAVE
    movq    S_VMCB(%rsp), %rax
    HW_SVM_VMLOAD
    movq    S_FRAME(%rsp), %rdi
    LOAD_GUEST_REGS
    movq    S_VMCB(%rsp), %rax
    HW_SVM_VMRUN
    HW_SVM_VMSAVE
    pushq   %rdi
    movq    8 + S_FRAME(%rsp), %rdi
    STORE_GUEST_REGS_BUT_RAX
    popq    %rax
    movq    %rax, R_RDI(%rdi)
    movq    S_HOST_SAVE(%rsp), %rax
    HW_SVM_VMLOAD
    addq    $0x18, %rsp
    POP_CALLEE_SAVED
    ret
END(SvmRunGuest)

    .section .note.GNU-stack, "", @progbits
