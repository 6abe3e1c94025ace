// Callers for the world-switch tests: they call the routine under test
// with known values in every register.

#define FUNCTION(name) .globl name; .type name, @function; name:

    .text

// void ProbeWorldSwitchSave(WorldSwitchCtx* ctx, u64* rspAtCall): stores
// RSP as it is at the call, then calls WorldSwitchSaveContext(ctx) with CF
// set and RAX = 0x1000, RCX = 0x1001, RDX = 0x1002, RBX = 0x1003,
// RBP = 0x1005, RSI = 0x1006, R8-R15 = 0x1008-0x100F. The call returns to
// ProbeWorldSwitchSaveResume.
FUNCTION(ProbeWorldSwitchSave)
    pushq   %rbx
    pushq   %rbp
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    movq    %rsp, (%rsi)
    movq    $0x1000, %rax
    movq    $0x1001, %rcx
    movq    $0x1002, %rdx
    movq    $0x1003, %rbx
    movq    $0x1005, %rbp
    movq    $0x1006, %rsi
    movq    $0x1008, %r8
    movq    $0x1009, %r9
    movq    $0x100A, %r10
    movq    $0x100B, %r11
    movq    $0x100C, %r12
    movq    $0x100D, %r13
    movq    $0x100E, %r14
    movq    $0x100F, %r15
    stc
    call    WorldSwitchSaveContext
    .globl  ProbeWorldSwitchSaveResume
ProbeWorldSwitchSaveResume:
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbp
    popq    %rbx
    ret

    .section .note.GNU-stack, "", @progbits
