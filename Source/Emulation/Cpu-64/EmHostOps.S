// The host instructions behind the integer handlers: one small routine per
// operation and width, run through CallWithRegFrame, which loads RAX, RBX,
// RCX, RDX and the guest's arithmetic flags before and stores them and the
// flags the instruction produced after. Operands: destination or dividend
// in RAX (with RDX), source or divisor in RCX, shift count in CL, the
// second source of SHLD and SHRD in RBX.

    .text

.macro ROUTINE name, body:vararg
    .globl \name
    .hidden \name
    .type \name, @function
    .p2align 4
\name:
    \body
    ret
    .size \name, .-\name
.endm

// op source, destination in the four widths
.macro BINARY op
    ROUTINE EmHost_\op\()8,  \op\()b %cl, %al
    ROUTINE EmHost_\op\()16, \op\()w %cx, %ax
    ROUTINE EmHost_\op\()32, \op\()l %ecx, %eax
    ROUTINE EmHost_\op\()64, \op\()q %rcx, %rax
.endm

// op destination
.macro UNARY op
    ROUTINE EmHost_\op\()8,  \op\()b %al
    ROUTINE EmHost_\op\()16, \op\()w %ax
    ROUTINE EmHost_\op\()32, \op\()l %eax
    ROUTINE EmHost_\op\()64, \op\()q %rax
.endm

// op count, destination
.macro SHIFT op
    ROUTINE EmHost_\op\()8,  \op\()b %cl, %al
    ROUTINE EmHost_\op\()16, \op\()w %cl, %ax
    ROUTINE EmHost_\op\()32, \op\()l %cl, %eax
    ROUTINE EmHost_\op\()64, \op\()q %cl, %rax
.endm

// op count, source, destination (no byte form)
.macro DOUBLE_SHIFT op
    ROUTINE EmHost_\op\()16, \op\()w %cl, %bx, %ax
    ROUTINE EmHost_\op\()32, \op\()l %cl, %ebx, %eax
    ROUTINE EmHost_\op\()64, \op\()q %cl, %rbx, %rax
.endm

// op source, with RDX:RAX (AX for bytes) implied
.macro WIDENING op
    ROUTINE EmHost_\op\()8,  \op\()b %cl
    ROUTINE EmHost_\op\()16, \op\()w %cx
    ROUTINE EmHost_\op\()32, \op\()l %ecx
    ROUTINE EmHost_\op\()64, \op\()q %rcx
.endm

    BINARY add
    BINARY adc
    BINARY sub
    BINARY sbb
    BINARY and
    BINARY or
    BINARY xor
    UNARY inc
    UNARY dec
    UNARY neg
    SHIFT rol
    SHIFT ror
    SHIFT rcl
    SHIFT rcr
    SHIFT shl
    SHIFT shr
    SHIFT sar
    DOUBLE_SHIFT shld
    DOUBLE_SHIFT shrd
    WIDENING mul
    WIDENING imul
    WIDENING div
    WIDENING idiv

// IMUL with a truncated product: source, destination (no byte form)
    ROUTINE EmHost_imul2_16, imulw %cx, %ax
    ROUTINE EmHost_imul2_32, imull %ecx, %eax
    ROUTINE EmHost_imul2_64, imulq %rcx, %rax

    ROUTINE EmHost_bsf64, bsfq %rcx, %rax
    ROUTINE EmHost_bsr64, bsrq %rcx, %rax

    .section .note.GNU-stack, "", @progbits
