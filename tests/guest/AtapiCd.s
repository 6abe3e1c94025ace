# A guest program that drives the optical drive on the primary IDE master
# by packets. Its buffers lie in segment 0x1000; the PRD table
# at 0x11800 is the test's, and the bus master's ports are at 0xC000. After
# each step it reports at the debug port 0x80 with EAX = the step and
# EBX = the status register | the error register << 8:
#   0x10  IDENTIFY PACKET DEVICE into 0x10000
#   0x20  TEST UNIT READY
#   0x30  READ(10) of LBA 0x7FFF: past the end, CHECK CONDITION
#   0x31  REQUEST SENSE into 0x10200 (18 bytes)
#   0x40  READ(10), LBA 3, 2 sectors by PIO in blocks of 2048 into 0x12000;
#         EBX = the blocks read | the final status << 8
#   0x50  READ TOC format 0, 20 bytes into 0x10300
#   0x58  READ CAPACITY into 0x10400
#   0x60  READ(10), LBA 5, 1 sector by DMA to 0x30000; EBX = the bus
#         master's status | the drive's status << 8
#   0x70  (the test changes the medium here) GET MEDIA STATUS
#   0x71  GET MEDIA STATUS again
#   0x72  TEST UNIT READY: the unit attention of the change
#   0x73  REQUEST SENSE into 0x10500
#   0x74  READ(10), LBA 1, 1 sector of the new medium into 0x13000
#   0x80  a packet of 14 bytes: five words, then a doubleword
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set BM, 0xC000
    .set DATA, 0x1F0

    # The firmware mailbox the clock's start-up writes lies at F000:0000.
    .skip 0x100, 0xFF

# Waits for BSY to clear; AL = status, EBX = status | error << 8.
wait_ready:
    mov dx, 0x1F7
1:  in al, dx
    test al, 0x80
    jnz 1b
    mov bl, al
    mov dx, 0x1F1
    in al, dx
    mov bh, al
    movzx ebx, bx
    mov al, bl
    ret

# PACKET with the 12 bytes at CS:SI; BL = features (1: DMA), CX = the byte
# count limit.
send_packet:
    mov dx, 0x1F1
    mov al, bl
    out dx, al
    mov dx, 0x1F4
    mov al, cl
    out dx, al
    mov dx, 0x1F5
    mov al, ch
    out dx, al
    OUTB 0x1F7, 0xA0
    call wait_ready
    push ds
    push cs
    pop ds
    mov cx, 6
    mov dx, DATA
    rep outsw
    pop ds
    ret

# Reads the data phases of a packet into ES:DI: every block the drive
# offers, in its byte count; BP counts the blocks. Ends with wait_ready's
# registers of the final status.
read_blocks:
1:  call wait_ready
    test al, 0x08
    jz 2f
    inc bp
    mov dx, 0x1F4
    in al, dx
    mov cl, al
    mov dx, 0x1F5
    in al, dx
    mov ch, al
    shr cx, 1
    mov dx, DATA
    rep insw
    jmp 1b
2:  ret

start:
    cli
    mov ax, 0x1000
    mov es, ax
    mov ds, ax
    cld
    OUTB 0x1F6, 0xA0

    # IDENTIFY PACKET DEVICE
    OUTB 0x1F7, 0xA1
    call wait_ready
    xor di, di
    mov cx, 256
    mov dx, DATA
    rep insw
    call wait_ready
    CHECK 0x10

    xor bl, bl
    mov cx, 2048
    lea si, pkt_tur
    call send_packet
    call wait_ready
    CHECK 0x20

    xor bl, bl
    mov cx, 2048
    lea si, pkt_read_end
    call send_packet
    call wait_ready
    CHECK 0x30
    xor bl, bl
    mov cx, 18
    lea si, pkt_sense
    call send_packet
    mov di, 0x200
    call read_blocks
    CHECK 0x31

    xor bl, bl
    mov cx, 2048
    lea si, pkt_read3
    call send_packet
    xor bp, bp
    mov di, 0x2000
    call read_blocks
    mov bx, bp
    mov bh, al
    movzx ebx, bx
    CHECK 0x40

    xor bl, bl
    mov cx, 0xFFFE
    lea si, pkt_toc
    call send_packet
    mov di, 0x300
    call read_blocks
    CHECK 0x50

    xor bl, bl
    mov cx, 8
    lea si, pkt_capacity
    call send_packet
    mov di, 0x400
    call read_blocks
    CHECK 0x58

    # READ(10) by DMA: the packet first, then the start bit
    mov dx, BM + 4
    mov eax, 0x11800
    out dx, eax
    OUTB BM, 0x08
    mov bl, 1
    xor cx, cx
    lea si, pkt_read5
    call send_packet
    OUTB BM, 0x09
    mov dx, BM + 2
1:  in al, dx
    test al, 0x04
    jz 1b
    mov ah, al
    OUTB BM + 2, 0x06
    OUTB BM, 0
    push ax
    call wait_ready
    pop ax
    shl bx, 8
    mov bl, ah
    movzx ebx, bx
    CHECK 0x60

    # The medium changes (the test does it at the previous check).
    OUTB 0x1F7, 0xDA
    call wait_ready
    CHECK 0x70
    OUTB 0x1F7, 0xDA
    call wait_ready
    CHECK 0x71
    xor bl, bl
    mov cx, 2048
    lea si, pkt_tur
    call send_packet
    call wait_ready
    CHECK 0x72
    xor bl, bl
    mov cx, 18
    lea si, pkt_sense
    call send_packet
    mov di, 0x500
    call read_blocks
    CHECK 0x73
    xor bl, bl
    mov cx, 2048
    lea si, pkt_read1
    call send_packet
    mov di, 0x3000
    call read_blocks
    CHECK 0x74

    # A packet longer than 12 bytes
    OUTB 0x1F1, 0
    OUTB 0x1F7, 0xA0
    call wait_ready
    mov dx, DATA
    xor ax, ax
    mov cx, 5
1:  out dx, ax
    loop 1b
    xor eax, eax
    out dx, eax
    call wait_ready
    CHECK 0x80
    hlt

pkt_tur:      .byte 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
pkt_sense:    .byte 0x03, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0
pkt_read_end: .byte 0x28, 0, 0, 0, 0x7F, 0xFF, 0, 0, 1, 0, 0, 0
pkt_read3:    .byte 0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0, 0, 0
pkt_read5:    .byte 0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0, 0, 0
pkt_read1:    .byte 0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0
pkt_toc:      .byte 0x43, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0
pkt_capacity: .byte 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0

    RESET_VECTOR
