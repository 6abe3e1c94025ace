# A guest program whose page faults are its own: loaded as the 64 KB
# segment F000 below 1 MB and started at the reset vector, it enters 32-bit
# protected mode with paging (the first 4 MB mapped page by page, one page
# not present and one read-only, CR0.WP set), then reads the missing page
# and writes the read-only one. Its #PF handler keeps CR2 and the error
# code, and maps the page (present, then writable) so that the access is
# retried. Checkpoints on port 0xE0: EAX the step, EBX what it observed.
    .code16
    .intel_syntax noprefix
    .text
    .set CHECK_PORT, 0xE0             # port 0x80 passes through to the host under VT-x
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set DATA, 0x2000
    .set PAGE_DIR, 0x10000
    .set PAGE_TABLE, 0x11000
    .set STACK, 0x9000
    .set PF_COUNT, DATA
    .set PF_CR2, DATA + 4
    .set PF_ERROR, DATA + 8
    .set MISSING, 0x6000
    .set READ_ONLY, 0x7000

start:
    PROTECTED_MODE_ENTRY
    xor eax, eax
    mov edi, DATA
    mov ecx, 4
    rep stosd
    mov eax, offset pf_handler + SEG_BASE
    mov ecx, 14
    call set_gate
    mov dword ptr [MISSING + 4], 0x11111111
    mov dword ptr [READ_ONLY + 8], 0x22222222

    # The page table: 0-4 MB identity, writable; MISSING not present,
    # READ_ONLY read-only.
    mov edi, PAGE_TABLE
    mov eax, 0x3
    mov ecx, 1024
fill:
    stosd
    add eax, 0x1000
    loop fill
    and dword ptr [PAGE_TABLE + (MISSING >> 12) * 4], ~1
    and dword ptr [PAGE_TABLE + (READ_ONLY >> 12) * 4], ~2
    mov edi, PAGE_DIR
    xor eax, eax
    mov ecx, 1024
    rep stosd
    mov dword ptr [PAGE_DIR], PAGE_TABLE + 3
    mov eax, PAGE_DIR
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80010000                # PG, WP
    mov cr0, eax
    mov ebx, cr0
    CHECK 1

    # A read of the page that is not present.
    mov ebx, [MISSING + 4]
    CHECK 2
    mov ebx, [PF_CR2]
    CHECK 3
    mov ebx, [PF_ERROR]
    CHECK 4
    # A write to the read-only page.
    mov dword ptr [READ_ONLY + 8], 0x33333333
    mov ebx, [READ_ONLY + 8]
    CHECK 5
    mov ebx, [PF_CR2]
    CHECK 6
    mov ebx, [PF_ERROR]
    CHECK 7
    mov ebx, [PF_COUNT]
    CHECK 8
    hlt

    SET_GATE_ROUTINE

# Keeps CR2 and the error code, makes the page present and writable,
# flushes it and returns to the faulting instruction.
pf_handler:
    pop dword ptr [PF_ERROR]
    push eax
    push ebx
    inc dword ptr [PF_COUNT]
    mov eax, cr2
    mov [PF_CR2], eax
    mov ebx, eax
    shr ebx, 12
    or dword ptr [PAGE_TABLE + ebx * 4], 3
    invlpg [eax]
    pop ebx
    pop eax
    iret

    FLAT_GDT 0x7FF

    .code16
    RESET_VECTOR
