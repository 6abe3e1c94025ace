# A guest program that takes timer interrupts through its IDT: loaded as
# the 64 KB segment F000 below 1 MB and started at the reset vector, it
# enters 32-bit protected mode, software-enables its local APIC with LINT0
# in ExtINT mode, programs the PIC (ICW1-ICW4, vectors 20h and 28h, IRQ 0
# alone unmasked) and PIT counter 0 (mode 2, 1 ms), and halts with
# interrupts on; the IRQ 0 handler counts and sends the PIC its EOI. Then,
# with the PIC masked, it programs the APIC timer (one-shot, vector 40h,
# divide by 1) and halts again; that handler counts and writes the APIC's
# EOI register. Checkpoints on port 0x80: EAX the step, EBX the count the
# step observed.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x9000
    .set COUNTS, 0x2000               # dword: IRQ 0 count, then APIC timer count
    .set APIC, 0xFEE00000

start:
    PROTECTED_MODE_ENTRY
    mov dword ptr [COUNTS], 0
    mov dword ptr [COUNTS + 4], 0
    mov eax, offset irq0 + SEG_BASE
    mov ecx, 0x20
    call set_gate
    mov eax, offset apic_timer + SEG_BASE
    mov ecx, 0x40
    call set_gate
    CHECK 1

    mov dword ptr [APIC + 0xF0], 0x1FF      # spurious vector FFh, software enable
    mov dword ptr [APIC + 0x350], 0x700     # LINT0: ExtINT
    PIC_INIT 0x20, 0x28
    mov al, 0xFE                            # IRQ 0 only
    out 0x21, al
    mov al, 0xFF
    out 0xA1, al
    mov al, 0x34                            # counter 0: mode 2, 1193 = 1 ms
    out 0x43, al
    mov al, 0xA9
    out 0x40, al
    mov al, 0x04
    out 0x40, al
    sti
    hlt
    cli
    mov ebx, [COUNTS]
    CHECK 2

    mov al, 0xFF                            # the PIC quiet
    out 0x21, al
    mov dword ptr [APIC + 0x320], 0x40      # LVT timer: one-shot, vector 40h
    mov dword ptr [APIC + 0x3E0], 0x0B      # divide by 1
    mov dword ptr [APIC + 0x380], 100000    # initial count
    sti
    hlt
    cli
    mov ebx, [COUNTS + 4]
    CHECK 3
    mov ebx, [APIC + 0x390]                 # the current count after the expiry
    CHECK 4
    hlt

    SET_GATE_ROUTINE

irq0:
    push eax
    inc dword ptr [COUNTS]
    mov al, 0x20
    out 0x20, al
    pop eax
    iret

apic_timer:
    inc dword ptr [COUNTS + 4]
    mov dword ptr [APIC + 0xB0], 0
    iret

    FLAT_GDT
    IDT_POINTER 0x40*8+7

    .code16
    RESET_VECTOR
