# A guest program whose instructions exit to the monitor's handlers under
# VT-x: loaded as the 64 KB segment F000 below 1 MB and started at the
# reset vector, it enters 32-bit protected mode without paging and then
# reads and writes control and debug registers, asks CPUID, writes and
# reads MSRs (one the MSR bitmap passes, one the monitor filters, one that
# does not exist), raises #UD, reads and writes CMOS RAM by port and by
# string I/O, invalidates a TLB entry, halts until the PIT's IRQ 0 wakes it,
# and takes IRQ 0 through the interrupt window that STI opens. Checkpoints
# on port 0xE0: EAX the step, EBX what the step observed.
    .code16
    .intel_syntax noprefix
    .text
    .set CHECK_PORT, 0xE0             # port 0x80 passes through to the host under VT-x
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set DATA, 0x2000                 # counters and flags, below
    .set BUF, 0x3000                  # string I/O
    .set STACK, 0x9000
    .set IRQ0_COUNT, DATA
    .set GP_COUNT, DATA + 4
    .set GP_ERROR, DATA + 8
    .set UD_COUNT, DATA + 12
    .set FLAG, DATA + 16
    .set FLAG_SEEN, DATA + 20
    .set CMOS_INDEX, 0x70
    .set CMOS_DATA, 0x71

start:
    PROTECTED_MODE_ENTRY
    xor eax, eax
    mov edi, DATA
    mov ecx, 8
    rep stosd
    mov eax, offset ud_handler + SEG_BASE
    mov ecx, 6
    call set_gate
    mov eax, offset gp_handler + SEG_BASE
    mov ecx, 13
    call set_gate
    mov eax, offset irq0_handler + SEG_BASE
    mov ecx, 0x20
    call set_gate

    # CR0 as the guest wrote it (PE, ET), whatever the processor runs with.
    mov ebx, cr0
    CHECK 1
    # CR4: a bit the monitor owns, written and read back through it.
    mov eax, 0x200
    mov cr4, eax
    mov ebx, cr4
    CHECK 2
    # MP and TS, which the guest owns; then CLTS.
    mov eax, cr0
    or eax, 0xA
    mov cr0, eax
    mov ebx, cr0
    CHECK 3
    clts
    mov ebx, cr0
    CHECK 4
    # A debug address register and DR7.
    mov eax, 0x12345678
    mov dr0, eax
    mov ebx, dr0
    CHECK 5
    mov eax, 0x401
    mov dr7, eax
    mov ebx, dr7
    mov eax, 0x400
    mov dr7, eax
    CHECK 6
    # The vendor of leaf 0.
    xor eax, eax
    cpuid
    CHECK 7
    # SYSENTER_CS passes the MSR bitmap; PAT is the monitor's.
    mov ecx, 0x174
    mov eax, 0x10
    xor edx, edx
    wrmsr
    xor eax, eax
    rdmsr
    mov ebx, eax
    CHECK 8
    mov ecx, 0x277
    mov eax, 0x00070106
    mov edx, 0x00070106
    wrmsr
    xor eax, eax
    rdmsr
    mov ebx, eax
    CHECK 9
    # An MSR that does not exist: #GP(0) through the guest's IDT, which
    # steps past the WRMSR.
    mov ecx, 0x4B564D99
    xor eax, eax
    xor edx, edx
    wrmsr
    mov ebx, [GP_COUNT]
    shl ebx, 16
    or ebx, [GP_ERROR]
    CHECK 10
    # #UD, stepped past by the guest's handler.
    ud2
    mov ebx, [UD_COUNT]
    CHECK 11
    # CMOS RAM by port: a byte written and read back.
    mov al, 0x34
    out CMOS_INDEX, al
    mov al, 0xA5
    out CMOS_DATA, al
    xor eax, eax
    mov al, 0x34
    out CMOS_INDEX, al
    in al, CMOS_DATA
    mov ebx, eax
    CHECK 12
    # By string I/O: OUTSB of one byte, then REP INSB of three.
    mov byte ptr [BUF], 0x5C
    mov al, 0x35
    out CMOS_INDEX, al
    mov esi, BUF
    mov dx, CMOS_DATA
    outsb
    mov edi, BUF + 0x10
    mov ecx, 3
    rep insb
    mov ebx, [BUF + 0x10]
    CHECK 13
    # INVLPG of a page the program then reads.
    mov dword ptr [0x5000], 0xAB
    invlpg [0x5000]
    mov ebx, [0x5000]
    CHECK 14

    # The PIC pair (edge, cascade, vectors 20h and 28h, IRQ 0 alone), then
    # PIT counter 0 in mode 0: one IRQ 0 after 1 ms.
    PIC_INIT 0x20, 0x28
    mov al, 0xFE
    out 0x21, al
    mov al, 0xFF
    out 0xA1, al
    call pit_one_shot
    sti
    hlt
    cli
    mov ebx, [IRQ0_COUNT]
    CHECK 15

    # IRQ 0 pending while interrupts are off: STI opens the window one
    # instruction later.
    mov dword ptr [IRQ0_COUNT], 0
    call pit_one_shot
    mov ecx, 100000000
wait_irr:
    mov al, 0x0A                      # OCW3: read the IRR
    out 0x20, al
    in al, 0x20
    test al, 1
    jnz pending
    dec ecx
    jnz wait_irr
pending:
    mov byte ptr [FLAG], 0
    sti
    mov byte ptr [FLAG], 1
    nop
    cli
    mov ebx, [FLAG_SEEN]
    shl ebx, 8
    or ebx, [IRQ0_COUNT]
    CHECK 16
    hlt

# PIT counter 0, mode 0, 1193 (1 ms).
pit_one_shot:
    mov al, 0x30
    out 0x43, al
    mov al, 0xA9
    out 0x40, al
    mov al, 0x04
    out 0x40, al
    ret

    SET_GATE_ROUTINE

ud_handler:
    inc dword ptr [UD_COUNT]
    add dword ptr [esp], 2
    iret

gp_handler:
    pop dword ptr [GP_ERROR]
    inc dword ptr [GP_COUNT]
    add dword ptr [esp], 2            # WRMSR
    iret

irq0_handler:
    push eax
    inc dword ptr [IRQ0_COUNT]
    mov eax, [FLAG]
    mov [FLAG_SEEN], eax
    mov al, 0x20
    out 0x20, al
    pop eax
    iret

    FLAT_GDT 0x7FF

    .code16
    RESET_VECTOR
