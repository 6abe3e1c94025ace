# A kernel-like guest program for the translator's stubs, loaded at
# 0x300000 and started in flat 32-bit protected mode at CPL 0 with
# interrupts off and paging off. Each step writes a checkpoint to port
# 0x80 with what it computed in EBX, and the program ends at a HLT.
# Steps: calls through a register, calls through a table in memory with
# RET imm16, a switch through JMP r/m32, and the same calls again after
# the guest changed CR3.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set PROGRAM, 0x00300000
    .set DATA32, 0x00380000

    .code32
start32:
    # Two routines 64 KB apart share their slot of the indirect-branch
    # cache: each call first tries the other's entry.
    xor ebx, ebx
    mov ecx, 20
1:  mov eax, PROGRAM + add3 - start32
    call eax
    mov eax, PROGRAM + add3_far - start32
    call eax
    dec ecx
    jnz 1b
    CHECK 21                        # 120

    # Four routines by turns, each popping its argument.
    xor ebx, ebx
    xor esi, esi
2:  mov edx, esi
    and edx, 3
    push esi
    call dword ptr [PROGRAM + routines - start32 + edx * 4]
    inc esi
    cmp esi, 40
    jne 2b
    CHECK 22                        # 10 x (1 + 10 + 100 + 1000) + sum of 0..39

    xor ebx, ebx
    mov ecx, 30
3:  mov eax, ecx
    and eax, 1
    jmp dword ptr [PROGRAM + cases - start32 + eax * 4]
case0:
    add ebx, 2
    jmp 4f
case1:
    mov edx, PROGRAM + case1b - start32
    jmp edx
case1b:
    add ebx, 5
4:  loop 3b
    CHECK 23                        # 15 x 2 + 15 x 5

    # Another address space: the translations stay, their entries through
    # the indirect-branch cache are checked against the new CR3.
    mov eax, cr3
    add eax, 0x1000
    mov cr3, eax
    xor ebx, ebx
    mov ecx, 10
5:  mov eax, PROGRAM + add3 - start32
    call eax
    push ecx
    call dword ptr [PROGRAM + routines - start32 + 4]
    dec ecx
    jnz 5b
    CHECK 24                        # 10 x 13 + 55

    # The interrupt flag as PUSHF shows it after CLI, STI and POPF; the
    # arithmetic flags through POPF; an IOPL change and back.
    xor ebx, ebx
    cli
    call flags_if                   # 0
    sti
    call flags_if                   # 0x200
    cli
    call flags_if                   # 0
    push 0x202
    popfd
    call flags_if                   # 0x200
    push 0x2
    popfd
    call flags_if                   # 0
    push 0x8C3
    popfd
    pushfd
    pop eax
    and eax, 0x8D5
    add ebx, eax                    # 0x8C1
    push 0x3002
    popfd
    pushfd
    pop eax
    and eax, 0x3000
    add ebx, eax                    # 0x3000
    push 0x2
    popfd
    CHECK 25                        # 0x3CC1

    # Port input into AL, AX and EAX from ports nothing claims.
    mov eax, 0x12345678
    mov dx, 0x2F8
    in al, dx
    mov ebx, eax                    # 0x123456FF
    mov eax, 0x12345678
    in ax, dx
    add ebx, eax                    # 0x1234FFFF
    mov eax, 0x12345678
    in eax, 0x84
    add ebx, eax                    # 0xFFFFFFFF
    CHECK 26                        # 0x2468_56FD

    # Control registers: reads of CR0, CR3 and CR4; CR0.TS set and cleared.
    mov eax, cr0
    mov ebx, eax
    mov ecx, cr3
    add ebx, ecx
    mov edx, cr4
    add ebx, edx
    or eax, 8
    mov cr0, eax
    mov esi, cr0
    and esi, 8
    add ebx, esi
    and eax, ~8
    mov cr0, eax
    mov esi, cr0
    add ebx, esi
    CHECK 27

    # Loops over page ends: one whose code simply goes on at the next page,
    # one with an instruction across the page end.
    xor ebx, ebx
    mov ecx, 20
    mov edi, 5
    jmp straddle
after_pages:
    CHECK 28                        # 20 x 3 + 210 + 5 x 3 + 15
    hlt

flags_if:
    pushfd
    pop eax
    and eax, 0x200
    add ebx, eax
    ret

add3:
    add ebx, 3
    ret

r0: add ebx, 1
    add ebx, [esp + 4]
    ret 4
r1: add ebx, 10
    add ebx, [esp + 4]
    ret 4
r2: add ebx, 100
    add ebx, [esp + 4]
    ret 4
r3: add ebx, 1000
    add ebx, [esp + 4]
    ret 4

    .p2align 2
routines:
    .long PROGRAM + r0 - start32, PROGRAM + r1 - start32, PROGRAM + r2 - start32, PROGRAM + r3 - start32
cases:
    .long PROGRAM + case0 - start32, PROGRAM + case1 - start32

    .org 0xFF8
straddle:
    add ebx, ecx
    add ebx, 1
    nop
    nop
    nop
    # the next page
    add ebx, 2
    dec ecx
    jnz straddle
    jmp across

    .org 0x1FF8
across:
    add ebx, edi
    nop
    nop
    nop
    mov esi, 3                      # across the page end
    add ebx, esi
    dec edi
    jnz across
    jmp after_pages

    .org 0x10000 + (add3 - start32)
add3_far:
    add ebx, 3
    ret
