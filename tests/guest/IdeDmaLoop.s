# A firmware-sized guest that reads the primary master's first sector by
# bus-master DMA over and over: a 64 KB image run from the reset vector
# (segment F000) in real mode. It places the IDE function's bus-master
# ports (00:1F.1, BAR 4) at C000h and enables its ports and bus mastering,
# then for each read clears the buffer's boot signature, starts READ DMA
# of LBA 0 into 20000h by the table at 1000h and waits for the bus
# master's interrupt bit. A read that ends with the interrupt bit alone
# and the signature 55AAh back prints "dma NNNN" (the count in hex) on
# COM1 and waits about 50 ms of PIT time; any other ends the program with
# "dma error SS" (the bus master's status). At the limit (word at FFE2h)
# it prints "done" and turns the machine off.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ COM1, 0x3F8
    .equ BM, 0xC000
    .equ PRD, 0x1000
    .equ COUNT, 0x600                 # word: reads done
    .equ IDE_FUNCTION, 0x8000F900     # configuration address of 00:1F.1

    REAL_MODE_START
    mov word ptr [COUNT], 0
    COM1_INIT
    mov si, offset hello
    call print
    mov eax, IDE_FUNCTION | 0x20      # BAR 4
    mov dx, 0xCF8
    out dx, eax
    mov eax, BM | 1
    mov dx, 0xCFC
    out dx, eax
    mov eax, IDE_FUNCTION | 0x04      # command: I/O space and bus master
    mov dx, 0xCF8
    out dx, eax
    mov dx, 0xCFC
    in ax, dx
    or ax, 0x05
    out dx, ax
    mov dword ptr [PRD], 0x20000
    mov dword ptr [PRD + 4], 0x80000200       # 512 bytes, the last entry
    mov ax, 0x2000
    mov es, ax

read:
    mov word ptr es:[510], 0
    mov dx, BM + 4
    mov eax, PRD
    out dx, eax
    OUTB BM, 0x08                     # towards memory, stopped
    OUTB 0x1F2, 1
    OUTB 0x1F3, 0
    OUTB 0x1F4, 0
    OUTB 0x1F5, 0
    OUTB 0x1F6, 0xE0
    OUTB 0x1F7, 0xC8                  # READ DMA
    OUTB BM, 0x09
    mov dx, BM + 2
1:  in al, dx
    test al, 0x04
    jz 1b
    mov bl, al
    OUTB BM + 2, 0x06
    OUTB BM, 0
    and bl, 0x07
    cmp bl, 0x04
    jne failed
    cmp word ptr es:[510], 0xAA55
    jne failed
    mov dx, 0x1F7
1:  in al, dx
    test al, 0x80
    jnz 1b

    inc word ptr [COUNT]
    mov si, offset read_done
    call print
    mov bx, word ptr [COUNT]
    mov cx, 4
    call print_hex
    mov si, offset line_end
    call print
    mov bx, word ptr [COUNT]
    cmp bx, word ptr cs:[limit]
    jae finished
    mov cx, 5
2:  PIT2_ONE_SHOT_10MS
    in al, 0x61
    or al, 1
    out 0x61, al
1:  in al, 0x61
    test al, 0x20
    jz 1b
    loop 2b
    jmp read

failed:
    mov dx, BM + 2
    in al, dx
    mov bh, al
    mov si, offset read_error
    call print
    mov bl, bh
    shl bx, 8
    mov cx, 2
    call print_hex
    mov si, offset line_end
    call print
7:  cli
    hlt
    jmp 7b

finished:
    mov si, offset all_done
    call print
    S5_POWER_OFF
    jmp 7b

# The string at CS:SI on COM1.
print:
    COM1_PUTS16

# The CX high hex digits of BX on COM1.
print_hex:
    mov dx, COM1
1:  rol bx, 4
    mov al, bl
    and al, 0x0F
    add al, '0'
    cmp al, '9'
    jbe 2f
    add al, 'A' - '9' - 1
2:  out dx, al
    loop 1b
    ret

hello:      .asciz "dma loop\r\n"
read_done:  .asciz "dma "
read_error: .asciz "dma error "
line_end:   .asciz "\r\n"
all_done:   .asciz "done\r\n"

    .org 0xFFE2
limit:
    .word 0x60

    RESET_VECTOR
