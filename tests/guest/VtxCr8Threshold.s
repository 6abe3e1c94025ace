# A guest program that moves its task priority through CR8 in 64-bit code
# while an interrupt waits behind it: loaded as the 64 KB segment F000
# below 1 MB and started at the reset vector, it enters long mode (2 MB
# pages for the first and the fourth gigabyte, the local APIC's page
# uncached), software-enables its local APIC, sets CR8 3, sends itself
# the fixed IPI 25h (held back), sets CR8 2 (still holding back the
# vector's class) and then CR8 1, which lets the interrupt in before the
# next instruction. After each move it reads CR8 and the APIC's TPR back.
# Checkpoints on port 0xE0: EAX the step, EBX what the step observed.
    .code16
    .intel_syntax noprefix
    .text
    .set CHECK_PORT, 0xE0
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set COUNT, 0x2000                # dword: interrupts 25h taken
    .set SEEN_CR8, 0x2004             # dword: the CR8 the handler read
    .set STACK, 0x9000
    .set PML4, 0x10000
    .set PDPT, 0x11000
    .set PD_LOW, 0x12000
    .set PD_HIGH, 0x13000             # 0C0000000h-0FFFFFFFFh
    .set APIC, 0xFEE00000
    # Offsets from RSI, which holds APIC in 64-bit code (an absolute
    # address above 2 GB does not fit a displacement there).
    .set APIC_TPR, 0x80
    .set APIC_EOI, 0xB0
    .set APIC_SVR, 0xF0
    .set APIC_ICR_LOW, 0x300
    .set APIC_ICR_HIGH, 0x310

start:
    PROTECTED_MODE_ENTRY
    mov dword ptr [PML4], PDPT + 3
    mov dword ptr [PML4 + 4], 0
    mov dword ptr [PDPT], PD_LOW + 3
    mov dword ptr [PDPT + 4], 0
    mov dword ptr [PDPT + 3 * 8], PD_HIGH + 3
    mov dword ptr [PDPT + 3 * 8 + 4], 0
    mov edi, PD_LOW
    mov eax, 0x83
    call fill_directory
    mov edi, PD_HIGH
    mov eax, 0xC0000000 | 0x83
    call fill_directory
    # The APIC's 2 MB page: cache disabled.
    or dword ptr [PD_HIGH + ((APIC - 0xC0000000) >> 21) * 8], 0x18
    LONG_MODE_ENTRY PML4, 0x18, long_start

# 512 entries of 2 MB pages at EDI from EAX (the first's address and flags).
fill_directory:
    mov ecx, 512
1:  mov [edi], eax
    mov dword ptr [edi + 4], 0
    add eax, 0x200000
    add edi, 8
    loop 1b
    ret

    .code64
long_start:
    mov rsp, STACK
    mov dword ptr [COUNT], 0
    mov dword ptr [SEEN_CR8], 0
    lea rax, [rip + vector25]
    mov [IDT_BASE + 0x25 * 16], ax
    mov word ptr [IDT_BASE + 0x25 * 16 + 2], 0x18
    mov word ptr [IDT_BASE + 0x25 * 16 + 4], 0x8E00
    shr rax, 16
    mov [IDT_BASE + 0x25 * 16 + 6], ax
    mov dword ptr [IDT_BASE + 0x25 * 16 + 8], 0
    mov dword ptr [IDT_BASE + 0x25 * 16 + 12], 0
    lidt [rip + idt_ptr64]
    mov esi, APIC
    mov dword ptr [rsi + APIC_SVR], 0x1FF   # spurious vector FFh, software enable

    mov eax, 3
    mov cr8, rax
    xor ebx, ebx
    call priorities
    CHECK 1
    sti
    mov dword ptr [rsi + APIC_ICR_HIGH], 0
    mov dword ptr [rsi + APIC_ICR_LOW], 0x00044025    # fixed 25h to self
    nop
    mov ebx, [COUNT]
    CHECK 2
    # Class 2 still holds back class 2.
    mov eax, 2
    mov cr8, rax
    mov ebx, [COUNT]
    shl ebx, 16
    call priorities
    CHECK 3
    # Below the waiting vector's class: it is taken before the next
    # instruction.
    mov eax, 1
    mov cr8, rax
    mov ebx, [COUNT]
    cli
    shl ebx, 8
    or ebx, [SEEN_CR8]
    CHECK 4
    xor ebx, ebx
    call priorities
    CHECK 5
    hlt

# BX |= CR8 << 8 | the APIC's TPR.
priorities:
    mov rax, cr8
    shl eax, 8
    or ebx, eax
    or ebx, [rsi + APIC_TPR]
    ret

vector25:
    push rax
    inc dword ptr [COUNT]
    mov rax, cr8
    mov [SEEN_CR8], eax
    mov dword ptr [rsi + APIC_EOI], 0
    pop rax
    iretq

    .p2align 3
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF          # 0x08: flat 32-bit code
    .quad 0x00CF92000000FFFF          # 0x10: flat data
    .quad 0x00AF9A000000FFFF          # 0x18: 64-bit code
    GDT_POINTER
    IDT_POINTER 0x7FF
idt_ptr64:
    .word 0xFFF
    .quad IDT_BASE

    .code16
    RESET_VECTOR
