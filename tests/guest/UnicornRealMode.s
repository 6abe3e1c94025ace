# Takes a 64-bit instance of the CPU emulator library to real mode at
# 0000:7C00, for tests that boot real-mode code on it. Its 16- and 32-bit
# instances cannot enter long mode (EFER.LME does not stick there), and its
# 64-bit instance starts in long mode without paging, with an EFER.LMA that
# only a change of CR0.PG from 1 to 0 clears: so paging goes on over an
# identity-mapped first 2 MB (tables at 1F0000h), then off from a 16-bit
# code segment, then EFER.LME and CR0.PE. Position-independent; it needs
# 2 MB of RAM at 0 and a stack.
    .intel_syntax noprefix
    .text
    .code64
start:
    mov dword ptr [0x1F0000], 0x1F1003
    mov dword ptr [0x1F1000], 0x1F2003
    mov dword ptr [0x1F2000], 0x83
    mov eax, 0x1F0000
    mov cr3, rax
    mov rax, cr4
    or eax, 0x20                      # PAE
    mov cr4, rax
    mov rax, cr0
    or eax, 0x80000000
    mov cr0, rax
    lea rax, [rip + gdt]
    mov [rip + gdtr + 2], rax
    lgdt [rip + gdtr]
    push 0x08
    lea rax, [rip + code16]
    push rax
    retfq
    .code16
code16:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov eax, cr0
    and eax, 0x7FFFFFFF               # paging off: leaves long mode
    mov cr0, eax
    mov ecx, 0xC0000080
    rdmsr
    and eax, ~0x100                   # EFER.LME
    wrmsr
    mov eax, cr0
    and eax, ~1                       # real mode
    mov cr0, eax
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    .byte 0xEA                        # jmp 0000:7C00
    .word 0x7C00, 0

    .p2align 3
gdt:
    .quad 0
    .quad 0x00009A000000FFFF          # 0x08: 16-bit code
    .quad 0x000092000000FFFF          # 0x10: 16-bit data
gdtr:
    .word 23
    .quad 0
