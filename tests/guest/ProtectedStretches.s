# A guest program for the protected-mode rules of the emulator, loaded as
# the 64 KB segment F000 below 1 MB and started at the reset vector. At
# each step it writes a checkpoint to the debug port 0x80: EAX the step,
# EBX what the step observed. Faults go through trap gates to one handler
# that keeps the error code in EBX (and CR2 in LAST_CR2) and resumes at the
# address the step left in RESUME; with RESUME 0, a page fault maps the
# page instead and the instruction runs again.
#
# Segment-register moves, #NP, #SS and #TS with their error codes, LLDT,
# SLDT, STR, LAR, LSL, VERR and VERW, a call from ring 3 into conforming
# code, virtual-8086 mode entered by IRET and left by INT through a ring-0
# gate, then paging: #PF on a read and on a write, and REP MOVSB forward
# and REP STOSD backward across a page boundary with a page fault in the
# middle, resumed where it stopped, REPE CMPSB and REPNE SCASB, and REP
# LODSD faulting at a crossing too.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set TSS_MAIN, 0x2000
    .set LDT_BASE, 0x2800
    .set PAGE_DIR, 0x3000
    .set PAGE_TABLE, 0x4000
    .set VARS, 0x5000
    .set RESUME, VARS
    .set LAST_CR2, VARS + 4
    .set FAULTS, VARS + 8
    .set COPY_DEST, 0x6000
    .set STACK, 0x9000
    .set STACK3, 0x8000
    .set STACK_V86, 0x7000
    .set HOLE, 0x300000               # the page the page table leaves out

start:
    PROTECTED_MODE_ENTRY
    xor ebx, ebx
    mov eax, offset fault + SEG_BASE
    mov ecx, 10                       # #TS, #NP, #SS, #GP, #PF: trap gates
1:  mov dx, 0x8F00
    call set_gate
    inc ecx
    cmp ecx, 15
    jb 1b
    mov dx, 0xEE00                    # ring-3 interrupt gates: 0x31 from V86, 0x32 from ring 3
    mov eax, offset from_v86 + SEG_BASE
    mov ecx, 0x31
    call set_gate
    mov eax, offset from_ring3 + SEG_BASE
    mov ecx, 0x32
    call set_gate
    mov dword ptr [TSS_MAIN + 4], STACK
    mov dword ptr [TSS_MAIN + 8], 0x10
    mov ax, 0x30
    ltr ax
    CHECK 1

    # Segment registers: PUSH, POP and MOV.
    push ds
    pop es
    mov bx, es
    CHECK 2

    # A data segment load of a present selector whose descriptor is not
    # present: #NP with the selector, DS unchanged.
    mov dword ptr [RESUME], offset 1f + SEG_BASE
    mov ax, 0x40
    mov ds, ax
1:  CHECK 3
    mov bx, ds
    CHECK 4

    # Beyond the stack segment's limit: #SS(0), the handler's frame on
    # that same small stack.
    mov dword ptr [RESUME], offset 1f + SEG_BASE
    mov ax, 0x48
    mov ss, ax
    mov esp, 0x800
    mov eax, ss:[0x1000]
1:  mov ax, 0x10
    mov ss, ax
    mov esp, STACK
    CHECK 5

    # A jump to a TSS whose limit is below 67h: #TS with its selector.
    mov dword ptr [RESUME], offset 1f + SEG_BASE
    .byte 0xEA                        # jmp 0050:00000000
    .long 0
    .word 0x50
1:  CHECK 6

    # Descriptor-table and selector instructions.
    mov ax, 0x38
    lldt ax
    xor ebx, ebx
    sldt bx
    CHECK 7
    xor ebx, ebx
    str bx
    CHECK 8
    mov ax, 0x20
    lar ebx, eax
    and ebx, 0x00F0FF00
    CHECK 9
    mov ax, 0x48
    lsl ebx, eax
    CHECK 10
    mov ax, 0x20
    xor ebx, ebx
    verr ax
    setz bl
    shl ebx, 1
    verw ax
    setz cl
    or bl, cl
    CHECK 11

    # Ring 3 by IRET (IOPL 3, so that the checkpoints stay legal), a call
    # into conforming ring-0 code that keeps CPL 3, back, and ring 0 again
    # through an interrupt gate.
    push 0x2B
    push STACK3
    pushfd
    or dword ptr [esp], 0x3000
    push 0x23
    push offset ring3 + SEG_BASE
    iretd
ring3:
    lcall 0x18, offset conforming + SEG_BASE
    mov ebx, cs
    CHECK 13
    int 0x32

conforming:
    mov ebx, cs
    CHECK 12
    lret

from_ring3:
    mov ebx, [esp + 4]                # the CS the gate saved
    mov esp, STACK
    CHECK 14

    # Virtual-8086 mode by IRET: GS, FS, DS, ES, SS, ESP, EFLAGS (VM, IOPL
    # 3), CS, EIP; it leaves by INT 31h through the ring-0 gate.
    push 0
    push 0
    push 0
    push 0
    push 0
    push STACK_V86
    push 0x23002
    push 0xF000
    push offset v86
    xor ebx, ebx
    iretd

    .code16
v86:
    mov bx, cs
    int 0x31
    .code32

from_v86:
    CHECK 15                          # EBX: the CS of virtual-8086 mode
    mov ebx, [esp + 8]                # the EFLAGS the gate saved
    and ebx, 0x20000
    CHECK 16
    xor ebx, ebx
    mov bx, ds                        # leaving virtual-8086 mode loads null selectors
    CHECK 17
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov esp, STACK

    # Paging: the first 4 MB identity-mapped in 4 KB pages but for HOLE.
    mov edi, PAGE_TABLE
    mov eax, 3
    mov ecx, 1024
1:  mov [edi], eax
    add eax, 0x1000
    add edi, 4
    loop 1b
    mov dword ptr [PAGE_TABLE + (HOLE >> 12) * 4], 0
    mov dword ptr [PAGE_DIR], PAGE_TABLE + 3
    mov eax, PAGE_DIR
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax

    mov dword ptr [RESUME], offset 1f + SEG_BASE
    mov eax, [HOLE + 0x10]
1:  CHECK 18                          # a read of a page not present: error code 0
    mov ebx, [LAST_CR2]
    CHECK 19
    mov dword ptr [RESUME], offset 1f + SEG_BASE
    mov dword ptr [HOLE + 0x20], 1
1:  CHECK 20                          # a write: error code 2

    # REP MOVSB from the 8 bytes below HOLE into HOLE: the fault comes after
    # 8 bytes, the handler maps HOLE, the rest follows.
    mov dword ptr [HOLE - 8], 0x44332211
    mov dword ptr [HOLE - 4], 0x88776655
    mov dword ptr [RESUME], 0
    mov dword ptr [FAULTS], 0
    mov esi, HOLE - 8
    mov edi, COPY_DEST
    mov ecx, 16
    cld
    rep movsb
    mov ebx, [FAULTS]
    CHECK 21
    lea ebx, [esi - HOLE]
    CHECK 22
    mov esi, HOLE - 8
    mov edi, COPY_DEST
    mov ecx, 16
    repe cmpsb
    mov ebx, ecx
    CHECK 23

    # REP STOSD backward from HOLE + 4 into the page below, now left out.
    mov dword ptr [PAGE_TABLE + ((HOLE >> 12) - 1) * 4], 0
    invlpg [HOLE - 4]
    mov dword ptr [FAULTS], 0
    mov edi, HOLE + 4
    mov ecx, 4
    mov eax, 0x0DDCCBBAA
    std
    rep stosd
    cld
    mov ebx, [FAULTS]
    CHECK 24
    lea ebx, [edi - HOLE + 16]        # EDI went down by 16
    CHECK 25
    mov edi, HOLE - 8
    mov al, 0xBB
    mov ecx, 8
    repne scasb
    mov ebx, ecx                      # found at the second byte
    CHECK 26

    # REP LODSD forward into HOLE, left out again.
    mov dword ptr [PAGE_TABLE + (HOLE >> 12) * 4], 0
    invlpg [HOLE]
    mov dword ptr [FAULTS], 0
    mov esi, HOLE - 8
    mov ecx, 4
    rep lodsd
    mov edx, eax
    mov ebx, [FAULTS]
    CHECK 27
    mov ebx, edx
    CHECK 28
    hlt

# A gate for vector ECX to EAX with the type word DX.
set_gate:
    mov word ptr [IDT_BASE + ecx * 8], ax
    mov word ptr [IDT_BASE + ecx * 8 + 2], 0x08
    mov word ptr [IDT_BASE + ecx * 8 + 4], dx
    push eax
    shr eax, 16
    mov word ptr [IDT_BASE + ecx * 8 + 6], ax
    pop eax
    ret

fault:
    pop ebx                           # the error code
    push eax
    mov eax, cr2
    mov [LAST_CR2], eax
    mov eax, [RESUME]
    test eax, eax
    jz 1f
    mov [esp + 4], eax
    pop eax
    iretd
1:  inc dword ptr [FAULTS]            # map the page and run the instruction again
    push ecx
    mov eax, cr2
    shr eax, 12
    and eax, 0x3FF
    mov ecx, eax
    shl ecx, 12
    or ecx, 3
    mov [PAGE_TABLE + eax * 4], ecx
    mov eax, cr2
    invlpg [eax]
    pop ecx
    pop eax
    iretd

    .p2align 3
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF          # 0x08: flat code, ring 0
    .quad 0x00CF92000000FFFF          # 0x10: flat data
    .quad 0x00CF9E000000FFFF          # 0x18: flat conforming code, DPL 0, readable
    .quad 0x00CFFA000000FFFF          # 0x20: flat code, ring 3
    .quad 0x00CFF2000000FFFF          # 0x28: flat data, ring 3
    .quad 0x0000890020000067          # 0x30: the TSS at TSS_MAIN
    .quad 0x000082002800000F          # 0x38: an LDT at LDT_BASE
    .quad 0x00CF12000000FFFF          # 0x40: data, not present
    .quad 0x0040920100000FFF          # 0x48: data at 10000h, byte limit FFFh
    .quad 0x0000890021000020          # 0x50: a TSS with limit 20h
    GDT_POINTER
    IDT_POINTER 0x40*8-1

    .code16
    RESET_VECTOR
