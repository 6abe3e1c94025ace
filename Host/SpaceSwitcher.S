// The host driver's space switcher. It runs in user mode for real: only the
// stack pointer changes between the VCPU thread's own stack and the VCPU's
// monitor stack. A frame on the monitor stack, from its lowest address: the
// 16 general-register slots (R15 .. R8, RDI, RSI, RBP, a slot for RSP, RBX,
// RDX, RCX, RAX), RFLAGS and the address to return to; the first entry's
// frame is the one monitor initialisation prepared.

#define CTX_HOST_RSP            0x00
#define CTX_MON_RSP             0x08
#define HDR_HOST_CONTEXT        0x04

#define FUNCTION(name) \
    .globl name; .hidden name; .type name, @function; name:
#define END(name) .size name, . - name

    .text
    .globl  HostSwitchCode
    .hidden HostSwitchCode
HostSwitchCode:

// void HostSwitchEnterMonitor(SwitchHostContext* ctx, uint64_t monRsp)
FUNCTION(HostSwitchEnterMonitor)
    pushq   %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    subq    $8, %rsp
    movq    %rsp, CTX_HOST_RSP(%rdi)
    movq    %rsi, CTX_MON_RSP(%rdi)
    movq    %rdi, %rbx
    jmp     ResumeMonitor
END(HostSwitchEnterMonitor)

// RBX = the host context: continue the monitor from its frame.
ResumeMonitor:
    movq    CTX_MON_RSP(%rbx), %rsp
    movq    %rsp, %rbp
    andq    $-16, %rsp
    movq    %rbx, %rdi
    callq   HostSwitchArrivedMonitor
    movq    %rbp, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %r11
    popq    %r10
    popq    %r9
    popq    %r8
    popq    %rdi
    popq    %rsi
    popq    %rbp
    addq    $8, %rsp
    popq    %rbx
    popq    %rdx
    popq    %rcx
    popq    %rax
    popfq
    ret

// Called by the monitor with the switcher buffer in RBX: keeps the
// monitor's frame, answers the request on the thread's own stack, and
// resumes the monitor or leaves it for good through HostSwitchEnterMonitor.
FUNCTION(HostSwitchEntry)
    pushfq
    pushq   %rax
    pushq   %rcx
    pushq   %rdx
    pushq   %rbx
    pushq   $0
    pushq   %rbp
    pushq   %rsi
    pushq   %rdi
    pushq   %r8
    pushq   %r9
    pushq   %r10
    pushq   %r11
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    addq    HDR_HOST_CONTEXT(%rbx), %rbx
    movq    %rsp, CTX_MON_RSP(%rbx)
    movq    %rbx, %rdi
    callq   HostSwitchLeavingMonitor
    movq    CTX_HOST_RSP(%rbx), %rsp
    movq    %rbx, %rdi
    callq   HostSwitchServe
    testl   %eax, %eax
    jnz     ResumeMonitor
    addq    $8, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
END(HostSwitchEntry)

    .section .note.GNU-stack, "", @progbits
