# A firmware-sized guest for the host program that counts PIT interrupts
# against its TSC: counter 0 runs in mode 2 at about 1 kHz (a count of
# 1193) on IRQ 0 through the master PIC, the processor waits for them with
# STI; HLT in real mode (or spins with interrupts on when the byte at
# offset FFE4h is not 0), and the IRQ 0 handler reads the TSC at the first
# tick and again after as many more as the dword at offset FFE0h says.
# COM1 then gets "PIT ticks XXXXXXXX TSC XXXXXXXXXXXXXXXX" (both in hex:
# the ticks counted between the two reads and the TSC ticks they took) and
# the machine turns itself off through the ISA bridge's ACPI sleep
# control (S5).
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ COM1, 0x3F8
    .equ TICKS, 0x500               # dword: IRQ 0 handled
    .equ TSC0, 0x508                # qword: the TSC at the first
    .equ TSC1, 0x510                # qword: the TSC at the last
    .equ DONE, 0x518                # byte: the last was counted
    .equ PIT_COUNT, 1193

    REAL_MODE_START
    mov dword ptr [TICKS], 0
    mov byte ptr [DONE], 0
    COM1_INIT
    mov word ptr [8 * 4], offset irq0
    mov word ptr [8 * 4 + 2], 0xF000
    PIC_INIT 0x08, 0x70
    mov al, 0xFE                    # IRQ 0 alone
    out 0x21, al
    mov al, 0xFF
    out 0xA1, al
    mov al, 0x34                    # counter 0: low then high byte, mode 2
    out 0x43, al
    mov al, PIT_COUNT & 0xFF
    out 0x40, al
    mov al, PIT_COUNT >> 8
    out 0x40, al
    cmp byte ptr cs:[spin], 0
    jne spin_wait
wait:
    sti
    hlt
    cli
    cmp byte ptr [DONE], 0
    je wait
    jmp report
spin_wait:
    sti
1:  cmp byte ptr [DONE], 0
    je 1b
    cli
report:

    mov al, 0xFF                    # no more ticks
    out 0x21, al
    mov si, offset ticks_text
    call puts
    mov eax, cs:[tick_target]
    call put_hex32
    mov si, offset tsc_text
    call puts
    mov eax, [TSC1]
    mov edx, [TSC1 + 4]
    sub eax, [TSC0]
    sbb edx, [TSC0 + 4]
    push eax
    mov eax, edx
    call put_hex32
    pop eax
    call put_hex32
    mov si, offset line_end
    call puts
    jmp power_off

irq0:
    push eax
    push edx
    inc dword ptr [TICKS]
    mov eax, [TICKS]
    cmp eax, 1
    jne 1f
    rdtsc
    mov [TSC0], eax
    mov [TSC0 + 4], edx
    jmp 2f
1:  dec eax
    cmp eax, cs:[tick_target]
    jne 2f
    rdtsc
    mov [TSC1], eax
    mov [TSC1 + 4], edx
    mov byte ptr [DONE], 1
2:  mov al, 0x20                    # EOI
    out 0x20, al
    pop edx
    pop eax
    iret

# Writes the string at CS:SI to COM1.
puts:
    COM1_PUTS16

# Writes EAX as eight hex digits to COM1.
put_hex32:
    mov cx, 8
    mov dx, COM1
1:  rol eax, 4
    push eax
    and al, 0x0F
    add al, '0'
    cmp al, '9'
    jbe 2f
    add al, 'A' - '9' - 1
2:  out dx, al
    pop eax
    loop 1b
    ret

    S5_POWER_OFF
5:  cli
    hlt
    jmp 5b


ticks_text: .asciz "PIT ticks "
tsc_text:   .asciz " TSC "
line_end:   .asciz "\r\n"

    .org 0xFFE0
tick_target:
    .long 1000
spin:
    .byte 0
    RESET_VECTOR
