# A guest program whose loops run across page ends, loaded at 0x300000 and
# started in flat 32-bit protected mode at CPL 0 with interrupts off and
# paging off. Each step writes a checkpoint to port 0x80 with what it
# computed in EBX, and the program ends at a HLT.
# Steps: a routine whose loop ends exactly at the end of the first page and
# goes on at the start of the second; a loop with an instruction whose
# bytes cross the end of the second page; the routine again after the
# program rewrote an instruction of it on the second page.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set PROGRAM, 0x00300000

    .code32
start32:
    xor ebx, ebx
    mov ecx, 40
    call across
    CHECK 61

    xor ebx, ebx
    mov ecx, 40
    jmp 2f

    .org 0xFF8
across:
1:  add ebx, ecx
    lea ebx, [ebx + ecx * 2]
    add ebx, 7
    # the page end
xor55:
    xor ebx, 0x55
    loop 1b
    ret

    .org 0x1FF9
2:  add ebx, ecx
    inc ebx
    # 0x1FFC .. 0x2000: across the page end
    mov edx, 0x01020304
    add ebx, edx
    loop 2b
    CHECK 62

    # XOR 0x33 in place of XOR 0x55.
    mov byte ptr [PROGRAM + xor55 - start32 + 2], 0x33
    xor ebx, ebx
    mov ecx, 20
    call across
    CHECK 63
    hlt
