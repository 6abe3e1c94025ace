# A guest program that drives COM1, the PS/2 keyboard and mouse and LPT1
# with interrupts, loaded as the 64 KB segment F000 below 1 MB and started
# at the reset vector F000:FFF0. It maps the PICs to vectors 08h and 70h,
# programs COM1 to 9600 baud, 8 data bits, 1 stop bit, with the receiver
# and transmitter interrupts, and prints its message from the transmitter
# interrupt; once two received bytes have arrived it writes POST code 00h
# (the firmware is ready to boot, so the keyboard starts taking the host's
# keys); it then waits until two keyboard bytes and the mouse's acknowledge
# with one 3-byte packet have arrived through their interrupts, prints "P"
# on LPT1 and halts. What arrived is in memory:
#   0x502 received count, 0x510 the bytes
#   0x504 keyboard count, 0x520 the bytes
#   0x506 mouse count, 0x530 the bytes
#   0x50A 1 once the POST code is written
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ TX_POS, 0x500
    .equ RX_COUNT, 0x502
    .equ KEY_COUNT, 0x504
    .equ MOUSE_COUNT, 0x506
    .equ TX_DONE, 0x508
    .equ POST_DONE, 0x50A
    .equ RX_BUF, 0x510
    .equ KEY_BUF, 0x520
    .equ MOUSE_BUF, 0x530
    .equ COM1, 0x3F8

    .macro VECTOR n, handler
    mov word ptr [\n * 4], offset \handler
    mov word ptr [\n * 4 + 2], 0xF000
    .endm

    REAL_MODE_START
    mov di, TX_POS
    mov cx, 0x20
1:  mov word ptr [di], 0
    add di, 2
    loop 1b
    mov word ptr [TX_POS], offset message
    VECTOR 0x0C, com_isr
    VECTOR 0x09, kbd_isr
    VECTOR 0x74, mouse_isr

    # ICW1-ICW4: master at 08h, slave at 70h on IRQ 2.
    PIC_INIT 0x08, 0x70
    mov al, 0xE9                      # IRQ 1, 2 and 4
    out 0x21, al
    mov al, 0xEF                      # IRQ 12
    out 0xA1, al

    # 9600 baud (divisor 12), 8N1, receiver and transmitter interrupts;
    # OUT2 with the transmitter empty starts the first interrupt.
    mov dx, COM1 + 3
    mov al, 0x80
    out dx, al
    mov dx, COM1
    mov al, 12
    out dx, al
    inc dx
    xor al, al
    out dx, al
    mov dx, COM1 + 3
    mov al, 0x03
    out dx, al
    mov dx, COM1 + 1
    mov al, 0x03
    out dx, al
    sti
    mov dx, COM1 + 4
    mov al, 0x0B                      # DTR, RTS, OUT2
    out dx, al

wait_rx:
    cmp word ptr [RX_COUNT], 2
    jb wait_rx
    xor al, al
    out 0x80, al
    mov byte ptr [POST_DONE], 1
wait_keys:
    cmp word ptr [KEY_COUNT], 2
    jb wait_keys

    # The mouse: aux interface on, reporting on.
    cli
    mov al, 0xA8
    out 0x64, al
    mov al, 0xD4
    out 0x64, al
    mov al, 0xF4
    out 0x60, al
    sti
wait_mouse:
    cmp word ptr [MOUSE_COUNT], 4
    jb wait_mouse

    # One byte on LPT1, strobed while the printer is selected.
    mov dx, 0x378
    mov al, 'P'
    out dx, al
    mov dx, 0x37A
    mov al, 0x0D
    out dx, al
    mov al, 0x0C
    out dx, al
    cli
    hlt

com_isr:
    push ax
    push dx
    push si
    mov dx, COM1 + 2
    in al, dx
    cmp al, 2
    jne 2f
    mov si, [TX_POS]
    mov al, cs:[si]
    test al, al
    jz 1f
    inc word ptr [TX_POS]
    mov dx, COM1
    out dx, al
    jmp 9f
1:  mov byte ptr [TX_DONE], 1
    jmp 9f
2:  cmp al, 4
    jne 9f
3:  mov dx, COM1
    in al, dx
    mov si, [RX_COUNT]
    mov [RX_BUF + si], al
    inc word ptr [RX_COUNT]
    mov dx, COM1 + 5
    in al, dx
    test al, 1
    jnz 3b
9:  mov al, 0x20
    out 0x20, al
    pop si
    pop dx
    pop ax
    iret

kbd_isr:
    push ax
    push si
    in al, 0x60
    mov si, [KEY_COUNT]
    mov [KEY_BUF + si], al
    inc word ptr [KEY_COUNT]
    mov al, 0x20
    out 0x20, al
    pop si
    pop ax
    iret

mouse_isr:
    push ax
    push si
    in al, 0x60
    mov si, [MOUSE_COUNT]
    mov [MOUSE_BUF + si], al
    inc word ptr [MOUSE_COUNT]
    mov al, 0x20
    out 0xA0, al
    out 0x20, al
    pop si
    pop ax
    iret

message:
    .asciz "Hello from COM1\r\n"

    RESET_VECTOR
