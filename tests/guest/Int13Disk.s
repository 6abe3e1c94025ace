# A guest program that calls the monitor's INT 13h service through the
# tools gate's RDPMC form (EAX 0x7B6AF8E, EBX 7, EDX 12, DS:ESI -> the call
# record {frame segment, frame offset, drive}) for drive 0x80, with the
# register frame at 0000:0600. Loaded as the 64 KB segment F000 and started
# at F000:FFF0. Each call is reported at the debug port 0x80 with EAX the
# step and EBX = the frame's AX | FLAGS << 16:
#   0x400  AH 08h parameters (then 0x401: CX | DX << 16)
#   0x410  AH 02h read two sectors from C0 H0 S1 into 0000:3000
#   0x420  AH 03h write one sector to C0 H0 S3 from 0000:4000
#   0x430  AH 42h extended read of two sectors at LBA 100 into 0000:5000
#   0x440  AH 43h extended write of one sector at LBA 200 from 0000:4000
#   0x450  AH 48h extended parameters into 0000:0900
#   0x460  AH 41h extensions check (then 0x461: BX | CX << 16)
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ FRAME, 0x600
    .equ F_SI, FRAME + 2
    .equ F_BX, FRAME + 8
    .equ F_DX, FRAME + 10
    .equ F_CX, FRAME + 12
    .equ F_AX, FRAME + 14
    .equ F_ES, FRAME + 16
    .equ F_DS, FRAME + 18
    .equ F_FLAGS, FRAME + 24
    .equ CALL_RECORD, 0x700
    .equ PACKET, 0x800
    .equ PARAMS, 0x900

    # The firmware mailbox the start-up writes lies at F000:0000.
    .skip 0x100, 0xFF

# The call with the frame as set; EBX = AX | FLAGS << 16 afterwards.
int13:
    mov word ptr [F_FLAGS], 0
    mov eax, 0x7B6AF8E
    mov ebx, 7
    mov edx, 12
    mov esi, CALL_RECORD
    rdpmc
    movzx ebx, word ptr [F_FLAGS]
    shl ebx, 16
    mov bx, [F_AX]
    ret

    .macro REPORT step
    mov eax, \step
    out 0x80, eax
    .endm

start:
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    mov word ptr [CALL_RECORD], 0
    mov word ptr [CALL_RECORD + 2], FRAME
    mov word ptr [CALL_RECORD + 4], 0x80
    mov word ptr [F_ES], 0
    mov word ptr [F_DS], 0

    mov word ptr [F_AX], 0x0800
    call int13
    REPORT 0x400
    movzx ebx, word ptr [F_DX]
    shl ebx, 16
    mov bx, [F_CX]
    REPORT 0x401

    mov word ptr [F_AX], 0x0202
    mov word ptr [F_CX], 0x0001
    mov word ptr [F_DX], 0x0080
    mov word ptr [F_BX], 0x3000
    call int13
    REPORT 0x410

    mov word ptr [F_AX], 0x0301
    mov word ptr [F_CX], 0x0003
    mov word ptr [F_DX], 0x0080
    mov word ptr [F_BX], 0x4000
    call int13
    REPORT 0x420

    mov byte ptr [PACKET], 16
    mov byte ptr [PACKET + 1], 0
    mov word ptr [PACKET + 2], 2
    mov word ptr [PACKET + 4], 0x5000
    mov word ptr [PACKET + 6], 0
    mov dword ptr [PACKET + 8], 100
    mov dword ptr [PACKET + 12], 0
    mov word ptr [F_SI], PACKET
    mov word ptr [F_AX], 0x4200
    call int13
    REPORT 0x430

    mov word ptr [PACKET + 2], 1
    mov word ptr [PACKET + 4], 0x4000
    mov dword ptr [PACKET + 8], 200
    mov word ptr [F_AX], 0x4300
    call int13
    REPORT 0x440

    mov word ptr [PARAMS], 0x1E
    mov word ptr [F_SI], PARAMS
    mov word ptr [F_AX], 0x4800
    call int13
    REPORT 0x450

    mov word ptr [F_AX], 0x4100
    mov word ptr [F_BX], 0x55AA
    call int13
    REPORT 0x460
    movzx ebx, word ptr [F_CX]
    shl ebx, 16
    mov bx, [F_BX]
    REPORT 0x461
    hlt

    RESET_VECTOR
