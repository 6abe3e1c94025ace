// The host callback as the monitor calls it: no arguments, the host-call
// context in RBX (which the callee preserves, as every C++ function does).

    .text
    .globl  HostCallbackTrampoline
    .hidden HostCallbackTrampoline
    .type   HostCallbackTrampoline, @function
HostCallbackTrampoline:
    movq    %rbx, %rdi
    jmp     HostCallbackFromMonitor
    .size   HostCallbackTrampoline, . - HostCallbackTrampoline

    .section .note.GNU-stack, "", @progbits
