// The run loop's entry and exit paths: from the VCPU's trap frame at the top
// of its monitor stack into guest code, and from the monitor IDT's stubs
// into the dispatchers and back out through the exit tables.
//
// The segment-register moves and the IRETQ into guest code are the
// processor layer's (HwAsm.h): real instructions in the image, the
// stand-in's guest executor in the hosted build. Everything else runs as it
// is in both builds.
//
// Every trap frame lies 8 bytes off a 16-byte boundary (the processor
// aligns the stack before it pushes SS), so calls made with RSP at a frame
// first move RSP down by 8.

#include "HwAsm.h"

// GuestSwitchStack (checked in ExecutionEngine.cpp)
#define F_GS        0x00
#define F_FS        0x08
#define F_DS        0x10
#define F_ES        0x18
#define F_LINK      0x20
#define F_SAVEDEIP  0x80
#define F_HNDTYPE   0xA8
#define F_RIP       0xC0
#define F_CS        0xC8
// The four selectors and the link slot.
#define F_SEGS_AND_LINK 0x28

#define MON_CODE_SELECTOR       0xFF60
#define INTERRUPT_CALL_MARKER   0xDEAD00E3

#define FUNCTION(name) \
    .globl name; .hidden name; .type name, @function; name:
#define END(name) .size name, . - name

// From RSP at the link slot: the general registers, the three stub words
// and IRETQ into guest code.
.macro POP_REGS_AND_ENTER path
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
    addq    $8, %rsp                    // uSavedEip
    popq    %rbx
    popq    %rdx
    popq    %rcx
    popq    %rax
    addq    $24, %rsp                   // uHndType, uIntNo, uErrorNo
    HW_IRETQ_TO_GUEST \path
.endm

// The rest of the trap frame, below the stub's three words: the general
// registers, the link slot, the interrupted RIP in uSavedEip and the four
// selectors; then the monitor's data segments. RSP ends at the frame.
.macro BUILD_TRAP_FRAME
    PUSH_FRAME_REGS                     // uSavedEip's slot is overwritten below
    pushq   $0                          // link slot
    movq    F_RIP - F_LINK(%rsp), %rax
    movq    %rax, F_SAVEDEIP - F_LINK(%rsp)
    HW_PUSH_FRAME_SEGMENTS
    HW_LOAD_MONITOR_SEGMENTS
    cld
.endm

// Jumps through entry table `table` of `count` slots by EAX; a result
// beyond it goes to PrepareStartGuestEntry.
.macro DISPATCH table, count
    movl    %eax, %eax
    cmpq    $\count, %rax
    jae     PrepareStartGuestEntry
    leaq    \table(%rip), %rcx
    jmpq    *(%rcx,%rax,8)
.endm

    .text

// The space switcher's first entry returns here, with RSP at the VCPU's
// trap frame.
FUNCTION(VcpuStartEntry)
    jmp     FirstStartEntry
END(VcpuStartEntry)

// The first start, then the run loop's restart point: a restart long-jumps
// back to the MonSetJmp below, with RSP at the frame again.
FUNCTION(FirstStartEntry)
    subq    $8, %rsp
    callq   FirstStartInit
    callq   RunLoopRestartPoint
    movq    %rax, %rdi
    movq    %rdx, %rsi
    callq   MonSetJmp
    addq    $8, %rsp
    jmp     PrepareStartGuestEntry
END(FirstStartEntry)

FUNCTION(PrepareStartGuestEntry)
    subq    $8, %rsp
    callq   PrepareStartGuest
    addq    $8, %rsp
    DISPATCH GuestEntryTable, 8
END(PrepareStartGuestEntry)

FUNCTION(FastRestartInstrEntry)
    subq    $8, %rsp
    callq   FastRestartInstr
    addq    $8, %rsp
    DISPATCH GuestEntryTable, 8
END(FastRestartInstrEntry)

FUNCTION(EnterGuestWithSegs)
    HW_LOAD_FRAME_SEGMENTS HW_SEGS_GS_FS_DS_ES
    addq    $F_SEGS_AND_LINK, %rsp
    POP_REGS_AND_ENTER HW_ENTRY_WITH_SEGS
END(EnterGuestWithSegs)

FUNCTION(EnterGuestFsDsEs)
    HW_LOAD_FRAME_SEGMENTS HW_SEGS_FS_DS_ES
    addq    $F_SEGS_AND_LINK, %rsp
    POP_REGS_AND_ENTER HW_ENTRY_FS_DS_ES
END(EnterGuestFsDsEs)

FUNCTION(EnterGuestRegs)
    addq    $F_SEGS_AND_LINK, %rsp
    POP_REGS_AND_ENTER HW_ENTRY_REGS
END(EnterGuestRegs)

FUNCTION(EnterGuestRegsAlt)
    addq    $F_SEGS_AND_LINK, %rsp
    POP_REGS_AND_ENTER HW_ENTRY_REGS_ALT
END(EnterGuestRegsAlt)

FUNCTION(ResumeAfterInterrupt)
    HW_LOAD_FRAME_SEGMENTS HW_SEGS_DS_ES
    addq    $F_SEGS_AND_LINK, %rsp
    POP_REGS_AND_ENTER HW_ENTRY_AFTER_INTERRUPT
END(ResumeAfterInterrupt)

// Exceptions: monitor code resumes after its dispatch; guest code goes on
// through the exit table by the guest dispatch's result.
FUNCTION(CommonInterruptEntry)
    BUILD_TRAP_FRAME
    movq    %rsp, %rdi
    subq    $8, %rsp
    cmpw    $MON_CODE_SELECTOR, F_CS + 8(%rsp)
    jne     1f
    callq   DispatchMonitorException
    addq    $8, %rsp
    jmp     ResumeAfterInterrupt
1:  callq   DispatchGuestException
    addq    $8, %rsp
    DISPATCH FastSysctlExitTable, 4
END(CommonInterruptEntry)

// NMI and interrupts.
FUNCTION(CommonInterruptEntryAlt)
    BUILD_TRAP_FRAME
    movq    %rsp, %rdi
    movl    $INTERRUPT_CALL_MARKER, %eax
    pushq   %rax
    callq   ProcessInterrupt
    addq    $8, %rsp
    DISPATCH InterruptExitTable, 3
END(CommonInterruptEntryAlt)

// The fast system-call gates, entered by the guest's SYSENTER through the
// VCPU's MSR images: RSP at the RSP slot of the trap frame
// (IA32_SYSENTER_ESP), interrupts off. The pushed flags take IF, so the
// guest resumes with interrupts on; NT leaves the live flags before any
// call. The handler's result is a slot of FastSysctlExitTable.
#define RFLAGS_IF_BIT   0x200
#define RFLAGS_NT_BIT   0x4000
#define SYSENTER_FRAME_CODE 0x12

// The rest of a gate's trap frame, once RFLAGS, CS and RIP are pushed, and
// the handler's call and exit.
.macro SYSCTL_GATE_CALL handler
    pushq   $0                          // uErrorNo
    pushq   $0                          // uIntNo
    pushq   $SYSENTER_FRAME_CODE        // uHndType
    BUILD_TRAP_FRAME
    subq    $8, %rsp
    callq   \handler
    addq    $8, %rsp
    DISPATCH FastSysctlExitTable, 4
.endm

.macro SYSENTER_GATE handler
    pushfq
    testl   $RFLAGS_NT_BIT, (%rsp)
    jz      1f
    pushq   (%rsp)
    andl    $~RFLAGS_NT_BIT, (%rsp)
    popfq
1:  orl     $RFLAGS_IF_BIT, (%rsp)
    pushq   $0                          // CS: the handler sets it
    pushq   $0                          // RIP: the handler sets it
    SYSCTL_GATE_CALL \handler
.endm

FUNCTION(FastSysctlEntryUni)
    SYSENTER_GATE FastSysctlGateUni
END(FastSysctlEntryUni)

FUNCTION(FastSysctlEntryAlt)
    SYSENTER_GATE FastSysctlGateAlt
END(FastSysctlEntryAlt)

// The SYSCALL gates, entered by translated code's SYSCALL on hosts that
// take system calls by it (CSTAR in the MSR images): the guest's RSP and
// GS still live, RCX the return RIP, R11 the guest's flags, IF and NT
// cleared by SFMASK. Once on the VCPU's SYSCALL stack (its top - 8, the SS
// slot of the trap frame), R11 and RCX go where the processor's interrupt
// frame has RFLAGS and RIP, and the frame is the SYSENTER gates' one.
.macro SYSCALL_GATE handler
    HW_SYSCALL_GATE_STACK MonStateShareRecords // the guest's RSP in the RSP slot
    pushq   %r11                        // RFLAGS
    pushq   $0                          // CS: the handler sets it
    pushq   %rcx                        // RIP: past the SYSCALL
    SYSCTL_GATE_CALL \handler
.endm

FUNCTION(FastSysctlSyscallEntryUni)
    SYSCALL_GATE FastSysctlGateSyscallUni
END(FastSysctlSyscallEntryUni)

FUNCTION(FastSysctlSyscallEntryAlt)
    SYSCALL_GATE FastSysctlGateSyscallAlt
END(FastSysctlSyscallEntryAlt)

    .section .data.rel.ro, "aw"
    .p2align 3

    .globl GuestEntryTable
    .hidden GuestEntryTable
GuestEntryTable:
    .quad   EnterGuestRegsAlt
    .quad   EnterGuestWithSegs
    .quad   EnterGuestRegs
    .quad   PrepareStartGuestEntry
    .quad   PrepareStartGuestEntry
    .quad   FastRestartInstrEntry
    .quad   EnterGuestWithSegs
    .quad   EnterGuestFsDsEs
    .size GuestEntryTable, . - GuestEntryTable

    .globl InterruptExitTable
    .hidden InterruptExitTable
InterruptExitTable:
    .quad   ResumeAfterInterrupt
    .quad   PrepareStartGuestEntry
    .quad   FastRestartInstrEntry
    .size InterruptExitTable, . - InterruptExitTable

    .globl FastSysctlExitTable
    .hidden FastSysctlExitTable
FastSysctlExitTable:
    .quad   PrepareStartGuestEntry
    .quad   FastRestartInstrEntry
    .quad   EnterGuestWithSegs
    .quad   EnterGuestFsDsEs
    .size FastSysctlExitTable, . - FastSysctlExitTable

    .section .note.GNU-stack, "", @progbits
