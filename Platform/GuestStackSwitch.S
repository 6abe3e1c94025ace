// The switch to the guest stack (GuestStack.h).

#define FUNCTION(name) \
    .globl name; .hidden name; .type name, @function; name:
#define END(name) .size name, . - name

    .text

// void PlatCallOnStack(void (*fn)(void*), void* arg, void* top): top is
// 16-byte aligned; the caller's stack comes back on return.
FUNCTION(PlatCallOnStack)
    pushq   %rbp
    movq    %rsp, %rbp
    movq    %rdx, %rsp
    movq    %rdi, %rax
    movq    %rsi, %rdi
    callq   *%rax
    movq    %rbp, %rsp
    popq    %rbp
    ret
END(PlatCallOnStack)

    .section .note.GNU-stack, "", @progbits
