// The test host's switcher entry as the monitor calls it: no arguments,
// the switcher page in RBX (which the callee preserves).

    .text
    .globl  TestHostSwitchEntry
    .hidden TestHostSwitchEntry
    .type   TestHostSwitchEntry, @function
TestHostSwitchEntry:
    movq    %rbx, %rdi
    jmp     TestHostSwitchFromMonitor
    .size   TestHostSwitchEntry, . - TestHostSwitchEntry

    .section .note.GNU-stack, "", @progbits
