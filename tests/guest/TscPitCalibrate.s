# A guest program that counts TSC ticks over a PIT counter 2 period, as a
# firmware calibrates its TSC: loaded as the 64 KB segment F000 below 1 MB
# and started at the reset vector, it enters 32-bit protected mode, gives
# counter 2 a one-shot count of 11932 (10 ms, mode 0) with its gate and the
# speaker data off, reads the TSC, opens the gate through port 0x61, waits
# for counter 2's output (port 0x61 bit 5) and reads the TSC again.
# Checkpoints on port 0xE0: EAX the step, EBX the low (step 1) and the high
# (step 2) half of the ticks counted.
    .code16
    .intel_syntax noprefix
    .text
    .set CHECK_PORT, 0xE0             # port 0x80 passes through to the host under VT-x
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x9000

start:
    PROTECTED_MODE_ENTRY
    PIT2_ONE_SHOT_10MS

    rdtsc
    mov esi, eax
    mov edi, edx
    in al, 0x61
    or al, 0x01                       # the gate starts the count
    out 0x61, al
wait_out:
    in al, 0x61
    test al, 0x20
    jz wait_out
    rdtsc
    sub eax, esi
    sbb edx, edi
    mov ebx, eax
    mov ebp, edx
    CHECK 1
    mov ebx, ebp
    CHECK 2
    hlt

    FLAT_GDT
    IDT_POINTER 0x7FF

    .code16
    RESET_VECTOR
