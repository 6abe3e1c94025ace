# The boot disk's second stage, linked at 0000:8000 and entered in real mode
# with the boot drive in DL. It greets on COM1 and on the screen through
# the firmware, takes the memory map from INT 15h E820, switches to long
# mode over identity-mapped 2 MB pages of the first gigabyte, reports the
# map on COM1 and in VGA text memory, and turns the machine off through
# the ACPI sleep control of the chipset's ISA bridge (S5).
#
# The firmware this disk boots with does not know the chipset and so builds
# no ACPI tables: the power-management block is placed here, through the
# bridge's PMBASE (configuration offset 0x40) and ACPI decode enable
# (offset 0x44 bit 7), unless the firmware placed it already.
    .intel_syntax noprefix
    .text
    .set COM1, 0x3F8
    .set E820_TABLE, 0x2000         # 24-byte entries
    .set E820_MAX, 64
    .set PML4, 0x10000              # then the PDPT and one page directory
    .set PM_BASE_DEFAULT, 0x600
    .set SLP_S5, (7 << 10) | (1 << 13)
    .set VGA_TEXT, 0xB8000
    .set BDA_CURSOR, 0x450          # page 0's cursor: column, then row

    .code16
    .globl _start
_start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7C00
    sti

    mov dx, COM1 + 1                # interrupts off
    xor al, al
    out dx, al
    mov dx, COM1 + 3                # divisor latch: 115200 baud
    mov al, 0x80
    out dx, al
    mov dx, COM1
    mov al, 1
    out dx, al
    mov dx, COM1 + 1
    xor al, al
    out dx, al
    mov dx, COM1 + 3                # 8 data bits, no parity, 1 stop bit
    mov al, 3
    out dx, al
    mov dx, COM1 + 2                # FIFOs on and cleared
    mov al, 0xC7
    out dx, al
    mov dx, COM1 + 4                # DTR and RTS
    mov al, 3
    out dx, al

    mov si, offset greeting
    call puts16

    xor ebx, ebx                    # the memory map
    xor bp, bp
    mov di, E820_TABLE
1:  mov eax, 0xE820
    mov edx, 0x534D4150             # 'SMAP'
    mov ecx, 24
    mov dword ptr [di + 20], 1      # extended attributes: valid unless the firmware says otherwise
    int 0x15
    jc 2f
    cmp eax, 0x534D4150
    jne 2f
    inc bp
    add di, 24
    test ebx, ebx
    jz 2f
    cmp bp, E820_MAX
    jb 1b
2:  mov [e820_count], bp

    cli                             # identity map of the first gigabyte
    mov ax, PML4 >> 4
    mov es, ax
    xor di, di
    xor eax, eax
    mov cx, 3 * 4096 / 4
    rep stosd
    mov dword ptr es:[0x0000], PML4 + 0x1000 + 3
    mov dword ptr es:[0x1000], PML4 + 0x2000 + 3
    mov di, 0x2000
    mov eax, 0x83                   # present, writable, 2 MB
    mov cx, 512
3:  mov es:[di], eax
    add eax, 0x200000
    add di, 8
    loop 3b
    xor ax, ax
    mov es, ax

    lgdt [gdtr]
    mov eax, cr4
    or eax, 0x20                    # PAE
    mov cr4, eax
    mov eax, PML4
    mov cr3, eax
    mov ecx, 0xC0000080             # EFER.LME
    rdmsr
    or eax, 0x100
    wrmsr
    mov eax, cr0
    or eax, 0x80000001              # PG and PE
    mov cr0, eax
    .byte 0xEA                      # jmp 0008:long_mode
    .word long_mode, 0x08

# Writes the string at SI to COM1 and, through INT 10h, to the screen.
puts16:
    lodsb
    test al, al
    jz 2f
    mov cl, al
    mov dx, COM1 + 5
1:  in al, dx
    test al, 0x20
    jz 1b
    mov dx, COM1
    mov al, cl
    out dx, al
    mov ah, 0x0E
    mov bx, 0x0007
    int 0x10
    jmp puts16
2:  ret

    .code64
long_mode:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov rsp, 0x7C00
    movzx eax, byte ptr [BDA_CURSOR]
    mov [column], eax
    movzx eax, byte ptr [BDA_CURSOR + 1]
    mov [row], eax

    lea rsi, [rip + in_long_mode]
    call puts
    movzx r12d, word ptr [e820_count]
    mov eax, r12d
    call putdec
    lea rsi, [rip + entries]
    call puts
    mov rbx, E820_TABLE
1:  test r12d, r12d
    jz 2f
    lea rsi, [rip + entry_base]
    call puts
    mov rax, [rbx]
    call puthex
    lea rsi, [rip + entry_length]
    call puts
    mov rax, [rbx + 8]
    call puthex
    lea rsi, [rip + entry_type]
    call puts
    mov eax, [rbx + 16]
    call putdec
    lea rsi, [rip + crlf]
    call puts
    add rbx, 24
    dec r12d
    jmp 1b

2:  lea rsi, [rip + powering_off]
    call puts
    xor ebx, ebx                    # the ISA bridge (class 0601) on bus 0
3:  mov eax, 0x08
    call pci_read
    shr eax, 16
    cmp ax, 0x0601
    je 4f
    inc ebx
    cmp ebx, 256
    jb 3b
    jmp 5f
4:  mov eax, 0x40
    call pci_read
    and eax, 0xFF80
    jnz 6f
    mov eax, 0x40
    mov ecx, PM_BASE_DEFAULT
    call pci_write
    mov eax, PM_BASE_DEFAULT
6:  mov r13d, eax
    mov eax, 0x44
    call pci_read
    or eax, 0x80                    # ACPI decode enable
    mov ecx, eax
    mov eax, 0x44
    call pci_write
    lea edx, [r13 + 4]              # PM1 control: sleep type S5, sleep enable
    mov ax, SLP_S5
    out dx, ax
5:  lea rsi, [rip + still_on]
    call puts
7:  cli
    hlt
    jmp 7b

# The configuration dword at offset EAX of bus 0's function EBX (device
# and function), and its write with ECX.
pci_read:
    call pci_select
    in eax, dx
    ret
pci_write:
    call pci_select
    mov eax, ecx
    out dx, eax
    ret
# Selects the dword at offset EAX of function EBX; DX is the data port.
pci_select:
    shl ebx, 8
    or eax, ebx
    shr ebx, 8
    or eax, 0x80000000
    mov dx, 0xCF8
    out dx, eax
    mov dx, 0xCFC
    ret

# Writes the string at RSI to COM1 and to VGA text memory.
puts:
    lodsb
    test al, al
    jz 1f
    call putc
    jmp puts
1:  ret

putc:
    push rax
    push rdx
    mov ah, al
    mov dx, COM1 + 5
1:  in al, dx
    test al, 0x20
    jz 1b
    mov dx, COM1
    mov al, ah
    out dx, al
    cmp al, 13
    je 3f
    cmp al, 10
    je 4f
    mov edx, [row]
    imul edx, edx, 80
    add edx, [column]
    mov ah, 0x07
    mov [VGA_TEXT + rdx * 2], ax
    inc dword ptr [column]
    cmp dword ptr [column], 80
    jb 2f
4:  call newline
    jmp 2f
3:  mov dword ptr [column], 0
2:  pop rdx
    pop rax
    ret

newline:
    push rcx
    push rsi
    push rdi
    mov dword ptr [column], 0
    inc dword ptr [row]
    cmp dword ptr [row], 25
    jb 1f
    mov dword ptr [row], 24
    mov rdi, VGA_TEXT               # scroll up one row
    lea rsi, [rdi + 160]
    mov ecx, 24 * 160 / 8
    rep movsq
    mov eax, 0x07200720
    mov ecx, 160 / 4
    rep stosd
1:  pop rdi
    pop rsi
    pop rcx
    ret

# RAX as 16 hexadecimal digits.
puthex:
    push rcx
    mov rcx, rax
    mov edx, 16
1:  rol rcx, 4
    mov eax, ecx
    and eax, 0xF
    add al, '0'
    cmp al, '9'
    jbe 2f
    add al, 'A' - '0' - 10
2:  call putc
    dec edx
    jnz 1b
    pop rcx
    ret

# EAX in decimal.
putdec:
    push rbx
    mov ecx, 10
    xor ebx, ebx
1:  xor edx, edx
    div ecx
    push rdx
    inc ebx
    test eax, eax
    jnz 1b
2:  pop rax
    add al, '0'
    call putc
    dec ebx
    jnz 2b
    pop rbx
    ret

    .p2align 3
gdt:
    .quad 0
    .quad 0x00209A0000000000        # 0x08: 64-bit code
    .quad 0x0000920000000000        # 0x10: data
gdtr:
    .word gdtr - gdt - 1
    .long gdt

    .p2align 2
e820_count: .word 0
    .p2align 2
row: .long 0
column: .long 0

greeting:       .asciz "Hello from the boot disk.\r\n"
in_long_mode:   .asciz "In long mode. "
entries:        .asciz " memory map entries from the firmware:\r\n"
entry_base:     .asciz "  base "
entry_length:   .asciz " length "
entry_type:     .asciz " type "
crlf:           .asciz "\r\n"
powering_off:   .asciz "Powering off.\r\n"
still_on:       .asciz "The machine did not power off.\r\n"
