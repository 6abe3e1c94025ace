# A firmware-sized guest that counts on COM1 with every processor: a 64 KB
# image run from the reset vector (segment F000). The bootstrap processor
# greets, enters flat 32-bit protected mode and starts the application
# processors (INIT, STARTUP vector F1h: F100:0000), which count from real
# mode. Each processor takes the next number under a spin lock and prints
# it as four hex digits and a line end, then waits a while; at the limit
# each reports done, and the bootstrap processor, once all have, says so
# and turns the machine off through the ISA bridge's ACPI sleep control
# (S5). Whichever processor prints a number, COM1 carries 0001, 0002, ...
# in order. Parameters at FFE0h: AP count (byte), the limit (word at
# FFE2h), the wait loop's count (dword at FFE4h).
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ COM1, 0x3F8
    .equ LOCK, 0x600                # byte: the COM1 and counter lock
    .equ DONE, 0x604                # byte: processors past the limit
    .equ COUNT, 0x608               # word: the last number printed
    .equ APIC_ICR_LOW, 0xFEE00300
    .equ APIC_ICR_HIGH, 0xFEE00310

    REAL_MODE_START
    mov byte ptr [LOCK], 0
    mov byte ptr [DONE], 0
    mov word ptr [COUNT], 0
    COM1_INIT
    mov si, offset hello
1:  cs lodsb
    test al, al
    jz 2f
    mov dx, COM1
    out dx, al
    jmp 1b
2:  lgdt cs:[gdt_ptr]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    .byte 0x66, 0xEA                # jmp far 08h:SEG_BASE+pm32
    .long SEG_BASE + pm32
    .word 0x08

    .code32
pm32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov esp, 0x7000
    movzx ecx, byte ptr [SEG_BASE + ap_count]
    test ecx, ecx
    jz count32
    mov dword ptr [APIC_ICR_HIGH], 0
    mov dword ptr [APIC_ICR_LOW], 0x000C4500      # INIT to all but self
    mov ecx, 1000
1:  loop 1b
    mov dword ptr [APIC_ICR_LOW], 0x000C46F1      # STARTUP, vector F1h

count32:
    mov al, 1
    xchg byte ptr [LOCK], al
    test al, al
    jnz count32
    movzx eax, word ptr [COUNT]
    cmp ax, word ptr [SEG_BASE + limit]
    jae 3f
    inc eax
    mov word ptr [COUNT], ax
    mov ebx, eax
    mov ecx, 4
2:  rol bx, 4                       # four hex digits, high first
    mov al, bl
    and al, 0x0F
    add al, '0'
    cmp al, '9'
    jbe 1f
    add al, 'A' - '9' - 1
1:  mov dx, COM1
    out dx, al
    loop 2b
    mov al, 13
    out dx, al
    mov al, 10
    out dx, al
    mov byte ptr [LOCK], 0
    mov ecx, dword ptr [SEG_BASE + wait_count]
1:  loop 1b
    jmp count32
3:  mov byte ptr [LOCK], 0
    lock inc byte ptr [DONE]
    movzx ecx, byte ptr [SEG_BASE + ap_count]
    inc ecx
1:  cmp byte ptr [DONE], cl
    jb 1b
    mov esi, offset all_done + SEG_BASE
    mov dx, COM1
1:  lodsb
    test al, al
    jz power_off
    out dx, al
    jmp 1b

    S5_POWER_OFF
7:  cli
    hlt
    jmp 7b


    .p2align 3
gdt:
    .quad 0
    .long 0x0000FFFF, 0x00CF9A00
    .long 0x0000FFFF, 0x00CF9200
    GDT_POINTER

hello:      .asciz "counting\r\n"
all_done:   .asciz "done\r\n"

    # An application processor counts in real mode with DS 0.
    .code16
    .org 0x1000
ap_entry:
    cli
    xor ax, ax
    mov ds, ax
count16:
    mov al, 1
    xchg byte ptr [LOCK], al
    test al, al
    jnz count16
    mov ax, word ptr [COUNT]
    cmp ax, word ptr cs:[limit - 0x1000]
    jae 3f
    inc ax
    mov word ptr [COUNT], ax
    mov bx, ax
    mov cx, 4
2:  rol bx, 4
    mov al, bl
    and al, 0x0F
    add al, '0'
    cmp al, '9'
    jbe 1f
    add al, 'A' - '9' - 1
1:  mov dx, COM1
    out dx, al
    loop 2b
    mov al, 13
    out dx, al
    mov al, 10
    out dx, al
    mov byte ptr [LOCK], 0
    mov ecx, dword ptr cs:[wait_count - 0x1000]
1:  .byte 0x67                      # loop on ECX
    loop 1b
    jmp count16
3:  mov byte ptr [LOCK], 0
    lock inc byte ptr [DONE]
4:  cli
    hlt
    jmp 4b

    .org 0xFFE0
ap_count:
    .byte 1
    .byte 0
limit:
    .word 0x400
wait_count:
    .long 20000
    RESET_VECTOR
