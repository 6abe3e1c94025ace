# A kernel-like guest program for the stubs that hand a whole instruction
# to the monitor, loaded at 0x300000 and started in flat 32-bit protected
# mode at CPL 0 with interrupts off and paging off, which its last step
# turns on. Each step writes a
# checkpoint to port 0x80 with what it computed in EBX, and the program
# ends at a HLT.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set DATA32, 0x00380000
    .set PD, DATA32 + 0x1000
    .set PT_LOW, DATA32 + 0x2000
    .set PT_TOP, DATA32 + 0x3000
    .set PCR_PAGE, DATA32 + 0x4000
    .set PCR, 0xFFDFF000
    .set BLOCK, DATA32 + 0x100
    .set THREAD, DATA32 + 0x200

    .code32
start32:
    # Hypercalls nobody serves answer -1000 in EAX; the flags stay.
    xor ebx, ebx
    mov ecx, 5
1:  lea eax, [ecx + 0x100]          # numbers nobody serves
    cmp ecx, 3                      # CF while ECX is below 3
    vmcall
    adc ebx, eax
    loop 1b
    CHECK 51                        # 5 x -1000 + 2

    # A crash routine's reads of CR0, CR2 and CR3, called from code that
    # loads ECX with 0xB3 behind the call.
    xor ebx, ebx
    mov ecx, 3
2:  push ecx
    call crash_probe
    mov ecx, 0xB3
    pop ecx
    loop 2b
    CHECK 52                        # 3 x CR0

    # A kernel's address-space switch of the second form, with and without
    # the operand-size prefix on its MOV GS, under paging: the low 4 MB as
    # they are, the processor's block at 0xFFDFF000.
    mov dword ptr [PT_TOP + 0x1FF * 4], PCR_PAGE + 3
    PAGING_LOW_AND_TOP PT_LOW, PT_TOP, PD
    mov dword ptr [PCR + 0x40], BLOCK
    mov dword ptr [THREAD + 0x18], PD
    xor ebx, ebx
    mov esi, 2
4:  push THREAD
    xor eax, eax
    call switch_a
    add ebx, eax
    add ebx, ecx
    add ebx, edx
    xor eax, eax
    call switch_b
    add ebx, eax
    add ebx, [BLOCK + 0x1C]
    add esp, 4
    dec esi
    jnz 4b
    CHECK 53                        # 2 x (3 x PD + BLOCK + THREAD)
    hlt

    # lldt ax; mov ecx, [0xFFDFF040]; mov edx, [esp + 4]; xor eax, eax;
    # (66) mov gs, eax; mov eax, [edx + 0x18]; mov [ecx + 0x1C], eax;
    # mov cr3, eax: these bytes.
switch_a:
    .byte 0x0F, 0x00, 0xD0, 0x8B, 0x0D, 0x40, 0xF0, 0xDF, 0xFF, 0x8B, 0x54, 0x24, 0x04, 0x33, 0xC0
    .byte 0x8E, 0xE8, 0x8B, 0x42, 0x18, 0x89, 0x41, 0x1C, 0x0F, 0x22, 0xD8
    ret
switch_b:
    .byte 0x0F, 0x00, 0xD0, 0x8B, 0x0D, 0x40, 0xF0, 0xDF, 0xFF, 0x8B, 0x54, 0x24, 0x04, 0x33, 0xC0
    .byte 0x66
    .byte 0x8E, 0xE8, 0x8B, 0x42, 0x18, 0x89, 0x41, 0x1C, 0x0F, 0x22, 0xD8
    ret

crash_probe:
    mov eax, cr0                    # +0
    add ebx, eax
    nop
    nop
    nop
    nop
    mov eax, cr2                    # +9
    add ebx, eax
    nop
    nop
    nop
    nop
    mov eax, cr3                    # +18
    add ebx, eax
    ret
