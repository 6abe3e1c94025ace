# A kernel-like guest program for the segment-register stubs, loaded at
# 0x300000 and started in flat 32-bit protected mode at CPL 0 with
# interrupts off and paging off. It loads its own GDT, whose data segments
# (DPL 3, accessed) start at 0x380000, 0x381000 and 0x382000. Each step
# writes a checkpoint to port 0x80 with what it computed in EBX, and the
# program ends at a HLT.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set PROGRAM, 0x00300000
    .set DATA32, 0x00380000
    .set SEL_A, 0x18
    .set SEL_B, 0x20
    .set SEL_C, 0x28

    .code32
start32:
    lgdt [PROGRAM + gdt_pointer - start32]
    mov dword ptr [DATA32], 0x1111
    mov dword ptr [DATA32 + 0x1000], 0x2222
    mov dword ptr [DATA32 + 0x2000], 0x3333

    # FS loaded by MOV, POP and LFS, by a MOV with a repeated prefix and
    # by one too long for the stub's slot; each read through FS.
    xor ebx, ebx
    mov ecx, 3
1:  mov ax, SEL_A
    mov fs, ax
    add ebx, fs:[0]
    push SEL_B
    pop fs
    add ebx, fs:[0]
    lfs eax, [PROGRAM + far_c - start32]
    add ebx, fs:[0]
    mov ax, SEL_B
    .byte 0x66, 0x66, 0x8E, 0xE0
    add ebx, fs:[0]
    mov ax, SEL_A
    .byte 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x8E, 0xE0
    add ebx, fs:[0]
    mov eax, fs
    add ebx, eax
    loop 1b
    CHECK 31                        # 3 x (0x1111 + 0x2222 + 0x3333 + 0x2222 + 0x1111 + 0x18)

    # GS switched between two selectors by MOV and POP, read through GS,
    # pushed, and read back by MOV r32, GS.
    xor ebx, ebx
    mov ecx, 20
2:  mov eax, SEL_A
    mov gs, ax
    add ebx, gs:[0]
    push SEL_B
    pop gs
    add ebx, gs:[0]
    push gs
    pop edx
    add ebx, edx
    mov edx, 0xFFFF0000
    mov edx, gs
    add ebx, edx
    loop 2b
    CHECK 32                        # 20 x (0x1111 + 0x2222 + 0x20 + 0x20)

    # The null selector by MOV and by POP, and a third selector between.
    xor ebx, ebx
    xor eax, eax
    mov gs, ax
    mov ebx, gs
    mov ax, SEL_C
    mov gs, ax
    add ebx, gs:[0]
    xor eax, eax
    push eax
    pop gs
    mov eax, gs
    add ebx, eax
    CHECK 33                        # 0x3333
    hlt

    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9B000000FFFF        # 0x08 code, DPL 0
    .quad 0x00CF93000000FFFF        # 0x10 data, DPL 0
    .quad 0x00CFF3380000FFFF       # 0x18 data at 0x380000, DPL 3
    .quad 0x00CFF3381000FFFF       # 0x20 data at 0x381000, DPL 3
    .quad 0x00CFF3382000FFFF       # 0x28 data at 0x382000, DPL 3
gdt_end:
gdt_pointer:
    .word gdt_end - gdt - 1
    .long PROGRAM + gdt - start32
far_c:
    .long 0
    .word SEL_C
