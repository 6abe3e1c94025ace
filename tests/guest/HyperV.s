# A guest program that uses the Hyper-V interface as a Windows kernel does:
# in 32-bit protected mode it writes its OS id,
# enables the hypercall page and the reference TSC page, and makes the
# hypercalls the way the page's code leaves them to the monitor: the three
# 64-bit operands pushed (input value, input GPA, output GPA, low words
# first in memory) and EDX 8, at the checkpoint where the page's RDPMC
# would enter the tools gate. The test plays the gate there. Each call's
# checkpoint after it gives EDX:EAX and the stack's change.
# Checkpoints on port 0x80: EAX the step, EBX what the step observed.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x9000
    .set HCPAGE, 0x20000              # the hypercall page
    .set REFTSC, 0x21000              # the reference TSC page
    .set INPUT, 0x22000               # flush input block and its list
    .set EDGE, 0x23FF8                # an input block across its page's end
    .set SAVED_ESP, 0x3000
    .set MSR_OS_ID, 0x40000000
    .set MSR_HYPERCALL, 0x40000001
    .set MSR_REF_TSC, 0x40000021

    # A hypercall: input value hi:lo, input GPA; the gate's call at \step.
    .macro HVCALL step, inhi, inlo, gpa
    mov [SAVED_ESP], esp
    push 0                            # output GPA
    push 0
    push 0                            # input GPA
    push \gpa
    push \inhi                        # input value
    push \inlo
    mov edx, 8
    CHECK \step
    mov ebx, eax
    mov ecx, edx
    mov eax, \step + 1
    out 0x80, eax                     # EBX: result low word
    mov ebx, ecx
    mov eax, \step + 2
    out 0x80, eax                     # EBX: result high word
    mov ebx, [SAVED_ESP]
    sub ebx, esp
    mov eax, \step + 3
    out 0x80, eax                     # EBX: 0 when the operands were taken
    mov esp, [SAVED_ESP]
    .endm

start:
    PROTECTED_MODE_ENTRY
    mov ecx, MSR_OS_ID
    mov edx, 0x00010406               # vendor 1, Windows NT 6.1
    mov eax, 0x01000000
    wrmsr
    mov ecx, MSR_HYPERCALL
    mov eax, HCPAGE + 1
    xor edx, edx
    wrmsr
    rdmsr
    mov ebx, eax
    CHECK 2                           # page | enabled
    mov ebx, [HCPAGE]
    CHECK 3                           # the code's first bytes
    mov ebx, [HCPAGE + 0xFFC]
    CHECK 4                           # the mirror record's magic

    mov ecx, MSR_REF_TSC
    mov eax, REFTSC + 1
    xor edx, edx
    wrmsr
    mov ebx, [REFTSC]
    CHECK 5                           # sequence
    mov ebx, [REFTSC + 8]
    CHECK 6                           # scale, low word
    mov ebx, [REFTSC + 12]
    CHECK 7                           # scale, high word

    HVCALL 10, 0, 7, 0                # the idle notification

    mov dword ptr [INPUT], 0          # address space
    mov dword ptr [INPUT + 4], 0
    mov dword ptr [INPUT + 8], 2      # flags: every address space
    mov dword ptr [INPUT + 12], 0
    mov dword ptr [INPUT + 16], 1     # processor mask
    mov dword ptr [INPUT + 20], 0
    mov dword ptr [INPUT + 24], 0x400000
    mov dword ptr [INPUT + 28], 0
    mov dword ptr [INPUT + 32], 0x500001
    mov dword ptr [INPUT + 36], 0
    mov dword ptr [INPUT + 40], 0x600000
    mov dword ptr [INPUT + 44], 0
    HVCALL 20, 3, 3, INPUT            # flush list, 3 repetitions
    HVCALL 30, 0, 2, INPUT            # flush address space
    HVCALL 40, 0, 0x99, 0             # an unknown call
    HVCALL 50, 0, 2, EDGE             # input across its page's end

    mov ecx, MSR_OS_ID
    xor eax, eax
    xor edx, edx
    wrmsr                             # the interface goes off
    HVCALL 60, 0, 7, 0
    hlt

    FLAT_GDT
    IDT_POINTER 0x3FF

    .code16
    RESET_VECTOR
