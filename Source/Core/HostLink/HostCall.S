// The host-call channel's assembly: the call into a host function with its
// context in RBX, and the exception entries of the host-call IDT.

#define FUNCTION(name) \
    .globl name; .hidden name; .type name, @function; name:
#define END(name) .size name, . - name

#define HPC_EXCEPTION_VECTOR_STRIDE 32

    .text

// void CallHostWithContext(u64 fn, u64 value)
// The host's convention: the context arrives in RBX, which the host function
// preserves; it takes nothing else.
FUNCTION(CallHostWithContext)
    pushq   %rbx
    movq    %rsi, %rbx
    callq   *%rdi
    popq    %rbx
    ret
END(CallHostWithContext)

// One entry per vector, at HpcExceptionVectors + vector x stride. The
// processor leaves RSP at the interrupt frame: the error code first for the
// vectors that have one, then RIP.
.macro HPC_ENTRY vector
    .org    HpcExceptionVectors + \vector * HPC_EXCEPTION_VECTOR_STRIDE, 0xCC
    movl    $\vector, %edi
    xorl    %esi, %esi
    movq    (%rsp), %rdx
    jmp     HpcExceptionCommon
.endm

.macro HPC_ENTRY_ERROR_CODE vector
    .org    HpcExceptionVectors + \vector * HPC_EXCEPTION_VECTOR_STRIDE, 0xCC
    movl    $\vector, %edi
    movq    (%rsp), %rsi
    movq    8(%rsp), %rdx
    jmp     HpcExceptionCommon
.endm

    .balign HPC_EXCEPTION_VECTOR_STRIDE
    .globl  HpcExceptionVectors
    .hidden HpcExceptionVectors
    .type   HpcExceptionVectors, @function
HpcExceptionVectors:
    HPC_ENTRY 0
    HPC_ENTRY 1
    HPC_ENTRY 2
    HPC_ENTRY 3
    HPC_ENTRY 4
    HPC_ENTRY 5
    HPC_ENTRY 6
    HPC_ENTRY 7
    HPC_ENTRY_ERROR_CODE 8
    HPC_ENTRY_ERROR_CODE 10
    HPC_ENTRY_ERROR_CODE 11
    HPC_ENTRY_ERROR_CODE 12
    HPC_ENTRY_ERROR_CODE 13
    HPC_ENTRY_ERROR_CODE 14
    HPC_ENTRY 16
    HPC_ENTRY_ERROR_CODE 17
    HPC_ENTRY 18
    HPC_ENTRY 19
    .org    HpcExceptionVectors + 20 * HPC_EXCEPTION_VECTOR_STRIDE, 0xCC

// The report ends in the fatal call-out, from which the host does not
// return; if it does, the processor stops here.
HpcExceptionCommon:
    andq    $-16, %rsp
    callq   HpcExceptionReport
    callq   HpcExceptionHalt
END(HpcExceptionVectors)

    .section .note.GNU-stack, "", @progbits
