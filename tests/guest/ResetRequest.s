# A firmware-sized guest for the host program that resets the machine: it
# greets on COM1, then asks for a reset in the way the byte at offset FFE0h
# names (0: the reset control register CF9h, 1: the system control port
# 92h, 2: the keyboard controller's pulse command FEh, 3: a triple fault),
# and says "still on" if it is still running after that.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ COM1, 0x3F8

    REAL_MODE_START
    OUTB COM1 + 3, 0x80             # divisor latch: 115200 baud
    OUTB COM1, 1
    OUTB COM1 + 1, 0
    OUTB COM1 + 3, 3                # 8N1
    mov si, offset hello
    call puts
    mov al, cs:[method]
    cmp al, 1
    je by_system_control
    cmp al, 2
    je by_keyboard_controller
    cmp al, 3
    je by_triple_fault
    OUTB 0xCF9, 0x02                # system reset, then the reset itself
    OUTB 0xCF9, 0x06
    jmp still_on
by_system_control:
    in al, 0x92
    or al, 1
    out 0x92, al
    jmp still_on
by_keyboard_controller:
    OUTB 0x64, 0xFE
    jmp still_on
by_triple_fault:
    lidt cs:[no_idt]                # no vector fits: #GP, #DF, shutdown
    int3
still_on:
    mov si, offset still
    call puts
1:  cli
    hlt
    jmp 1b

# Writes the string at CS:SI to COM1.
puts:
    mov dx, COM1
1:  cs lodsb
    test al, al
    jz 2f
    out dx, al
    jmp 1b
2:  ret

no_idt:     .word 0
            .long 0
hello:      .asciz "up\r\n"
still:      .asciz "still on\r\n"

    .org 0xFFE0
method:
    .byte 0
    RESET_VECTOR
