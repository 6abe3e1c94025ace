# A kernel-like guest program for the fast system calls, loaded at 0x300000
# and started in flat 32-bit protected mode at CPL 0 with interrupts off
# and paging off. It loads a GDT that the SYSENTER selectors fit (kernel
# code and stack at IA32_SYSENTER_CS and + 8, user code and data at + 16
# and + 24), points the SYSENTER MSRs at its kernel entry and goes round
# trips between CPL 0 and CPL 3: SYSEXIT to user code, SYSENTER back. The
# first SYSEXITs follow "popfd; pop ecx; sti" (ECX then lies below ESP);
# the last one does not. Each side adds what it sees of its selectors,
# stack and interrupt flag into EBX; the kernel writes the checkpoints to
# port 0x80 and the program ends at a HLT. GS holds the user's data
# selector throughout, which neither instruction changes.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set PROGRAM, 0x00300000
    .set DATA32, 0x00380000
    .set KSTACK, 0x7000
    .set USTACK, 0x6800
    .set MSR_SYSENTER_CS, 0x174

    .code32
start32:
    lgdt [PROGRAM + gdtr - start32]
    mov ax, 0x23
    mov ds, ax
    mov es, ax
    mov gs, ax
    mov ecx, MSR_SYSENTER_CS
    mov eax, 0x08
    xor edx, edx
    wrmsr
    inc ecx
    mov eax, KSTACK
    wrmsr
    inc ecx
    mov eax, PROGRAM + kernel - start32
    wrmsr
    xor ebx, ebx
    mov edi, 6
    mov dword ptr [DATA32], 0

to_user:
    mov ecx, USTACK
    push ecx
    pushfd
    mov edx, PROGRAM + user - start32
    popfd
    pop ecx
    sti
    sysexit

user:
    call seen
    add [DATA32], edi
    imul ebx, ebx, 7
    sysenter

kernel:
    call seen
    dec edi
    jnz to_user
    CHECK 41

    # Once more without the known sequence before the SYSEXIT, into a
    # second kernel entry.
    mov ecx, MSR_SYSENTER_CS + 2
    mov eax, PROGRAM + kernel2 - start32
    xor edx, edx
    wrmsr
    mov ecx, USTACK - 0x100
    mov edx, PROGRAM + user2 - start32
    sysexit

user2:
    call seen
    sysenter

# Like a kernel, this one takes nothing from the user's ECX.
kernel2:
    call seen
    xor ecx, ecx
    add ebx, [DATA32]
    CHECK 42
    hlt

# EBX += CS, SS shifted, ESP and IF, then mixed.
seen:
    xor eax, eax
    mov ax, cs
    add ebx, eax
    mov ax, ss
    shl eax, 8
    add ebx, eax
    lea eax, [esp + 4]
    add ebx, eax
    pushfd
    pop eax
    and eax, 0x200
    add ebx, eax
    rol ebx, 5
    ret

    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9B000000FFFF        # 0x08 kernel code
    .quad 0x00CF93000000FFFF        # 0x10 kernel stack
    .quad 0x00CFFB000000FFFF        # 0x1B user code
    .quad 0x00CFF3000000FFFF        # 0x23 user data and stack
gdt_end:
gdtr:
    .word gdt_end - gdt - 1
    .long PROGRAM + gdt - start32
