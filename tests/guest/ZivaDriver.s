# A 32-bit Windows-type guest kernel with a fake paravirtual driver: the
# driver registers through the tools gate, the kernel runs its TPR read
# and write, ICR poll, CR3 switch and PM-timer read (each exits once and
# becomes a patch candidate), runs them again once they are patched, takes
# an interrupt while in the TPR-write code, then the driver unregisters
# until the monitor says it is done and the kernel compares its code with
# the original. The kernel's sites are copied to SITES and run there, at
# fixed addresses. Loaded as the 64 KB segment F000 and started at
# F000:FFF0. Each checkpoint is EAX on port 0x80 with its observation in
# EBX:
#   1-4   registration: status, proposed share and exec sizes, status again
#   5     CR3 written: the address of the MOV to CR3
#   6     every site ran once
#   7-8   the sites' first bytes (TPR read, TPR write, ICR, CR3; PM timer)
#   9     the TPR read's dword after its opcode
#   10-13 the sites again: TPR read back, ICR idle (ZF), the driver's CR3
#         argument, the driver's PM-timer value | ECX's variable << 24
#   14-15 the interrupt's return address, the TPR read back after it
#   16    each unregistration status (6 until done, then 5)
#   17    the copied code differs from the original (0: restored)
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set PAGE_DIR, 0x3000
    .set PT_HIGH, 0x4000              # 0xFFC00000-: the local APIC at 0xFFFE0000
    .set PT_KVARS, 0x5000             # 0x80400000-: the kernel's PM-timer variables
    .set VARS, 0x6000
    .set INT_EIP, VARS
    .set CR3_ARG, VARS + 4
    .set PCR, 0x6800                  # FS: the processor number at 0x51
    .set STACK, 0x9000
    .set REQ, 0x20000
    .set KVARS, 0x21000               # mapped at 0x806FB000
    .set FRAME, 0x22000               # EBP of the context switch
    .set SITES, 0x30000
    .set SHARE, 0x40000
    .set EXEC, 0x48000
    .set PM_PORT, 0x408               # the ACPI block at 0x400
    .set REQ_SIZE, 16 + 212
    .set BLOCK, REQ + 16

# The sites run at SITES, away from the program: called through ESI.
    .macro CALL_SITE name
    mov esi, SITES + \name - sites
    call esi
    .endm

start:
    PROTECTED_MODE_ENTRY
    mov ax, 0x18
    mov fs, ax
    mov byte ptr [PCR + 0x51], 0

    # Paging: 4 MB identity-mapped, the APIC and the kernel variables.
    mov edi, PAGE_DIR
    xor eax, eax
    mov ecx, 3 * 1024
    rep stosd
    mov dword ptr [PAGE_DIR], 0x83
    mov dword ptr [PAGE_DIR + 0x201 * 4], PT_KVARS | 3
    mov dword ptr [PAGE_DIR + 0x3FF * 4], PT_HIGH | 3
    mov dword ptr [PT_HIGH + 0x3E0 * 4], 0xFEE00013
    mov dword ptr [PT_KVARS + 0x2FB * 4], KVARS | 3
    mov dword ptr [KVARS + 0xA8], PM_PORT
    mov dword ptr [KVARS + 0xB8], 0x5A
    mov eax, cr4
    or eax, 0x10
    mov cr4, eax
    mov eax, PAGE_DIR
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax

    # IRQ 5 alone, at vector 0x25.
    PIC_INIT 0x20, 0x28
    mov al, 0xDF
    out 0x21, al
    mov al, 0xFF
    out 0xA1, al
    mov eax, offset irq5 + SEG_BASE
    mov ecx, 0x25
    call set_gate

    mov esi, offset sites + SEG_BASE
    mov edi, SITES
    mov ecx, sites_end - sites
    rep movsb
    mov dword ptr [FRAME + 0x18], PAGE_DIR

    # The driver's registration: a first call for the sizes, then the real one.
    mov edi, REQ
    xor eax, eax
    mov ecx, 256 / 4
    rep stosd
    mov dword ptr [REQ], 8
    mov dword ptr [BLOCK], 212
    mov dword ptr [BLOCK + 0x08], 4
    mov dword ptr [BLOCK + 0x0C], 10
    mov dword ptr [BLOCK + 0x20], 0x807
    mov dword ptr [BLOCK + 0x24], EXEC
    mov dword ptr [BLOCK + 0x30], SHARE
    mov dword ptr [BLOCK + 0x88], offset cr3_routine + SEG_BASE
    mov dword ptr [BLOCK + 0xA8], offset pm_routine + SEG_BASE
    mov dword ptr [BLOCK + 0xB8], 1
    mov dword ptr [BLOCK + 0xCC], 0x48
    mov dword ptr [BLOCK + 0xD0], 0x68
    call gate
    mov ebx, [REQ + 0x0C]
    CHECK 1
    mov ebx, [BLOCK + 0x38]
    CHECK 2
    mov ebx, [BLOCK + 0x2C]
    CHECK 3
    call gate
    mov ebx, [REQ + 0x0C]
    CHECK 4

    # The kernel's sites, each exiting once.
    call run_sites
    CHECK 6

    mov bl, [SITES + tpr_read - sites]
    mov bh, [SITES + tpr_write - sites]
    mov al, [SITES + cr3_site - sites]
    mov ah, al
    mov al, [SITES + icr_poll - sites]
    shl eax, 16
    mov ax, bx
    mov ebx, eax
    CHECK 7
    movzx ebx, byte ptr [SITES + pm_site - sites]
    CHECK 8
    mov ebx, [SITES + tpr_read - sites + 1]
    CHECK 9

    # Patched: nothing exits now.
    call run_sites_again

    # An interrupt on the way into the TPR write is taken at the site,
    # which then runs again.
    mov ecx, 0x40
    sti
    CALL_SITE tpr_write
    cli
    mov ebx, [INT_EIP]
    CHECK 14
    CALL_SITE tpr_read
    mov ebx, eax
    CHECK 15

    # Unregistration: again until the monitor has put everything back.
    mov dword ptr [REQ], 9
    mov ebp, 64
1:  call gate
    mov ebx, [REQ + 0x0C]
    CHECK 16
    cmp ebx, 6
    jne 2f
    dec ebp
    jnz 1b
2:  mov esi, offset sites + SEG_BASE
    mov edi, SITES
    mov ecx, sites_end - sites
    repe cmpsb
    setne bl
    movzx ebx, bl
    CHECK 17
    hlt

run_sites:
    mov ecx, 0x20
    CALL_SITE tpr_write
    CALL_SITE tpr_read
    CALL_SITE icr_poll
    mov ebp, FRAME
    CALL_SITE cr3_site
    CALL_SITE pm_site
    ret

run_sites_again:
    mov ecx, 0x30
    CALL_SITE tpr_write
    CALL_SITE tpr_read
    mov ebx, eax
    CHECK 10
    CALL_SITE icr_poll
    setz bl
    movzx ebx, bl
    CHECK 11
    mov ebp, FRAME
    CALL_SITE cr3_site
    mov ebx, [CR3_ARG]
    CHECK 12
    CALL_SITE pm_site
    shl ecx, 24
    or eax, ecx
    mov ebx, eax
    CHECK 13
    ret

# One-shot request of REQ_SIZE bytes at REQ.
gate:
    mov eax, 0x5F9E653
    mov ebx, REQ_SIZE
    mov esi, REQ_SIZE
    mov edx, 256
    mov edi, REQ
    rdpmc
    ret

# The driver's routines: the new CR3 as the one stack argument; the PM
# timer's value in EAX.
cr3_routine:
    mov eax, [esp + 4]
    mov [CR3_ARG], eax
    ret 4

pm_routine:
    mov eax, 0xC0FFEE
    ret

irq5:
    push eax
    mov eax, [esp + 4]
    mov [INT_EIP], eax
    mov al, 0x20
    out 0x20, al
    pop eax
    iret

    SET_GATE_ROUTINE

# The kernel's code, copied to SITES; every site is its own routine.
    .p2align 4
sites:
tpr_read:
    mov eax, [0xFFFE0080]
    ret
    .p2align 4
tpr_write:
    mov [0xFFFE0080], ecx
    ret
    .p2align 4
icr_poll:
    test dword ptr [0xFFFE0300], 0x1000
    ret
    .p2align 4
cr3_site:
    mov eax, [ebp + 0x18]
    mov cr3, eax
    lea ebx, [SITES + cr3_site - sites + 3]
    CHECK 5
    ret
    .p2align 4
pm_site:
    mov edx, [0x806FB0A8]
    in eax, dx
    mov ecx, [0x806FB0B8]
    ret
sites_end:

    .p2align 3
gdt:
    .quad 0
    .long 0x0000FFFF, 0x00CF9A00
    .long 0x0000FFFF, 0x00CF9200
    .long (PCR << 16) | 0xFFFF, 0x00CF9200 | (PCR >> 16)
    GDT_POINTER
    IDT_POINTER 0x1FF

    RESET_VECTOR
