# A guest program whose memory the host changes while it runs: loaded as
# the 64 KB segment F000 below 1 MB and started at the reset vector, it
# enters 32-bit protected mode with paging (0-4 MB and 64-68 MB mapped
# page by page onto the same addresses), writes a page, asks the host on
# ACTION_PORT to watch that page's writes (1), writes it again, then asks
# the host to add RAM from 64 MB up (2) and writes and reads a page of the
# added RAM. Checkpoints on port 0xE0: EAX the step, EBX what it observed.
    .code16
    .intel_syntax noprefix
    .text
    .set CHECK_PORT, 0xE0             # port 0x80 passes through to the host under VT-x
    .set ACTION_PORT, 0xE4
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set PAGE_DIR, 0x10000
    .set LOW_TABLE, 0x11000
    .set ADDED_TABLE, 0x12000
    .set STACK, 0x9000
    .set WATCHED, 0x6000
    .set ADDED, 0x4400000             # 68 MB: beyond a 64 MB guest's RAM until the host adds some

start:
    PROTECTED_MODE_ENTRY
    mov edi, LOW_TABLE
    mov eax, 0x3
    call fill_table
    mov edi, ADDED_TABLE
    mov eax, (ADDED & ~0x3FFFFF) | 0x3
    call fill_table
    mov edi, PAGE_DIR
    xor eax, eax
    mov ecx, 1024
    rep stosd
    mov dword ptr [PAGE_DIR], LOW_TABLE + 3
    mov dword ptr [PAGE_DIR + (ADDED >> 22) * 4], ADDED_TABLE + 3
    mov eax, PAGE_DIR
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80010000                # PG, WP
    mov cr0, eax

    # A page written and read while nothing watches it.
    mov dword ptr [WATCHED + 0x10], 0x11111111
    mov ebx, [WATCHED + 0x10]
    CHECK 1
    # The host watches its writes now: this one reaches the host.
    mov eax, 1
    out ACTION_PORT, eax
    mov dword ptr [WATCHED + 0x10], 0x22222222
    mov ebx, [WATCHED + 0x10]
    CHECK 2
    # RAM added while the guest runs, written and read.
    mov eax, 2
    out ACTION_PORT, eax
    mov dword ptr [ADDED + 0x20], 0x33333333
    mov ebx, [ADDED + 0x20]
    CHECK 3
    hlt

# fill_table: 1024 entries at EDI from the entry in EAX on, a page apart.
fill_table:
    mov ecx, 1024
1:
    stosd
    add eax, 0x1000
    loop 1b
    ret

    FLAT_GDT accessed=1
    IDT_POINTER 0x7FF

    .code16
    RESET_VECTOR
