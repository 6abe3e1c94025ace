# A guest program that uses the KVM paravirtual interface as a Linux kernel
# does: in 32-bit protected mode it reads the signature and feature leaves,
# points the wall-clock MSR and its system-time MSR at pages of its own,
# reads the clock from the record (version, TSC delta scaled by mul and
# shift, system time) before and after a stretch of work and after the
# host changes the TSC rate at checkpoint 10, then makes the hypercalls:
# an unknown number, MMU operations, and an MSR pointing past its RAM.
# Checkpoints on port 0x80: EAX the step, EBX what the step observed.
    .code16
    .intel_syntax noprefix
    .text
    .include "Guest.inc"

    .set IDT_BASE, 0x1000
    .set STACK, 0x9000
    .set T1, 0x3000                   # clock readings, u64 each
    .set T2, 0x3008
    .set T3, 0x3010
    .set PVC, 0x20000                 # the system-time record
    .set WALL, 0x21000                # the wall-clock record
    .set OPS, 0x22000                 # MMU operations
    .set MSR_WALL, 0x4B564D00
    .set MSR_TIME, 0x4B564D01

start:
    PROTECTED_MODE_ENTRY
    mov eax, 0x40000000
    cpuid
    mov [T1], ecx
    mov [T1 + 4], edx
    CHECK 1                            # EBX "KVMK"
    mov ebx, [T1]
    CHECK 2                            # ECX "VMKV"
    mov ebx, [T1 + 4]
    CHECK 3                            # EDX "M"
    mov eax, 0x40000001
    cpuid
    mov ebx, eax
    CHECK 4                            # the clock features

    mov ecx, MSR_WALL
    mov eax, WALL
    xor edx, edx
    wrmsr
    mov ebx, [WALL]
    CHECK 5                            # version, even
    mov ebx, [WALL + 4]
    CHECK 6                            # seconds of the boot

    mov ecx, MSR_TIME
    mov eax, PVC + 1
    xor edx, edx
    wrmsr
    mov ebx, [PVC]
    CHECK 7                            # version
    movzx ebx, byte ptr [PVC + 29]
    CHECK 8                            # flags: TSC stable

    call read_clock
    mov [T1], eax
    mov [T1 + 4], edx
    mov ecx, 20000
1:  loop 1b
    call read_clock
    mov [T2], eax
    mov [T2 + 4], edx
    sub eax, [T1]
    sbb edx, [T1 + 4]
    mov ebx, edx
    not ebx
    shr ebx, 31                        # 1: the clock did not go back
    CHECK 9

    CHECK 10                           # the host changes the TSC rate here
    call read_clock
    mov [T3], eax
    mov [T3 + 4], edx
    sub eax, [T2]
    sbb edx, [T2 + 4]
    mov ebx, edx
    not ebx
    shr ebx, 31
    CHECK 11
    mov ebx, [PVC]
    CHECK 12                           # version after the change

    mov eax, 99
    vmcall
    mov ebx, eax
    CHECK 13                           # unknown hypercall: -1000

    mov dword ptr [OPS], 2             # flush TLB
    mov dword ptr [OPS + 4], 0
    mov dword ptr [OPS + 8], 2         # a second one, cut to 4 bytes
    mov eax, 2
    mov ebx, 12
    mov ecx, OPS
    xor edx, edx
    vmcall
    mov ebx, eax
    CHECK 14                           # bytes of operations performed

    mov ecx, MSR_TIME
    mov eax, 0xF0000001                # past RAM
    xor edx, edx
    wrmsr
    mov ebx, eax
    CHECK 15                           # -14
    mov ecx, MSR_TIME
    rdmsr
    mov ebx, eax
    CHECK 16                           # the record stays where it was

    mov ecx, MSR_TIME
    xor eax, eax
    xor edx, edx
    wrmsr
    rdmsr
    mov ebx, eax
    CHECK 17                           # turned off
    hlt

# EDX:EAX = the clock in nanoseconds, read from the record until its
# version was even and the same before and after.
read_clock:
    push esi
    push edi
    push ebx
    push ebp
1:  mov esi, [PVC]
    test esi, 1
    jnz 1b
    rdtsc
    sub eax, [PVC + 8]
    sbb edx, [PVC + 12]
    movsx ecx, byte ptr [PVC + 28]
    test ecx, ecx
    js 2f
    shld edx, eax, cl
    shl eax, cl
    jmp 3f
2:  neg ecx
    shrd eax, edx, cl
    shr edx, cl
3:  mov ebx, [PVC + 24]
    mov edi, edx
    mul ebx
    mov ebp, edx
    mov eax, edi
    mul ebx
    add eax, ebp
    adc edx, 0
    add eax, [PVC + 16]
    adc edx, [PVC + 20]
    cmp esi, [PVC]
    jne 1b
    pop ebp
    pop ebx
    pop edi
    pop esi
    ret

    FLAT_GDT
    IDT_POINTER 0x3FF

    .code16
    RESET_VECTOR
