# A firmware-sized guest for the host program: a 64 KB image run from the
# reset vector (segment F000). The bootstrap processor greets on COM1,
# enters flat 32-bit protected mode, starts the application processors
# with an INIT and two STARTUP IPIs (vector F1h: F100:0000, this image's
# offset 1000h), waits until as many as the byte at offset FFE0h says have
# reported on COM1, enters long mode and says so, and from 32-bit code in
# compatibility mode turns the machine off through the ISA bridge's ACPI
# sleep control (S5). Each application processor takes a number by a
# locked increment and prints it under a spin lock.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ COM1, 0x3F8
    .equ LOCK, 0x600                # byte: the COM1 lock
    .equ NEXT, 0x602                # byte: the next AP number
    .equ DONE, 0x604                # byte: APs that reported
    .equ APIC_ICR_LOW, 0xFEE00300
    .equ APIC_ICR_HIGH, 0xFEE00310
    .equ PML4, 0x8000               # then the PDPT and the PD: the first 2 MB

    # The firmware mailbox the devices' start-up writes lies at F000:0000.
    .skip 0x100, 0xFF
start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    mov byte ptr [LOCK], 0
    mov byte ptr [NEXT], 0
    mov byte ptr [DONE], 0
    COM1_INIT
    mov si, offset hello
    call puts16
    lgdt cs:[gdt_ptr]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    .byte 0x66, 0xEA                # jmp far 08h:SEG_BASE+pm32
    .long SEG_BASE + pm32
    .word 0x08

# Writes the string at CS:SI to COM1.
puts16:
    COM1_PUTS16

    .code32
pm32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov esp, 0x7000
    mov dword ptr [APIC_ICR_HIGH], 0
    mov dword ptr [APIC_ICR_LOW], 0x000C4500      # INIT to all but self
    mov ecx, 1000
1:  loop 1b
    mov dword ptr [APIC_ICR_LOW], 0x000C46F1      # STARTUP, vector F1h
    # The second STARTUP of the usual sequence: a processor it finds
    # started ignores it.
    mov ecx, 1000
1:  loop 1b
    mov dword ptr [APIC_ICR_LOW], 0x000C46F1
    movzx ecx, byte ptr [SEG_BASE + ap_count]
2:  cmp byte ptr [DONE], cl
    jb 2b
    mov esi, offset all_done + SEG_BASE
    call puts32
    mov edi, PML4
    xor eax, eax
    mov ecx, 3 * 1024
    rep stosd
    mov dword ptr [PML4], PML4 + 0x1000 + 3
    mov dword ptr [PML4 + 0x1000], PML4 + 0x2000 + 3
    mov dword ptr [PML4 + 0x2000], 0x83           # 2 MB page at 0
    LONG_MODE_ENTRY PML4, 0x18, lm64
    S5_POWER_OFF
5:  mov esi, offset still_on + SEG_BASE
    call puts32
7:  cli
    hlt
    jmp 7b


# Writes the string at ESI to COM1.
puts32:
    mov dx, COM1
1:  lodsb
    test al, al
    jz 2f
    out dx, al
    jmp 1b
2:  ret

    .code64
lm64:
    mov esi, offset in_long_mode + SEG_BASE
    call puts32                     # its bytes mean the same in 64-bit code
    jmp fword ptr [rip + compat]
compat:
    .long power_off + SEG_BASE
    .word 0x08

    # The flat GDT with a 64-bit code segment at 18h.
    .p2align 3
gdt:
    .quad 0
    .long 0x0000FFFF, 0x00CF9A00
    .long 0x0000FFFF, 0x00CF9200
    .long 0x0000FFFF, 0x00AF9A00
    GDT_POINTER

hello:      .asciz "BSP up\r\n"
all_done:   .asciz "all APs reported\r\n"
in_long_mode: .asciz "long mode\r\n"
still_on:   .asciz "still on\r\n"

    .code16
    .org 0x1000
ap_entry:
    cli
    xor ax, ax
    mov ds, ax
    mov al, 1
    lock xadd byte ptr [NEXT], al
    inc al
    mov bl, al
1:  mov al, 1
    xchg byte ptr [LOCK], al
    test al, al
    jnz 1b
    mov dx, COM1
    mov al, 'A'
    out dx, al
    mov al, 'P'
    out dx, al
    mov al, ' '
    out dx, al
    mov al, bl
    add al, '0'
    out dx, al
    mov al, 13
    out dx, al
    mov al, 10
    out dx, al
    mov byte ptr [LOCK], 0
    lock inc byte ptr [DONE]
2:  cli
    hlt
    jmp 2b

    .org 0xFFE0
ap_count:
    .byte 0
    RESET_VECTOR
