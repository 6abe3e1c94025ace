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

#include "Core/Hvt/HvtEntry.h"

    .text

// u32 VtxEnterGuest(const u64* registerFrame, u32 resume): comes back only
// when the entry failed, with the status word; the callee-saved registers
// are restored then.
FUNCTION(VtxEnterGuest)
    PUSH_CALLEE_SAVED
    testl   %esi, %esi
    jnz     1f
    LOAD_GUEST_REGS
    HW_VMX_ENTER 0
    jmp     2f
1:  LOAD_GUEST_REGS
    HW_VMX_ENTER 1
2:  POP_CALLEE_SAVED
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
