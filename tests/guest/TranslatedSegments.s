# A kernel-like guest program for the segment-register stubs, loaded at
# 0x300000 and started in flat 32-bit protected mode at CPL 0 with
# interrupts off and paging off, with the GDT its fixture puts at 0x383000,
# whose data segments (DPL 3, accessed) start at 0x380000, 0x381000 and
# 0x382000 and whose slot 0x30 is free. Each step writes a checkpoint to
# port 0x80 with what it computed in EBX, and the program ends at a HLT.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set PROGRAM, 0x00300000
    .set DATA32, 0x00380000
    .set SEL_A, 0x18
    .set SEL_B, 0x20
    .set SEL_C, 0x28
    .set SEL_CODE, 0x08
    .set GDT, 0x00383000

    .code32
start32:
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

    # IRET to the same level: the flags, CS and offset pushed come back,
    # CF among the flags.
    xor ebx, ebx
    mov ecx, 10
4:  cmp ecx, 5                      # CF while ECX is below 5
    pushfd
    push SEL_CODE
    push PROGRAM + 5f - start32
    xor eax, eax
    iret
5:  adc ebx, ecx
    loop 4b
    CHECK 34                        # 55 + 4

    # Stores into the GDT's free slot at a recorded site: by pairs the
    # value it already holds, then another one.
    xor ebx, ebx
    mov ecx, 8
6:  mov edx, ecx
    and edx, 2
    mov [GDT + 0x30], edx
    add ebx, [GDT + 0x30]
    loop 6b
    CHECK 35                        # 4 x 2
    hlt

far_c:
    .long 0
    .word SEL_C
