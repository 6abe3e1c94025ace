// The monitor's side of the world switch. User-mode instructions only, so
// the hosted build runs it as it is. Offsets are those of WorldSwitchCtx
// (checked in ExecutionEngine.cpp).

#define CTX_RIP     0x00
#define CTX_RAX     0x08
#define CTX_RCX     0x10
#define CTX_RDX     0x18
#define CTX_RBX     0x20
#define CTX_RSP     0x28
#define CTX_RBP     0x30
#define CTX_RSI     0x38
#define CTX_RDI     0x40
#define CTX_R8      0x48
#define CTX_R9      0x50
#define CTX_R10     0x58
#define CTX_R11     0x60
#define CTX_R12     0x68
#define CTX_R13     0x70
#define CTX_R14     0x78
#define CTX_R15     0x80
#define CTX_RFLAGS  0x88
#define CTX_SAVED   0xBE

#define FUNCTION(name) \
    .globl name; .hidden name; .type name, @function; name:
#define END(name) .size name, . - name

    .text

// void WorldSwitchSaveContext(WorldSwitchCtx* ctx)
FUNCTION(WorldSwitchSaveContext)
    pushfq
    popq    CTX_RFLAGS(%rdi)
    movq    %rax, CTX_RAX(%rdi)
    movq    %rcx, CTX_RCX(%rdi)
    movq    %rdx, CTX_RDX(%rdi)
    movq    %rbx, CTX_RBX(%rdi)
    movq    %rbp, CTX_RBP(%rdi)
    movq    %rsi, CTX_RSI(%rdi)
    movq    %rdi, CTX_RDI(%rdi)
    movq    %r8, CTX_R8(%rdi)
    movq    %r9, CTX_R9(%rdi)
    movq    %r10, CTX_R10(%rdi)
    movq    %r11, CTX_R11(%rdi)
    movq    %r12, CTX_R12(%rdi)
    movq    %r13, CTX_R13(%rdi)
    movq    %r14, CTX_R14(%rdi)
    movq    %r15, CTX_R15(%rdi)
    movq    (%rsp), %rax
    movq    %rax, CTX_RIP(%rdi)
    leaq    8(%rsp), %rax
    movq    %rax, CTX_RSP(%rdi)
    movw    $1, CTX_SAVED(%rdi)
    movq    CTX_RAX(%rdi), %rax
    ret
END(WorldSwitchSaveContext)

    .section .note.GNU-stack, "", @progbits
