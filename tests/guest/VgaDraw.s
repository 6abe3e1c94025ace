# A guest program that draws on the VGA in three modes, loaded as the 64 KB
# segment F000 below 1 MB and started at the reset vector F000:FFF0. There
# is no video BIOS: it programs every register of each mode from its own
# tables. After each picture it reports at the debug port 0x80: EAX = 1
# for 80x25 text, 2 for 320x200 in 256 colours (chain 4), 3 for 640x480 in
# 16 colours (planar, through the write modes and the latches); then HLT.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    # The firmware mailbox the start-up writes lies at F000:0000.
    .skip 0x100, 0xFF
start:
    mov ax, cs
    mov ds, ax
    cld

    # --- 80x25 text ---------------------------------------------------------
    mov si, offset mode_text
    call set_mode
    call set_dac
    mov ax, 0xB800
    mov es, ax
    xor di, di
    mov ax, 0x0720                    # clear: grey on black spaces
    mov cx, 80 * 25
    rep stosw
    mov di, (2 * 80 + 2) * 2          # row 2, column 2
    mov si, offset greeting
    mov ah, 0x1F                      # white on blue
1:  lodsb
    test al, al
    jz 2f
    stosw
    jmp 1b
2:  mov di, (4 * 80 + 2) * 2          # row 4: one cell of each attribute colour
    mov ax, 0x00DB                    # full block, foreground 0
    mov cx, 16
3:  stosw
    add ah, 0x11                      # next foreground and background
    loop 3b
    mov di, (6 * 80 + 2) * 2
    mov si, offset digits
    mov ah, 0x4E                      # yellow on red
4:  lodsb
    test al, al
    jz 5f
    stosw
    jmp 4b
5:  CHECK 1

    # --- 320x200, 256 colours -------------------------------------------------
    mov si, offset mode_13
    call set_mode
    mov ax, 0xA000
    mov es, ax
    xor di, di
    xor dx, dx                        # y
6:  xor bx, bx                        # x
7:  mov ax, bx
    add ax, dx
    shr ax, 2
    and al, 0x3F                      # diagonal bands of the 64 colours
    stosb
    inc bx
    cmp bx, 320
    jb 7b
    inc dx
    cmp dx, 200
    jb 6b
    CHECK 2

    # --- 640x480, 16 colours --------------------------------------------------
    mov si, offset mode_12
    call set_mode
    mov ax, 0xA000
    mov es, ax
    # Clear the planes of the 256-colour picture: write mode 0, all planes.
    xor di, di
    xor ax, ax
    mov cx, 640 * 480 / 16
    rep stosw
    # Write mode 2: eight bars of 16 lines in colours 8 to 15.
    mov dx, 0x3CE
    mov ax, 0x0205
    out dx, ax
    xor di, di
    mov al, 8
8:  mov cx, 16 * 80
    rep stosb
    inc al
    cmp al, 16
    jb 8b
    # Write mode 0 with set/reset: a cyan square of 64x64 at (64, 160).
    mov ax, 0x0005
    out dx, ax
    mov ax, 0x0F01                    # enable set/reset on every plane
    out dx, ax
    mov ax, 0x0300                    # set/reset: colour 3 (cyan)
    out dx, ax
    mov di, 160 * 80 + 8
    mov bx, 64
9:  mov cx, 8
    rep stosb
    add di, 80 - 8
    dec bx
    jnz 9b
    # A diagonal line of colour 14 from (0, 240), one pixel a line: the
    # bit mask picks the pixel, the latches keep the others.
    mov ax, 0x0E00
    out dx, ax
    mov di, 240 * 80
    mov bx, 0
10: mov ax, bx
    and ax, 7
    mov cl, al
    mov ah, 0x80
    shr ah, cl
    mov al, 8
    out dx, ax
    mov al, es:[di]                   # load the latches
    mov es:[di], al
    mov ax, bx
    and ax, 7
    cmp ax, 7
    jne 11f
    inc di
11: add di, 80
    inc bx
    cmp bx, 200
    jb 10b
    mov ax, 0xFF08                    # bit mask back to all
    out dx, ax
    mov ax, 0x0001                    # set/reset off
    out dx, ax
    # Write mode 1 copies the latches: the first bar's line 0 becomes
    # line 470 of the screen.
    mov ax, 0x0105
    out dx, ax
    push ds
    mov ax, es
    mov ds, ax
    xor si, si
    mov di, 470 * 80
    mov cx, 80
    rep movsb
    pop ds
    mov ax, 0x0005
    out dx, ax
    CHECK 3
    hlt

# Programs a mode from a table at DS:SI: the miscellaneous output, 5
# sequencer, 25 CRTC, 9 graphics and 21 attribute registers.
set_mode:
    mov dx, 0x3C2
    lodsb
    out dx, al
    mov dx, 0x3C4
    mov bl, 0
    mov cx, 5
    call put_indexed
    mov dx, 0x3D4
    mov ax, 0x0011                    # unprotect CRTC 0-7
    out dx, ax
    mov bl, 0
    mov cx, 25
    call put_indexed
    mov dx, 0x3CE
    mov bl, 0
    mov cx, 9
    call put_indexed
    mov dx, 0x3DA
    in al, dx                         # the attribute flip-flop to index
    mov dx, 0x3C0
    mov bl, 0
    mov cx, 21
1:  mov al, bl
    out dx, al
    lodsb
    out dx, al
    inc bl
    loop 1b
    mov al, 0x20                      # the palette back to the display
    out dx, al
    ret

# CX registers from index BL on through the index port DX and DX + 1.
put_indexed:
    mov al, bl
    out dx, al
    inc dx
    lodsb
    out dx, al
    dec dx
    inc bl
    loop put_indexed
    ret

# DAC entries 0 to 255: the 64 colours of the two-bits-per-gun scheme
# (bits 0-2 blue, green, red at 2/3; bits 3-5 at 1/3), repeated.
set_dac:
    mov dx, 0x3C8
    xor al, al
    out dx, al
    inc dx
    xor bx, bx
1:  mov cl, 2                         # red: bits 2 and 5
    call gun
    mov cl, 1                         # green: bits 1 and 4
    call gun
    mov cl, 0                         # blue: bits 0 and 3
    call gun
    inc bx
    cmp bx, 256
    jb 1b
    ret

# Sends the gun of the colour BL whose high bit is CL (its low bit CL + 3).
gun:
    mov al, bl
    shr al, cl
    and al, 1
    mov ah, 0x2A
    mul ah
    mov di, ax
    mov al, bl
    add cl, 3
    shr al, cl
    and al, 1
    mov ah, 0x15
    mul ah
    add ax, di
    out dx, al
    ret

greeting:
    .asciz "Hello from the guest: VGA text mode, 80 x 25"
digits:
    .asciz "0123456789 ABCDEF abcdef !?#"

mode_text:
    .byte 0x67
    .byte 0x03, 0x00, 0x03, 0x00, 0x02
    .byte 0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00, 0x00, 0x00, 0x00
    .byte 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF
    .byte 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF
    .byte 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F
    .byte 0x0C, 0x00, 0x0F, 0x08, 0x00
mode_13:
    .byte 0x63
    .byte 0x03, 0x01, 0x0F, 0x00, 0x0E
    .byte 0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00
    .byte 0x9C, 0x0E, 0x8F, 0x28, 0x40, 0x96, 0xB9, 0xA3, 0xFF
    .byte 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0F, 0xFF
    .byte 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F
    .byte 0x41, 0x00, 0x0F, 0x00, 0x00
mode_12:
    .byte 0xE3
    .byte 0x03, 0x01, 0x0F, 0x00, 0x06
    .byte 0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0x0B, 0x3E, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00
    .byte 0xEA, 0x0C, 0xDF, 0x28, 0x00, 0xE7, 0x04, 0xE3, 0xFF
    .byte 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF
    .byte 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F
    .byte 0x01, 0x00, 0x0F, 0x00, 0x00

    RESET_VECTOR
