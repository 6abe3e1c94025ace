# A kernel-like guest program for the local-APIC stubs, loaded at 0x300000
# and started in flat 32-bit protected mode at CPL 0 with interrupts off
# and paging off. It maps its low 4 MB as they are and the APIC page
# (0xFEE00000) at 0xFFFE0000, turns paging on and goes on at offset 0x800,
# where a test may put other accesses in place of the ones below. The test
# starts it with a TPR threshold of 0x50. Each step writes a checkpoint to
# port 0x80 with what it computed in EBX, and the program ends at a HLT.
# Steps: TPR writes at or above the threshold (from EAX and ESI) and reads
# into several registers; the delivery-status poll of the ICR; a TPR write
# below the threshold (from EDX), and an immediate written after it.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set DATA32, 0x00380000
    .set PD, DATA32 + 0x1000
    .set PT_LOW, DATA32 + 0x2000
    .set PT_TOP, DATA32 + 0x3000
    .set APIC_PAGE, 0xFEE00000
    .set TPR, 0xFFFE0080
    .set ICR, 0xFFFE0300

    .code32
start32:
    mov dword ptr [PT_TOP + 0x3E0 * 4], APIC_PAGE + 3
    PAGING_LOW_AND_TOP PT_LOW, PT_TOP, PD
    jmp accesses

    .org 0x800
accesses:
    xor ebx, ebx
    mov ecx, 8
2:  lea eax, [ecx + 0x70]
    mov [TPR], eax
    mov edx, [TPR]
    add ebx, edx
    lea esi, [ecx * 2 + 0x80]
    mov [TPR], esi
    mov eax, [TPR]
    add ebx, eax
    mov edi, [TPR]
    add ebx, edi
    loop 2b
    mov ecx, [TPR]
    add ebx, ecx
    CHECK 41

    xor ebx, ebx
    mov ecx, 5
3:  test dword ptr [ICR], 0x1000
    lahf
    movzx eax, ah
    add ebx, eax
    loop 3b
    CHECK 42

    mov edx, 0x20
    mov [TPR], edx
    mov ecx, [TPR]
    mov ebx, ecx
    mov dword ptr [TPR], 0x10
    mov eax, [TPR]
    shl ebx, 8
    add ebx, eax
    CHECK 43
    hlt
