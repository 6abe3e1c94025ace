# A guest program whose x87 and SSE registers must survive exits under
# VT-x: in 32-bit protected mode it loads x87 and XMM values, then exits
# (port writes, CPUID, a CR4 write) and has the monitor emulate x87 and SSE
# instructions whose operand is the local APIC's version register, and
# checks what its registers hold afterwards. Then it sets CR0.TS: the next
# x87 instruction reaches its own #NM handler, which clears TS, and runs
# again. Checkpoints on port 0xE0: EAX the step, EBX what the step saw.
    .code16
    .intel_syntax noprefix
    .text
    .set CHECK_PORT, 0xE0             # port 0x80 passes through to the host under VT-x
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set DATA, 0x2000
    .set STACK, 0x9000
    .set NM_COUNT, DATA
    .set RESULT, DATA + 4
    .set APIC_VERSION, 0xFEE00030

start:
    PROTECTED_MODE_ENTRY
    mov dword ptr [NM_COUNT], 0
    mov eax, offset nm_handler + SEG_BASE
    mov ecx, 7
    call set_gate
    mov eax, 0x600                    # OSFXSR, OSXMMEXCPT
    mov cr4, eax

    fninit
    fld qword ptr [three + SEG_BASE]
    fld qword ptr [half + SEG_BASE]   # ST0 = 0.5, ST1 = 3.0
    movups xmm0, [lanes + SEG_BASE]
    movaps xmm1, xmm0
    mov ebx, 0
    CHECK 1
    xor eax, eax
    cpuid

    # The monitor emulates these: the operand lies in the APIC page.
    fild dword ptr [APIC_VERSION]
    fistp dword ptr [RESULT]
    mov ecx, [APIC_VERSION]
    xor ebx, ebx
    cmp ecx, [RESULT]
    sete bl
    CHECK 2
    # (0.5 + 3.0) * 2 = 7: the stack kept its values across the exits.
    faddp st(1), st
    fadd st, st
    fistp dword ptr [RESULT]
    mov ebx, [RESULT]
    CHECK 3

    movd xmm2, dword ptr [APIC_VERSION]
    movd ebx, xmm2
    xor ebx, [APIC_VERSION]           # 0 when the emulated load is in XMM2
    CHECK 4
    paddd xmm1, xmm0                  # each lane 2 x its value
    pextrw ebx, xmm1, 7               # the high word of the last lane
    CHECK 5

    # CR0.TS: the next x87 instruction faults to the handler, which clears
    # TS; the instruction then runs.
    mov eax, cr0
    or eax, 8
    mov cr0, eax
    fld1
    fistp dword ptr [RESULT]
    mov ebx, [NM_COUNT]
    shl ebx, 8
    or ebx, [RESULT]
    CHECK 6
    cli
    hlt

    SET_GATE_ROUTINE

nm_handler:
    inc dword ptr [NM_COUNT]
    clts
    iret

    .p2align 3
three:  .double 3.0
half:   .double 0.5
lanes:  .long 0x3F800000, 0x40000000, 0x40400000, 0x40800000

    FLAT_GDT accessed=1
    IDT_POINTER 0x7FF

    .code16
    RESET_VECTOR
