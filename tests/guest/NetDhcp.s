# A firmware-sized guest for the host program's user network: it finds the
# network card at 00:05.0 (NE2000/RTL8029, virtio-net, 82545EM or 82574L),
# gives it its windows, drives it by polling, gets an address by DHCP
# (discover, offer, request, ack), reports it on COM1, answers ARP for it
# and echoes the first UDP datagram to port 5007 back to its sender, then
# turns the machine off. With the byte at offset FFE0h set, an NE2000 card
# is switched to the paravirtual card and driven through that.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .equ COM1, 0x3F8
    .equ STACK, 0x7000
    .equ VARS, 0x8000
    .equ MAC, VARS                  # 6 bytes
    .equ MYIP, VARS + 8             # after the ack
    .equ OFFERIP, VARS + 12
    .equ SRVIP, VARS + 16
    .equ STATE, VARS + 20           # 0 discovering, 1 requesting, 2 bound
    .equ IOBASE, VARS + 24
    .equ SEND, VARS + 28            # the driver: ESI frame, ECX length
    .equ RECV, VARS + 32            # EDI buffer; EAX length, 0 for none
    .equ RXIDX, VARS + 36
    .equ TXIDX, VARS + 40
    .equ NEXTPKT, VARS + 44
    .equ ECHOED, VARS + 48
    .equ TXF, 0x10000               # the frame being sent
    .equ RXF, 0x11000               # the frame received
    .equ NIC, 0x2800                # 00:05.0
    .equ IO_BAR, 0xC000
    .equ MMIO_BAR, 0xFE800000
    .equ XID, 0x3544484E
    .equ GUEST_PORT, 5007
    .equ FRAME_MIN, 60
    .equ DHCP_FRAME, 14 + 576       # a whole BOOTP record with its options area
    # virtio: rings of 256 entries, 16 receive buffers of 2 KB
    .equ VQ_RX, 0x20000
    .equ VQ_TX, 0x30000
    .equ VQ_AVAIL, 0x1000
    .equ VQ_USED, 0x2000
    .equ VQ_BUFS, 0x40000
    .equ VQ_TXBUF, 0x50000
    .equ VQ_HDR, 10
    # e1000: 16 receive and 8 transmit legacy descriptors
    .equ E_RXRING, 0x60000
    .equ E_RXBUFS, 0x61000
    .equ E_TXRING, 0x70000
    .equ E_TXBUF, 0x71000

    .equ IDT_BASE, 0                # no interrupts are taken

    REAL_MODE_START
    COM1_INIT
    PROTECTED_MODE_ENTRY
    cld
    mov edi, VARS
    xor eax, eax
    mov ecx, 64
    rep stosd
    mov eax, NIC
    call cfg_read
    cmp eax, 0x802910EC
    je ne2k_found
    cmp eax, 0x10001AF4
    je virtio_found
    cmp eax, 0x100F8086
    je e1000_found
    cmp eax, 0x10D38086
    je e1000_found
    mov esi, offset no_card + SEG_BASE
    call puts
    jmp off

# The card's send and receive routines chosen; on to the common part.
    .macro DRIVER send, recv
    mov dword ptr [SEND], offset \send + SEG_BASE
    mov dword ptr [RECV], offset \recv + SEG_BASE
    jmp card_ready
    .endm

# --- the common part ---

card_ready:
    mov esi, offset mac_text + SEG_BASE
    call puts
    mov ebx, MAC
    mov ecx, 6
1:  movzx eax, byte ptr [ebx]
    call put_hex8
    inc ebx
    dec ecx
    jz 2f
    mov al, ':'
    call putc
    jmp 1b
2:  call crlf
    call dhcp
    mov esi, offset dhcp_text + SEG_BASE
    call puts
    mov ebx, MYIP
    call put_ip
    call crlf
serve:
    call poll_frame
    cmp byte ptr [ECHOED], 0
    je serve
    mov esi, offset echo_text + SEG_BASE
    call puts
off:
    S5_POWER_OFF
    mov esi, offset still_on + SEG_BASE
    call puts
1:  cli
    hlt
    jmp 1b

# Discover until offered, request until acknowledged; each sent again
# after a second without an answer.
dhcp:
    mov dword ptr [STATE], 0
.Ldhcp_send:
    mov ebp, [STATE]
    call send_dhcp
    mov ebx, 100                    # 100 x 10 ms
    call tick_start
.Ldhcp_poll:
    call poll_frame
    cmp dword ptr [STATE], 2
    je .Ldhcp_done
    cmp ebp, [STATE]
    jne .Ldhcp_send                 # offered: the request goes at once
    call tick_over
    jz .Ldhcp_poll
    call tick_start
    dec ebx
    jnz .Ldhcp_poll
    jmp .Ldhcp_send
.Ldhcp_done:
    ret

# TXF = the discover (STATE 0) or the request (STATE 1), sent.
send_dhcp:
    call clear_tx
    mov edi, TXF
    mov eax, 0xFFFFFFFF
    mov [edi], eax                  # to everyone
    mov [edi + 4], ax
    call put_src_mac
    mov word ptr [edi + 12], 0x0008 # IPv4
    mov byte ptr [edi + 14], 0x45
    mov word ptr [edi + 16], 0x4002 # 576, big-endian
    mov byte ptr [edi + 22], 64
    mov byte ptr [edi + 23], 17
    mov dword ptr [edi + 30], 0xFFFFFFFF
    mov word ptr [edi + 34], 0x4400 # 68
    mov word ptr [edi + 36], 0x4300 # 67
    mov word ptr [edi + 38], 0x2C02 # 556
    lea esi, [edi + 14]
    call ip_checksum
    lea ebx, [edi + 42]
    mov dword ptr [ebx], 0x00060101 # request, Ethernet, 6-byte address
    mov dword ptr [ebx + 4], XID
    mov word ptr [ebx + 10], 0x0080 # broadcast reply
    mov eax, [MAC]
    mov [ebx + 28], eax
    mov ax, [MAC + 4]
    mov [ebx + 32], ax
    mov dword ptr [ebx + 236], 0x63538263
    lea edx, [ebx + 240]
    mov word ptr [edx], 0x0135      # message type
    mov byte ptr [edx + 2], 1       # discover
    add edx, 3
    cmp dword ptr [STATE], 0
    je 1f
    mov byte ptr [edx - 1], 3       # request
    mov word ptr [edx], 0x0432      # requested address
    mov eax, [OFFERIP]
    mov [edx + 2], eax
    mov word ptr [edx + 6], 0x0436  # server
    mov eax, [SRVIP]
    mov [edx + 8], eax
    add edx, 12
1:  mov byte ptr [edx], 255
    mov esi, TXF
    mov ecx, DHCP_FRAME
    jmp dword ptr [SEND]

clear_tx:
    push edi
    mov edi, TXF
    xor eax, eax
    mov ecx, 2048 / 4
    rep stosd
    pop edi
    ret

# EDI = TXF, addressed back to the sender of RXF.
reply_header:
    mov edi, TXF
    mov eax, [RXF + 6]
    mov [edi], eax
    mov ax, [RXF + 10]
    mov [edi + 4], ax
put_src_mac:
    mov eax, [MAC]
    mov [edi + 6], eax
    mov ax, [MAC + 4]
    mov [edi + 10], ax
    ret

# The checksum of the 20-byte IP header at ESI, stored in it.
ip_checksum:
    push ecx
    mov word ptr [esi + 10], 0
    xor eax, eax
    xor edx, edx
    mov ecx, 10
1:  mov dx, [esi]
    add eax, edx
    add esi, 2
    loop 1b
    sub esi, 20
    mov edx, eax
    shr edx, 16
    and eax, 0xFFFF
    add eax, edx
    mov edx, eax
    shr edx, 16
    add eax, edx
    not eax
    mov [esi + 10], ax
    pop ecx
    ret

# One received frame, if any, handled: DHCP answers, ARP requests for our
# address, UDP datagrams to GUEST_PORT.
poll_frame:
    pushad
    mov edi, RXF
    call dword ptr [RECV]
    test eax, eax
    jz .Lpoll_done
    mov ecx, eax
    cmp ecx, 42
    jb .Lpoll_done
    cmp word ptr [RXF + 12], 0x0608
    je .Larp
    cmp word ptr [RXF + 12], 0x0008
    jne .Lpoll_done
    cmp byte ptr [RXF + 14], 0x45
    jne .Lpoll_done
    cmp byte ptr [RXF + 23], 17
    jne .Lpoll_done
    cmp word ptr [RXF + 36], 0x4400 # to port 68
    je .Lbootp
    cmp word ptr [RXF + 36], ((GUEST_PORT & 0xFF) << 8) | (GUEST_PORT >> 8)
    jne .Lpoll_done
    cmp dword ptr [STATE], 2
    jne .Lpoll_done
    mov eax, [RXF + 30]
    cmp eax, [MYIP]
    jne .Lpoll_done
    # The echo: addresses and ports swapped, which leaves both checksums
    # as they are.
    mov edi, TXF
    mov esi, RXF
    push ecx
    rep movsb
    pop ecx
    call reply_header
    mov eax, [RXF + 26]
    mov edx, [RXF + 30]
    mov [edi + 26], edx
    mov [edi + 30], eax
    mov ax, [RXF + 34]
    mov dx, [RXF + 36]
    mov [edi + 34], dx
    mov [edi + 36], ax
    mov esi, TXF
    call dword ptr [SEND]
    mov byte ptr [ECHOED], 1
    jmp .Lpoll_done
.Lbootp:
    cmp byte ptr [RXF + 42], 2
    jne .Lpoll_done
    cmp dword ptr [RXF + 46], XID
    jne .Lpoll_done
    cmp dword ptr [RXF + 42 + 236], 0x63538263
    jne .Lpoll_done
    # Options: the message type into BL, the server into EDX.
    lea esi, [RXF + 42 + 240]
    lea ebp, [RXF + ecx]
    xor ebx, ebx
    xor edx, edx
1:  cmp esi, ebp
    jae 3f
    movzx eax, byte ptr [esi]
    cmp al, 255
    je 3f
    inc esi
    test al, al
    jz 1b
    movzx ecx, byte ptr [esi]
    inc esi
    cmp al, 53
    jne 2f
    mov bl, [esi]
2:  cmp al, 54
    jne 4f
    mov edx, [esi]
4:  add esi, ecx
    jmp 1b
3:  mov eax, [RXF + 42 + 16]        # yiaddr
    cmp dword ptr [STATE], 0
    jne 5f
    cmp bl, 2                       # offer
    jne .Lpoll_done
    mov [OFFERIP], eax
    mov [SRVIP], edx
    mov dword ptr [STATE], 1
    jmp .Lpoll_done
5:  cmp dword ptr [STATE], 1
    jne .Lpoll_done
    cmp bl, 5                       # ack
    jne .Lpoll_done
    mov [MYIP], eax
    mov dword ptr [STATE], 2
    jmp .Lpoll_done
.Larp:
    cmp word ptr [RXF + 20], 0x0100 # request
    jne .Lpoll_done
    mov eax, [MYIP]
    test eax, eax
    jz .Lpoll_done
    cmp eax, [RXF + 38]
    jne .Lpoll_done
    call clear_tx
    call reply_header
    mov word ptr [edi + 12], 0x0608
    mov dword ptr [edi + 14], 0x00080100
    mov dword ptr [edi + 18], 0x02000406
    mov eax, [MAC]
    mov [edi + 22], eax
    mov ax, [MAC + 4]
    mov [edi + 26], ax
    mov eax, [MYIP]
    mov [edi + 28], eax
    mov eax, [RXF + 22]             # the asker's addresses
    mov [edi + 32], eax
    mov ax, [RXF + 26]
    mov [edi + 36], ax
    mov eax, [RXF + 28]
    mov [edi + 38], eax
    mov esi, TXF
    mov ecx, FRAME_MIN
    call dword ptr [SEND]
.Lpoll_done:
    popad
    ret

# A 10 ms one-shot on PIT counter 2; tick_over: ZF clear once it ended.
tick_start:
    push eax
    PIT2_ONE_SHOT_10MS
    in al, 0x61
    or al, 1
    out 0x61, al
    pop eax
    ret

tick_over:
    push eax
    in al, 0x61
    test al, 0x20
    pop eax
    ret

# --- NE2000/RTL8029, and the paravirtual card it turns into ---

ne2k_found:
    call io_window
    cmp byte ptr [SEG_BASE + pv_mode], 0
    jne pv_start
    mov edx, [IOBASE]
    add dx, 0x1F
    in al, dx
    out dx, al                      # reset
    sub dx, 0x1F
    mov ecx, 100000
1:  add dx, 7
    in al, dx
    sub dx, 7
    test al, 0x80
    loopz 1b
    mov ebx, offset ne2k_init_table + SEG_BASE
2:  movzx eax, byte ptr [ebx]
    cmp al, 0xFF
    je 3f
    mov edx, [IOBASE]
    add edx, eax
    mov al, [ebx + 1]
    out dx, al
    add ebx, 2
    jmp 2b
3:  # The station address from the PROM, doubled in word mode.
    mov ax, 0
    mov ecx, 12
    call ne2k_remote
    mov al, 0x0A                    # remote read, started
    call ne2k_cr
    mov edx, [IOBASE]
    add edx, 0x10
    mov edi, MAC
    mov ecx, 6
4:  in ax, dx
    stosb
    loop 4b
    mov al, 0x61                    # page 1
    call ne2k_cr
    mov ecx, 0
5:  mov edx, [IOBASE]
    lea edx, [edx + ecx + 1]
    mov al, [MAC + ecx]
    out dx, al
    inc ecx
    cmp ecx, 6
    jb 5b
    mov edx, [IOBASE]
    add edx, 7
    mov al, 0x47                    # CURR
    out dx, al
    mov byte ptr [NEXTPKT], 0x47
    mov al, 0x22                    # page 0, started
    call ne2k_cr
    mov edx, [IOBASE]
    add edx, 0x0D
    xor al, al                      # TCR: normal
    out dx, al
    DRIVER ne2k_send, ne2k_recv

ne2k_init_table:
    .byte 0x00, 0x21                # CR: page 0, stopped, no DMA
    .byte 0x0E, 0x49                # DCR: words, FIFO 8
    .byte 0x0A, 0, 0x0B, 0
    .byte 0x0C, 0x04                # RCR: broadcasts
    .byte 0x0D, 0x02                # TCR: loopback while set up
    .byte 0x04, 0x40                # TPSR
    .byte 0x01, 0x46, 0x02, 0x80    # PSTART, PSTOP
    .byte 0x03, 0x46                # BNRY
    .byte 0x07, 0xFF                # ISR
    .byte 0x0F, 0x00                # IMR: polled
    .byte 0xFF

ne2k_cr:
    mov edx, [IOBASE]
    out dx, al
    ret

# Remote DMA address AX, count ECX.
ne2k_remote:
    push eax
    mov edx, [IOBASE]
    add edx, 8
    out dx, al
    inc edx
    mov al, ah
    out dx, al
    inc edx
    mov al, cl
    out dx, al
    inc edx
    mov al, ch
    out dx, al
    pop eax
    ret

ne2k_wait_rdc:
    mov edx, [IOBASE]
    add edx, 7
    push ecx
    mov ecx, 100000
1:  in al, dx
    test al, 0x40
    loopz 1b
    pop ecx
    mov al, 0x40
    out dx, al
    ret

ne2k_send:
    pushad
    cmp ecx, FRAME_MIN
    jae 1f
    mov ecx, FRAME_MIN
1:  inc ecx
    and ecx, ~1
    push ecx
    mov ax, 0x4000
    call ne2k_remote
    mov al, 0x12                    # remote write, started
    call ne2k_cr
    mov edx, [IOBASE]
    add edx, 0x10
    shr ecx, 1
    rep outsw
    call ne2k_wait_rdc
    pop ecx
    mov edx, [IOBASE]
    add edx, 4
    mov al, 0x40
    out dx, al                      # TPSR
    inc edx
    mov al, cl
    out dx, al
    inc edx
    mov al, ch
    out dx, al
    mov al, 0x26                    # transmit, started, no DMA
    call ne2k_cr
    mov edx, [IOBASE]
    add edx, 7
    mov ecx, 100000
2:  in al, dx
    test al, 0x0A                   # sent or failed
    loopz 2b
    mov al, 0x0A
    out dx, al
    popad
    ret

ne2k_recv:
    push ebx
    push ecx
    push edx
    push edi
    mov al, 0x62                    # page 1
    call ne2k_cr
    mov edx, [IOBASE]
    add edx, 7
    in al, dx                       # CURR
    mov bl, al
    mov al, 0x22
    call ne2k_cr
    xor eax, eax
    cmp bl, [NEXTPKT]
    je 9f
    mov ah, [NEXTPKT]
    mov al, 0
    mov ecx, 4
    call ne2k_remote
    mov al, 0x0A
    call ne2k_cr
    mov edx, [IOBASE]
    add edx, 0x10
    in ax, dx                       # status, next page
    mov bl, ah
    in ax, dx                       # length with the header
    movzx ecx, ax
    call ne2k_wait_rdc
    sub ecx, 4
    push ecx
    inc ecx
    and ecx, ~1
    mov ah, [NEXTPKT]
    mov al, 4
    call ne2k_remote
    mov al, 0x0A
    call ne2k_cr
    mov edx, [IOBASE]
    add edx, 0x10
    shr ecx, 1
    rep insw
    call ne2k_wait_rdc
    mov [NEXTPKT], bl
    dec bl
    cmp bl, 0x46
    jae 1f
    mov bl, 0x7F
1:  mov edx, [IOBASE]
    add edx, 3
    mov al, bl
    out dx, al                      # BNRY
    pop eax
9:  pop edi
    pop edx
    pop ecx
    pop ebx
    ret

pv_start:
    mov edx, [IOBASE]
    mov eax, 0x4D4E400E             # into the paravirtual card
    out dx, eax
    mov ax, 0x0100                  # the station address to read
    out dx, ax
    add edx, 6
    mov edi, MAC
    mov ecx, 6
    rep insb
    sub edx, 6
    mov ax, 0x0001                  # receiving on
    out dx, ax
    DRIVER pv_send, pv_recv

pv_send:
    pushad
    cmp ecx, FRAME_MIN
    jae 1f
    mov ecx, FRAME_MIN
1:  mov edx, [IOBASE]
    add edx, 4
    mov eax, ecx
    out dx, ax                      # transmit begin: the length
    add edx, 2
    rep outsb                       # the frame through the data port
    sub edx, 6
    mov eax, 0x86034575             # the kick
    out dx, eax
    popad
    ret

pv_recv:
    push ecx
    push edx
    mov edx, [IOBASE]
    add edx, 4
    in eax, dx                      # the next frame's length
    test eax, eax
    jz 1f
    mov ecx, eax
    add edx, 2
    rep insb
1:  pop edx
    pop ecx
    ret

# The I/O window at IO_BAR, I/O decode and bus mastering on.
io_window:
    mov eax, NIC | 0x10
    mov ecx, IO_BAR | 1
    call cfg_write
    mov eax, NIC | 0x04
    mov cx, 0x0005
    call cfg_write16
    mov dword ptr [IOBASE], IO_BAR
    ret

# --- virtio-net, legacy interface ---

virtio_found:
    call io_window
    mov edx, IO_BAR + 18            # status
    xor al, al
    out dx, al                      # reset
    mov al, 1
    out dx, al                      # acknowledged
    mov al, 3
    out dx, al                      # driver
    mov edx, IO_BAR + 4
    mov eax, 1 << 5                 # the station address in the configuration
    out dx, eax
    mov edx, IO_BAR + 20
    mov edi, MAC
1:  in al, dx
    stosb
    inc edx
    cmp edx, IO_BAR + 26
    jb 1b
    mov edi, VQ_RX
    xor eax, eax
    mov ecx, 0x20000 / 4
    rep stosd
    # Receive descriptors: 16 buffers the device writes, all offered.
    xor ecx, ecx
1:  mov eax, ecx
    shl eax, 4
    lea ebx, [VQ_RX + eax]
    mov eax, ecx
    shl eax, 11
    add eax, VQ_BUFS
    mov [ebx], eax
    mov dword ptr [ebx + 4], 0
    mov dword ptr [ebx + 8], 2048
    mov word ptr [ebx + 12], 2      # device-writable
    mov [VQ_RX + VQ_AVAIL + 4 + ecx * 2], cx
    inc ecx
    cmp ecx, 16
    jb 1b
    mov word ptr [VQ_RX + VQ_AVAIL + 2], 16
    mov edx, IO_BAR + 14
    xor ax, ax
    out dx, ax                      # queue 0
    mov edx, IO_BAR + 8
    mov eax, VQ_RX >> 12
    out dx, eax
    mov edx, IO_BAR + 14
    mov ax, 1
    out dx, ax                      # queue 1
    mov edx, IO_BAR + 8
    mov eax, VQ_TX >> 12
    out dx, eax
    mov edx, IO_BAR + 18
    mov al, 7                       # driver ready
    out dx, al
    mov edx, IO_BAR + 16
    xor ax, ax
    out dx, ax                      # receive buffers there
    DRIVER virtio_send, virtio_recv

virtio_send:
    pushad
    mov edi, VQ_TXBUF
    xor eax, eax
    mov [edi], eax
    mov [edi + 4], eax
    mov [edi + 8], ax
    add edi, VQ_HDR
    push ecx
    rep movsb
    pop ecx
    add ecx, VQ_HDR
    mov dword ptr [VQ_TX], VQ_TXBUF
    mov dword ptr [VQ_TX + 4], 0
    mov [VQ_TX + 8], ecx
    mov word ptr [VQ_TX + 12], 0
    movzx eax, word ptr [VQ_TX + VQ_AVAIL + 2]
    movzx ebx, al
    mov word ptr [VQ_TX + VQ_AVAIL + 4 + ebx * 2], 0
    inc eax
    mov [VQ_TX + VQ_AVAIL + 2], ax
    mov edx, IO_BAR + 16
    push eax
    mov ax, 1
    out dx, ax
    pop eax
    # The buffer is the device's until the used ring gives it back.
    mov ecx, 10000000
1:  cmp ax, [VQ_TX + VQ_USED + 2]
    je 2f
    pause
    dec ecx
    jnz 1b
2:  popad
    ret

virtio_recv:
    push ebx
    push ecx
    push edx
    push esi
    push edi
    xor eax, eax
    mov bx, [RXIDX]
    cmp bx, [VQ_RX + VQ_USED + 2]
    je 9f
    movzx ebx, bl
    mov esi, [VQ_RX + VQ_USED + 4 + ebx * 8]    # the chain's head
    mov ecx, [VQ_RX + VQ_USED + 8 + ebx * 8]    # its length
    inc word ptr [RXIDX]
    push esi
    shl esi, 11
    add esi, VQ_BUFS + VQ_HDR
    sub ecx, VQ_HDR
    push ecx
    rep movsb
    pop eax
    pop esi
    # The buffer offered again.
    movzx ebx, byte ptr [VQ_RX + VQ_AVAIL + 2]
    mov [VQ_RX + VQ_AVAIL + 4 + ebx * 2], si
    inc word ptr [VQ_RX + VQ_AVAIL + 2]
    push eax
    mov edx, IO_BAR + 16
    xor ax, ax
    out dx, ax
    pop eax
9:  pop edi
    pop esi
    pop edx
    pop ecx
    pop ebx
    ret

# --- 82545EM and 82574L, legacy descriptors ---

e1000_found:
    mov eax, NIC | 0x10
    mov ecx, MMIO_BAR
    call cfg_write
    mov eax, NIC | 0x04
    mov cx, 0x0006                  # memory decode, bus mastering
    call cfg_write16
    mov ebx, MMIO_BAR
    mov dword ptr [ebx + 0xD8], 0xFFFFFFFF  # IMC: polled
    or dword ptr [ebx], 0x60        # CTRL: link up, speed detection
    mov eax, [ebx + 0x5400]         # RAL0/RAH0, from the EEPROM; the
    mov [MAC], eax                  # registers take whole dwords
    mov eax, [ebx + 0x5404]
    mov [MAC + 4], ax
    mov edi, E_RXRING
    xor eax, eax
    mov ecx, 0x20000 / 4
    rep stosd
    xor ecx, ecx
1:  mov eax, ecx
    shl eax, 10
    add eax, E_RXBUFS
    mov [E_RXRING + ecx * 8], eax   # 16-byte descriptors: two steps of 8
    add ecx, 2
    cmp ecx, 32
    jb 1b
    mov dword ptr [ebx + 0x2800], E_RXRING
    mov dword ptr [ebx + 0x2804], 0
    mov dword ptr [ebx + 0x2808], 16 * 16
    mov dword ptr [ebx + 0x2810], 0
    mov dword ptr [ebx + 0x2818], 15
    mov dword ptr [ebx + 0x0100], 0x04008002   # RCTL: on, broadcasts, CRC stripped, 2 KB
    mov dword ptr [ebx + 0x3800], E_TXRING
    mov dword ptr [ebx + 0x3804], 0
    mov dword ptr [ebx + 0x3808], 8 * 16
    mov dword ptr [ebx + 0x3810], 0
    mov dword ptr [ebx + 0x3818], 0
    mov dword ptr [ebx + 0x0400], 0x0004010A   # TCTL: on, pad short frames
    DRIVER e1000_send, e1000_recv

e1000_send:
    pushad
    mov edi, E_TXBUF
    push ecx
    rep movsb
    pop ecx
    mov ebx, [TXIDX]
    shl ebx, 4
    add ebx, E_TXRING
    mov dword ptr [ebx], E_TXBUF
    mov dword ptr [ebx + 4], 0
    mov [ebx + 8], cx
    mov word ptr [ebx + 10], 0x0B00 # EOP, FCS, status report
    mov dword ptr [ebx + 12], 0
    mov eax, [TXIDX]
    inc eax
    and eax, 7
    mov [TXIDX], eax
    mov [MMIO_BAR + 0x3818], eax    # TDT
    mov ecx, 10000000
1:  test byte ptr [ebx + 12], 1     # done
    jnz 2f
    pause
    dec ecx
    jnz 1b
2:  popad
    ret

e1000_recv:
    push ebx
    push ecx
    push esi
    push edi
    xor eax, eax
    mov ebx, [RXIDX]
    shl ebx, 4
    add ebx, E_RXRING
    test byte ptr [ebx + 12], 1     # done
    jz 9f
    movzx ecx, word ptr [ebx + 8]
    mov esi, [ebx]
    push ecx
    rep movsb
    pop eax
    mov byte ptr [ebx + 12], 0
    mov ecx, [RXIDX]
    mov [MMIO_BAR + 0x2818], ecx    # RDT: the descriptor is the card's again
    inc ecx
    and ecx, 15
    mov [RXIDX], ecx
9:  pop edi
    pop esi
    pop ecx
    pop ebx
    ret

# --- output ---

putc:
    push edx
    mov dx, COM1
    out dx, al
    pop edx
    ret

puts:
    push eax
1:  lodsb
    test al, al
    jz 2f
    call putc
    jmp 1b
2:  pop eax
    ret

crlf:
    mov al, 13
    call putc
    mov al, 10
    jmp putc

put_hex8:
    push eax
    shr al, 4
    call 1f
    pop eax
    and al, 15
1:  add al, '0'
    cmp al, '9'
    jbe putc
    add al, 'a' - '9' - 1
    jmp putc

# The address at EBX in dotted decimal.
put_ip:
    xor ecx, ecx
1:  movzx eax, byte ptr [ebx + ecx]
    call put_dec
    inc ecx
    cmp ecx, 4
    je 2f
    mov al, '.'
    call putc
    jmp 1b
2:  ret

put_dec:
    push ebx
    push ecx
    push edx
    mov ebx, 10
    xor ecx, ecx
1:  xor edx, edx
    div ebx
    push edx
    inc ecx
    test eax, eax
    jnz 1b
2:  pop eax
    add al, '0'
    call putc
    loop 2b
    pop edx
    pop ecx
    pop ebx
    ret

    CONFIG_ROUTINES

    FLAT_GDT
    IDT_POINTER 0

no_card:    .asciz "no network card at 00:05.0\r\n"
mac_text:   .asciz "card "
dhcp_text:  .asciz "DHCP "
echo_text:  .asciz "UDP echoed\r\n"
still_on:   .asciz "still on\r\n"

    .org 0xFFE0
pv_mode:
    .byte 0
    RESET_VECTOR
