# A kernel-like guest program for the high-memory stubs, loaded at
# 0x300000 and started in flat 32-bit protected mode at CPL 0 with
# interrupts off and paging off. Its accesses go to guest pages that the
# translator's window covers while the guest runs translated (the test
# puts the cache's window at 0x1001000: WIN and WIN2 are its pages 24 and
# 26). Each step writes a checkpoint to port 0x80 with what it computed
# in EBX, and the program ends at a HLT.
# Steps: absolute reads, writes, XOR and PUSH of window memory; accesses
# through a GS override under two GS bases; accesses through registers at
# recorded sites, among them a MOV ECX, [ECX + 8], a byte store from CL, a
# byte load into CH and a CALL through a pointer in the window.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set PROGRAM, 0x00300000
    .set DATA32, 0x00380000
    .set WIN, 0x01019000
    .set WIN2, 0x0101B000

    .code32
start32:
    mov dword ptr [WIN], 0
    mov dword ptr [WIN + 4], 0
    mov dword ptr [WIN + 8], 0
    xor edx, edx
    mov ecx, 20
1:  mov eax, [WIN]
    add eax, ecx
    mov [WIN], eax
    mov ebx, [WIN + 4]
    add ebx, 3
    mov [WIN + 4], ebx
    xor ebx, [WIN]
    push dword ptr [WIN + 4]
    pop esi
    add edx, esi
    mov ax, [WIN]
    mov [WIN + 8], al
    dec ecx
    jnz 1b
    add ebx, edx
    add ebx, [WIN + 8]
    CHECK 31

    # The same instructions under two GS bases.
    lgdt [PROGRAM + gdtr - start32]
    mov dword ptr [DATA32 + 0x100], 7
    mov dword ptr [DATA32 + 0x1100], 100
    mov ax, 0x18
    mov gs, ax
    xor ebx, ebx
    mov ecx, 10
2:  mov eax, gs:[0x100]
    add ebx, eax
    mov gs:[0x104], ecx
    cmp ecx, 6
    jne 3f
    mov ax, 0x20
    mov gs, ax
3:  loop 2b
    add ebx, [DATA32 + 0x104]
    add ebx, [DATA32 + 0x1104]
    CHECK 32

    # Accesses through registers.
    mov esi, WIN2
    mov dword ptr [esi], 3
    mov dword ptr [esi + 8], esi
    mov dword ptr [esi + 12], 0x04030201
    mov dword ptr [esi + 16], 0
    mov byte ptr [esi + 18], 2
    mov dword ptr [esi + 20], PROGRAM + add7 - start32
    xor ebx, ebx
    mov ecx, 10
4:  add ebx, [esi]
    inc dword ptr [esi]
    push ecx
    mov ecx, esi
    mov ecx, [ecx + 8]
    sub ecx, esi
    add ebx, ecx
    xor ecx, ecx
    mov ch, [esi + 18]
    add ebx, ecx
    pop ecx
    mov eax, ecx
    and eax, 3
    movzx edx, byte ptr [esi + eax + 12]
    add ebx, edx
    mov [esi + 16], cl
    test byte ptr [esi + 16], 1
    jz 5f
    add ebx, 1000
5:  call dword ptr [esi + 20]
    loop 4b
    add ebx, [esi]
    CHECK 33
    hlt

add7:
    add ebx, 7
    ret

    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9B000000FFFF
    .quad 0x00CF93000000FFFF
    .quad 0x00CF93380000FFFF        # base DATA32
    .quad 0x00CF93381000FFFF        # base DATA32 + 0x1000
gdt_end:
gdtr:
    .word gdt_end - gdt - 1
    .long PROGRAM + gdt - start32
