# A guest program that scans the PCI bus as firmware would: loaded as the
# 64 KB segment F000 below 1 MB and started at the reset vector, it enters
# 32-bit protected mode and enumerates buses 0-3, every device and
# function, first through the ports 0xCF8/0xCFC and then through the
# memory-mapped configuration window at 0xFC000000 (plain loads); for each
# function present it reports its address, its vendor and device id and
# its interrupt line and pin. Then, on the virtio function at 00:09.0, it
# sizes and places BAR 0 (ports) and BAR 1 (the MSI-X page), moves both
# and looks at the old and the new places; enables MSI-X with vector 0
# masked and looks at the pending bit after the device signalled, unmasks
# and takes the message; sets the function mask and clears it again; and
# last enables MSI on the function at 00:08.0 and takes its message.
# Checkpoints on port 0x80: EAX the step, EBX what the step observed; at
# 0x40, 0x45 and 0x51 the test makes the device signal.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x9000
    .set COUNT60, 0x2000
    .set COUNT61, 0x2004
    .set TMP, 0x2008
    .set WINDOW, 0xFC000000
    .set VIRTIO, 0x4800              # 00:09.0
    .set PORT, 0x0800                # 00:01.0
    .set MSIDEV, 0x4000              # 00:08.0
    .set APIC, 0xFEE00000

    # Configuration dword at VIRTIO | offset := value.
    .macro CFGW addr, value
    mov eax, \addr
    mov ecx, \value
    call cfg_write
    .endm

start:
    PROTECTED_MODE_ENTRY
    mov dword ptr [COUNT60], 0
    mov dword ptr [COUNT61], 0
    mov eax, offset msix_handler + SEG_BASE
    mov ecx, 0x60
    call set_gate
    mov eax, offset msi_handler + SEG_BASE
    mov ecx, 0x61
    call set_gate
    mov dword ptr [APIC + 0xF0], 0x1FF

    # The bus through the ports, then through the window.
    mov ebp, offset read_port + SEG_BASE
    mov ecx, 0x10
    call scan
    mov ebp, offset read_window + SEG_BASE
    mov ecx, 0x20
    call scan
    mov ebx, [WINDOW + (PORT << 4) + 0x100]  # extended space of 00:01.0
    CHECK 0x23

    # BAR 0: sized, placed at 0xD000; BAR 1 at 0xFEB00000; decoders on.
    CFGW VIRTIO | 0x10, 0xFFFFFFFF
    mov eax, VIRTIO | 0x10
    call cfg_read
    mov ebx, eax
    CHECK 0x30
    CFGW VIRTIO | 0x10, 0xD000
    CFGW VIRTIO | 0x14, 0xFEB00000
    CFGW VIRTIO | 0x04, 7
    mov dx, 0xD00C                           # queue size
    in ax, dx
    movzx ebx, ax
    CHECK 0x31
    CFGW VIRTIO | 0x10, 0xE000
    mov dx, 0xD00C
    in ax, dx
    movzx ebx, ax
    CHECK 0x32
    mov dx, 0xE00C
    in ax, dx
    movzx ebx, ax
    CHECK 0x33
    mov dword ptr [0xFEB00008], 0x1234       # vector 0's data
    mov ebx, [0xFEB00008]
    CHECK 0x34
    CFGW VIRTIO | 0x14, 0xFEA00000
    mov ebx, [0xFEB00008]
    CHECK 0x35
    mov ebx, [0xFEA00008]
    CHECK 0x36

    # MSI-X: vector 0 to APIC 0, vector 60h, masked; the device's
    # configuration changes signal it.
    mov dword ptr [0xFEA00000], APIC
    mov dword ptr [0xFEA00004], 0
    mov dword ptr [0xFEA00008], 0x60
    mov dword ptr [0xFEA0000C], 1
    mov eax, VIRTIO | 0x6A
    mov cx, 0x8000
    call cfg_write16
    mov dx, 0xE012                           # status: reset, then DRIVER_OK
    mov al, 0
    out dx, al
    mov al, 7
    out dx, al
    mov dx, 0xE014                           # the configuration vector
    xor ax, ax
    out dx, ax
    CHECK 0x40
    mov ebx, [0xFEA00800]                    # pending bits
    CHECK 0x41
    mov ebx, [COUNT60]
    CHECK 0x42
    mov dword ptr [0xFEA0000C], 0            # unmask: the message goes
    sti
    hlt
    cli
    mov ebx, [COUNT60]
    CHECK 0x43
    mov ebx, [0xFEA00800]
    CHECK 0x44
    mov eax, VIRTIO | 0x6A                   # the function mask
    mov cx, 0xC000
    call cfg_write16
    CHECK 0x45
    mov ebx, [0xFEA00800]
    CHECK 0x46
    mov eax, VIRTIO | 0x6A
    mov cx, 0x8000
    call cfg_write16
    sti
    hlt
    cli
    mov ebx, [COUNT60]
    CHECK 0x47

    # MSI on 00:08.0, found by its capability list.
    mov esi, MSIDEV
    mov eax, MSIDEV | 0x34
    call cfg_read
    movzx edi, al
1:  test edi, edi
    jz 2f
    mov eax, MSIDEV
    or eax, edi
    call cfg_read
    cmp al, 0x05
    je 2f
    movzx edi, ah
    jmp 1b
2:  mov ebx, edi
    CHECK 0x50
    test edi, edi
    jz 3f
    lea eax, [edi + MSIDEV + 4]
    mov ecx, APIC
    call cfg_write
    lea eax, [edi + MSIDEV + 8]
    mov cx, 0x61
    call cfg_write16
    lea eax, [edi + MSIDEV + 2]
    mov cx, 1
    call cfg_write16
    lea eax, [edi + MSIDEV]
    call cfg_read
    mov ebx, eax
    CHECK 0x51
    sti
    hlt
    cli
    mov ebx, [COUNT61]
    CHECK 0x52
3:  hlt

# Reports every function of buses 0-3 that EBP reads (ESI = address,
# EDI = offset -> EAX), at steps ECX (address), ECX + 1 (ids) and ECX + 2
# (interrupt line and pin).
scan:
    xor esi, esi
1:  xor edi, edi
    call ebp
    cmp ax, 0xFFFF
    je 2f
    mov [TMP], eax
    mov ebx, esi
    mov eax, ecx
    out 0x80, eax
    mov ebx, [TMP]
    lea eax, [ecx + 1]
    out 0x80, eax
    mov edi, 0x3C
    call ebp
    movzx ebx, ax
    lea eax, [ecx + 2]
    out 0x80, eax
2:  add esi, 0x100
    cmp esi, 0x40000
    jb 1b
    ret

read_port:
    mov eax, esi
    or eax, edi
    or eax, 0x80000000
    mov dx, 0xCF8
    out dx, eax
    mov dx, 0xCFC
    in eax, dx
    ret

read_window:
    mov eax, esi
    shl eax, 4
    add eax, edi
    mov eax, [eax + WINDOW]
    ret

    CONFIG_ROUTINES

    SET_GATE_ROUTINE

msix_handler:
    inc dword ptr [COUNT60]
    mov dword ptr [APIC + 0xB0], 0
    iret

msi_handler:
    inc dword ptr [COUNT61]
    mov dword ptr [APIC + 0xB0], 0
    iret

    FLAT_GDT
    IDT_POINTER 0x62*8-1

    .code16
    RESET_VECTOR
