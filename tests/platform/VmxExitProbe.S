// The host RIP of the stand-in's VM-entry tests: keeps the guest's general
// registers the exit left in the processor, in the order of the monitor's
// register frame (R15 lowest), and hands them to the test.

#define FUNCTION(name) .globl name; .type name, @function; name:

    .text

FUNCTION(VmxTestExitLanding)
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
    movq    %rsp, %rdi
    andq    $-16, %rsp
    callq   VmxTestLanded
    ud2

    .section .note.GNU-stack, "", @progbits
