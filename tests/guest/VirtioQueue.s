# A guest program that drives a virtio device as its driver would: loaded
# as the 64 KB segment F000 below 1 MB and started at the reset vector, it
# enters 32-bit protected mode, finds the device (vendor 1AF4h) on bus 0
# through 0xCF8/0xCFC, sizes BAR 0 and places it at 0xD000, places the
# MSI-X table (BAR 1) at 0xFEB00000, finds the MSI-X capability, points
# vector 1 at its local APIC with vector 51h and enables MSI-X; then it
# resets the device, acknowledges it, takes its features, sets queue 0 up
# at 0x20000 with MSI-X vector 1 and sends a request of two readable
# descriptors and one writable one, halting until the completion's
# message arrives. With MSI-X off it sends the request again and reads the
# ISR; then it offers a chain that loops and resets the device.
# Checkpoints on port 0x80: EAX the step, EBX what the step observed.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x9000
    .set COUNT, 0x2000                # completions the handler saw
    .set BDF, 0x2004                  # the device's configuration address
    .set RING, 0x20000                # queue 0 of 8 entries
    .set AVAIL, RING + 16 * 8
    .set USED, RING + 0x1000
    .set DATA, 0x30000
    .set REPLY, 0x30100
    .set IO, 0xD000
    .set MSIX, 0xFEB00000
    .set APIC, 0xFEE00000

start:
    PROTECTED_MODE_ENTRY
    mov dword ptr [COUNT], 0
    mov eax, offset completion + SEG_BASE
    mov word ptr [IDT_BASE + 0x51 * 8], ax
    mov word ptr [IDT_BASE + 0x51 * 8 + 2], 0x08
    mov word ptr [IDT_BASE + 0x51 * 8 + 4], 0x8E00
    shr eax, 16
    mov word ptr [IDT_BASE + 0x51 * 8 + 6], ax
    mov dword ptr [APIC + 0xF0], 0x1FF      # spurious vector FFh, software enable

    # The device on bus 0.
    mov esi, 0x80000000
1:  mov eax, esi
    call cfg_read
    cmp ax, 0x1AF4
    je 2f
    add esi, 0x800
    cmp esi, 0x80010000
    jb 1b
    mov ebx, 0xFFFFFFFF
    CHECK 1
    hlt
2:  mov [BDF], esi
    shr eax, 16
    mov ebx, esi
    shl ebx, 5                             # device number << 16
    and ebx, 0x1F0000
    or ebx, eax                            # | device id
    CHECK 1

    # BAR 0 sized and placed, BAR 1 placed, decoders on.
    mov eax, [BDF]
    or eax, 0x10
    mov ecx, 0xFFFFFFFF
    call cfg_write
    mov eax, [BDF]
    or eax, 0x10
    call cfg_read
    mov ebx, eax
    CHECK 2
    mov eax, [BDF]
    or eax, 0x10
    mov ecx, IO
    call cfg_write
    mov eax, [BDF]
    or eax, 0x14
    mov ecx, MSIX
    call cfg_write
    mov eax, [BDF]
    or eax, 0x04
    mov ecx, 7
    call cfg_write

    # The MSI-X capability, by the list from 0x34.
    mov eax, [BDF]
    or eax, 0x34
    call cfg_read
    movzx edi, al
3:  test edi, edi
    jz 4f
    mov eax, [BDF]
    or eax, edi
    call cfg_read
    cmp al, 0x11
    je 4f
    movzx edi, ah
    jmp 3b
4:  mov ebx, edi
    CHECK 3

    # Vector 1: APIC 0, vector 51h, unmasked; then MSI-X on.
    mov dword ptr [MSIX + 16], APIC
    mov dword ptr [MSIX + 20], 0
    mov dword ptr [MSIX + 24], 0x51
    mov dword ptr [MSIX + 28], 0
    mov eax, [BDF]
    or eax, edi
    mov dx, 0xCF8
    out dx, eax
    mov dx, 0xCFE
    mov ax, 0x8000
    out dx, ax

    # Reset, acknowledge, features.
    mov dx, IO + 18
    mov al, 0
    out dx, al
    mov al, 1
    out dx, al
    mov al, 3
    out dx, al
    mov dx, IO
    in eax, dx
    mov ebx, eax
    CHECK 4
    and eax, 1                              # the device's own bit alone
    mov dx, IO + 4
    out dx, eax

    # Queue 0 at RING with vector 1, then DRIVER_OK.
    mov dx, IO + 14
    xor ax, ax
    out dx, ax
    mov dx, IO + 12
    in ax, dx
    movzx ebx, ax
    CHECK 5
    mov dx, IO + 22
    mov ax, 1
    out dx, ax
    in ax, dx
    movzx ebx, ax
    CHECK 6
    mov edi, RING
    mov ecx, 0x2000 / 4
    xor eax, eax
    rep stosd
    mov dx, IO + 8
    mov eax, RING >> 12
    out dx, eax
    mov dx, IO + 18
    mov al, 7
    out dx, al
    in al, dx
    movzx ebx, al
    CHECK 7

    # The request: "ABCD", "EFGH" readable, 8 bytes writable.
    mov dword ptr [DATA], 0x44434241
    mov dword ptr [DATA + 4], 0x48474645
    mov dword ptr [RING + 0], DATA
    mov dword ptr [RING + 4], 0
    mov dword ptr [RING + 8], 4
    mov dword ptr [RING + 12], 0x00010001   # NEXT, next 1
    mov dword ptr [RING + 16], DATA + 4
    mov dword ptr [RING + 20], 0
    mov dword ptr [RING + 24], 4
    mov dword ptr [RING + 28], 0x00020001   # NEXT, next 2
    mov dword ptr [RING + 32], REPLY
    mov dword ptr [RING + 36], 0
    mov dword ptr [RING + 40], 8
    mov dword ptr [RING + 44], 0x00000002   # WRITE
    mov word ptr [AVAIL + 4], 0
    mov word ptr [AVAIL + 2], 1
    mov dx, IO + 16
    xor ax, ax
    out dx, ax
    sti
    hlt
    cli
    mov ebx, [COUNT]
    CHECK 8
    movzx ebx, word ptr [USED + 2]
    mov eax, [USED + 8]                     # the element's length
    shl eax, 16
    or ebx, eax
    CHECK 9
    mov ebx, [REPLY]
    CHECK 10
    mov ebx, [REPLY + 4]
    CHECK 11

    # MSI-X off: the same request completes through the ISR.
    mov eax, [BDF]
    or eax, 0x68
    mov dx, 0xCF8
    out dx, eax
    mov dx, 0xCFE
    xor ax, ax
    out dx, ax
    mov word ptr [AVAIL + 6], 0
    mov word ptr [AVAIL + 2], 2
    mov dx, IO + 16
    xor ax, ax
    out dx, ax
    mov dx, IO + 19
    in al, dx
    movzx ebx, al
    CHECK 12
    in al, dx
    movzx ebx, al
    CHECK 13
    movzx ebx, word ptr [USED + 2]
    CHECK 14

    # A chain that names itself: the device gives up on it, publishes
    # nothing, and the guest goes on.
    mov dword ptr [RING + 12], 0x00000001   # NEXT, next 0
    mov word ptr [AVAIL + 8], 0
    mov word ptr [AVAIL + 2], 3
    mov dx, IO + 16
    xor ax, ax
    out dx, ax
    movzx ebx, word ptr [USED + 2]
    CHECK 15
    mov dx, IO + 18
    mov al, 0
    out dx, al
    mov dx, IO + 8
    in eax, dx
    mov ebx, eax
    CHECK 16
    hlt

    CONFIG_ROUTINES

completion:
    inc dword ptr [COUNT]
    mov dword ptr [APIC + 0xB0], 0
    iret

    FLAT_GDT
    IDT_POINTER 0x52*8-1

    .code16
    RESET_VECTOR
