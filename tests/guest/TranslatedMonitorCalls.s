# A kernel-like guest program for the stubs that hand a whole instruction
# to the monitor, loaded at 0x300000 and started in flat 32-bit protected
# mode at CPL 0 with interrupts off and paging off. Each step writes a
# checkpoint to port 0x80 with what it computed in EBX, and the program
# ends at a HLT.
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .code32
start32:
    # Hypercalls nobody serves answer -1000 in EAX; the flags stay.
    xor ebx, ebx
    mov ecx, 5
1:  lea eax, [ecx + 0x100]          # numbers nobody serves
    cmp ecx, 3                      # CF while ECX is below 3
    vmcall
    adc ebx, eax
    loop 1b
    CHECK 51                        # 5 x -1000 + 2

    # A crash routine's reads of CR0, CR2 and CR3, called from code that
    # loads ECX with 0xB3 behind the call.
    xor ebx, ebx
    mov ecx, 3
2:  push ecx
    call crash_probe
    mov ecx, 0xB3
    pop ecx
    loop 2b
    CHECK 52                        # 3 x CR0
    hlt

crash_probe:
    mov eax, cr0                    # +0
    add ebx, eax
    nop
    nop
    nop
    nop
    mov eax, cr2                    # +9
    add ebx, eax
    nop
    nop
    nop
    nop
    mov eax, cr3                    # +18
    add ebx, eax
    ret
