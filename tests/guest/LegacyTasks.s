# A guest program for the system descriptors of legacy protected mode,
# loaded as the 64 KB segment F000 below 1 MB and started at the reset
# vector. FS loaded in real mode and through the LDT is used after an exit
# (a checkpoint). It pages through one 4 MB page, moves its GDT to RAM (task
# switches mark TSS descriptors busy), loads an LDT and a TSS (8-byte
# system descriptors, where long mode would read 16 bytes), loads a data
# segment through the LDT, calls through a 32-bit call gate from ring 3
# (a parameter copied, the stack from the TSS's ESP0 and SS0), and calls a
# task through its TSS: the new task gets its LDT, a segment through it,
# CR3 and its registers from the TSS, and its IRET returns to the caller.
# At each step it writes a checkpoint to the debug port 0x80: EAX the step,
# EBX what the step observed.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set TSS_MAIN, 0x2000
    .set TSS_TASK, 0x2100
    .set LDT_BASE, 0x2800
    .set GDT_RAM, 0x3000
    .set GDT_RAM_PTR, 0x3100
    .set LDT_DATA, 0x4000
    .set PAGE_DIR, 0x5000
    .set STACK, 0x9000
    .set STACK3, 0x8000
    .set STACK_TASK, 0xA000
    .set SEL_LDT, 0x18
    .set SEL_TSS_MAIN, 0x20
    .set SEL_TSS_TASK, 0x28
    .set SEL_GATE, 0x30
    .set SEL_CODE3, 0x38
    .set SEL_DATA3, 0x40
    .set SEL_LDT_DATA, 0x0C           # LDT entry 1, RPL 0
    .set TASK_EBX, 0x7A5C

start:
    # FS loaded in real mode stays across the checkpoint's exit.
    mov ax, 0xF000
    mov fs, ax
    xor ebx, ebx
    mov bx, fs
    CHECK 1
    movzx ebx, word ptr fs:[magic]
    CHECK 2
    PROTECTED_MODE_ENTRY
    # Paging: one 4 MB page, identity, user and writable.
    mov dword ptr [PAGE_DIR], 0x87
    mov eax, cr4
    or eax, 0x10
    mov cr4, eax
    mov eax, PAGE_DIR
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax

    mov esi, offset gdt + SEG_BASE
    mov edi, GDT_RAM
    mov ecx, (gdt_end - gdt) / 4
    rep movsd
    mov word ptr [GDT_RAM_PTR], gdt_end - gdt - 1
    mov dword ptr [GDT_RAM_PTR + 2], GDT_RAM
    lgdt [GDT_RAM_PTR]

    # The LDT: entry 1 a data segment at LDT_DATA, limit FFFh.
    mov dword ptr [LDT_BASE], 0
    mov dword ptr [LDT_BASE + 4], 0
    mov dword ptr [LDT_BASE + 8], (LDT_DATA << 16) | 0xFFF
    mov dword ptr [LDT_BASE + 12], 0x00409200
    mov dword ptr [LDT_DATA], 0x1DA7A000
    mov dword ptr [LDT_DATA + 4], 0x1DA7A004
    mov ax, SEL_LDT
    lldt ax
    mov ax, SEL_LDT_DATA
    mov fs, ax
    xor ebx, ebx
    sldt bx
    CHECK 3
    mov ebx, fs:[0]
    CHECK 4                           # through the LDT's data segment, after an exit
    mov eax, SEL_LDT_DATA
    lsl ebx, eax
    CHECK 5

    # The task register: STR, and the descriptor marked busy.
    mov dword ptr [TSS_MAIN + 4], STACK
    mov dword ptr [TSS_MAIN + 8], 0x10
    mov dword ptr [TSS_MAIN + 0x1C], PAGE_DIR
    mov dword ptr [TSS_MAIN + 0x60], SEL_LDT
    mov ax, SEL_TSS_MAIN
    ltr ax
    xor ebx, ebx
    str bx
    CHECK 6
    mov ebx, [GDT_RAM + SEL_TSS_MAIN + 4]
    and ebx, 0xF00
    CHECK 7                           # type 0Bh: busy

    # Ring 3 by IRET (IOPL 3, so that the checkpoints stay legal), then a
    # call through the gate with one parameter.
    mov eax, offset from_ring3 + SEG_BASE
    mov word ptr [IDT_BASE + 0x32 * 8], ax
    mov word ptr [IDT_BASE + 0x32 * 8 + 2], 0x08
    mov word ptr [IDT_BASE + 0x32 * 8 + 4], 0xEE00
    shr eax, 16
    mov word ptr [IDT_BASE + 0x32 * 8 + 6], ax
    push SEL_DATA3 | 3
    push STACK3
    pushfd
    or dword ptr [esp], 0x3000
    push SEL_CODE3 | 3
    push offset ring3 + SEG_BASE
    iretd
ring3:
    push 0x1234
    lcall SEL_GATE | 3, 0
    mov ebx, cs
    CHECK 11                          # back in ring 3
    mov ebx, esp
    CHECK 12                          # the parameter gone from the ring-3 stack
    int 0x32

gate_target:
    mov ebx, cs
    CHECK 8
    mov ebx, esp
    CHECK 9                           # ESP0 less EIP, CS, the parameter, ESP, SS
    mov ebx, [esp + 8]
    CHECK 10                          # the parameter copied
    lret 4

from_ring3:
    mov ebx, [esp + 4]
    CHECK 13                          # the ring-3 CS the gate saved
    mov ax, 0x10
    mov ds, ax
    mov es, ax

    # The other task: ring 0 on its own stack at `task`, EBX set, FS
    # through its LDT, the same page directory.
    xor eax, eax
    mov edi, TSS_TASK
    mov ecx, 0x68 / 4
    rep stosd
    mov dword ptr [TSS_TASK + 0x1C], PAGE_DIR
    mov dword ptr [TSS_TASK + 0x20], offset task + SEG_BASE
    mov dword ptr [TSS_TASK + 0x24], 0x2
    mov dword ptr [TSS_TASK + 0x34], TASK_EBX
    mov dword ptr [TSS_TASK + 0x38], STACK_TASK
    mov dword ptr [TSS_TASK + 0x48], 0x10
    mov dword ptr [TSS_TASK + 0x4C], 0x08
    mov dword ptr [TSS_TASK + 0x50], 0x10
    mov dword ptr [TSS_TASK + 0x54], 0x10
    mov dword ptr [TSS_TASK + 0x58], SEL_LDT_DATA
    mov dword ptr [TSS_TASK + 0x5C], 0x10
    mov dword ptr [TSS_TASK + 0x60], SEL_LDT
    xor ax, ax
    lldt ax                           # the task's own comes from its TSS
    lcall SEL_TSS_TASK, 0
    xor ebx, ebx
    str bx
    CHECK 19                          # back in the first task
    mov ebx, [GDT_RAM + SEL_TSS_TASK + 4]
    and ebx, 0xF00
    CHECK 20                          # the returning task no longer busy
    xor ebx, ebx
    sldt bx
    CHECK 21                          # the LDT from the first task's TSS
    cli
    hlt

task:
    CHECK 14                          # EBX from the new TSS
    mov ebx, fs:[4]
    CHECK 15                          # FS through the task's LDT
    movzx ebx, word ptr [TSS_TASK]
    CHECK 16                          # the back link
    str bx
    movzx ebx, bx
    CHECK 17
    pushfd
    pop ebx
    and ebx, 0x4000
    CHECK 18                          # a nested task
    iretd

magic:
    .word 0x5A5A

    .p2align 3
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF          # 0x08: flat code, ring 0
    .quad 0x00CF92000000FFFF          # 0x10: flat data
    .quad 0x0000820028000017          # 0x18: the LDT at LDT_BASE, 3 entries
    .quad 0x0000890020000067          # 0x20: the TSS at TSS_MAIN
    .quad 0x0000890021000067          # 0x28: the TSS at TSS_TASK
    .word gate_target, 0x08, 0xEC01, SEG_BASE >> 16   # 0x30: a 32-bit call gate, DPL 3, one parameter
    .quad 0x00CFFA000000FFFF          # 0x38: flat code, ring 3
    .quad 0x00CFF2000000FFFF          # 0x40: flat data, ring 3
gdt_end:
    GDT_POINTER
    IDT_POINTER 0x40*8-1

    .code16
    RESET_VECTOR
