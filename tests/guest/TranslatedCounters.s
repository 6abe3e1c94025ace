# A kernel-like guest program for the counter stubs, loaded at 0x300000 and
# started in flat 32-bit protected mode at CPL 0 with interrupts off. Each
# step writes a checkpoint to port 0x80 with what it computed in EBX, and
# the program ends at a HLT.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .code32
start32:
    # RDTSC keeps the arithmetic flags; the counter never goes back.
    xor ebx, ebx
    mov ecx, 10
1:  rdtsc
    mov esi, eax
    mov edi, edx
    mov eax, 0x7FFFFFFF
    add eax, 1                      # OF, SF, AF and PF
    rdtsc
    pushfd
    pop ebp
    and ebp, 0x8D5
    add ebx, ebp
    sub eax, esi
    sbb edx, edi
    shr edx, 31                     # 1 if it went back
    add ebx, edx
    loop 1b
    CHECK 41                        # 10 x 0x894

    # The tools gate's handshake, and RDPMCs that are no gate command.
    mov eax, 0x5F9E652
    mov ebx, eax
    xor ecx, ecx
    xor edx, edx
    xor esi, esi
    xor edi, edi
    rdpmc
    add ebx, eax
    add ebx, ecx
    CHECK 43                        # 2 + 0x4D4F4E54 + 0x1000
    mov eax, 0x5F9E64A
    mov ecx, 1
    rdpmc
    mov ebx, eax
    add ebx, edx
    mov eax, 0xC0000000             # above every gate command
    xor ecx, ecx
    rdpmc
    add ebx, eax
    add ebx, edx
    CHECK 44                        # counters 1 and 0
    hlt
