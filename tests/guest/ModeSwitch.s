# A firmware-sized guest that changes its code width twice, as a debugger
# is told of it: from real mode into 32-bit protected mode, where it
# counts a while, then into 64-bit long mode (2 MB pages over the first
# gigabyte), where it writes CR0, CR4 and CR3 again (the monitor looks at
# the mode at such writes, not at the far jump), says "long" on COM1 and
# halts for good.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x7000
    .set PML4, 0x10000
    .set PDPT, 0x11000
    .set PD, 0x12000

    REAL_MODE_START
    COM1_INIT
    PROTECTED_MODE_ENTRY
    mov dword ptr [PML4], PDPT + 3
    mov dword ptr [PML4 + 4], 0
    mov dword ptr [PDPT], PD + 3
    mov dword ptr [PDPT + 4], 0
    mov edi, PD
    mov eax, 0x83
    FILL_2MB_DIRECTORY
    mov ecx, 200000
1:  loop 1b
    LONG_MODE_ENTRY PML4, 0x18, long_start

    .code64
long_start:
    mov rsp, STACK
    mov rax, cr0
    mov cr0, rax
    mov rax, cr4
    mov cr4, rax
    mov rax, cr3
    mov cr3, rax
    lea rsi, [rip + said]
    mov dx, 0x3F8
1:  lodsb
    test al, al
    jz 2f
    out dx, al
    jmp 1b
2:  cli
    hlt
    jmp 2b

said:   .asciz "long\r\n"

    .p2align 3
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF          # 0x08: flat 32-bit code
    .quad 0x00CF92000000FFFF          # 0x10: flat data
    .quad 0x00AF9A000000FFFF          # 0x18: 64-bit code
    GDT_POINTER
    IDT_POINTER 0

    .code16
    RESET_VECTOR
