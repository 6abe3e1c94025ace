# The boot disk's boot sector. The firmware loads it at 0000:7C00 with the
# boot drive in DL; it reads the second stage, the STAGE2_SECTORS sectors
# that follow it, to 0000:8000 (the extended read of INT 13h, or the CHS
# read where the firmware lacks it) and jumps there with DL still the drive.
# It is assembled on its own, from offset 0: CS and DS are 07C0. The build
# defines STAGE2_SECTORS.
    .code16
    .intel_syntax noprefix
    .text
    .set STAGE2_SEGMENT, 0x0800     # 0000:8000, where the second stage is linked

start:
    .byte 0xEA                      # jmp 07C0:main, so offsets below count from the sector's start
    .word main, 0x07C0
main:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x7C00
    mov ax, cs
    mov ds, ax
    sti
    mov [drive], dl

    mov ah, 0x41                    # extended disk services present?
    mov bx, 0x55AA
    int 0x13
    jc chs
    cmp bx, 0xAA55
    jne chs
    test cl, 1                      # packet-addressed access
    jz chs
    mov si, offset packet
    mov ah, 0x42
    mov dl, [drive]
    int 0x13
    jnc loaded
chs:
    mov ax, STAGE2_SEGMENT
    mov es, ax
    xor bx, bx
    mov ax, 0x0200 + STAGE2_SECTORS
    mov cx, 0x0002                  # cylinder 0, sector 2
    xor dh, dh
    mov dl, [drive]
    int 0x13
    jc fail
loaded:
    mov dl, [drive]
    .byte 0xEA                      # jmp 0000:8000
    .word 0x8000, 0

fail:
    mov si, offset failed
1:  lodsb
    test al, al
    jz 2f
    mov ah, 0x0E
    mov bx, 0x0007
    int 0x10
    jmp 1b
2:  cli
    hlt
    jmp 2b

drive:
    .byte 0
    .p2align 2
packet:                             # the extended read's disk address packet
    .byte 16, 0
    .word STAGE2_SECTORS
    .word 0, STAGE2_SEGMENT
    .quad 1
failed:
    .asciz "boot disk: cannot read the second stage\r\n"

    # One partition over the rest of the first two cylinders of a 16-head,
    # 63-sector geometry. The firmware's hard-disk emulation on an optical
    # drive takes its geometry from this entry's end (no entry: no sectors
    # per track, and the CHS read fails).
    .org 446
    .byte 0x80                      # active
    .byte 0, 2, 0                   # start: cylinder 0, head 0, sector 2
    .byte 0xDA                      # raw data
    .byte 15, 63, 1                 # end: cylinder 1, head 15, sector 63
    .long 1, 2 * 16 * 63 - 1        # first sector, sectors

    .org 510
    .byte 0x55, 0xAA
