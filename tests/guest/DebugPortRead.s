# A firmware-sized guest for the host program that reads the debug port
# (0x402) back as firmware does before it writes there: once in real mode,
# then 64 times in a loop of flat 32-bit protected-mode code without
# paging. It writes to the debug port a line with the real-mode answer and
# one with the first 32-bit answer other than E9h (E9 when there was none),
# and turns the machine off.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ DEBUG_PORT, 0x402
    .equ STACK, 0x7000
    .equ REAL_ANSWER, 0x600         # byte: what real mode read

    REAL_MODE_START
    mov dx, DEBUG_PORT
    in al, dx
    mov byte ptr [REAL_ANSWER], al
    lgdt cs:[gdt_ptr]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    data32 ljmp 0x08, offset pm32 + SEG_BASE

    .code32
pm32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov esp, STACK
    mov esi, offset real_text + SEG_BASE
    call puts32
    mov al, byte ptr [REAL_ANSWER]
    call hex32
    mov ecx, 64
    mov dx, DEBUG_PORT
1:  in al, dx
    cmp al, 0xE9
    jne 2f
    loop 1b
2:  mov bl, al
    mov esi, offset prot_text + SEG_BASE
    call puts32
    mov al, bl
    call hex32
    S5_POWER_OFF
5:  cli
    hlt
    jmp 5b

# Writes the string at ESI to the debug port.
puts32:
    mov dx, DEBUG_PORT
1:  lodsb
    test al, al
    jz 2f
    out dx, al
    jmp 1b
2:  ret

# Writes AL as two hex digits and a line end to the debug port.
hex32:
    mov ah, al
    shr al, 4
    call digit32
    mov al, ah
    and al, 0xF
    call digit32
    mov esi, offset line_end + SEG_BASE
    jmp puts32

digit32:
    add al, '0'
    cmp al, '9'
    jbe 1f
    add al, 'A' - '9' - 1
1:  mov dx, DEBUG_PORT
    out dx, al
    ret

    FLAT_GDT

real_text:  .asciz "real mode read "
prot_text:  .asciz "protected mode read "
line_end:   .asciz "\n"

    RESET_VECTOR
