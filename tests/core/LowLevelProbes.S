// Callees for the low-level routine tests: they see registers and flags
// exactly as the routine under test handed them over.

#define FUNCTION(name) .globl name; .type name, @function; name:

    .bss
    .balign 8
    .globl g_ProbeEntry
// RAX, RBX, RCX, RDX, RDI, RSI, RFLAGS at the probe's entry.
g_ProbeEntry:
    .skip 7 * 8

    .text

.macro RECORD_ENTRY
    pushfq
    movq    %rax, g_ProbeEntry + 0(%rip)
    movq    %rbx, g_ProbeEntry + 8(%rip)
    movq    %rcx, g_ProbeEntry + 16(%rip)
    movq    %rdx, g_ProbeEntry + 24(%rip)
    movq    %rdi, g_ProbeEntry + 32(%rip)
    movq    %rsi, g_ProbeEntry + 40(%rip)
    popq    g_ProbeEntry + 48(%rip)
.endm

// u64 ProbeCallSite(): the address GetReturnAddress gives right after the
// call, and ProbeCallSiteAfter is that address.
FUNCTION(ProbeCallSite)
    call    GetReturnAddress
    .globl  ProbeCallSiteAfter
ProbeCallSiteAfter:
    ret

// For CallWithRaxArg: records the entry and returns RAX + 1.
FUNCTION(ProbeRaxArg)
    RECORD_ENTRY
    leaq    1(%rax), %rax
    ret

// For CallWithFlags: records the entry and leaves ZF and PF set, the
// other arithmetic flags clear.
FUNCTION(ProbeFlags)
    RECORD_ENTRY
    xorl    %eax, %eax
    ret

// For CallWithRegFrame: records the entry, adds 0x100 to each of the six
// registers and leaves CF, PF and ZF set.
FUNCTION(ProbeRegs)
    RECORD_ENTRY
    addq    $0x100, %rax
    addq    $0x100, %rbx
    addq    $0x100, %rcx
    addq    $0x100, %rdx
    addq    $0x100, %rdi
    addq    $0x100, %rsi
    xorl    %r11d, %r11d
    stc
    ret

// u64 ProbeWithDirtyFlags(target, a, b, c): calls target(a, b, c) with CF,
// PF, AF, ZF, SF, OF and DF set.
FUNCTION(ProbeWithDirtyFlags)
    movq    %rdi, %r11
    movq    %rsi, %rdi
    movq    %rdx, %rsi
    movq    %rcx, %rdx
    pushq   $0x8D7 | 0x400
    popfq
    jmpq    *%r11

    .section .note.GNU-stack, "", @progbits
