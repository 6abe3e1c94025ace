// The run loop's entry and exit paths. The common interrupt entries only
// exist as addresses so far: the IDT stubs point at them, and each traps
// until the exception handling fills it in.

#define FUNCTION(name) \
    .globl name; .hidden name; .type name, @function; name:
#define END(name) .size name, . - name

    .text

FUNCTION(CommonInterruptEntry)
    int3
END(CommonInterruptEntry)

FUNCTION(CommonInterruptEntryAlt)
    int3
END(CommonInterruptEntryAlt)

// The space switcher's first entry returns here, with the stack just below
// the guest trap frame.
FUNCTION(VcpuStartEntry)
    subq    $8, %rsp
    callq   FirstStartEntry
    ud2
END(VcpuStartEntry)

    .section .note.GNU-stack, "", @progbits
