// Faulting instructions at known addresses, and a gate handler that keeps
// the exception frame it finds, for the host-call IDT delivery tests.

#define FUNCTION(name) .globl name; .type name, @function; name:

    .bss
    .balign 8
    .globl g_TrapProbeRsp, g_TrapGateRsp, g_TrapGateFrame, g_TrapGateVector
g_TrapGateVector:   // the vector whose gate ran
    .skip 8
g_TrapProbeRsp:     // RSP at the faulting instruction
    .skip 8
g_TrapGateRsp:      // RSP at the gate handler's entry
    .skip 8
g_TrapGateFrame:    // the six words from there up
    .skip 6 * 8

    .text

// void TrapProbeStore(void* target): a 32-bit store to target.
FUNCTION(TrapProbeStore)
    movq    %rsp, g_TrapProbeRsp(%rip)
    .globl  TrapProbeStoreInsn
TrapProbeStoreInsn:
    movl    $1, (%rdi)
    ret

// void TrapProbeDivide(): an unsigned division by zero.
FUNCTION(TrapProbeDivide)
    xorl    %ecx, %ecx
    movl    $1, %eax
    xorl    %edx, %edx
    movq    %rsp, g_TrapProbeRsp(%rip)
    .globl  TrapProbeDivideInsn
TrapProbeDivideInsn:
    divl    %ecx
    ret

// void TrapProbeUd2(): an undefined opcode.
FUNCTION(TrapProbeUd2)
    movq    %rsp, g_TrapProbeRsp(%rip)
    .globl  TrapProbeUd2Insn
TrapProbeUd2Insn:
    ud2

// Gate handlers, one per vector 0 to 31 at TrapGateHandlers + 16 x vector:
// each keeps its vector, RSP and the frame, then leaves for the test through
// TrapGateResume, which does not return.
    .balign 16
    .globl  TrapGateHandlers
TrapGateHandlers:
    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .org    TrapGateHandlers + 16 * \v
    movl    $\v, g_TrapGateVector(%rip)
    jmp     TrapGateCommon
    .endr

TrapGateCommon:
    movq    %rsp, g_TrapGateRsp(%rip)
    leaq    g_TrapGateFrame(%rip), %rdi
    .irp i, 0,1,2,3,4,5
    movq    8 * \i(%rsp), %rax
    movq    %rax, 8 * \i(%rdi)
    .endr
    andq    $-16, %rsp
    call    TrapGateResume
    ud2

    .section .note.GNU-stack, "", @progbits
