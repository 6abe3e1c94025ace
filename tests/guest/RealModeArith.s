# A real-mode guest program for the emulator: integer arithmetic, shifts,
# moves, decimal adjust, multiply and divide and near branches, with its
# results in memory. Loaded at a segment boundary with CS = DS = ES = SS,
# it starts at offset 0 and ends with HLT.
    .code16
    .intel_syntax noprefix
    .text

start:
    # The sum of sixteen words into DX:AX.
    xor ax, ax
    xor dx, dx
    mov si, offset words
    mov cx, 16
1:  add ax, [si]
    adc dx, 0
    add si, 2
    loop 1b
    mov [sum_lo], ax
    mov [sum_hi], dx

    # Twenty 32-bit Fibonacci numbers: XADD steps the pair.
    mov di, offset fib
    xor eax, eax
    mov ebx, 1
    mov cx, 20
2:  mov [di], eax
    xadd ebx, eax
    add di, 4
    loop 2b

    # Euclid's algorithm with 32-bit DIV.
    mov eax, 39627
    mov ebx, 17094
3:  xor edx, edx
    div ebx
    mov eax, ebx
    mov ebx, edx
    test ebx, ebx
    jnz 3b
    mov [gcd], eax

    # Packed BCD 4789 + 5368, a byte at a time.
    mov al, 0x89
    add al, 0x68
    daa
    mov [bcd], al
    mov al, 0x47
    adc al, 0x53
    daa
    mov [bcd + 1], al
    setc byte ptr [bcd + 2]

    # The hex digits of a word through XLAT.
    mov bx, offset hexdigits
    mov dx, 0xBEEF
    mov di, offset hexstr
    mov cx, 4
4:  rol dx, 4
    mov al, dl
    and al, 0x0F
    xlat
    mov [di], al
    inc di
    loop 4b

    # Set bits counted through the carry; the largest of three by CMOV;
    # the highest set bit.
    mov eax, 0xF0F0A5C3
    xor ecx, ecx
5:  shr eax, 1
    adc ecx, 0
    test eax, eax
    jnz 5b
    mov [popcount], cx
    mov ax, 300
    mov bx, 7000
    mov dx, 512
    cmp bx, ax
    cmova ax, bx
    cmp dx, ax
    cmova ax, dx
    mov [maximum], ax
    mov eax, 0x00012345
    bsr ecx, eax
    mov [highest], cx

    # Signed division and ASCII adjust after multiply.
    mov ax, -1234
    cwd
    mov bx, 7
    idiv bx
    mov [quotient], ax
    mov [remainder], dx
    mov al, 0x9C
    aam
    mov [aam_result], ax
    imul ax, [words + 2], -3
    mov [product], ax
    hlt

# The results, at fixed offsets the test reads.
    .org 0x200
sum_lo:     .word 0
sum_hi:     .word 0
gcd:        .long 0
bcd:        .byte 0, 0, 0, 0
popcount:   .word 0
maximum:    .word 0
highest:    .word 0
quotient:   .word 0
remainder:  .word 0
aam_result: .word 0
hexstr:     .byte 0, 0, 0, 0
product:    .word 0
    .org 0x220
fib:        .fill 20, 4, 0

# The inputs.
    .org 0x300
words:      .word 1000, 2000, 0xFFFF, 0x8000, 12345, 54321, 7, 0xFFF0
            .word 42, 0xABCD, 0x1234, 999, 65000, 31000, 1, 0x7FFF
hexdigits:  .ascii "0123456789ABCDEF"
