# A guest program that calibrates a delay loop against the PIT, loaded as
# the 64 KB segment F000 below 1 MB and started at the reset vector
# F000:FFF0. Counter 0 runs in mode 2 with a full count. Counter 2 gets a
# one-shot count of 11932 (10 ms, mode 0) with the speaker data off; the
# gate opens through port 0x61 and the loop counts its passes until
# counter 2's output, port 0x61 bit 5, goes high. It writes to the debug
# port 0x80: the pass count, then counter 0 latched before and after a
# delay of that many passes of the same loop body; then it halts.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

start:
    mov al, 0x34                      # counter 0: low then high byte, mode 2
    out 0x43, al
    xor al, al
    out 0x40, al
    out 0x40, al                      # 0: a count of 0x10000

    PIT2_ONE_SHOT_10MS
    in al, 0x61
    or al, 0x01                       # the gate starts the count
    out 0x61, al

    xor ecx, ecx
calibrate:
    inc ecx
    in al, 0x61
    test al, 0x20
    jz calibrate
    mov eax, ecx
    out 0x80, eax

    mov ebx, ecx
    call latch0
    out 0x80, eax
    mov ecx, ebx
delay:
    in al, 0x61
    test al, 0
    loopd delay
    call latch0
    out 0x80, eax
    hlt

# Counter 0 latched and read, in EAX.
latch0:
    xor al, al
    out 0x43, al
    in al, 0x40
    mov ah, al
    in al, 0x40
    xchg al, ah
    movzx eax, ax
    ret

    RESET_VECTOR
