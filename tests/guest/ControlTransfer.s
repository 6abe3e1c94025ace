# A guest program for the control transfers of the emulator, loaded as the
# 64 KB segment F000 below 1 MB and started at the reset vector F000:FFF0.
# At each step it writes a checkpoint to the debug port 0x80: EAX holds the
# step number and EBX what the step observed (0 where the guest compared a
# value with the one the processor's rules give, so a mismatch shows as a
# nonzero EBX); the test records CS, SS, ESP and EFLAGS beside them.
#
# Real mode: far jumps, far calls direct and through memory, far returns
# with an immediate, INT n and IRET through the vector table, a divide
# error. Protected mode (LGDT, LIDT, MOV CR0, the segment loads and LTR):
# far jumps to 32-bit code, INT n through an interrupt gate at the same
# level, a #GP with its error code through a trap gate, IRET to ring 3, a
# ring-3 INT through a gate with a stack switch, a call gate from ring 3 to
# ring 0 with a parameter and RETF back, and a task switch through a task
# gate with IRET back. System state at ring 0: MOV CR4, CLTS, LMSW and
# SMSW, PAE paging on, XSETBV and XGETBV, a data breakpoint set with MOV DR
# that fires on a store; then at ring 3 with IOPL 0, port accesses granted
# and refused by the TSS I/O bitmap, and a repeated INS.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set STACK_RM, 0x7000
    .set STACK_PM0, 0x9000
    .set STACK_PM3, 0x8000
    .set STACK_TASK, 0xA000
    .set IDT_BASE, 0x1000
    .set TSS_MAIN, 0x2000
    .set TSS_TASK, 0x2100
    .set PDPT, 0x3000
    .set PAGE_DIR, 0x4000
    .set TSS_IO, 0x5000               # with an I/O bitmap at 0x68
    .set WATCHED, 0x8800

start:
    CHECK 1
    # Vector table entries (DS is 0 from reset): 0x20 and the divide error.
    mov word ptr [0x20 * 4], offset rm_int20
    mov word ptr [0x20 * 4 + 2], 0xF000
    mov word ptr [0], offset rm_divide
    mov word ptr [2], 0xF000
    mov sp, STACK_RM

    int 0x20
    CHECK 3

    lcall 0xF000, offset rm_far
1:  sub ebx, offset 1b
    CHECK 5

    push 0x1234
    call dword ptr cs:[rm_far_ptr]
    CHECK 7

    data32 lcall 0xF000, offset rm_far32
    CHECK 9

    xor dx, dx
    xor ax, ax
    xor cx, cx
rm_div:
    div cx
    CHECK 11

    # Protected mode: the descriptor tables, then CR0.PE.
    lgdt cs:[gdt_ptr]
    lidt cs:[idt_ptr]
    call build_idt
    mov eax, cr0
    or eax, 1
    mov cr0, eax
    data32 ljmp 0x08, offset pm_start
    hlt

rm_int20:
    mov bp, sp
    movzx ebx, word ptr [bp + 2]      # the pushed CS
    sub ebx, 0xF000
    CHECK 2
    iret

rm_far:
    CHECK 4
    mov bp, sp
    movzx ebx, word ptr [bp]          # return IP; the caller subtracts its own
    lret

rm_far_ptr:
    .word rm_far_imm, 0xF000
rm_far_imm:
    mov bp, sp
    movzx ebx, word ptr [bp + 4]      # the word pushed before the call
    sub ebx, 0x1234
    CHECK 6
    lret 2

rm_far32:
    mov bp, sp
    mov ebx, [bp + 4]                 # CS in a 4-byte slot
    sub ebx, 0xF000
    CHECK 8
    data32 lret

rm_divide:
    mov bp, sp
    movzx ebx, word ptr [bp]          # the faulting DIV's own IP
    sub ebx, offset rm_div
    CHECK 10
    add word ptr [bp], 2
    iret

# The IDT entries, written at IDT_BASE: 0x21 an interrupt gate (DPL 0),
# 0x30 an interrupt gate (DPL 3), 13 a trap gate, 0x40 a task gate.
build_idt:
    mov di, IDT_BASE + 0x21 * 8
    mov word ptr [di], offset pm_int21
    mov word ptr [di + 2], 0x08
    mov word ptr [di + 4], 0x8E00
    mov word ptr [di + 6], 0
    mov di, IDT_BASE + 0x30 * 8
    mov word ptr [di], offset pm_int30
    mov word ptr [di + 2], 0x08
    mov word ptr [di + 4], 0xEE00
    mov word ptr [di + 6], 0
    mov di, IDT_BASE + 13 * 8
    mov word ptr [di], offset pm_gp
    mov word ptr [di + 2], 0x08
    mov word ptr [di + 4], 0x8F00
    mov word ptr [di + 6], 0
    mov di, IDT_BASE + 0x40 * 8
    mov word ptr [di], 0
    mov word ptr [di + 2], 0x38
    mov word ptr [di + 4], 0xE500
    mov word ptr [di + 6], 0
    mov di, IDT_BASE + 0x50 * 8
    mov word ptr [di], offset pm_sys
    mov word ptr [di + 2], 0x08
    mov word ptr [di + 4], 0xEE00
    mov word ptr [di + 6], 0
    mov di, IDT_BASE + 1 * 8
    mov word ptr [di], offset pm_db
    mov word ptr [di + 2], 0x08
    mov word ptr [di + 4], 0x8E00
    mov word ptr [di + 6], 0
    ret

    .code32
pm_start:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov esp, STACK_PM0
    CHECK 12

    # The main task's TSS: ring-0 stack, then TR.
    mov dword ptr [TSS_MAIN + 4], STACK_PM0
    mov dword ptr [TSS_MAIN + 8], 0x10
    mov ax, 0x30
    ltr ax
    # The other task: ring 0 on its own stack, starting at pm_task.
    mov dword ptr [TSS_TASK + 0x20], offset pm_task
    mov dword ptr [TSS_TASK + 0x24], 0x2
    mov dword ptr [TSS_TASK + 0x38], STACK_TASK
    mov dword ptr [TSS_TASK + 0x4C], 0x08
    mov dword ptr [TSS_TASK + 0x48], 0x10
    mov dword ptr [TSS_TASK + 0x50], 0x10
    mov dword ptr [TSS_TASK + 0x54], 0x10
    mov dword ptr [TSS_TASK + 0x58], 0x10
    mov dword ptr [TSS_TASK + 0x5C], 0x10

    # Same-level interrupt: EFLAGS, CS, EIP on the current stack.
    int 0x21
    CHECK 14

    # #GP with an error code through a trap gate: a data segment load of a
    # selector beyond the GDT.
    mov ax, 0x78
pm_bad_load:
    mov fs, ax
    CHECK 16

    # IRET to ring 3.
    push 0x23
    push STACK_PM3
    pushfd
    or dword ptr [esp], 0x3000        # IOPL 3: the checkpoints stay legal at ring 3
    push 0x1B
    push offset pm_ring3
    iretd

pm_ring3:
    mov ebx, ss
    sub ebx, 0x23
    CHECK 17
    int 0x30                          # to ring 0 on the TSS stack and back
    CHECK 19
    push 0x55
    lcall 0x43, 0                     # call gate to ring 0, one parameter
    CHECK 21
    int 0x40                          # task gate: the other task runs
    CHECK 23
    int 0x50                          # to ring 0 for the system state

# Ring 0 again, on the TSS stack (the return frame is left there).
pm_sys:
    mov ax, 0x10                      # the data registers went null at ring 3
    mov ds, ax
    mov es, ax
    mov eax, cr4
    or eax, 0x40028                   # OSXSAVE, PAE, DE
    mov cr4, eax
    mov ebx, cr4
    xor ebx, 0x40028
    CHECK 24
    mov eax, cr0
    or eax, 8                         # TS
    mov cr0, eax
    clts
    smsw bx
    and ebx, 8
    lmsw ax                           # TS again, PE kept
    smsw cx
    and ecx, 9
    xor ecx, 9
    or ebx, ecx
    clts
    CHECK 25

    # PAE paging: one 2 MB page maps the first 2 MB to itself.
    mov dword ptr [PDPT], PAGE_DIR + 1
    mov dword ptr [PDPT + 4], 0
    mov dword ptr [PAGE_DIR], 0x87    # present, writable, user, 2 MB
    mov dword ptr [PAGE_DIR + 4], 0
    mov eax, PDPT
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax
    mov ebx, cr3
    xor ebx, PDPT
    CHECK 26

    xor ecx, ecx
    xor edx, edx
    mov eax, 3                        # x87 and SSE state
    xsetbv
    xgetbv
    mov ebx, eax
    xor ebx, 3
    or ebx, edx
    CHECK 27

    # A 4-byte write breakpoint: the store traps to the #DB handler.
    mov eax, WATCHED
    mov dr0, eax
    mov eax, 0xD0001
    mov dr7, eax
    mov dword ptr [WATCHED], 0x1234
pm_after_store:
    mov eax, 0x400
    mov dr7, eax

    # A TSS with an I/O bitmap granting every port but 0x60.
    mov edi, TSS_IO
    mov ecx, (0x68 + 0x2000 + 4) / 4
    xor eax, eax
    cld
    rep stosd
    mov dword ptr [TSS_IO + 4], STACK_PM0
    mov dword ptr [TSS_IO + 8], 0x10
    mov word ptr [TSS_IO + 0x66], 0x68
    mov byte ptr [TSS_IO + 0x68 + 0x60 / 8], 1
    mov byte ptr [TSS_IO + 0x68 + 0x2000], 0xFF
    mov ax, 0x48
    ltr ax
    mov edi, IDT_BASE + 13 * 8
    mov word ptr [edi], offset pm_gp_io

    # Ring 3 with IOPL 0.
    push 0x23
    push STACK_PM3
    push 0x2
    push 0x1B
    push offset pm_io
    iretd

pm_io:
    mov ax, 0x23
    mov ds, ax
    mov es, ax
    xor ebx, ebx
    CHECK 29                          # OUT 0x80 granted by the bitmap
    in al, 0x60                       # refused: to pm_gp_io
    mov edi, 0x8100
    mov dword ptr [edi], 0
    mov ecx, 4
    mov dx, 0x61
    rep insb                          # nothing answers: all ones
    mov ebx, [0x8100]
    not ebx
    or ebx, ecx
    CHECK 31
    hlt

pm_db:
    mov ebx, dr6
    and ebx, 0xF
    xor ebx, 1
    mov eax, [esp]                    # a trap: the instruction after the store
    sub eax, offset pm_after_store
    or ebx, eax
    CHECK 28
    iretd

pm_gp_io:
    mov ebx, [esp]                    # the error code
    CHECK 30
    add dword ptr [esp + 4], 2        # past IN AL, 0x60
    add esp, 4
    iretd

pm_int21:
    mov ebx, [esp + 4]                # the pushed CS
    sub ebx, 0x08
    CHECK 13
    iretd

pm_gp:
    mov ebx, [esp]                    # the error code: the selector
    sub ebx, 0x78
    CHECK 15
    add dword ptr [esp + 4], 2        # past MOV FS, AX (8E E0)
    add esp, 4
    iretd

pm_int30:
    mov ebx, [esp + 16]               # the pushed SS of ring 3
    sub ebx, 0x23
    CHECK 18
    iretd

pm_gate_target:
    mov ebx, [esp + 8]                # the copied parameter
    sub ebx, 0x55
    CHECK 20
    lret 4

pm_task:
    movzx ebx, word ptr [TSS_TASK]    # the back link
    sub ebx, 0x30
    CHECK 22
    iretd
    jmp pm_task

    .p2align 3
gdt:
    .quad 0
    .quad 0x00CF9B0F0000FFFF          # 0x08 ring-0 code, base F0000
    .quad 0x00CF93000000FFFF          # 0x10 ring-0 data, base 0
    .quad 0x00CFFB0F0000FFFF          # 0x18 ring-3 code, base F0000
    .quad 0x00CFF3000000FFFF          # 0x20 ring-3 data, base 0
    .quad 0                           # 0x28
    .quad 0x0000890020000067          # 0x30 main TSS at 0x2000
    .quad 0x0000890021000067          # 0x38 task TSS at 0x2100
    .word pm_gate_target, 0x08        # 0x40 call gate DPL 3, one parameter
    .byte 1, 0xEC
    .word 0
    .quad 0x0000890050002068          # 0x48 TSS at 0x5000 with its I/O bitmap
    GDT_POINTER
    IDT_POINTER 0x7FF

    RESET_VECTOR
