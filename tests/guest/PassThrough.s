# A guest program that drives a passed-through host function: loaded as
# the 64 KB segment F000 below 1 MB and started at the reset vector, it
# enters 32-bit protected mode, finds the function on bus 1, reads its
# identity, interrupt pin and line; places its I/O BAR, moves it and looks
# at the old and the new ports; places its memory BAR and reads the
# device's memory through it; turns bus mastering on; routes the function's
# line through the IOAPIC (level, vector 62h), rings the device's doorbell
# twice and takes each interrupt, acknowledging the device and ending it at
# the local APIC; last enables MSI (vector 63h) and takes one message.
# Checkpoints on port 0x80: EAX the step, EBX what the step observed; at
# 0x16 the test runs the memory-window DPC.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x9000
    .set INTX_COUNT, 0x2000
    .set MSI_COUNT, 0x2004
    .set STATUS_SEEN, 0x2008
    .set FOUND, 0x200C
    .set APIC, 0xFEE00000
    .set IOAPIC, 0xFEC00000
    .set IO_OLD, 0xC000
    .set IO_NEW, 0xD000
    .set MEMORY, 0xE0000000
    .set MSI_CAP, 0x48

start:
    PROTECTED_MODE_ENTRY
    mov dword ptr [INTX_COUNT], 0
    mov dword ptr [MSI_COUNT], 0
    mov eax, offset intx_handler + SEG_BASE
    mov ecx, 0x62
    call set_gate
    mov eax, offset msi_handler + SEG_BASE
    mov ecx, 0x63
    call set_gate
    mov dword ptr [APIC + 0xF0], 0x1FF

    # Bus 1, function 0 of every device: the first with the device's vendor.
    mov dword ptr [FOUND], 0
    mov esi, 0x10000
find:
    mov eax, esi
    call cfg_read
    cmp ax, 0xF0E1
    jne next
    mov [FOUND], esi
    jmp found
next:
    add esi, 0x800
    cmp esi, 0x20000
    jb find
found:
    mov ebx, [FOUND]
    CHECK 0x10
    mov eax, [FOUND]
    or eax, 0x08
    call cfg_read
    mov ebx, eax
    CHECK 0x11
    mov eax, [FOUND]
    or eax, 0x3C
    call cfg_read
    movzx ebx, ax
    CHECK 0x12

    # The I/O BAR at IO_OLD, decoding on, then moved to IO_NEW.
    mov eax, [FOUND]
    or eax, 0x10
    mov ecx, IO_OLD
    call cfg_write
    mov eax, [FOUND]
    or eax, 0x04
    mov ecx, 3
    call cfg_write16
    mov dx, IO_OLD + 0x10
    in al, dx
    movzx ebx, al
    CHECK 0x13
    mov eax, [FOUND]
    or eax, 0x10
    mov ecx, IO_NEW
    call cfg_write
    mov dx, IO_OLD + 0x10
    in al, dx
    movzx ebx, al
    CHECK 0x14
    mov dx, IO_NEW + 0x10
    in al, dx
    movzx ebx, al
    CHECK 0x15

    # The memory BAR: the window appears after the DPC.
    mov eax, [FOUND]
    or eax, 0x14
    mov ecx, MEMORY
    call cfg_write
    CHECK 0x16
    mov ebx, [MEMORY + 8]
    CHECK 0x17

    # Bus mastering on.
    mov eax, [FOUND]
    or eax, 0x04
    mov ecx, 7
    call cfg_write16

    # IOAPIC input 21 (bus 1 INTD of slot 1): vector 62h, level, APIC 0.
    mov dword ptr [IOAPIC], 0x3B
    mov dword ptr [IOAPIC + 0x10], 0
    mov dword ptr [IOAPIC], 0x3A
    mov dword ptr [IOAPIC + 0x10], 0x8062
    sti
    mov dx, IO_NEW + 4
    mov eax, 1
    out dx, eax
wait_first:
    hlt
    cmp dword ptr [INTX_COUNT], 1
    jb wait_first
    mov ebx, [INTX_COUNT]
    CHECK 0x20
    mov ebx, [STATUS_SEEN]
    CHECK 0x21
    mov eax, [FOUND]
    or eax, 0x04
    call cfg_read
    shr eax, 16
    and eax, 8
    mov ebx, eax
    CHECK 0x22
    # Served and ended: the device interrupts again.
    mov dx, IO_NEW + 4
    mov eax, 1
    out dx, eax
wait_second:
    hlt
    cmp dword ptr [INTX_COUNT], 2
    jb wait_second
    mov ebx, [INTX_COUNT]
    CHECK 0x23

    # MSI: address, data, enable; then one more doorbell.
    mov eax, [FOUND]
    or eax, MSI_CAP + 4
    mov ecx, APIC
    call cfg_write
    mov eax, [FOUND]
    or eax, MSI_CAP + 8
    xor ecx, ecx
    call cfg_write
    mov eax, [FOUND]
    or eax, MSI_CAP + 12
    mov ecx, 0x63
    call cfg_write16
    mov eax, [FOUND]
    or eax, MSI_CAP + 2
    mov ecx, 1
    call cfg_write16
    mov dx, IO_NEW + 4
    mov eax, 1
    out dx, eax
wait_msi:
    hlt
    cmp dword ptr [MSI_COUNT], 1
    jb wait_msi
    mov ebx, [MSI_COUNT]
    CHECK 0x30
    mov ebx, [INTX_COUNT]
    CHECK 0x31
    cli
    hlt

    CONFIG_ROUTINES

    SET_GATE_ROUTINE

# The line's interrupt: the status as the guest sees it, the device
# acknowledged, the end of interrupt at the local APIC.
intx_handler:
    push eax
    push edx
    inc dword ptr [INTX_COUNT]
    mov eax, [FOUND]
    or eax, 0x04
    call cfg_read
    shr eax, 16
    and eax, 8
    mov [STATUS_SEEN], eax
    mov dx, IO_NEW + 4
    mov eax, 2
    out dx, eax
    mov dword ptr [APIC + 0xB0], 0
    pop edx
    pop eax
    iret

msi_handler:
    inc dword ptr [MSI_COUNT]
    mov dword ptr [APIC + 0xB0], 0
    iret

    FLAT_GDT
    IDT_POINTER 0x64*8-1

    .code16
    RESET_VECTOR
