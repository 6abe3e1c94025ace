// 128-bit arithmetic on the processor's MUL and DIV. A zero divisor or a
// quotient of 2^64 or more raises #DE; callers rule both out.

    .text

// u64 MulHigh64(u64 a, u64 b): the high half of a * b.
    .globl MulHigh64
    .hidden MulHigh64
    .type MulHigh64, @function
    .p2align 4
MulHigh64:
    movq %rdi, %rax
    mulq %rsi
    movq %rdx, %rax
    ret
    .size MulHigh64, .-MulHigh64

// u64 MulDiv64(u64 a, u64 b, u64 c): a * b / c with the full 128-bit product.
    .globl MulDiv64
    .hidden MulDiv64
    .type MulDiv64, @function
    .p2align 4
MulDiv64:
    movq %rdx, %rcx
    movq %rdi, %rax
    mulq %rsi
    divq %rcx
    ret
    .size MulDiv64, .-MulDiv64

// u64 Div128By64(u64 low, u64 high, u64 divisor): high:low / divisor.
    .globl Div128By64
    .hidden Div128By64
    .type Div128By64, @function
    .p2align 4
Div128By64:
    movq %rdx, %rcx
    movq %rdi, %rax
    movq %rsi, %rdx
    divq %rcx
    ret
    .size Div128By64, .-Div128By64

    .section .note.GNU-stack, "", @progbits
