# A guest program that drives the floppy controller by polling its main
# status register: a reset and the four SENSE INTERRUPT STATUS commands,
# SPECIFY, RECALIBRATE, then READ DATA of two sectors (cylinder 0, head 0,
# sector 1) by DMA channel 2 into 1000:0000 and WRITE DATA of one sector
# (cylinder 1, head 0, sector 4) from 2000:0000. Loaded as the 64 KB segment
# F000 and started at F000:FFF0. Checkpoints at the debug port 0x80, EAX
# the step and EBX the value:
#   0x300 + n  ST0 of the n-th SENSE INTERRUPT STATUS after the reset
#   0x310      ST0 of SENSE INTERRUPT STATUS after RECALIBRATE
#   0x320      READ DATA: ST0 | ST1 << 8 | ST2 << 16 | sector << 24
#   0x330      WRITE DATA: the same
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    # The firmware mailbox the start-up writes lies at F000:0000.
    .skip 0x100, 0xFF

# The byte in AL to the data register once the controller asks for one.
fdc_put:
    push ax
    mov dx, 0x3F4
1:  in al, dx
    and al, 0xC0
    cmp al, 0x80
    jne 1b
    pop ax
    mov dx, 0x3F5
    out dx, al
    ret

# A result byte into AL once the controller offers one.
fdc_get:
    mov dx, 0x3F4
1:  in al, dx
    and al, 0xC0
    cmp al, 0xC0
    jne 1b
    mov dx, 0x3F5
    in al, dx
    ret

# Waits until the controller asks for a command byte again (a seek ended).
fdc_ready:
    mov dx, 0x3F4
1:  in al, dx
    test al, 0x80
    jz 1b
    ret

# The seven result bytes of a transfer, packed into EBX.
transfer_result:
    call fdc_get
    movzx ebx, al
    call fdc_get
    mov bh, al
    call fdc_get
    movzx ecx, al
    shl ecx, 16
    or ebx, ecx
    call fdc_get
    call fdc_get
    call fdc_get
    movzx ecx, al
    shl ecx, 24
    or ebx, ecx
    call fdc_get
    ret

# DMA channel 2: page in AH, count - 1 in CX, mode in BL.
dma_setup:
    OUTB 0x0A, 0x06
    OUTB 0x0C, 0
    OUTB 0x04, 0
    OUTB 0x04, 0
    mov al, ah
    out 0x81, al
    mov al, cl
    out 0x05, al
    mov al, ch
    out 0x05, al
    mov al, bl
    out 0x0B, al
    OUTB 0xD4, 0x00
    OUTB 0x0A, 0x02
    ret

start:
    xor ax, ax
    mov ss, ax
    mov sp, 0x7000
    mov dx, 0x3F2
    mov al, 0x08
    out dx, al
    mov al, 0x1C                      # drive 0, its motor, DMA, out of reset
    out dx, al
    xor si, si
sense:
    mov al, 0x08
    call fdc_put
    call fdc_get
    movzx ebx, al
    call fdc_get
    movzx eax, si
    add eax, 0x300
    out 0x80, eax
    inc si
    cmp si, 4
    jne sense

    mov al, 0x03
    call fdc_put
    mov al, 0xDF
    call fdc_put
    mov al, 0x02
    call fdc_put

    mov al, 0x07
    call fdc_put
    mov al, 0x00
    call fdc_put
    call fdc_ready
    mov al, 0x08
    call fdc_put
    call fdc_get
    movzx ebx, al
    call fdc_get
    CHECK 0x310

    mov ah, 0x01
    mov cx, 1023
    mov bl, 0x46
    call dma_setup
    mov si, offset read_command
    call send_command
    call transfer_result
    CHECK 0x320

    mov ah, 0x02
    mov cx, 511
    mov bl, 0x4A
    call dma_setup
    mov si, offset write_command
    call send_command
    call transfer_result
    CHECK 0x330
    hlt

# The nine bytes at CS:SI.
send_command:
    mov di, 9
1:  mov al, cs:[si]
    call fdc_put
    inc si
    dec di
    jnz 1b
    ret

read_command:
    .byte 0x46, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF
write_command:
    .byte 0x45, 0x00, 1, 0, 4, 2, 18, 0x1B, 0xFF

    RESET_VECTOR
