# A guest program that reads the real-time clock through the index and data
# ports 0x70/0x71, loaded as the 64 KB segment F000 below 1 MB and started
# at the reset vector F000:FFF0. Each register it reads is reported at the
# debug port 0x80 with EAX = 0x100 + the index and EBX = the byte, plus
# 0x100 when a digit is not a decimal digit. Then it selects binary mode and
# reports the hours (EAX 0x200), sets the minutes to 45 under SET, returns
# to BCD and reports the minutes read back (EAX 0x201).
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .macro SELECT index
    mov al, \index
    out 0x70, al
    .endm

    # The firmware mailbox the clock's start-up writes lies at F000:0000.
    .skip 0x100, 0xFF
start:
    mov ax, cs
    mov ds, ax
    mov si, offset registers
next:
    lodsb
    cmp al, 0xFF
    je binary
    mov cl, al
    out 0x70, al
    in al, 0x71
    movzx ebx, al
    mov dl, al
    and dl, 0x0F
    cmp dl, 9
    jbe 1f
    or ebx, 0x100
1:  mov dl, al
    shr dl, 4
    cmp dl, 9
    jbe 2f
    or ebx, 0x100
2:  movzx eax, cl
    add eax, 0x100
    out 0x80, eax
    jmp next

binary:
    SELECT 0x0B
    mov al, 0x06                      # binary, 24-hour
    out 0x71, al
    SELECT 0x04
    in al, 0x71
    movzx ebx, al
    CHECK 0x200

    SELECT 0x0B
    mov al, 0x86                      # SET, binary, 24-hour
    out 0x71, al
    SELECT 0x02
    mov al, 45
    out 0x71, al
    SELECT 0x0B
    mov al, 0x02                      # BCD, 24-hour, running
    out 0x71, al
    SELECT 0x02
    in al, 0x71
    movzx ebx, al
    CHECK 0x201
    hlt

registers:
    # VRT, register 0x0B, seconds, minutes, hours, day of week, day of
    # month, month, year, century; index 0x8D has the NMI-mask bit.
    .byte 0x8D, 0x0B, 0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09, 0x32, 0xFF

    RESET_VECTOR
