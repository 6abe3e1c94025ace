// Helpers for the host-call channel tests.

#define FUNCTION(name) .globl name; .type name, @function; name:

    .text

// void CallOnStack(void (*fn)(), void* stackTop): calls fn with RSP at
// stackTop (16-byte aligned).
FUNCTION(CallOnStack)
    pushq   %rbp
    movq    %rsp, %rbp
    movq    %rsi, %rsp
    callq   *%rdi
    movq    %rbp, %rsp
    popq    %rbp
    ret

// A host callback: hands RBX to TestCallOut.
FUNCTION(TestCallbackTrampoline)
    movq    %rbx, %rdi
    jmp     TestCallOut

    .section .note.GNU-stack, "", @progbits
