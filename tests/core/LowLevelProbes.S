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

// u64 ProbeJmpRoundTrip(MonJmpCtx* ctx, u64 regs[14]): MonSetJmp with
// known register values (value 0x5555), every one of them clobbered, then
// MonLongJmp(ctx, 5, &out). Stores RBX, RBP, RCX, RDI, RSI, R8-R15 as the
// second return from MonSetJmp finds them, then out; returns that result.
FUNCTION(ProbeJmpRoundTrip)
    pushq   %rbx
    pushq   %rbp
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    pushq   %rsi                        // regs: 16(%rsp)
    pushq   %rdi                        // ctx: 8(%rsp)
    subq    $8, %rsp                    // out: 0(%rsp)
    movq    $0x1111, %rbx
    movq    $0x2222, %rbp
    movq    $0x3333, %rcx
    movq    $0x5555, %rsi
    movq    $0x8888, %r8
    movq    $0x9999, %r9
    movq    $0xAAAA, %r10
    movq    $0xBBBB, %r11
    movq    $0xCCCC, %r12
    movq    $0xDDDD, %r13
    movq    $0xEEEE, %r14
    movq    $0xFFFF, %r15
    call    MonSetJmp
    testq   %rax, %rax
    jnz     1f
    movq    $-1, %rbx
    movq    $-1, %rbp
    movq    $-1, %rcx
    movq    $-1, %r8
    movq    $-1, %r9
    movq    $-1, %r10
    movq    $-1, %r11
    movq    $-1, %r12
    movq    $-1, %r13
    movq    $-1, %r14
    movq    $-1, %r15
    movq    8(%rsp), %rdi
    movq    $5, %rsi
    movq    %rsp, %rdx
    call    MonLongJmp
1:
    movq    16(%rsp), %rdx
    movq    %rbx, 0(%rdx)
    movq    %rbp, 8(%rdx)
    movq    %rcx, 16(%rdx)
    movq    %rdi, 24(%rdx)
    movq    %rsi, 32(%rdx)
    movq    %r8, 40(%rdx)
    movq    %r9, 48(%rdx)
    movq    %r10, 56(%rdx)
    movq    %r11, 64(%rdx)
    movq    %r12, 72(%rdx)
    movq    %r13, 80(%rdx)
    movq    %r14, 88(%rdx)
    movq    %r15, 96(%rdx)
    movq    0(%rsp), %rcx
    movq    %rcx, 104(%rdx)
    addq    $24, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbp
    popq    %rbx
    ret

    .section .note.GNU-stack, "", @progbits
