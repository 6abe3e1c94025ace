// Runs one instruction on this machine's processor with chosen general
// registers and arithmetic flags, for the semantics tests.
//
// void NativeExec(NativeState* state, const void* code)
// state: RAX, RCX, RDX, RBX, RSP (unused), RBP, RSI, RDI, R8-R15, RFLAGS.
// code: the instruction followed by RET. RSP is the caller's.

#define GPR(n) (8 * (n))
#define FLAGS 128

    .text
    .globl NativeExec
    .type NativeExec, @function
    .p2align 4
NativeExec:
    pushq   %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    pushq   %rdi
    pushq   %rsi
    pushq   FLAGS(%rdi)
    popfq
    movq    GPR(0)(%rdi), %rax
    movq    GPR(1)(%rdi), %rcx
    movq    GPR(2)(%rdi), %rdx
    movq    GPR(3)(%rdi), %rbx
    movq    GPR(5)(%rdi), %rbp
    movq    GPR(6)(%rdi), %rsi
    movq    GPR(8)(%rdi), %r8
    movq    GPR(9)(%rdi), %r9
    movq    GPR(10)(%rdi), %r10
    movq    GPR(11)(%rdi), %r11
    movq    GPR(12)(%rdi), %r12
    movq    GPR(13)(%rdi), %r13
    movq    GPR(14)(%rdi), %r14
    movq    GPR(15)(%rdi), %r15
    movq    GPR(7)(%rdi), %rdi
    callq   *(%rsp)
    pushfq
    pushq   %rdi
    movq    24(%rsp), %rdi
    movq    %rax, GPR(0)(%rdi)
    movq    %rcx, GPR(1)(%rdi)
    movq    %rdx, GPR(2)(%rdi)
    movq    %rbx, GPR(3)(%rdi)
    movq    %rbp, GPR(5)(%rdi)
    movq    %rsi, GPR(6)(%rdi)
    movq    %r8, GPR(8)(%rdi)
    movq    %r9, GPR(9)(%rdi)
    movq    %r10, GPR(10)(%rdi)
    movq    %r11, GPR(11)(%rdi)
    movq    %r12, GPR(12)(%rdi)
    movq    %r13, GPR(13)(%rdi)
    movq    %r14, GPR(14)(%rdi)
    movq    %r15, GPR(15)(%rdi)
    popq    %rax
    movq    %rax, GPR(7)(%rdi)
    popq    %rax
    movq    %rax, FLAGS(%rdi)
    cld
    addq    $16, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
    .size NativeExec, .-NativeExec

    .section .note.GNU-stack, "", @progbits
