// Runs one instruction on this machine's processor with chosen general
// registers, arithmetic flags and x87, SSE and AVX state, for the media
// instruction tests: NativeExec with the state's XSAVE image on the
// processor around it.
//
// void NativeMediaExec(NativeMediaState* state, const void* code)
// state: NativeExec's registers and RFLAGS at 0, the instruction's XSAVE
// image (x87, SSE, AVX) at 192 and room for the caller's own at 1024. The
// caller's vector state is saved before and restored after, so its
// control words survive.

#define IMAGE 192
#define HOST 1024

    .text
    .globl NativeMediaExec
    .type NativeMediaExec, @function
    .p2align 4
NativeMediaExec:
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    movq    %rdi, %rbx
    movq    %rsi, %r12
    movl    $7, %eax
    xorl    %edx, %edx
    xsave   HOST(%rbx)
    movl    $7, %eax
    xorl    %edx, %edx
    xrstor  IMAGE(%rbx)
    movq    %rbx, %rdi
    movq    %r12, %rsi
    callq   NativeExec
    movl    $7, %eax
    xorl    %edx, %edx
    xsave   IMAGE(%rbx)
    movl    $7, %eax
    xorl    %edx, %edx
    xrstor  HOST(%rbx)
    popq    %r13
    popq    %r12
    popq    %rbx
    ret
    .size NativeMediaExec, .-NativeMediaExec

    .section .note.GNU-stack, "", @progbits
