# A guest program that goes through the tools gate at CPL 0 (real mode):
# the RDPMC handshake, a one-shot ping, a chunked request whose buffer
# crosses a 4 KB boundary, the port gate's presence, the HID events the
# host posted, time synchronisation and the EFI variable store. Loaded as
# the 64 KB segment F000 and started at F000:FFF0. Each checkpoint is EAX
# on port 0x80 with its observation in EBX:
#   1-3   handshake: EAX, EBX, ECX afterwards
#   4-5   ping: status (EDI), output size (EDX)
#   6-7   chunked resolution request at 0x2FF8: status, the answer's word 12
#   8     port gate presence: AX | BX << 16
#   9-11  HID request: output size, bytes copied, the first event's first word
#   12-13 time synchronisation: status, the record's first word
#   14-17 EFI variable written, read back: statuses, data, size
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ PING, 0x1000
    .equ CHUNKED, 0x2FF8
    .equ HID, 0x4000
    .equ TIME, 0x5000
    .equ EFI_REQ, 0x6000
    .equ EFI_NAME, 0x6100
    .equ EFI_DATA, 0x6200
    .equ EFI_BACK, 0x6300
    .equ PORT_KEY, 0x564D

    REAL_MODE_START
    mov es, ax

    mov eax, 0x5F9E652
    mov ebx, eax
    xor ecx, ecx
    xor edx, edx
    xor esi, esi
    xor edi, edi
    rdpmc
    mov ebp, ecx
    mov ecx, ebx
    mov ebx, eax
    CHECK 1
    mov ebx, ecx
    CHECK 2
    mov ebx, ebp
    CHECK 3

    # One-shot ping: 16 bytes in, room for 64.
    mov dword ptr [PING], 2
    mov eax, 0x5F9E653
    mov ebx, 16
    mov esi, 16
    mov edx, 64
    mov edi, PING
    rdpmc
    mov ebp, edx
    mov ebx, edi
    CHECK 4
    mov ebx, ebp
    CHECK 5

    # A resolution request of 1024 x 768 eight bytes before a page
    # boundary: two input chunks, then the answer.
    mov dword ptr [CHUNKED], 11
    mov dword ptr [CHUNKED + 4], 0
    mov dword ptr [CHUNKED + 8], 2
    mov dword ptr [CHUNKED + 12], (768 << 13) | 1024
    mov eax, 0x5F9E649
    xor ebx, ebx
    mov edx, 16
    mov esi, 64
    mov edi, CHUNKED
    rdpmc
    mov ebx, eax
    CHECK 6
    mov ebx, [CHUNKED + 12]
    CHECK 7

    # The port gate's presence.
    mov bx, PORT_KEY
    xor ax, ax
    mov dx, 0xFEB0
    in ax, dx
    shl ebx, 16
    mov bx, ax
    CHECK 8

    # HID events: room for 100 bytes of events.
    mov dword ptr [HID], 1
    mov dword ptr [HID + 4], 0
    mov dword ptr [HID + 8], 8
    mov dword ptr [HID + 12], 0
    mov dword ptr [HID + 16], 1
    mov dword ptr [HID + 20], 100
    mov dword ptr [HID + 24], 0
    mov eax, 0x5F9E653
    mov ebx, 28
    mov esi, 28
    mov edx, 200
    mov edi, HID
    rdpmc
    mov ebx, edx
    CHECK 9
    mov ebx, [HID + 20]
    CHECK 10
    mov ebx, [HID + 24]
    CHECK 11

    # Time synchronisation, a record of version 0x68 (128 bytes).
    mov dword ptr [TIME], 12
    mov dword ptr [TIME + 8], 0
    mov dword ptr [TIME + 0x90], 0x68
    mov eax, 0x5F9E653
    mov ebx, 0x98
    mov esi, 0x98
    mov edx, 0x100
    mov edi, TIME
    rdpmc
    mov ebx, edi
    CHECK 12
    mov ebx, [TIME + 16]
    CHECK 13

    # An EFI variable "Boot" of 8 bytes written, then read back.
    mov dword ptr [EFI_NAME], 0x006F0042
    mov dword ptr [EFI_NAME + 4], 0x0074006F
    mov dword ptr [EFI_DATA], 0x12345678
    mov dword ptr [EFI_DATA + 4], 0x9ABCDEF0
    mov word ptr [EFI_REQ], 0x11
    mov dword ptr [EFI_REQ + 4], EFI_NAME
    mov dword ptr [EFI_REQ + 8], 0
    mov dword ptr [EFI_REQ + 12], 4
    mov dword ptr [EFI_REQ + 16], 0x8BE4DF61
    mov dword ptr [EFI_REQ + 32], 7
    mov dword ptr [EFI_REQ + 36], EFI_DATA
    mov dword ptr [EFI_REQ + 40], 0
    mov dword ptr [EFI_REQ + 44], 8
    call efi
    CHECK 14
    mov word ptr [EFI_REQ], 0x10
    mov dword ptr [EFI_REQ + 32], 0
    mov dword ptr [EFI_REQ + 36], EFI_BACK
    mov dword ptr [EFI_REQ + 44], 64
    call efi
    CHECK 15
    mov ebx, [EFI_BACK]
    CHECK 16
    mov ebx, [EFI_REQ + 44]
    CHECK 17
    hlt

# Generic command 9 with the request at ESI; EBX = EAX afterwards.
efi:
    mov eax, 0x7B6AF8E
    mov ebx, 7
    mov edx, 9
    mov esi, EFI_REQ
    rdpmc
    mov ebx, eax
    ret

    RESET_VECTOR
