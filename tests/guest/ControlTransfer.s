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
#
# Then on into long mode: the faults of MOV CR and of WRMSR EFER on the
# way, CPUID, the fast-call, MTRR, PAT and TSC_AUX MSRs, RDTSC and RDTSCP,
# INVD, WBINVD, LMSW, SMSW, CLTS, XSETBV, a data breakpoint on a read; at
# ring 3 the I/O bitmap against IN, INS and OUTS, the privileged
# instructions refused, SYSCALL/SYSRET and SYSENTER/SYSEXIT round trips
# from 64-bit code and SYSCALL from compatibility mode. Where a step tries
# something that may fault, the fault handler leaves (vector << 16) |
# error code in FAULT and goes on at RESUME; the step reports FAULT.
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
    .set IDT64, 0xB000
    .set PML4, 0xC000
    .set VARS, 0xD000
    .set RESUME, VARS
    .set FAULT, VARS + 8
    .set SCRATCH, VARS + 0x10
    .set WATCHED64, VARS + 0x100
    .set SYSENTER_STACK, 0xA000

# Arms the fault handlers for the instruction that follows: a fault there
# goes on at the next local label 9.
    .macro TRY_PM                     # 32-bit code of segment 08h
    mov dword ptr [FAULT], 0
    mov dword ptr [RESUME], offset 9f
    .endm
    .macro TRY_FLAT32                 # flat 32-bit code
    mov dword ptr [FAULT], 0
    mov dword ptr [RESUME], offset 9f + SEG_BASE
    mov dword ptr [RESUME + 4], 0
    .endm
    .macro TRY64                      # clobbers RAX
    mov dword ptr [FAULT], 0
    lea rax, [rip + 9f]
    mov [RESUME], rax
    .endm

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

# The IDT entries, written at IDT_BASE from the table below.
build_idt:
    mov si, offset idt_gates
1:  mov di, cs:[si]
    mov ax, cs:[si + 2]
    mov [di], ax
    mov ax, cs:[si + 4]
    mov [di + 2], ax
    mov ax, cs:[si + 6]
    mov [di + 4], ax
    mov word ptr [di + 6], 0
    add si, 8
    cmp si, offset idt_gates_end
    jb 1b
    ret

idt_gates:                            # entry, offset, selector, type
    .word IDT_BASE + 0x21 * 8, pm_int21, 0x08, 0x8E00   # interrupt gate, DPL 0
    .word IDT_BASE + 0x30 * 8, pm_int30, 0x08, 0xEE00   # interrupt gate, DPL 3
    .word IDT_BASE + 13 * 8, pm_gp, 0x08, 0x8F00        # trap gate
    .word IDT_BASE + 0x40 * 8, 0, 0x38, 0xE500          # task gate to the other task
    .word IDT_BASE + 0x50 * 8, pm_sys, 0x08, 0xEE00
    .word IDT_BASE + 0x51 * 8, pm_lm, 0x08, 0xEE00
    .word IDT_BASE + 6 * 8, pm_fault_ud, 0x08, 0x8E00
    .word IDT_BASE + 1 * 8, pm_db, 0x08, 0x8E00
idt_gates_end:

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
    mov edi, IDT_BASE + 13 * 8
    mov word ptr [edi], offset pm_fault_gp
    # A processor without XSAVE refuses OSXSAVE: #GP(0), then without it.
    TRY_PM
    mov eax, cr4
    or eax, 0x40028                   # OSXSAVE, PAE, DE
    mov cr4, eax
9:  cmp dword ptr [FAULT], 0
    je 1f
    mov eax, cr4
    or eax, 0x28                      # PAE, DE
    mov cr4, eax
1:  mov ebx, cr4
    xor ebx, eax
    or ebx, [FAULT]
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

    TRY_PM                            # #UD without CR4.OSXSAVE
    xor ecx, ecx
    xor edx, edx
    mov eax, 3                        # x87 and SSE state
    xsetbv
    xgetbv
9:  mov ebx, [FAULT]
    test ebx, ebx
    jnz 1f
    mov ebx, eax
    xor ebx, 3
    or ebx, edx
1:  CHECK 27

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
    int 0x51                          # ring 0 for the way into long mode

# Ring 0, 32-bit, paging with PAE.
pm_lm:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov esp, STACK_PM0
    mov edi, IDT_BASE + 13 * 8
    mov word ptr [edi], offset pm_fault_gp

    TRY_PM
    mov eax, cr4
    or eax, 0x8000                    # a bit the guest may not set
    mov cr4, eax
9:  mov ebx, [FAULT]
    CHECK 32

    TRY_PM
    mov ecx, 0xC0000080
    rdmsr
    or eax, 0x100                     # LME while paging is on
    wrmsr
9:  mov ebx, [FAULT]
    CHECK 33

    # Paging off, PAE off, EFER.LME and SCE: paging on again needs PAE.
    mov eax, cr0
    and eax, 0x7FFFFFFF
    mov cr0, eax
    mov eax, cr4
    and eax, ~0x20
    mov cr4, eax
    mov ecx, 0xC0000080
    rdmsr
    or eax, 0x101
    wrmsr
    TRY_PM
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax
9:  mov ebx, cr0
    shr ebx, 31                       # paging stayed off
    or ebx, [FAULT]
    CHECK 34

    # Four levels over the same 2 MB page; the TSS with the I/O bitmap
    # becomes the 64-bit one (RSP0 over its ESP0 and SS0).
    mov dword ptr [PML4], PDPT + 7
    mov dword ptr [PML4 + 4], 0
    mov dword ptr [PDPT], PAGE_DIR + 7
    mov dword ptr [TSS_IO + 4], STACK_PM0
    mov dword ptr [TSS_IO + 8], 0
    mov eax, offset lm_db + SEG_BASE
    mov ecx, 1
    mov edx, 0x8E00
    call set_gate64
    mov eax, offset lm_ud + SEG_BASE
    mov ecx, 6
    call set_gate64
    mov eax, offset lm_gp + SEG_BASE
    mov ecx, 13
    call set_gate64
    mov eax, offset lm_back + SEG_BASE
    mov ecx, 0x52
    mov edx, 0xEE00
    call set_gate64
    lgdt cs:[gdt64_ptr]
    mov eax, cr4
    or eax, 0x20
    mov cr4, eax
    mov eax, PML4
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax                      # long mode, still 32-bit code
    lidt cs:[idt64_ptr]
    ljmp 0x18, offset lm_start + SEG_BASE

# A 64-bit gate at IDT64 for vector ECX to the linear address EAX (below
# 4 GB), DX the type word; ECX and EAX are clobbered.
set_gate64:
    shl ecx, 4
    mov word ptr [IDT64 + ecx], ax
    mov word ptr [IDT64 + ecx + 2], 0x18
    mov word ptr [IDT64 + ecx + 4], dx
    shr eax, 16
    mov word ptr [IDT64 + ecx + 6], ax
    mov dword ptr [IDT64 + ecx + 8], 0
    mov dword ptr [IDT64 + ecx + 12], 0
    ret

pm_fault_ud:
    push 0
    push 6
    jmp pm_fault
pm_fault_gp:
    push 13
pm_fault:
    pop ebx
    shl ebx, 16
    mov bx, [esp]                     # the error code
    add esp, 4
    mov [FAULT], ebx
    mov eax, [RESUME]
    mov [esp], eax
    iretd

    .code64
lm_start:
    mov ax, 0x48
    ltr ax
    mov ecx, 0xC0000080
    rdmsr
    mov ebx, eax
    xor ebx, 0x501                    # SCE, LME, LMA
    CHECK 35

    TRY64
    mov rax, cr4
    and eax, ~0x20                    # PAE off in long mode
    mov cr4, rax
9:  mov ebx, [FAULT]
    CHECK 36
    TRY64
    mov rax, cr0
    bts rax, 32
    mov cr0, rax
9:  mov ebx, [FAULT]
    CHECK 37
    TRY64
    mov eax, 16                       # above the highest task priority
    mov cr8, rax
9:  mov ebx, [FAULT]
    CHECK 38
    mov eax, 5
    mov cr8, rax
    mov rbx, cr8
    xor ebx, 5
    xor eax, eax
    mov cr8, rax
    CHECK 39
    TRY64
    .byte 0x0F, 0x21, 0xE0            # MOV RAX, DR4 with CR4.DE: #UD
9:  mov ebx, [FAULT]
    CHECK 40

    # CPUID: the vendor, then the bits the VM sets, hides or passes on.
    xor eax, eax
    cpuid
    CHECK 41
    mov eax, 1
    cpuid
    mov ebx, ecx
    and ebx, 0x8C000180               # hypervisor, OSXSAVE, XSAVE, TM2, EIST
    CHECK 42
    mov eax, 1
    cpuid
    mov ebx, edx
    and ebx, 0xB0200800               # PBE, TM, HTT, DS, SEP
    CHECK 43
    mov eax, 0x80000001
    cpuid
    mov ebx, edx
    and ebx, 0x2E100800               # LM, RDTSCP, 1-GB pages, FFXSR, NX, SYSCALL
    CHECK 44
    TRY64
    xor ecx, ecx
    xor edx, edx
    xor eax, eax                      # XCR0 without x87 state
    xsetbv
9:  mov ebx, [FAULT]
    CHECK 45
    TRY64
    xor ecx, ecx
    xor edx, edx
    mov eax, 7                        # x87, SSE and AVX state
    xsetbv
9:  mov eax, 0xD
    xor ecx, ecx
    cpuid
    or ebx, [FAULT]                   # the XSAVE area XCR0 now needs
    CHECK 46

    # The fast-call MSRs written and read back.
    xor ebx, ebx
    mov ecx, 0x174
    mov esi, 0x18
    call wrmsr_check
    mov ecx, 0x175
    mov esi, SYSENTER_STACK
    call wrmsr_check
    mov ecx, 0x176
    lea rsi, [rip + lm_sysenter]
    call wrmsr_check
    CHECK 47
    mov ecx, 0xC0000081
    mov rsi, 0x0028001800000000       # SYSCALL to 18h, SYSRET from 28h
    call wrmsr_check
    mov ecx, 0xC0000082
    lea rsi, [rip + lm_syscall]
    call wrmsr_check
    mov ecx, 0xC0000083
    lea rsi, [rip + lm_syscall32]
    call wrmsr_check
    mov ecx, 0xC0000084
    mov esi, 0x4700                   # NT, DF, IF, TF
    call wrmsr_check
    CHECK 48
    TRY64
    mov ecx, 0xC0000082
    xor eax, eax
    mov edx, 0x8000                   # not canonical
    wrmsr
9:  mov ebx, [FAULT]
    CHECK 49

    # MTRRs: write-back by default, the top gigabyte uncached, fixed ranges.
    xor ebx, ebx
    mov ecx, 0x2FF
    mov esi, 0xC06
    call wrmsr_check
    mov ecx, 0x200
    mov esi, 0xC0000000
    call wrmsr_check
    mov ecx, 0x201
    mov esi, 0xC0000800
    call wrmsr_check
    mov ecx, 0x250
    mov rsi, 0x0606060606060606
    call wrmsr_check
    mov ecx, 0x268
    mov rsi, 0x0505050505050505
    call wrmsr_check
    CHECK 50
    TRY64
    mov ecx, 0x258
    mov eax, 0x02020202               # type 2 does not exist
    mov edx, eax
    wrmsr
9:  mov ebx, [FAULT]
    CHECK 51
    TRY64
    mov ecx, 0x202
    mov eax, 0x7                      # nor does 7 for a variable range
    xor edx, edx
    wrmsr
9:  mov ebx, [FAULT]
    CHECK 52
    xor ebx, ebx
    mov ecx, 0x277
    mov rsi, 0x0007010600070400       # UC, WT, UC-, UC, WB, WC, UC-, UC
    call wrmsr_check
    CHECK 53
    TRY64
    mov ecx, 0x277
    mov eax, 0x00070403               # entry 0 of type 3
    mov edx, 0x00070406
    wrmsr
9:  mov ebx, [FAULT]
    CHECK 54

    # The guest TSC moves on; TSC_AUX reaches RDTSCP.
    rdtsc
    shl rdx, 32
    or rax, rdx
    mov rsi, rax
    rdtsc
    shl rdx, 32
    or rax, rdx
    xor ebx, ebx
    cmp rax, rsi
    setbe bl
    CHECK 55
    TRY64
    mov ecx, 0xC0000103
    mov eax, 0x1234
    xor edx, edx
    wrmsr
9:  mov ebx, [FAULT]
    CHECK 56
    TRY64
    rdtscp
9:  mov ebx, [FAULT]
    test ebx, ebx
    jnz 1f
    mov ebx, ecx
    xor ebx, 0x1234
1:  CHECK 57

    invd
    wbinvd
    xor ebx, ebx
    CHECK 58

    # LMSW sets TS and cannot clear PE; CLTS clears TS.
    smsw ax
    or eax, 9
    lmsw ax
    smsw cx
    and ecx, 9
    xor ecx, 9
    clts
    smsw dx
    and edx, 8
    mov ebx, ecx
    or ebx, edx
    xor eax, eax
    lmsw ax
    smsw dx
    and edx, 1
    xor edx, 1
    or ebx, edx
    CHECK 59

    # An 8-byte read-or-write breakpoint: a load traps to lm_db.
    xor eax, eax
    mov dr6, rax
    mov eax, WATCHED64
    mov dr1, rax
    mov eax, 0xB00004                 # L1, RW1 = 11b, LEN1 = 8 bytes
    mov dr7, rax
    mov rax, [WATCHED64]
lm_after_read:

    # Ring 3, IOPL 0, with RDTSC kept for ring 0 (CR4.TSD).
    mov rax, cr4
    or eax, 4
    mov cr4, rax
    push 0x33
    push STACK_PM3
    push 0x2
    push 0x3B
    lea rax, [rip + lm_ring3]
    push rax
    iretq

lm_ring3:
    xor ebx, ebx
    CHECK 61                          # OUT 80h granted by the bitmap
    TRY64
    in al, 0x60
9:  mov ebx, [FAULT]
    CHECK 62
    mov dword ptr [SCRATCH], 63
    mov esi, SCRATCH
    mov dx, 0x80
    xor ebx, ebx
    outsd                             # the checkpoint, from memory
    TRY64
    mov edi, SCRATCH
    mov dx, 0x60
    insb
9:  mov ebx, [FAULT]
    CHECK 64
    TRY64
    mov rax, cr0
9:  mov ebx, [FAULT]
    CHECK 65
    TRY64
    mov rax, dr7
9:  mov ebx, [FAULT]
    CHECK 66
    TRY64
    wbinvd
9:  mov ebx, [FAULT]
    CHECK 67
    TRY64
    mov ecx, 0x10
    rdmsr
9:  mov ebx, [FAULT]
    CHECK 68
    TRY64
    rdtsc
9:  mov ebx, [FAULT]
    CHECK 69
    smsw eax                          # allowed at ring 3
    mov ebx, eax
    and ebx, 1
    xor ebx, 1
    CHECK 70

    syscall
lm_after_syscall:
    xor ebx, ebx
    CHECK 72

    # Long-mode SYSENTER exists on Intel processors alone.
    TRY64
    lea rdx, [rip + 9f]
    mov rcx, rsp
    sysenter
9:  mov ebx, [FAULT]
    CHECK 74

    # Compatibility mode at ring 3: SYSCALL there exists on AMD alone.
    push 0x2B
    lea rax, [rip + compat3]
    push rax
    .byte 0x48, 0xCB                  # RETF with REX.W
    .code32
compat3:
    mov ax, 0x33
    mov ds, ax
    mov ebx, cs
    xor ebx, 0x2B
    CHECK 75
    TRY_FLAT32
    syscall
compat_after_syscall:
9:  mov ebx, [FAULT]
    CHECK 77
    ljmp 0x3B, offset lm_ring3b + SEG_BASE
    .code64
lm_ring3b:
    int 0x52                          # ring 0 through a gate: SS goes null

lm_back:
    mov rbx, [rsp + 8]                # the saved CS
    xor ebx, 0x3B
    CHECK 78
    hlt

lm_syscall:
    lea rbx, [rip + lm_after_syscall]
    sub rbx, rcx                      # RCX: where SYSRET goes back to
    mov rax, r11
    and eax, ~0x8D5                   # the flags at SYSCALL but the arithmetic ones
    xor eax, 2
    or ebx, eax
    CHECK 71
    .byte 0x48, 0x0F, 0x07            # SYSRET to 64-bit code

lm_syscall32:
    lea rbx, [rip + compat_after_syscall]
    sub rbx, rcx
    CHECK 76
    .byte 0x0F, 0x07                  # SYSRET to compatibility mode

lm_sysenter:
    xor ebx, ebx
    CHECK 73
    .byte 0x48, 0x0F, 0x35            # SYSEXIT to 64-bit code

lm_db:
    mov rbx, dr6
    and ebx, 0xF
    xor ebx, 2                        # B1
    lea rax, [rip + lm_after_read]
    sub rax, [rsp]                    # a trap: after the load
    or ebx, eax
    CHECK 60
    mov eax, 0x400
    mov dr7, rax
    iretq

lm_ud:
    push 0
    push 6
    jmp lm_fault
lm_gp:
    push 13
lm_fault:
    pop rbx
    shl ebx, 16
    mov bx, [rsp]                     # the error code
    add rsp, 8
    mov [FAULT], ebx
    mov rax, [RESUME]
    mov [rsp], rax
    iretq

# WRMSR ECX with RSI, then RDMSR: the difference is ORed into EBX.
wrmsr_check:
    mov rax, rsi
    mov rdx, rsi
    shr rdx, 32
    wrmsr
    rdmsr
    shl rdx, 32
    or rax, rdx
    xor rax, rsi
    mov rdx, rax
    shr rdx, 32
    or eax, edx
    or ebx, eax
    ret
    .code32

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

    .p2align 3
gdt64:
    .quad 0
    .quad 0x00CF9B0F0000FFFF          # 0x08 as before
    .quad 0x00CF93000000FFFF          # 0x10 as before
    .quad 0x00AF9B000000FFFF          # 0x18 64-bit code: SYSCALL, SYSENTER
    .quad 0x00CF93000000FFFF          # 0x20 their stack
    .quad 0x00CFFB000000FFFF          # 0x28 flat 32-bit code, ring 3: SYSRET
    .quad 0x00CFF3000000FFFF          # 0x30 data, ring 3: SYSRET's stack
    .quad 0x00AFFB000000FFFF          # 0x38 64-bit code, ring 3
    .quad 0x00CFF3000000FFFF          # 0x40 data, ring 3: SYSEXIT's stack
    .quad 0x0000890050002068          # 0x48 the 64-bit TSS with the I/O bitmap
    .quad 0
gdt64_end:
gdt64_ptr:
    .word gdt64_end - gdt64 - 1
    .long SEG_BASE + gdt64
idt64_ptr:
    .word 0x60 * 16 - 1
    .long IDT64

    RESET_VECTOR
