// void* MemSkipByte(const void* s, u8 value, u64 n)
//
// REPE SCASB over the low 32 bits of n. The result is RDI after the scan
// when the scan stopped at a differing byte with bytes left after it, else
// null (all equal, or the only difference was the last byte). The caller's
// RFLAGS come back unchanged; DF is cleared for the scan only.

    .text
    .globl MemSkipByte
    .hidden MemSkipByte
    .type MemSkipByte, @function
    .p2align 4
MemSkipByte:
    pushfq
    cld
    movl %esi, %eax
    movl %edx, %ecx
    repe scasb
    movl $0, %eax
    testl %ecx, %ecx
    cmovnzq %rdi, %rax
    popfq
    ret
    .size MemSkipByte, .-MemSkipByte

    .section .note.GNU-stack, "", @progbits
