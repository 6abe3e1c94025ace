# A guest program that raises and lowers its task priority through the
# local APIC's TPR while an interrupt waits behind it: loaded as the 64 KB
# segment F000 below 1 MB and started at the reset vector, it enters
# 32-bit protected mode without paging, software-enables its local APIC,
# writes TPR 30h, sends itself the fixed IPI 25h (held back by the TPR),
# reads the TPR back, lowers the TPR to 20h (still holding back the
# vector's class) and then to 10h, which lets the interrupt in. Checkpoints on port
# 0xE0: EAX the step, EBX what the step observed.
    .code16
    .intel_syntax noprefix
    .text
    .set CHECK_PORT, 0xE0
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x9000
    .set COUNT, 0x2000                # dword: interrupts 25h taken
    .set SEEN_TPR, 0x2004             # dword: the TPR the handler read
    .set APIC, 0xFEE00000
    .set APIC_TPR, APIC + 0x80
    .set APIC_EOI, APIC + 0xB0
    .set APIC_SVR, APIC + 0xF0
    .set APIC_ICR_LOW, APIC + 0x300
    .set APIC_ICR_HIGH, APIC + 0x310

start:
    PROTECTED_MODE_ENTRY
    mov dword ptr [COUNT], 0
    mov dword ptr [SEEN_TPR], 0
    mov eax, offset vector25 + SEG_BASE
    mov ecx, 0x25
    call set_gate
    mov dword ptr [APIC_SVR], 0x1FF   # spurious vector FFh, software enable

    mov dword ptr [APIC_TPR], 0x30
    mov ebx, [APIC_TPR]
    CHECK 1
    sti
    mov dword ptr [APIC_ICR_HIGH], 0
    mov dword ptr [APIC_ICR_LOW], 0x00044025    # fixed 25h to self
    nop
    nop
    mov ebx, [COUNT]
    CHECK 2
    # Class 2 still holds back class 2.
    mov dword ptr [APIC_TPR], 0x20
    nop
    mov ebx, [COUNT]
    shl ebx, 8
    or ebx, [APIC_TPR]
    CHECK 3
    # Below the waiting vector's class: it is taken at once.
    mov dword ptr [APIC_TPR], 0x10
    nop
    cli
    mov ebx, [COUNT]
    shl ebx, 8
    or ebx, [SEEN_TPR]
    CHECK 4
    hlt

vector25:
    push eax
    inc dword ptr [COUNT]
    mov eax, [APIC_TPR]
    mov [SEEN_TPR], eax
    mov dword ptr [APIC_EOI], 0
    pop eax
    iret

    SET_GATE_ROUTINE

    .p2align 3
gdt:
    .quad 0
    .quad 0x00CF9B000000FFFF          # 0x08: flat 32-bit code
    .quad 0x00CF93000000FFFF          # 0x10: flat data
gdt_end:
gdt_ptr:
    .word gdt_end - gdt - 1
    .long gdt + SEG_BASE
idt_ptr:
    .word 0x7FF
    .long IDT_BASE

    .code16
    RESET_VECTOR
