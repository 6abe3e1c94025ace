# A guest program for translated code, loaded at 0x300000 and started in
# protected mode with interrupts off: flat 32-bit code from offset 0, and
# 16-bit code from offset 0x800 in a code segment based at the program,
# with DS and SS based at 0. Each part counts in loops closed by Jcc and
# LOOP, runs a chain of conditional branches, calls a routine with a
# direct CALL and sums into memory; at each step it writes a checkpoint to
# port 0x80 with what the step computed in EBX, and it ends at a HLT. The
# 32-bit part also rewrites an instruction of a routine it has run, and
# one of the block that rewrites it, and switches address spaces as a
# kernel does (LLDT, a null GS, CR3 and its own tables).
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set PROGRAM, 0x00300000
    .set DATA32, 0x00380000
    .set DATA16, 0x6000

    .code32
start32:
    xor ebx, ebx
    mov ecx, 100
1:  add ebx, ecx
    dec ecx
    jnz 1b
    CHECK 1                         # 5050

    xor ebx, ebx
    mov ecx, 50
2:  add ebx, 3
    loop 2b
    CHECK 2                         # 150

    # Below 10, below 20, the rest: three paths joined by JMPs.
    xor ebx, ebx
    xor esi, esi
3:  cmp esi, 10
    jb 4f
    cmp esi, 20
    jb 5f
    add ebx, 100
    jmp 6f
4:  add ebx, 1
    jmp 6f
5:  add ebx, 10
6:  inc esi
    cmp esi, 30
    jne 3b
    CHECK 3                         # 1110

    xor ebx, ebx
    mov ecx, 20
7:  call add7
    dec ecx
    jnz 7b
    CHECK 4                         # 140

    mov dword ptr [DATA32], 0
    mov ecx, 64
8:  add dword ptr [DATA32], ecx
    loop 8b
    mov ebx, [DATA32]
    CHECK 5                         # 2080

    # Nested loops with a far jump target in the next page.
    xor ebx, ebx
    mov edi, 5
9:  mov ecx, 7
10: inc ebx
    loop 10b
    jmp far32
back32:
    dec edi
    jnz 9b
    CHECK 6                         # 35 + 5000

    # A routine whose immediate each pass rewrites after calling it.
    xor ebx, ebx
    mov ecx, 3
11: call patched
    add byte ptr [PROGRAM + patched + 2 - start32], 1
    loop 11b
    CHECK 7                         # 1 + 2 + 3

    # Each pass rewrites the immediate of the next instruction of the same
    # block before it runs.
    xor ebx, ebx
    mov ecx, 4
12: mov byte ptr [PROGRAM + 13f + 2 - start32], cl
13: add ebx, 0x7F
    loop 12b
    CHECK 8                         # 4 + 3 + 2 + 1

    # A kernel's address-space switch: a new LDT, a null GS, CR3 and the
    # guest's tables, with the base of the descriptor at T+0x38 rewritten.
    mov edi, DATA32 + 0x100
    mov ebx, DATA32 + 0x200
    mov dword ptr [edi + 0x18], 0           # CR3 (paging is off)
    mov dword ptr [edi + 0x30], 0x1234
    mov dword ptr [ebx + 0x40], DATA32 + 0x300
    mov dword ptr [ebx + 0x18], 0x00ABCDEF
    mov dword ptr [ebx + 0x3C], DATA32 + 0x400
    xor eax, eax
    # lldt ax; xor eax, eax; mov gs, eax; mov eax, [edi+0x18];
    # mov ebp, [ebx+0x40]; mov ecx, [edi+0x30]; mov [ebp+0x1C], eax;
    # mov cr3, eax; mov [ebp+0x66], cx; jmp +3; lea ecx, [ecx+0];
    # mov eax, [ebx+0x18]; mov ecx, [ebx+0x3C]; mov [ecx+0x3A], ax;
    # shr eax, 16; mov [ecx+0x3C], al; mov [ecx+0x3F], ah: these bytes.
    .byte 0x0F, 0x00, 0xD0, 0x33, 0xC0, 0x8E, 0xE8, 0x8B, 0x47, 0x18
    .byte 0x8B, 0x6B, 0x40, 0x8B, 0x4F, 0x30, 0x89, 0x45, 0x1C, 0x0F
    .byte 0x22, 0xD8, 0x66, 0x89, 0x4D, 0x66, 0xEB, 0x03, 0x8D, 0x49
    .byte 0x00, 0x8B, 0x43, 0x18, 0x8B, 0x4B, 0x3C, 0x66, 0x89, 0x41
    .byte 0x3A, 0xC1, 0xE8, 0x10, 0x88, 0x41, 0x3C, 0x88, 0x61, 0x3F
    mov ebx, [DATA32 + 0x400 + 0x3A]
    movzx edx, word ptr [DATA32 + 0x300 + 0x66]
    add ebx, edx
    CHECK 9                                 # 0xABCDEF + 0x1234
    hlt

add7:
    add ebx, 7
    ret

patched:
    add ebx, 1
    ret

    .org 0x800
    .code16
start16:
    xor bx, bx
    mov cx, 100
1:  add bx, cx
    dec cx
    jnz 1b
    CHECK 11                        # 5050

    xor bx, bx
    mov cx, 40
2:  add bx, 5
    loop 2b
    CHECK 12                        # 200

    xor bx, bx
    xor si, si
3:  cmp si, 8
    jb 4f
    add bx, 100
    jmp 5f
4:  add bx, 1
5:  inc si
    cmp si, 12
    jne 3b
    CHECK 13                        # 408

    xor bx, bx
    mov cx, 10
6:  call add3
    dec cx
    jnz 6b
    CHECK 14                        # 30

    mov word ptr [DATA16], 0
    mov cx, 32
7:  add [DATA16], cx
    loop 7b
    mov bx, [DATA16]
    CHECK 15                        # 528
    hlt

add3:
    add bx, 3
    ret

    .org 0x1000
    .code32
far32:
    add ebx, 1000
    jmp back32
