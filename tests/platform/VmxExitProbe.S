// The host RIP of the stand-in's VM-entry tests: keeps the guest's general
// registers the exit left in the processor, in the order of the monitor's
// register frame (R15 lowest), and hands them to the test.

#include "HwAsmCommon.h"

#define FUNCTION(name) .globl name; .type name, @function; name:

    .text

FUNCTION(VmxTestExitLanding)
    PUSH_FRAME_REGS
    movq    %rsp, %rdi
    andq    $-16, %rsp
    callq   VmxTestLanded
    ud2

    .section .note.GNU-stack, "", @progbits
