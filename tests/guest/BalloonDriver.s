# A guest program that drives the virtio memory balloon (00:0e.0) as a
# Linux balloon driver would: loaded as the 64 KB segment F000 and started
# at the reset vector, it enters 32-bit protected mode, places the
# device's ports at 0xC000, brings it up with its inflate and deflate
# queues, and keeps a pool of 64 pages it counts as its free memory. It
# waits for the host's target, gives that many pages of its pool to the
# balloon (their frame numbers, 4 bytes each, on the inflate queue) and
# reports the balloon's size; when the target falls to 0 it takes them
# back on the deflate queue and writes them again. Checkpoints on port
# 0x80, EAX the step, EBX what it observed:
#   1     the device status after DRIVER_OK
#   2     free pages once the pool was written
#   3     waiting for a target (the host sets one here)
#   4     the target read
#   5-6   free pages after inflating, the used length of the chain
#   7     waiting for the target to fall to 0
#   8-9   free pages after deflating, a pool word written and read back
#   10    the driver gone (status ACKNOWLEDGE alone)
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x9000
    .set FREE, 0x2000                 # free pages of the pool
    .set TARGET, 0x2004
    .set INFLATE, 0x20000             # queue 0: 128 entries, used ring at +0x1000
    .set DEFLATE, 0x28000             # queue 1
    .set FRAMES, 0x30000
    .set POOL, 0x40000                # 64 pages
    .set POOL_PAGES, 64
    .set IO, 0xC000
    .set BDF, 0x80000000 | (0x0E << 11)
    .set CONFIG, IO + 20              # after the legacy header, no MSI-X

start:
    PROTECTED_MODE_ENTRY
    mov eax, BDF | 0x10
    mov ecx, IO | 1
    call cfg_write
    mov eax, BDF | 0x04
    mov ecx, 0x05                     # I/O and bus master
    call cfg_write

    mov dx, IO + 18                   # status: reset, then ACKNOWLEDGE | DRIVER
    xor al, al
    out dx, al
    mov al, 3
    out dx, al
    mov dx, IO
    in eax, dx
    and eax, 4                        # deflate on OOM, if offered
    mov dx, IO + 4
    out dx, eax

    # The rings are zeroed and placed.
    mov edi, INFLATE
    xor eax, eax
    mov ecx, 0x10000 / 4
    rep stosd
    xor ecx, ecx
    mov ebx, INFLATE >> 12
    call place_queue
    mov ecx, 1
    mov ebx, DEFLATE >> 12
    call place_queue
    mov dx, IO + 18
    mov al, 7
    out dx, al
    in al, dx
    movzx ebx, al
    CHECK 1

    # The pool, written all through: guest memory the host has given.
    mov edi, POOL
    mov eax, 0xA5A5A5A5
    mov ecx, POOL_PAGES * 4096 / 4
    rep stosd
    mov dword ptr [FREE], POOL_PAGES
    mov ebx, POOL_PAGES
    CHECK 2

1:  CHECK 3
    mov dx, CONFIG
    in eax, dx
    test eax, eax
    jz 1b
    mov [TARGET], eax
    mov ebx, eax
    CHECK 4

    # Inflate: the first TARGET pages of the pool.
    mov ecx, [TARGET]
    mov edi, FRAMES
    mov eax, POOL >> 12
2:  stosd
    inc eax
    loop 2b
    mov ebx, INFLATE
    xor ecx, ecx
    call offer
    mov eax, [TARGET]
    sub [FREE], eax
    mov dx, CONFIG + 4
    out dx, eax
    mov ebx, [FREE]
    CHECK 5
    mov ebx, [INFLATE + 0x1000 + 8]
    CHECK 6

3:  CHECK 7
    mov dx, CONFIG
    in eax, dx
    test eax, eax
    jnz 3b

    # Deflate the same pages, then use them again.
    mov ebx, DEFLATE
    mov ecx, 1
    call offer
    mov eax, [TARGET]
    add [FREE], eax
    xor eax, eax
    mov dx, CONFIG + 4
    out dx, eax
    mov ebx, [FREE]
    CHECK 8
    mov dword ptr [POOL], 0x600D600D
    mov ebx, [POOL]
    CHECK 9

    mov dx, IO + 18
    mov al, 1
    out dx, al
    in al, dx
    movzx ebx, al
    CHECK 10
    hlt

# Queue ECX placed at page EBX.
place_queue:
    mov dx, IO + 14
    mov ax, cx
    out dx, ax
    mov dx, IO + 8
    mov eax, ebx
    out dx, eax
    ret

# One descriptor of the frame numbers (TARGET of them at FRAMES) offered on
# queue ECX whose ring is at EBX, the queue notified, and its used index
# awaited.
offer:
    mov dword ptr [ebx], FRAMES       # descriptor 0: address, length, no flags
    mov dword ptr [ebx + 4], 0
    mov eax, [TARGET]
    shl eax, 2
    mov [ebx + 8], eax
    mov dword ptr [ebx + 12], 0
    mov word ptr [ebx + 2048 + 4], 0  # avail ring[0] = descriptor 0
    mov word ptr [ebx + 2048 + 2], 1  # avail index 1
    mov dx, IO + 16
    mov ax, cx
    out dx, ax
1:  cmp word ptr [ebx + 0x1000 + 2], 1
    jne 1b
    ret

    CONFIG_ROUTINES

    .p2align 3
    FLAT_GDT
    IDT_POINTER 0x1FF

    RESET_VECTOR
