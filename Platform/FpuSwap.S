// The simulated FPU registers (Fpu.h) around one real FPU operation: the
// thread's own registers go to the stack, the image comes onto the
// processor, the operation runs, the image goes back and the thread's
// registers return. Nothing else runs in between.
//
// Every routine takes the image (64-byte aligned) in RDI.

    .text

// Saves the callee-saved registers it uses, keeps the image in R12 and the
// thread's registers in a 64-byte aligned slot at RSP.
.macro SWAP_IN
    pushq   %rbp
    movq    %rsp, %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    subq    $1096, %rsp
    andq    $-64, %rsp
    movq    %rdi, %r12
    // XSAVE writes only XSTATE_BV of the header; XRSTOR wants the rest zero.
    .irp off, 512, 520, 528, 536, 544, 552, 560, 568
    movq    $0, \off(%rsp)
    .endr
    movl    PlatFpuMask(%rip), %eax
    xorl    %edx, %edx
    xsave64 (%rsp)
    xrstor64 (%r12)
.endm

// Returns EBX in EAX.
.macro SWAP_OUT
    movl    PlatFpuMask(%rip), %eax
    xorl    %edx, %edx
    xsave64 (%r12)
    xrstor64 (%rsp)
    movl    %ebx, %eax
    leaq    -40(%rbp), %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
.endm

// void PlatFpuSwapFxSave(u8* image, void* area)
    .globl PlatFpuSwapFxSave
    .hidden PlatFpuSwapFxSave
    .type PlatFpuSwapFxSave, @function
PlatFpuSwapFxSave:
    SWAP_IN
    fxsave64 (%rsi)
    SWAP_OUT
    .size PlatFpuSwapFxSave, .-PlatFpuSwapFxSave

// void PlatFpuSwapFxRstor(u8* image, const void* area)
    .globl PlatFpuSwapFxRstor
    .hidden PlatFpuSwapFxRstor
    .type PlatFpuSwapFxRstor, @function
PlatFpuSwapFxRstor:
    SWAP_IN
    fxrstor64 (%rsi)
    SWAP_OUT
    .size PlatFpuSwapFxRstor, .-PlatFpuSwapFxRstor

// void PlatFpuSwapXSave(u8* image, void* area, u64 mask)
    .globl PlatFpuSwapXSave
    .hidden PlatFpuSwapXSave
    .type PlatFpuSwapXSave, @function
PlatFpuSwapXSave:
    movq    %rdx, %r8
    SWAP_IN
    movl    %r8d, %eax
    movq    %r8, %rdx
    shrq    $32, %rdx
    xsave64 (%rsi)
    SWAP_OUT
    .size PlatFpuSwapXSave, .-PlatFpuSwapXSave

// void PlatFpuSwapXRstor(u8* image, const void* area, u64 mask)
    .globl PlatFpuSwapXRstor
    .hidden PlatFpuSwapXRstor
    .type PlatFpuSwapXRstor, @function
PlatFpuSwapXRstor:
    movq    %rdx, %r8
    SWAP_IN
    movl    %r8d, %eax
    movq    %r8, %rdx
    shrq    $32, %rdx
    xrstor64 (%rsi)
    SWAP_OUT
    .size PlatFpuSwapXRstor, .-PlatFpuSwapXRstor

// u32 PlatFpuSwapCall(u8* image, fn, CallRegFrame* frame, FpuCopyRecovery* rec)
    .globl PlatFpuSwapCall
    .hidden PlatFpuSwapCall
    .type PlatFpuSwapCall, @function
PlatFpuSwapCall:
    movq    %rsi, %r8
    movq    %rcx, %r9
    movq    %rdx, %r10
    SWAP_IN
    movq    %r8, %rdi
    movq    %r10, %rsi
    movq    %r9, %rdx
    callq   FpuCallCopy
    movl    %eax, %ebx
    SWAP_OUT
    .size PlatFpuSwapCall, .-PlatFpuSwapCall

    .section .note.GNU-stack, "", @progbits
