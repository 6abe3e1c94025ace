# A guest program that calls the APM BIOS interface as an operating system
# does, through INT 15h AH=53h, loaded as the 64 KB segment F000 below 1 MB
# and started at the reset vector F000:FFF0. Its own INT 15h handler plays
# the firmware's part: it loads the guard value into EDX, writes port F5h
# and returns with the flags the monitor left (RETF 2 keeps CF). Each call
# of the table below stores AX, BX, CX, DX, SI, DI and FLAGS, then EBX, in
# a 16-byte record from 0x600 on; the program then halts.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ RESULTS, 0x600
    .equ GUARD, 0x4D504121
    .equ APM_PORT, 0xF5

    REAL_MODE_START
    mov word ptr [0x15 * 4], offset int15
    mov word ptr [0x15 * 4 + 2], 0xF000
    mov di, RESULTS
    mov si, offset calls
next:
    mov ax, cs:[si]
    test ax, ax
    jz done
    mov bx, cs:[si + 2]
    mov cx, cs:[si + 4]
    push si
    push di
    mov si, 0x1111
    mov di, 0x2222
    int 0x15
    mov bp, di
    pop di
    mov [di], ax
    mov [di + 2], bx
    mov [di + 4], cx
    mov [di + 6], dx
    mov [di + 8], si
    mov [di + 10], bp
    pushf
    pop ax
    mov [di + 12], ax
    shr ebx, 16
    mov [di + 14], bx
    pop si
    add si, 6
    add di, 16
    jmp next
done:
    hlt

int15:
    cmp ah, 0x53
    jne 1f
    mov edx, GUARD
    out APM_PORT, al
    retf 2
1:  mov ah, 0x86
    stc
    retf 2

# AX, BX, CX of each call; 0 ends the table.
calls:
    .word 0x5300, 0x0000, 0x0000     # installation check
    .word 0x5300, 0x0001, 0x0000     # installation check of a device: refused
    .word 0x5305, 0x0000, 0x0000     # CPU idle unconnected: refused
    .word 0x5301, 0x0000, 0x0000     # real-mode connect
    .word 0x5303, 0x0000, 0x0000     # a second connect: the real-mode one exists
    .word 0x530A, 0x0001, 0x0000     # power status
    .word 0x530B, 0x0000, 0x0000     # no event pending
    .word 0x530E, 0x0000, 0x0101     # driver version
    .word 0x5307, 0x0001, 0x0001     # standby: refused with AH as it was
    .word 0x5307, 0x0001, 0x0004     # a power state above 3
    .word 0x5304, 0x0000, 0x0000     # disconnect
    .word 0x5303, 0x0000, 0x0000     # 32-bit protected-mode connect
    .word 0x5308, 0xFFFF, 0x0000     # power management off
    .word 0x5308, 0x0001, 0x0001     # and it cannot come back
    .word 0x5310, 0x0000, 0x0000     # above 0Fh
    .word 0x0000

    RESET_VECTOR
