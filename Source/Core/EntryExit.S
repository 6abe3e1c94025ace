// The run loop's entry and exit paths. Only their addresses exist so far:
// the IDT stubs and the first-start frame point at them, and each traps
// until the run loop fills it in.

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

FUNCTION(VcpuStartEntry)
    int3
END(VcpuStartEntry)

    .section .note.GNU-stack, "", @progbits
