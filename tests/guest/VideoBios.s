# A guest program that runs a video BIOS the test placed at C000:0000, as
# firmware would after finding it: loaded as the 64 KB segment F000 below
# 1 MB and started at the reset vector F000:FFF0. It fills the interrupt
# table with a return, far-calls the ROM's entry at C000:0003, and writes
# through the INT 10h service the ROM installed: teletype output of a line,
# then a character with an attribute at row 2. It reports at the debug port
# 0x80: EAX = 1 after the ROM's entry returned, 2 after the text; then HLT.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    # The firmware mailbox the start-up writes lies at F000:0000.
    .skip 0x100, 0xFF
start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x7000
    mov es, ax
    mov ds, ax
    cld
    # Every vector to an IRET, so that a service the ROM calls returns.
    xor di, di
    mov cx, 256
1:  mov ax, offset iret_stub
    stosw
    mov ax, 0xF000
    stosw
    loop 1b
    # The BIOS data area: 80 columns, an 80x25 colour text screen.
    mov di, 0x400
    mov cx, 0x80
    xor ax, ax
    rep stosw
    mov word ptr [0x410], 0x0020       # equipment: 80x25 colour
    .byte 0x9A                         # call far C000:0003
    .word 0x0003, 0xC000
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    CHECK 1

    mov ax, 0x0003                     # mode 3: 80x25 colour text
    int 0x10
    mov ax, cs
    mov ds, ax
    mov si, offset greeting
2:  lodsb
    test al, al
    jz 3f
    mov ah, 0x0E
    mov bx, 0x0007
    int 0x10
    jmp 2b
3:  mov ah, 0x02                       # cursor to row 2, column 5
    xor bh, bh
    mov dx, 0x0205
    int 0x10
    mov ax, 0x0941                     # 'A' three times, yellow on blue
    mov bx, 0x001E
    mov cx, 3
    int 0x10
    CHECK 2
    hlt
    jmp .

iret_stub:
    iret

greeting:
    .asciz "Video BIOS\r\nok"

    RESET_VECTOR
