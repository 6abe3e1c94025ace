// Code the monitor-structure tests run on the CPU emulator. The tests copy
// the bytes between a label and its End label, so nothing here may refer
// to its own address.

#define SNIPPET(name) .globl name; name:

    .text

// Enters CS:RIP and SS:RSP from the frame at RSP.
SNIPPET(UcIretq)
    iretq
SNIPPET(UcIretqEnd)

// What the space switcher does with the monitor context: AX = LDTR,
// BX = TR, CX = GS, DX = the frame selector (loaded into FS), RSI = RSP.
// It restores its register slots and the flags, and returns.
SNIPPET(UcSwitcherEntry)
    lldt    %ax
    ltr     %bx
    movw    %cx, %gs
    movw    %dx, %fs
    movq    %rsi, %rsp
    leaq    0x80(%rsp), %rsp
    popfq
    ret
SNIPPET(UcSwitcherEntryEnd)

// Loads DS with AX.
SNIPPET(UcLoadDs)
    movw    %ax, %ds
    nop
SNIPPET(UcLoadDsEnd)

    .section .note.GNU-stack, "", @progbits
