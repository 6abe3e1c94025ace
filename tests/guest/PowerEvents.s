# A guest program that uses the platform's power devices as an operating
# system's ACPI code does, loaded as the 64 KB segment F000 below 1 MB and
# started at the reset vector F000:FFF0. It maps the PICs to vectors 08h
# and 70h and takes the SCI on IRQ 9; it switches ACPI mode on through the
# SMI command port, reads the PM timer, waits for the host's power button,
# sleeps in S3 and wakes at the waking vector of its FACS, reads a battery
# word and the battery's manufacturer through the embedded controller's
# SMBus host, reads an SMC key, and waits for the host's change of the
# online CPU count, which it acknowledges. It writes POST codes on the way
# and halts. The host acts on the stage word; what the program saw is in
# memory:
#   0x500 stage: 1 wants the power button, 2 sleeping, 3 wants the CPU
#         change, 4 done
#   0x510 + 4 * stage: PM1_STS and GPE0_STS ORed over the stage's SCIs
#   0x530 + 2 * stage: the stage's count of SCIs
#   0x600 PM1_CNT before and after the ACPI enable command (words)
#   0x604 two PM timer readings that differ, 0x60C the second's try count
#   0x610 PM1_STS and PM1_CNT right after the wake, 0x614 the CS the wake
#         entered with, 0x616 the marker written before the sleep
#   0x618 SMB_STS, EC status with the query pending, query value, EC status
#         after the query; 0x61C the battery word
#   0x620 the manufacturer's byte count, 0x621 its first four bytes
#   0x628 SMC status after the length byte and after the last value byte;
#         0x630 the six value bytes
#   0x638 the online CPU count read at port 802h
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ STAGE, 0x500
    .equ SCI_SEEN, 0x510
    .equ SCI_COUNT, 0x530
    .equ RESULTS, 0x600
    .equ FACS, 0x1000
    .equ MARKER, 0x7E00

    .equ PM1_STS, 0x4000
    .equ PM1_EN, 0x4002
    .equ PM1_CNT, 0x4004
    .equ PM1_TMR, 0x4008
    .equ GPE0_STS, 0x4028
    .equ EC_DATA, 0x62
    .equ EC_CMD, 0x66
    .equ SMC_DATA, 0x300
    .equ SMC_CMD, 0x304

    .macro POST code
    mov al, \code
    out 0x80, al
    .endm

    REAL_MODE_START
    mov di, STAGE
    mov cx, 0x100
1:  mov word ptr [di], 0
    add di, 2
    loop 1b
    POST 0x11
    mov word ptr [0x71 * 4], offset sci_isr
    mov word ptr [0x71 * 4 + 2], 0xF000

    # ICW1-ICW4: master at 08h, slave at 70h on IRQ 2; IRQ 9 alone open.
    PIC_INIT 0x08, 0x70
    mov al, 0xFB
    out 0x21, al
    mov al, 0xFD
    out 0xA1, al

    # ACPI mode through the SMI command port.
    mov dx, PM1_CNT
    in ax, dx
    mov [RESULTS], ax
    mov al, 0xF1
    out 0xB2, al
    in ax, dx
    mov [RESULTS + 2], ax

    # The PM timer moves.
    mov dx, PM1_TMR
    in eax, dx
    mov [RESULTS + 4], eax
    mov ebx, eax
    xor cx, cx
2:  inc cx
    jz 3f
    in eax, dx
    cmp eax, ebx
    je 2b
3:  mov [RESULTS + 8], eax
    mov [RESULTS + 12], cx

    # The power button's SCI.
    mov dx, PM1_EN
    mov ax, 0x100
    out dx, ax
    POST 0x22
    mov word ptr [STAGE], 1
    sti
4:  test word ptr [SCI_SEEN + 4], 0x100      # PWRBTN_STS
    jz 4b
    cli

    # S3, back at the FACS's waking vector.
    mov dword ptr [FACS], 0x53434146          # "FACS"
    mov dword ptr [FACS + 4], 64
    mov dword ptr [FACS + 0x0C], offset wake + SEG_BASE
    mov dword ptr [MARKER], 0x5A5AA5A5
    POST 0x33
    mov word ptr [STAGE], 2
    mov dx, PM1_CNT
    mov ax, 0x3401                            # S3 sleep type, SLP_EN, SCI_EN
    out dx, ax
5:  jmp 5b

    .p2align 4
wake:
    mov word ptr [RESULTS + 0x14], cs         # DS is 0 after the INIT
    ljmp 0xF000, offset resumed
resumed:
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    mov dx, PM1_STS
    in ax, dx
    mov [RESULTS + 0x10], ax
    out dx, ax                                # acknowledged
    mov dx, PM1_CNT
    in ax, dx
    mov [RESULTS + 0x12], ax
    mov eax, [MARKER]
    mov [RESULTS + 0x16], ax
    POST 0x44

    # RemainingCapacity of the battery at SMBus address 0Bh.
    mov bx, 0x1622                            # SMB_ADDR = 0Bh << 1
    call ec_write
    mov bx, 0x0F23                            # SMB_CMD
    call ec_write
    mov bx, 0x0920                            # SMB_PRTCL: read word
    call ec_write
    mov bl, 0x21
    call ec_read
    mov [RESULTS + 0x18], al
    in al, EC_CMD
    mov [RESULTS + 0x19], al
    mov al, 0x84                              # query
    out EC_CMD, al
    call ec_wait_obf
    in al, EC_DATA
    mov [RESULTS + 0x1A], al
    in al, EC_CMD
    mov [RESULTS + 0x1B], al
    mov bl, 0x24
    call ec_read
    mov [RESULTS + 0x1C], al
    mov bl, 0x25
    call ec_read
    mov [RESULTS + 0x1D], al

    # ManufacturerName by a block read.
    mov bx, 0x2023
    call ec_write
    mov bx, 0x0B20                            # read block
    call ec_write
    mov bl, 0x44
    call ec_read
    mov [RESULTS + 0x20], al
    mov si, 0
6:  lea bx, [si + 0x24]
    call ec_read
    mov [RESULTS + 0x21 + si], al
    inc si
    cmp si, 4
    jb 6b

    # The SMC key "REV ", six bytes.
    mov dx, SMC_CMD
    mov al, 0x10
    out dx, al
    mov dx, SMC_DATA
    mov si, offset smc_key
7:  mov al, cs:[si]
    out dx, al
    inc si
    cmp si, offset smc_key + 4
    jb 7b
    mov al, 6
    out dx, al
    mov dx, SMC_CMD
    in al, dx
    mov [RESULTS + 0x28], al
    mov si, 0
    mov dx, SMC_DATA
8:  in al, dx
    mov [RESULTS + 0x30 + si], al
    inc si
    cmp si, 6
    jb 8b
    mov dx, SMC_CMD
    in al, dx
    mov [RESULTS + 0x29], al

    # The host's CPU count change: its GPE, then the count acknowledged.
    mov word ptr [STAGE], 3
    sti
9:  test word ptr [SCI_SEEN + 14], 0x1000    # GPE0 bit 12
    jz 9b
    cli
    mov dx, 0x802
    in ax, dx
    mov [RESULTS + 0x38], ax
    mov dx, 0x800
    out dx, ax

    POST 0x00
    mov word ptr [STAGE], 4
    hlt

# The SCI: what PM1_STS and GPE0_STS hold goes to the stage's record, and
# both are acknowledged by writing back what was read.
sci_isr:
    push ax
    push dx
    push si
    mov si, [STAGE]
    shl si, 2
    mov dx, PM1_STS
    in ax, dx
    or [SCI_SEEN + si], ax
    out dx, ax
    mov dx, GPE0_STS
    in ax, dx
    or [SCI_SEEN + si + 2], ax
    out dx, ax
    shr si, 1
    inc word ptr [SCI_COUNT + si]
    mov al, 0x20
    out 0xA0, al
    out 0x20, al
    pop si
    pop dx
    pop ax
    iret

# The embedded controller: BL the address, BH the byte to write; ec_read
# returns the byte in AL once the output buffer is full.
ec_write:
    mov al, 0x81
    out EC_CMD, al
    mov al, bl
    out EC_DATA, al
    mov al, bh
    out EC_DATA, al
    ret

ec_read:
    mov al, 0x80
    out EC_CMD, al
    mov al, bl
    out EC_DATA, al
    call ec_wait_obf
    in al, EC_DATA
    ret

ec_wait_obf:
    in al, EC_CMD
    test al, 1
    jz ec_wait_obf
    ret

smc_key:
    .ascii "REV "

    RESET_VECTOR
