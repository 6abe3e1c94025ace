# A firmware-sized guest for the profiler: after start-up it spins for
# good in one short loop at F000:1000 (to F000:100F), where the host's
# timer interrupts should find it.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    REAL_MODE_START
    xor eax, eax
    mov ebx, 1
    jmp busy_loop

    .org 0x1000
busy_loop:
    inc eax
    imul ebx, eax
    add ebx, 3
    jmp busy_loop
    .org 0x1010

    RESET_VECTOR
