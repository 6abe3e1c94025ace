# A guest program that drives the primary IDE master disk, loaded as the
# 64 KB segment F000 below 1 MB and started at the reset vector F000:FFF0.
# Its buffers lie in segment 0x1000; the PRD tables at 0x11000 and 0x11100
# are the test's, and the bus master's ports are at 0xC000. After each step
# it reports at the debug port 0x80 with EAX = the step and EBX = the
# status register, plus the error register << 8 where the step can fail,
# or the bus master's status:
#   0x10/0x11  IDENTIFY DEVICE into 0x10000, before and after the data
#   0x20/0x21  READ SECTORS, LBA 5, 2 sectors into 0x10200
#   0x30/0x31  WRITE SECTORS, LBA 10, 2 sectors from 0x12000
#   0x40/0x41  READ SECTORS EXT, LBA 0x01000005, 1 sector into 0x10600
#   0x50/0x51  READ DMA, LBA 7, 2 sectors by the table at 0x11000
#   0x60/0x61  WRITE DMA EXT, LBA 20, 2 sectors by the table at 0x11100
#   0x70       READ SECTORS, LBA 0x1000005, 2 sectors: past the end
#   0x80       command 0x55, which the disk does not know
#   0x90/0x91  READ DMA with the bus master's direction set to read memory
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set BM, 0xC000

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

# Reads one sector into ES:DI.
read_sector:
    call wait_ready
    mov cx, 256
    mov dx, 0x1F0
    rep insw
    ret

# Waits for the bus master's interrupt bit; EBX = its status.
wait_bm:
    mov dx, BM + 2
1:  in al, dx
    test al, 0x04
    jz 1b
    movzx ebx, al
    ret

# Acknowledges the bus master and stops it.
bm_done:
    OUTB BM + 2, 0x06
    OUTB BM, 0
    ret

# LBA28 task file: AL = LBA low, AH = LBA mid, LBA high 0, BL =
# device/head, CL = sector count.
set_lba28:
    push ax
    mov dx, 0x1F2
    mov al, cl
    out dx, al
    pop ax
    mov dx, 0x1F3
    out dx, al
    mov al, ah
    mov dx, 0x1F4
    out dx, al
    xor al, al
    mov dx, 0x1F5
    out dx, al
    mov al, bl
    mov dx, 0x1F6
    out dx, al
    ret

start:
    mov ax, 0x1000
    mov es, ax
    mov ds, ax
    cld

    # IDENTIFY DEVICE
    OUTB 0x1F6, 0xE0
    OUTB 0x1F7, 0xEC
    call wait_ready
    CHECK 0x10
    xor di, di
    mov cx, 256
    mov dx, 0x1F0
    rep insw
    call wait_ready
    CHECK 0x11

    # READ SECTORS, LBA 5, 2 sectors
    mov ax, 5
    mov bl, 0xE0
    mov cl, 2
    call set_lba28
    OUTB 0x1F7, 0x20
    mov di, 0x200
    call read_sector
    CHECK 0x20
    call read_sector
    call wait_ready
    CHECK 0x21

    # WRITE SECTORS, LBA 10, 2 sectors
    mov ax, 10
    mov bl, 0xE0
    mov cl, 2
    call set_lba28
    OUTB 0x1F7, 0x30
    call wait_ready
    CHECK 0x30
    mov si, 0x2000
    mov cx, 256
    mov dx, 0x1F0
    rep outsw
    call wait_ready
    mov cx, 256
    mov dx, 0x1F0
    rep outsw
    call wait_ready
    CHECK 0x31

    # READ SECTORS EXT, LBA 0x01000005: the high bytes first
    OUTB 0x1F2, 0
    OUTB 0x1F3, 0x01
    OUTB 0x1F4, 0
    OUTB 0x1F5, 0
    OUTB 0x1F2, 1
    OUTB 0x1F3, 5
    OUTB 0x1F4, 0
    OUTB 0x1F5, 0
    OUTB 0x1F6, 0x40
    OUTB 0x1F7, 0x24
    mov di, 0x600
    call read_sector
    CHECK 0x40
    call wait_ready
    CHECK 0x41

    # READ DMA, LBA 7, 2 sectors: into memory
    mov dx, BM + 4
    mov eax, 0x11000
    out dx, eax
    OUTB BM, 0x08
    mov ax, 7
    mov bl, 0xE0
    mov cl, 2
    call set_lba28
    OUTB 0x1F7, 0xC8
    OUTB BM, 0x09
    call wait_bm
    CHECK 0x50
    call bm_done
    call wait_ready
    CHECK 0x51

    # WRITE DMA EXT, LBA 20, 2 sectors: the command before the start bit
    mov dx, BM + 4
    mov eax, 0x11100
    out dx, eax
    OUTB BM, 0x00
    OUTB 0x1F2, 0
    OUTB 0x1F3, 0
    OUTB 0x1F4, 0
    OUTB 0x1F5, 0
    OUTB 0x1F2, 2
    OUTB 0x1F3, 20
    OUTB 0x1F4, 0
    OUTB 0x1F5, 0
    OUTB 0x1F6, 0x40
    OUTB 0x1F7, 0x35
    OUTB BM, 0x01
    call wait_bm
    CHECK 0x60
    call bm_done
    call wait_ready
    CHECK 0x61

    # READ SECTORS past the end of the disk
    mov ax, 5
    mov bl, 0xE1
    mov cl, 2
    call set_lba28
    OUTB 0x1F7, 0x20
    call wait_ready
    CHECK 0x70

    # a command the disk does not know
    OUTB 0x1F6, 0xE0
    OUTB 0x1F7, 0x55
    call wait_ready
    CHECK 0x80

    # READ DMA while the bus master would read memory
    mov dx, BM + 4
    mov eax, 0x11000
    out dx, eax
    OUTB BM, 0x00
    mov ax, 7
    mov bl, 0xE0
    mov cl, 1
    call set_lba28
    OUTB 0x1F7, 0xC8
    OUTB BM, 0x01
    call wait_bm
    CHECK 0x90
    call bm_done
    call wait_ready
    CHECK 0x91
    hlt

    RESET_VECTOR
