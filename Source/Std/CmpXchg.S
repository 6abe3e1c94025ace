// u32 AtomicCmpXchgBySize(void* addr, const void* newValue, u32 size,
//                         const void* expected)
//
// One LOCK CMPXCHG of 1, 2, 4 or 8 bytes, or LOCK CMPXCHG16B of 16 (addr
// 16-byte aligned). Returns 1 when memory held *expected and now holds
// *newValue, else 0, also for any other size. *expected is never written.

    .text
    .globl AtomicCmpXchgBySize
    .hidden AtomicCmpXchgBySize
    .type AtomicCmpXchgBySize, @function
    .p2align 4
AtomicCmpXchgBySize:
    cmpl $8, %edx
    je 8f
    cmpl $4, %edx
    je 4f
    cmpl $16, %edx
    je 16f
    cmpl $2, %edx
    je 2f
    cmpl $1, %edx
    je 1f
    xorl %eax, %eax
    ret

// Loads *expected into the accumulator and *newValue into a scratch
// register of the same width, then exchanges.
.macro CMPXCHG_WIDTH suffix, acc, scratch
    mov\suffix (%rcx), \acc
    mov\suffix (%rsi), \scratch
    lock cmpxchg\suffix \scratch, (%rdi)
    jmp 0f
.endm

1:  CMPXCHG_WIDTH b, %al, %dl
2:  CMPXCHG_WIDTH w, %ax, %dx
4:  CMPXCHG_WIDTH l, %eax, %edx
8:  CMPXCHG_WIDTH q, %rax, %rdx
16: pushq %rbx
    movq %rcx, %r8
    movq (%r8), %rax
    movq 8(%r8), %rdx
    movq (%rsi), %rbx
    movq 8(%rsi), %rcx
    lock cmpxchg16b (%rdi)
    popq %rbx
0:  sete %al
    movzbl %al, %eax
    ret
    .size AtomicCmpXchgBySize, .-AtomicCmpXchgBySize

    .section .note.GNU-stack, "", @progbits
