# A guest program for the long-mode rules of the emulator, loaded as the
# 64 KB segment F000 below 1 MB and started at the reset vector. It enters
# 32-bit protected mode, then long mode (user-accessible tables of 2 MB
# pages for the first gigabyte, EFER.LME, CR0.PG), and writes checkpoints
# to port 0x80: EAX the step, EBX what the step observed. Faults go through 64-bit trap
# gates to one handler that keeps the error code in EBX and CR2 in
# LAST_CR2 and resumes at RESUME.
#
# An interrupt gate with IST 1 and IRETQ, #GP and #PF with their error
# codes, a far return to compatibility mode and a far jump back, IRETQ to
# ring 3 and an interrupt gate from there that switches to RSP0.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set TSS, 0x2000
    .set VARS, 0x5000
    .set RESUME, VARS
    .set LAST_CR2, VARS + 8
    .set STACK, 0x9000
    .set IST1_TOP, 0xA000
    .set RSP0_TOP, 0xB000
    .set STACK3, 0x8000
    .set PML4, 0x10000
    .set PDPT, 0x11000
    .set PD, 0x12000

start:
    PROTECTED_MODE_ENTRY
    mov dword ptr [PML4], PDPT + 7    # user pages: the ring-3 stay runs on them
    mov dword ptr [PDPT], PD + 7      # PDPT entry 1 stays 0: 40000000h is not mapped
    mov edi, PD
    mov eax, 0x87
    FILL_2MB_DIRECTORY
    LONG_MODE_ENTRY PML4, 0x18, long_start

    .code64
long_start:
    mov rsp, STACK
    mov qword ptr [TSS + 4], RSP0_TOP
    mov qword ptr [TSS + 0x24], IST1_TOP
    mov ax, 0x38
    ltr ax
    lea rax, [rip + fault]
    mov ecx, 13                       # #GP and #PF: trap gates
    mov edx, 0x8F00
    call set_gate
    mov ecx, 14
    call set_gate
    lea rax, [rip + on_ist]
    mov ecx, 0x21
    mov edx, 0x8E01                   # interrupt gate, IST 1
    call set_gate
    lea rax, [rip + from_ring3]
    mov ecx, 0x22
    mov edx, 0xEE00
    call set_gate
    mov ecx, 0xC0000080
    rdmsr
    mov ebx, eax
    and ebx, 0x400                    # EFER.LMA
    CHECK 1

    int 0x21
    mov rbx, rsp
    CHECK 3

    # A selector beyond the GDT: #GP with the selector.
    lea rax, [rip + 1f]
    mov [RESUME], rax
    mov ax, 0x78
    mov ds, ax
1:  CHECK 4
    # A read above the first gigabyte: #PF, not present.
    lea rax, [rip + 1f]
    mov [RESUME], rax
    mov rax, [0x40000000]
1:  CHECK 5
    mov rbx, [LAST_CR2]
    CHECK 6

    # A far return to a 32-bit code segment: compatibility mode.
    push 0x20
    lea rax, [rip + compat]
    push rax
    .byte 0x48, 0xCB                  # RETF with REX.W
    .code32
compat:
    mov ebx, cs
    CHECK 7
    ljmp 0x18, offset back + SEG_BASE
    .code64
back:
    mov ebx, cs
    CHECK 8

    # IRETQ to ring 3 (IOPL 3 keeps the checkpoints legal), then an
    # interrupt gate back to ring 0 on RSP0.
    push 0x33
    push STACK3
    pushfq
    or qword ptr [rsp], 0x3000
    push 0x2B
    lea rax, [rip + ring3]
    push rax
    iretq
ring3:
    mov ebx, cs
    CHECK 9
    int 0x22

from_ring3:
    mov rbx, rsp
    CHECK 10
    mov rbx, [rsp + 8]                # the saved CS
    CHECK 11
    mov rsp, STACK
    hlt

on_ist:
    mov rbx, rsp
    CHECK 2
    iretq

# A 64-bit gate for vector ECX to RAX, DX the type word (with the IST).
set_gate:
    shl ecx, 4
    mov word ptr [IDT_BASE + rcx], ax
    mov word ptr [IDT_BASE + rcx + 2], 0x18
    mov word ptr [IDT_BASE + rcx + 4], dx
    push rax
    shr rax, 16
    mov word ptr [IDT_BASE + rcx + 6], ax
    shr rax, 16
    mov dword ptr [IDT_BASE + rcx + 8], eax
    mov dword ptr [IDT_BASE + rcx + 12], 0
    pop rax
    ret

fault:
    pop rbx                           # the error code
    mov rax, cr2
    mov [LAST_CR2], rax
    mov rax, [RESUME]
    mov [rsp], rax
    iretq

    .p2align 3
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF          # 0x08: flat 32-bit code
    .quad 0x00CF92000000FFFF          # 0x10: flat data
    .quad 0x00AF9A000000FFFF          # 0x18: 64-bit code
    .quad 0x00CF9A000000FFFF          # 0x20: 32-bit code for compatibility mode
    .quad 0x00AFFA000000FFFF          # 0x28: 64-bit code, ring 3
    .quad 0x00CFF2000000FFFF          # 0x30: data, ring 3
    .quad 0x0000890020000067          # 0x38: the 64-bit TSS at TSS
    .quad 0
    GDT_POINTER
    IDT_POINTER 0x30*16-1

    .code16
    RESET_VECTOR
