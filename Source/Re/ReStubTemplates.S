// The stub templates: 32-bit code copied into the translation cache and
// patched there. A 32-bit patch point holds 0x5352NNNN (NNNN = its
// reference kind) until it is patched. Each template is followed by its
// reference list (16-byte records: kind, offset, size) in the order the
// patchers count them, and by the body offsets of its roll points.
#include "Re/ReShareOffsets.h"

    .code32
    .section .rodata.ReStubTemplates, "a"

.macro RE_TEMPLATE kind
    .balign 16
    .globl ReStubBody_\kind
    .hidden ReStubBody_\kind
ReStubBody_\kind:
.endm

.macro RE_TEMPLATE_END kind
    .globl ReStubBodyEnd_\kind
    .hidden ReStubBodyEnd_\kind
ReStubBodyEnd_\kind:
    .balign 8
    .globl ReStubRefs_\kind
    .hidden ReStubRefs_\kind
ReStubRefs_\kind:
.endm

// A reference at label `at` of the template `kind`.
.macro RE_REF kind, ref, at, size
    .long \ref
    .quad \at - ReStubBody_\kind
    .long \size
.endm

.macro RE_ROLLS kind
    .long 0
    .quad -1
    .long 0
    .globl ReStubRolls_\kind
    .hidden ReStubRolls_\kind
ReStubRolls_\kind:
.endm

.macro RE_ROLL kind, at
    .quad \at - ReStubBody_\kind
.endm

.macro RE_ROLLS_END
    .quad -1
.endm

// The placeholder of a 32-bit patch point.
.macro RE_PLACEHOLDER ref
    .long 0x53520000 + \ref
.endm

// The standard exit: the exit reference is the address behind the jump.
.macro RE_EXIT kind, n
ReExitRef\n\()_\kind = . + 7
    movl $(0x53520000 + 5), %gs:RE_GS_EXIT_REF
ReFmcRel\n\()_\kind = . + 1
    .byte 0xE9
    RE_PLACEHOLDER 7
    nop
.endm

// unsafe16: an INT 0x18 that traps into the monitor, which emulates the
// instruction.
RE_TEMPLATE UNSAFE16
    int $0x18
    nop
RE_TEMPLATE_END UNSAFE16
RE_ROLLS UNSAFE16
    RE_ROLL UNSAFE16, ReStubBody_UNSAFE16
RE_ROLLS_END

// sysseg3.vec: a VCPU's entry frame (ESP, SS, EIP, CS) as data, then the
// entry through it; its code segment has the copy as its base.
RE_TEMPLATE SYSSEG3VEC
    .long 0             // ESP
    .word 0             // SS
    .long 0             // EIP
    .word 0             // CS
    .fill 8, 1, 0
SysSegEntry:
    lss %cs:0, %esp
    ljmp *%cs:6
RE_TEMPLATE_END SYSSEG3VEC
RE_ROLLS SYSSEG3VEC
    RE_ROLL SYSSEG3VEC, SysSegEntry
RE_ROLLS_END

// fmc.vec: every stub exit enters the monitor here.
RE_TEMPLATE FMCVEC
    movb $4, %gs:RE_GS_FMC_COMMAND
    mov %cs, %gs:RE_GS_FMC_CS
    mov %ss, %gs:RE_GS_FMC_SS
    movl %esp, %gs:RE_GS_FMC_ESP
    sysenter
RE_TEMPLATE_END FMCVEC
RE_ROLLS FMCVEC
    RE_ROLL FMCVEC, ReStubBody_FMCVEC
RE_ROLLS_END

// jmp.ib2m: ECX holds the branch target, EAX the entry tried (bit 2: the
// slot's second). Tries the second entry once, then exits.
RE_TEMPLATE JMPIB2M
    lahf
Ib2mTest:
    btl $2, %eax
    jb Ib2mMiss
    sahf
Ib2mSecond:
    movzwl %cx, %eax
    leal 4(,%eax,8), %eax
Ib2mCacheOff = . + 3
    .byte 0x65, 0xFF, 0xA0      // jmp *%gs:disp32(%eax)
    RE_PLACEHOLDER 28
Ib2mMiss:
    sahf
Ib2mExit:
    RE_EXIT JMPIB2M, 1
Ib2mCr3Exit:
    RE_EXIT JMPIB2M, 2
RE_TEMPLATE_END JMPIB2M
    RE_REF JMPIB2M, 28, Ib2mCacheOff, 4
    RE_REF JMPIB2M, 25, Ib2mCr3Exit, 11
    RE_REF JMPIB2M, 5, ReExitRef1_JMPIB2M, 4
    RE_REF JMPIB2M, 7, ReFmcRel1_JMPIB2M, 4
    RE_REF JMPIB2M, 5, ReExitRef2_JMPIB2M, 4
    RE_REF JMPIB2M, 7, ReFmcRel2_JMPIB2M, 4
RE_ROLLS JMPIB2M
    RE_ROLL JMPIB2M, ReStubBody_JMPIB2M
    RE_ROLL JMPIB2M, Ib2mTest
    RE_ROLL JMPIB2M, Ib2mSecond
    RE_ROLL JMPIB2M, Ib2mMiss
    RE_ROLL JMPIB2M, Ib2mExit
    RE_ROLL JMPIB2M, Ib2mCr3Exit
RE_ROLLS_END

    .section .note.GNU-stack, "", @progbits
