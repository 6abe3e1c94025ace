// Low-level routines that need exact control of registers and flags. They
// use nothing but user-mode instructions, so the hosted build runs them as
// they are. Record offsets are checked against the C++ layouts in
// LowLevel.cpp.

#include "HwAsmCommon.h"

// MonJmpCtx
#define JMP_RIP     0
#define JMP_RSP     8
#define JMP_RBP     16
#define JMP_RBX     24
#define JMP_RCX     32
#define JMP_RDI     40
#define JMP_RSI     48
#define JMP_R8      56
#define JMP_R9      64
#define JMP_R10     72
#define JMP_R11     80
#define JMP_R12     88
#define JMP_R13     96
#define JMP_R14     104
#define JMP_R15     112
#define JMP_VALUE   120

// GuardedAccessRecovery
#define REC_VECTOR  0
#define REC_RESUME  8
#define REC_MARKER  16
#define GUARDED_ACCESS_MARKER 0x31415926

// CallRegFrame
#define RF_RAX      0
#define RF_RBX      8
#define RF_RCX      16
#define RF_RDX      24
#define RF_RDI      32
#define RF_RSI      40
#define RF_RFLAGS   48

// FpuCopyRecovery
#define FCR_RESUME  0
#define FCR_RSP     8
#define FCR_ARMED   16
#define FCR_VECTOR  20

// CF, PF, AF, ZF, SF and OF: cleared before the call (CALL_FLAGS_KEEP_MASK).
#define CALL_FLAGS_CLEARED 0x8D5

#define FUNCTION(name) \
    .globl name; .hidden name; .type name, @function; name:
#define END(name) .size name, . - name

    .text

// u64 MonSetJmp(MonJmpCtx* ctx, u64 value)
FUNCTION(MonSetJmp)
    movq    (%rsp), %rax
    movq    %rax, JMP_RIP(%rdi)
    leaq    8(%rsp), %rax
    movq    %rax, JMP_RSP(%rdi)
    movq    %rbp, JMP_RBP(%rdi)
    movq    %rbx, JMP_RBX(%rdi)
    movq    %rcx, JMP_RCX(%rdi)
    movq    %rdi, JMP_RDI(%rdi)
    movq    %rsi, JMP_RSI(%rdi)
    movq    %r8, JMP_R8(%rdi)
    movq    %r9, JMP_R9(%rdi)
    movq    %r10, JMP_R10(%rdi)
    movq    %r11, JMP_R11(%rdi)
    movq    %r12, JMP_R12(%rdi)
    movq    %r13, JMP_R13(%rdi)
    movq    %r14, JMP_R14(%rdi)
    movq    %r15, JMP_R15(%rdi)
    movq    %rsi, JMP_VALUE(%rdi)
    xorl    %eax, %eax
    ret
END(MonSetJmp)

// void MonLongJmp(MonJmpCtx* ctx, u64 result, u64* valueOut)
FUNCTION(MonLongJmp)
    movq    JMP_VALUE(%rdi), %rax
    movq    %rax, (%rdx)
    movq    %rsi, %rax
    movq    JMP_RIP(%rdi), %rdx         // RDX is not part of the context
    movq    JMP_RSP(%rdi), %rsp
    movq    JMP_RBP(%rdi), %rbp
    movq    JMP_RBX(%rdi), %rbx
    movq    JMP_RCX(%rdi), %rcx
    movq    JMP_RSI(%rdi), %rsi
    movq    JMP_R8(%rdi), %r8
    movq    JMP_R9(%rdi), %r9
    movq    JMP_R10(%rdi), %r10
    movq    JMP_R11(%rdi), %r11
    movq    JMP_R12(%rdi), %r12
    movq    JMP_R13(%rdi), %r13
    movq    JMP_R14(%rdi), %r14
    movq    JMP_R15(%rdi), %r15
    movq    JMP_RDI(%rdi), %rdi
    jmpq    *%rdx
END(MonLongJmp)

// u64 GetReturnAddress()
FUNCTION(GetReturnAddress)
    movq    (%rsp), %rax
    ret
END(GetReturnAddress)

// void MonUnwindCapture(u64 regs[3]): the caller's RIP, RSP and RBP as
// they are once the call returns, where a stack walk starts.
FUNCTION(MonUnwindCapture)
    movq    (%rsp), %rax
    movq    %rax, 0(%rdi)
    leaq    8(%rsp), %rax
    movq    %rax, 8(%rdi)
    movq    %rbp, 16(%rdi)
    ret
END(MonUnwindCapture)

// u64 CallWithRaxArg(fn, u64 arg)
FUNCTION(CallWithRaxArg)
    pushq   %rbp
    movq    %rsp, %rbp
    movq    %rdi, %r11
    movq    %rsi, %rdi
    movq    %rsi, %rax
    callq   *%r11
    popq    %rbp
    ret
END(CallWithRaxArg)

// u64 CallWithFlags(fn, u64 arg, u64 flags)
FUNCTION(CallWithFlags)
    pushq   %rbp
    movq    %rsp, %rbp
    movq    %rdi, %r11
    movq    %rsi, %rdi
    pushfq
    popq    %rax
    andq    $~CALL_FLAGS_CLEARED, %rax
    orq     %rdx, %rax
    pushq   %rax
    popfq                               // nothing may touch the flags from here to the call
    callq   *%r11
    pushfq
    popq    %rax
    cld                                 // the C convention wants DF clear on return
    popq    %rbp
    ret
END(CallWithFlags)

// RSI the frame, R11 the function, the frame's address also at
// \frameSlot(%rsp) once two words are pushed: loads RAX, RBX, RCX, RDX, RDI,
// RSI and the arithmetic flags from the frame, calls, and stores them back.
.macro CALL_WITH_REG_FRAME frameSlot
    pushfq
    popq    %rax
    andq    $~CALL_FLAGS_CLEARED, %rax
    orq     RF_RFLAGS(%rsi), %rax
    pushq   %rax
    movq    RF_RAX(%rsi), %rax
    movq    RF_RBX(%rsi), %rbx
    movq    RF_RCX(%rsi), %rcx
    movq    RF_RDX(%rsi), %rdx
    movq    RF_RDI(%rsi), %rdi
    movq    RF_RSI(%rsi), %rsi
    popfq
    callq   *%r11
    pushfq
    pushq   %rsi
    movq    \frameSlot(%rsp), %rsi
    movq    %rax, RF_RAX(%rsi)
    movq    %rbx, RF_RBX(%rsi)
    movq    %rcx, RF_RCX(%rsi)
    movq    %rdx, RF_RDX(%rsi)
    movq    %rdi, RF_RDI(%rsi)
    popq    %rax
    movq    %rax, RF_RSI(%rsi)
    popq    %rax
    movq    %rax, RF_RFLAGS(%rsi)
    cld
.endm

// void CallWithRegFrame(fn, CallRegFrame* frame)
FUNCTION(CallWithRegFrame)
    pushq   %rbp
    movq    %rsp, %rbp
    pushq   %rbx
    pushq   %rsi                        // the frame, for after the call
    movq    %rdi, %r11
    CALL_WITH_REG_FRAME 16
    popq    %rsi
    popq    %rbx
    popq    %rbp
    ret
END(CallWithRegFrame)

// u32 FpuCallCopy(fn, CallRegFrame* frame, FpuCopyRecovery* rec)
// CallWithRegFrame with rec armed. A fault in the code makes the monitor's
// exception path resume at the recovery exit with RSP as recorded here and
// the vector in the record.
FUNCTION(FpuCallCopy)
    PUSH_CALLEE_SAVED
    leaq    40(%rsp), %rbp              // the frame, as a prologue sets it
    pushq   %rdx                        // the record, 16(%rsp) below
    pushq   %rsi                        // the frame, 8(%rsp) below
    subq    $8, %rsp
    leaq    .Lfpu_recover(%rip), %rax
    movq    %rax, FCR_RESUME(%rdx)
    movq    %rsp, FCR_RSP(%rdx)
    movl    $0, FCR_VECTOR(%rdx)
    movl    $1, FCR_ARMED(%rdx)
    movq    %rdi, %r11
    CALL_WITH_REG_FRAME 24
    movq    16(%rsp), %rdx
    movl    $0, FCR_ARMED(%rdx)
    xorl    %eax, %eax
    jmp     .Lfpu_out
.Lfpu_recover:
    cld
    movq    16(%rsp), %rdx
    movl    $0, FCR_ARMED(%rdx)
    movl    FCR_VECTOR(%rdx), %eax
.Lfpu_out:
    addq    $24, %rsp
    POP_CALLEE_SAVED
    ret
END(FpuCallCopy)

// Arms the recovery record in \rec with \exit as the resume address.
.macro ARM_RECOVERY rec, exit
    leaq    \exit(%rip), %rax
    movl    $GUARDED_ACCESS_MARKER, REC_MARKER(\rec)
    movl    $0xFFFFFFFF, REC_VECTOR(\rec)
    movq    %rax, REC_RESUME(\rec)
.endm

.macro DISARM_RECOVERY rec
    movl    $0, REC_MARKER(\rec)
    movq    $0, REC_RESUME(\rec)
.endm

// i64 GuardedCmpXchgRaw(GuardedAccessRecovery* rec, void* addr,
//                       const void* expected, const void* newValue, u64 size)
// The page-fault path resumes at the recovery exit with every register as
// it was at the fault; the stack holds the saved RBX there.
FUNCTION(GuardedCmpXchgRaw)
    pushq   %rbx
    movq    %rdx, %r10
    movq    %rcx, %r11
    ARM_RECOVERY %rdi, .Lcx_recover
    cmpq    $1, %r8
    je      .Lcx_1
    cmpq    $2, %r8
    je      .Lcx_2
    cmpq    $4, %r8
    je      .Lcx_4
    cmpq    $8, %r8
    je      .Lcx_8
    movq    0(%r10), %rax
    movq    8(%r10), %rdx
    movq    0(%r11), %rbx
    movq    8(%r11), %rcx
    lock cmpxchg16b (%rsi)
    jmp     .Lcx_done
.Lcx_1:
    movb    (%r10), %al
    movb    (%r11), %cl
    lock cmpxchgb %cl, (%rsi)
    jmp     .Lcx_done
.Lcx_2:
    movw    (%r10), %ax
    movw    (%r11), %cx
    lock cmpxchgw %cx, (%rsi)
    jmp     .Lcx_done
.Lcx_4:
    movl    (%r10), %eax
    movl    (%r11), %ecx
    lock cmpxchgl %ecx, (%rsi)
    jmp     .Lcx_done
.Lcx_8:
    movq    (%r10), %rax
    movq    (%r11), %rcx
    lock cmpxchgq %rcx, (%rsi)
.Lcx_done:
    sete    %al
    movzbl  %al, %eax
    DISARM_RECOVERY %rdi
    popq    %rbx
    ret
.Lcx_recover:
    popq    %rbx
    movq    $-1, %rax
    ret
END(GuardedCmpXchgRaw)

// u64 GuardedRepMovsRaw(GuardedAccessRecovery* rec, void* dst, const void* src,
//                       u32 count, u64 unit)          unit 1, 2 or 4
// After a fault RCX holds the units not copied, as REP MOVS leaves it.
FUNCTION(GuardedRepMovsRaw)
    movq    %rdi, %r9
    ARM_RECOVERY %r9, .Lrm_recover
    movq    %rsi, %rdi
    movq    %rdx, %rsi
    movl    %ecx, %ecx
    cmpq    $4, %r8
    je      .Lrm_4
    cmpq    $2, %r8
    je      .Lrm_2
    rep movsb
    jmp     .Lrm_done
.Lrm_2:
    rep movsw
    jmp     .Lrm_done
.Lrm_4:
    rep movsl
.Lrm_done:
    DISARM_RECOVERY %r9
.Lrm_recover:
    movq    %rcx, %rax
    ret
END(GuardedRepMovsRaw)

    .section .note.GNU-stack, "", @progbits
