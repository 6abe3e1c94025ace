# A guest program that switches tasks through a task gate: loaded as the
# 64 KB segment F000 below 1 MB and started at the reset vector, it enters
# 32-bit protected mode, moves to a GDT in RAM with two TSS descriptors,
# loads TR with the first, and INT 40h through a task gate starts the
# other task. That task reports what the switch left. Checkpoints on port
# 0xE0: EAX the step, EBX what it observed.
    .code16
    .intel_syntax noprefix
    .text
    .set CHECK_PORT, 0xE0             # port 0x80 passes through to the host under VT-x
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set GDT_RAM, 0x3000
    .set GDT_RAM_PTR, 0x3080
    .set TSS_MAIN, 0x2000
    .set TSS_TASK, 0x2100
    .set STACK, 0x9000
    .set STACK_TASK, 0xA000
    .set SEL_TSS_MAIN, 0x18
    .set SEL_TSS_TASK, 0x20
    .set TASK_EBX, 0x7A5C

start:
    PROTECTED_MODE_ENTRY
    # The GDT in RAM (the switch marks TSS descriptors busy): the boot
    # GDT's code and data, then the two TSSes (limit 67h, type 89h).
    mov esi, offset gdt + SEG_BASE
    mov edi, GDT_RAM
    mov ecx, 6
    rep movsd
    mov dword ptr [GDT_RAM + SEL_TSS_MAIN], (TSS_MAIN << 16) | 0x67
    mov dword ptr [GDT_RAM + SEL_TSS_MAIN + 4], 0x8900
    mov dword ptr [GDT_RAM + SEL_TSS_TASK], (TSS_TASK << 16) | 0x67
    mov dword ptr [GDT_RAM + SEL_TSS_TASK + 4], 0x8900
    mov word ptr [GDT_RAM_PTR], SEL_TSS_TASK + 7
    mov dword ptr [GDT_RAM_PTR + 2], GDT_RAM
    lgdt [GDT_RAM_PTR]
    mov ax, SEL_TSS_MAIN
    ltr ax

    # The other task: ring 0 on its own stack, starting at `task` with
    # EBX set; the task gate at vector 40h.
    xor eax, eax
    mov edi, TSS_TASK
    mov ecx, 0x68 / 4
    rep stosd
    mov dword ptr [TSS_TASK + 0x20], offset task + SEG_BASE
    mov dword ptr [TSS_TASK + 0x24], 0x2
    mov dword ptr [TSS_TASK + 0x34], TASK_EBX
    mov dword ptr [TSS_TASK + 0x38], STACK_TASK
    mov dword ptr [TSS_TASK + 0x4C], 0x08
    mov dword ptr [TSS_TASK + 0x48], 0x10
    mov dword ptr [TSS_TASK + 0x50], 0x10
    mov dword ptr [TSS_TASK + 0x54], 0x10
    mov dword ptr [TSS_TASK + 0x58], 0x10
    mov dword ptr [TSS_TASK + 0x5C], 0x10
    mov dword ptr [IDT_BASE + 0x40 * 8], SEL_TSS_TASK << 16
    mov dword ptr [IDT_BASE + 0x40 * 8 + 4], 0x8500
    int 0x40
after_int:
    hlt

task:
    CHECK 1                           # EBX from the new TSS
    movzx ebx, word ptr [TSS_TASK]
    CHECK 2                           # the back link
    mov ebx, [TSS_MAIN + 0x20]
    CHECK 3                           # the old task's EIP: past the INT
    str bx
    movzx ebx, bx
    CHECK 4                           # TR
    pushfd
    pop ebx
    and ebx, 0x4000
    CHECK 5                           # EFLAGS.NT: a nested task
    cli
    hlt

    FLAT_GDT accessed=1
    IDT_POINTER 0x7FF

    .code16
    RESET_VECTOR
