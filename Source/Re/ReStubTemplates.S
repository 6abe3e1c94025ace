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

// The EAX prologue of kind `k`: saves EAX and the arithmetic flags (OF as
// a byte, the rest as LAHF's image), counts the stub's execution and puts
// both back. The counter's displacement is a byte for kinds below 5.
#define RE_SAVED_EAX 0x11AC
#define RE_SAVED_FLAGS 0x11B8
// The saves and the count alone: with `ecx` 1 ECX is saved too.
#define RE_SAVED_ECX 0x11B4
.macro RE_SAVE_COUNT kind, k, ecx=0
ReRollSave_\kind:
    movl %eax, %gs:RE_SAVED_EAX
.if \ecx
    movl %ecx, %gs:RE_SAVED_ECX
.endif
ReRollFlags_\kind:
    movb $0, %al
    seto %al
    lahf
    movl %eax, %gs:RE_SAVED_FLAGS
ReRollCount_\kind:
    movl %gs:RE_GS_STAT_OFF, %eax
    incl %gs:(\k * 28 + 4)(%eax)
.endm

// The arithmetic flags back from their image; EAX holds it afterwards.
.macro RE_RESTORE_FLAGS
    movl %gs:RE_SAVED_FLAGS, %eax
    rorb $1, %al
    sahf
.endm

.macro RE_PROLOGUE_EAX kind, k
    RE_SAVE_COUNT \kind, \k
    RE_RESTORE_FLAGS
    movl %gs:RE_SAVED_EAX, %eax
.endm

.macro RE_PROLOGUE_ROLLS kind
    RE_ROLL \kind, ReRollSave_\kind
    RE_ROLL \kind, ReRollFlags_\kind
    RE_ROLL \kind, ReRollCount_\kind
.endm

// unsafe: the generic exit of 32-bit code; the monitor emulates the
// instruction.
RE_TEMPLATE UNSAFE
    RE_PROLOGUE_EAX UNSAFE, 47
UnsafeExit:
    RE_EXIT UNSAFE, 1
RE_TEMPLATE_END UNSAFE
    RE_REF UNSAFE, 5, ReExitRef1_UNSAFE, 4
    RE_REF UNSAFE, 7, ReFmcRel1_UNSAFE, 4
RE_ROLLS UNSAFE
    RE_PROLOGUE_ROLLS UNSAFE
    RE_ROLL UNSAFE, UnsafeExit
RE_ROLLS_END

// jmp.rel: a JMP rel32 to the target's translation; unlinked, its
// displacement lands on its own last two bytes (FF FF: #UD).
RE_TEMPLATE JMPREL
    RE_PROLOGUE_EAX JMPREL, 6
JmpRelJmp:
    .byte 0xE9
JmpRelTarget:
    RE_PLACEHOLDER 13
RE_TEMPLATE_END JMPREL
    RE_REF JMPREL, 13, JmpRelTarget, 4
RE_ROLLS JMPREL
    RE_PROLOGUE_ROLLS JMPREL
    RE_ROLL JMPREL, JmpRelJmp
RE_ROLLS_END

// jmp16.rel: the same in 16-bit code, rel16 0xFFFE unlinked.
RE_TEMPLATE JMP16REL
    .byte 0xE9, 0xFE, 0xFF
RE_TEMPLATE_END JMP16REL
    RE_REF JMP16REL, 13, ReStubBody_JMP16REL + 1, 2
RE_ROLLS JMP16REL
    RE_ROLL JMP16REL, ReStubBody_JMP16REL
RE_ROLLS_END

// jmp.cc: the guest's condition as a near Jcc to the taken exit, then the
// fall-through exit; both unlinked until patched.
RE_TEMPLATE JMPCC
    RE_PROLOGUE_EAX JMPCC, 2
JccCond:
    .byte 0xF1, 0xF1
JccTaken:
    RE_PLACEHOLDER 9
JccNextJmp:
    .byte 0xE9
JccNext:
    RE_PLACEHOLDER 10
RE_TEMPLATE_END JMPCC
    RE_REF JMPCC, 8, JccCond, 2
    RE_REF JMPCC, 10, JccNext, 4
    RE_REF JMPCC, 9, JccTaken, 4
RE_ROLLS JMPCC
    RE_PROLOGUE_ROLLS JMPCC
    RE_ROLL JMPCC, JccCond
    RE_ROLL JMPCC, JccNextJmp
RE_ROLLS_END

// jmp16.cc (16-bit code): the condition jumps 3 bytes on to the taken
// exit; each exit is an INT 0x18 until linked.
RE_TEMPLATE JMP16CC
    .byte 0x00, 0x00, 0x03, 0x00
Jcc16Next:
    .byte 0xCD, 0x18, 0x90
Jcc16Taken:
    .byte 0xCD, 0x18, 0x90
RE_TEMPLATE_END JMP16CC
    RE_REF JMP16CC, 8, ReStubBody_JMP16CC, 2
    RE_REF JMP16CC, 10, Jcc16Next, 3
    RE_REF JMP16CC, 9, Jcc16Taken, 3
RE_ROLLS JMP16CC
    RE_ROLL JMP16CC, ReStubBody_JMP16CC
    RE_ROLL JMP16CC, Jcc16Next
    RE_ROLL JMP16CC, Jcc16Taken
RE_ROLLS_END

// call.rel: pushes the guest's return offset and jumps as jmp.rel does.
RE_TEMPLATE CALLREL
    RE_PROLOGUE_EAX CALLREL, 10
CallRelPush:
    .byte 0x68
CallRelReturn:
    RE_PLACEHOLDER 12
CallRelJmp:
    .byte 0xE9
CallRelTarget:
    RE_PLACEHOLDER 13
RE_TEMPLATE_END CALLREL
    RE_REF CALLREL, 12, CallRelReturn, 4
    RE_REF CALLREL, 13, CallRelTarget, 4
RE_ROLLS CALLREL
    RE_PROLOGUE_ROLLS CALLREL
    RE_ROLL CALLREL, CallRelPush
    RE_ROLL CALLREL, CallRelJmp
RE_ROLLS_END

// call16.rel (16-bit code): PUSH imm16, then JMP rel16.
RE_TEMPLATE CALL16REL
    .byte 0x68, 0x00, 0x00
Call16Jmp:
    .byte 0xE9, 0xFE, 0xFF
RE_TEMPLATE_END CALL16REL
    RE_REF CALL16REL, 12, ReStubBody_CALL16REL + 1, 2
    RE_REF CALL16REL, 13, Call16Jmp + 1, 2
RE_ROLLS CALL16REL
    RE_ROLL CALL16REL, ReStubBody_CALL16REL
    RE_ROLL CALL16REL, Call16Jmp
RE_ROLLS_END

// loop: the guest's LOOP between two exits that call the monitor until
// they are linked (each 16 bytes and a NOP).
RE_TEMPLATE LOOP
    RE_PROLOGUE_EAX LOOP, 8
LoopLoop:
    loop LoopTaken
LoopNext:
    RE_EXIT LOOP, 1
LoopTaken:
    RE_EXIT LOOP, 2
RE_TEMPLATE_END LOOP
    RE_REF LOOP, 10, LoopNext, 16
    RE_REF LOOP, 5, ReExitRef1_LOOP, 4
    RE_REF LOOP, 7, ReFmcRel1_LOOP, 4
    RE_REF LOOP, 9, LoopTaken, 16
    RE_REF LOOP, 5, ReExitRef2_LOOP, 4
    RE_REF LOOP, 7, ReFmcRel2_LOOP, 4
RE_ROLLS LOOP
    RE_PROLOGUE_ROLLS LOOP
    RE_ROLL LOOP, LoopLoop
    RE_ROLL LOOP, LoopNext
    RE_ROLL LOOP, LoopTaken
RE_ROLLS_END

// loop16 (16-bit code): LOOP over the fall-through exit to the taken one.
RE_TEMPLATE LOOP16
    .byte 0xE2, 0x03
Loop16Next:
    .byte 0xCD, 0x18, 0x90
Loop16Taken:
    .byte 0xCD, 0x18, 0x90
RE_TEMPLATE_END LOOP16
    RE_REF LOOP16, 9, Loop16Taken, 3
    RE_REF LOOP16, 10, Loop16Next, 3
RE_ROLLS LOOP16
    RE_ROLL LOOP16, ReStubBody_LOOP16
    RE_ROLL LOOP16, Loop16Next
    RE_ROLL LOOP16, Loop16Taken
RE_ROLLS_END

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


// The EAX-and-ECX prologue: the EAX prologue with ECX saved too. `reload`
// 0 leaves EAX as the flags' image (the body reloads it itself).
.macro RE_PROLOGUE_EAX_ECX kind, k, reload=1
    RE_SAVE_COUNT \kind, \k, 1
    RE_RESTORE_FLAGS
.if \reload
    movl %gs:RE_SAVED_EAX, %eax
.endif
.endm

// The slot of the rebuilt MOV EAX, (the guest's operand): its marker, then
// NOPs the rebuilt bytes overwrite.
.macro RE_OPERAND_SLOT
    RE_PLACEHOLDER 21
    .fill 12, 1, 0x90
.endm

// The jump through the indirect-branch cache: ECX the target, EAX the
// byte offset of the slot's first entry.
.macro RE_IB_JUMP kind
    movzwl %ax, %eax
    leal 0(,%eax,8), %eax
IbCacheOff_\kind = . + 3
    .byte 0x65, 0xFF, 0xA0      // jmp *%gs:disp32(%eax)
    RE_PLACEHOLDER 28
.endm

// call.ind: CALL r/m32. The target is loaded with the guest's own operand,
// the return offset pushed, then the cache is tried.
RE_TEMPLATE CALLIND
    RE_PROLOGUE_EAX_ECX CALLIND, 13
CallIndLoad:
    RE_OPERAND_SLOT
CallIndPush:
    .byte 0x68
    RE_PLACEHOLDER 12
CallIndJump:
    movl %eax, %ecx
    RE_IB_JUMP CALLIND
RE_TEMPLATE_END CALLIND
    RE_REF CALLIND, 21, CallIndLoad, 4
    RE_REF CALLIND, 12, CallIndPush + 1, 4
    RE_REF CALLIND, 28, IbCacheOff_CALLIND, 4
RE_ROLLS CALLIND
    RE_PROLOGUE_ROLLS CALLIND
    RE_ROLL CALLIND, CallIndLoad
    RE_ROLL CALLIND, CallIndJump
RE_ROLLS_END

// jmp.ind: JMP r/m32.
RE_TEMPLATE JMPIND
    RE_PROLOGUE_EAX_ECX JMPIND, 14
JmpIndLoad:
    RE_OPERAND_SLOT
    movl %eax, %ecx
    RE_IB_JUMP JMPIND
RE_TEMPLATE_END JMPIND
    RE_REF JMPIND, 21, JmpIndLoad, 4
    RE_REF JMPIND, 28, IbCacheOff_JMPIND, 4
RE_ROLLS JMPIND
    RE_PROLOGUE_ROLLS JMPIND
    RE_ROLL JMPIND, JmpIndLoad
RE_ROLLS_END

// ret: the return offset from the stack (a word with the operand-size
// prefix, which turns the NOP and MOV into MOVZX), the stack released,
// then the cache tried.
RE_TEMPLATE RET
    RE_PROLOGUE_EAX_ECX RET, 15, 0
RetLoad:
    nop
    movl (%esp), %ecx
    movzwl %cx, %eax
    leal 0(,%eax,8), %eax
RetRelease = . + 3
    .byte 0x8D, 0xA4, 0x24      // lea disp32(%esp), %esp
    RE_PLACEHOLDER 22
RetJump:
    .byte 0x65, 0xFF, 0xA0      // jmp *%gs:disp32(%eax)
    RE_PLACEHOLDER 28
RE_TEMPLATE_END RET
    RE_REF RET, 33, RetLoad, 4
    RE_REF RET, 22, RetRelease, 4
    RE_REF RET, 28, RetJump + 3, 4
RE_ROLLS RET
    RE_PROLOGUE_ROLLS RET
    RE_ROLL RET, RetLoad
    RE_ROLL RET, RetJump
RE_ROLLS_END

// jmp.idest: the entry of a block through the indirect-branch cache. ECX
// is compared with the block's offset and, on a page that is not global,
// the address space with the one the block was translated in, by adding
// negated constants and testing with JECXZ: the guest's flags stay.
#define RE_GS_GUEST_CR3 0x10
RE_TEMPLATE JMPIDEST
    .byte 0x8D, 0x89            // lea disp32(%ecx), %ecx
    RE_PLACEHOLDER 14
IdestCmp:
    jecxz IdestHit
    .byte 0x8D, 0x89
    RE_PLACEHOLDER 15
IdestMiss:
    .byte 0xE9
    RE_PLACEHOLDER 18
IdestHit:
    .byte 0xE9
    .long IdestEnter - (. + 4)
    movl %gs:RE_GS_GUEST_CR3, %ecx
    .byte 0x8D, 0x89
    RE_PLACEHOLDER 17
    jecxz IdestEnter
    .byte 0xB9                  // mov imm32, %ecx
    RE_PLACEHOLDER 16
    .byte 0xE9
    RE_PLACEHOLDER 19
IdestEnter:
    movl %gs:RE_SAVED_EAX, %eax
    movl %gs:RE_SAVED_ECX, %ecx
    .byte 0xE9
    RE_PLACEHOLDER 13
RE_TEMPLATE_END JMPIDEST
    RE_REF JMPIDEST, 14, ReStubBody_JMPIDEST + 2, 4
    RE_REF JMPIDEST, 15, IdestCmp + 4, 4
    RE_REF JMPIDEST, 18, IdestMiss + 1, 4
    RE_REF JMPIDEST, 20, IdestHit, 5
    RE_REF JMPIDEST, 17, IdestHit + 14, 4
    RE_REF JMPIDEST, 16, IdestHit + 21, 4
    RE_REF JMPIDEST, 19, IdestHit + 26, 4
    RE_REF JMPIDEST, 13, IdestEnter + 14, 4
RE_ROLLS JMPIDEST
    RE_ROLL JMPIDEST, ReStubBody_JMPIDEST
    RE_ROLL JMPIDEST, IdestCmp
    RE_ROLL JMPIDEST, IdestMiss
    RE_ROLL JMPIDEST, IdestHit
RE_ROLLS_END


// The guest's flags image: the monitor-owned flags (IF, TF, IOPL, ...) as
// the guest set them; and the interrupt-window request.
#define RE_GS_GUEST_FLAGS 0x100A
#define RE_GS_IRQ_WINDOW 0x1014
#define RE_OWNED_FLAGS 0x3B3300
#define RE_OWNED_FLAGS_NO_RF 0x3A3300

.macro RE_RESTORE_EAX
    RE_RESTORE_FLAGS
    movl %gs:RE_SAVED_EAX, %eax
.endm

// cli: IF leaves the guest's flags image.
RE_TEMPLATE CLI
    RE_SAVE_COUNT CLI, 38
    btrl $9, %gs:RE_GS_GUEST_FLAGS
    RE_RESTORE_EAX
RE_TEMPLATE_END CLI
RE_ROLLS CLI
    RE_PROLOGUE_ROLLS CLI
RE_ROLLS_END

// sti: IF joins the image, unless the monitor waits for it (exit).
RE_TEMPLATE STI
    RE_SAVE_COUNT STI, 39
    testb $1, %gs:RE_GS_IRQ_WINDOW
    jz StiSet
StiExit:
    RE_EXIT STI, 1
StiSet:
    btsl $9, %gs:RE_GS_GUEST_FLAGS
    RE_RESTORE_EAX
    nop
RE_TEMPLATE_END STI
    RE_REF STI, 5, ReExitRef1_STI, 4
    RE_REF STI, 7, ReFmcRel1_STI, 4
RE_ROLLS STI
    RE_PROLOGUE_ROLLS STI
RE_ROLLS_END

// popf: the arithmetic flags by the processor's own POPFD; a change of IF
// into the image; any other owned flag, or IF while the monitor waits for
// it, exits. The POPFD is the body's last instruction: a stop behind it is
// a stop in front of the next guest instruction, never one that would
// have the popped instruction emulated again.
RE_TEMPLATE POPF
    movl %ecx, %gs:RE_SAVED_ECX
PopfCount:
    movl %gs:RE_GS_STAT_OFF, %ecx
    incl %gs:(1 * 28 + 4)(%ecx)
    movl (%esp), %ecx
    xorl %gs:RE_GS_GUEST_FLAGS, %ecx
    andl $RE_OWNED_FLAGS_NO_RF, %ecx
    jz PopfDone
    testl $~0x200, %ecx
    jnz PopfExit
    xorl %ecx, %gs:RE_GS_GUEST_FLAGS
    testb $1, %gs:RE_GS_IRQ_WINDOW
    jz PopfDone
PopfExit:
    RE_EXIT POPF, 1
    xchg %ax, %ax               // never runs: keeps the body's length
PopfDone:
    movl %gs:RE_SAVED_ECX, %ecx
    popfl
RE_TEMPLATE_END POPF
    RE_REF POPF, 5, ReExitRef1_POPF, 4
    RE_REF POPF, 7, ReFmcRel1_POPF, 4
RE_ROLLS POPF
    RE_ROLL POPF, ReStubBody_POPF
    RE_ROLL POPF, PopfCount
RE_ROLLS_END

// pushf: the processor's PUSHFD with the owned flags of the image merged.
RE_TEMPLATE PUSHF
ReRollSave_PUSHF:
    movl %eax, %gs:RE_SAVED_EAX
ReRollFlags_PUSHF:
    movb $0, %al
    seto %al
    lahf
    movl %eax, %gs:RE_SAVED_FLAGS
PushfPush:
    pushfl
PushfCount:
    movl %gs:RE_GS_STAT_OFF, %eax
    incl %gs:(0 * 28 + 4)(%eax)
    andl $~RE_OWNED_FLAGS, (%esp)
    movl %gs:RE_GS_GUEST_FLAGS, %eax
    andl $RE_OWNED_FLAGS, %eax
    orl %eax, (%esp)
PushfRestore:
    RE_RESTORE_EAX
RE_TEMPLATE_END PUSHF
RE_ROLLS PUSHF
    RE_ROLL PUSHF, ReRollSave_PUSHF
    RE_ROLL PUSHF, ReRollFlags_PUSHF
    RE_ROLL PUSHF, PushfPush
    RE_ROLL PUSHF, PushfCount
    RE_ROLL PUSHF, PushfRestore
RE_ROLLS_END

// in.8, in.16, in.32: the monitor reads the port and the guest goes on in
// translated code behind the instruction.
.irp kind, IN8, IN16, IN32
RE_TEMPLATE \kind
    RE_EXIT \kind, 1
RE_TEMPLATE_END \kind
    RE_REF \kind, 5, ReExitRef1_\kind, 4
    RE_REF \kind, 7, ReFmcRel1_\kind, 4
RE_ROLLS \kind
    RE_ROLL \kind, ReStubBody_\kind
RE_ROLLS_END
.endr


// mov.fr.cr: MOV r32, CR0/CR2/CR3/CR4 answered from the control-register
// images: the placeholder and three NOPs become MOV r32, GS:[image].
RE_TEMPLATE MOVFRCR
    RE_PROLOGUE_EAX MOVFRCR, 4
MovFrCrRead:
    RE_PLACEHOLDER 11
    .fill 3, 1, 0x90
RE_TEMPLATE_END MOVFRCR
    RE_REF MOVFRCR, 11, MovFrCrRead, 4
RE_ROLLS MOVFRCR
    RE_PROLOGUE_ROLLS MOVFRCR
    RE_ROLL MOVFRCR, MovFrCrRead
RE_ROLLS_END

// mov.to.cr: MOV CR0, r32 leaves the value in the EAX save slot and exits.
RE_TEMPLATE MOVTOCR
    RE_PROLOGUE_EAX MOVTOCR, 5
MovToCrStore:
    .byte 0x65, 0x89
MovToCrModrm:
    .byte 0x05
    .long RE_SAVED_EAX
MovToCrExit:
    RE_EXIT MOVTOCR, 1
RE_TEMPLATE_END MOVTOCR
    RE_REF MOVTOCR, 26, MovToCrModrm, 1
    RE_REF MOVTOCR, 5, ReExitRef1_MOVTOCR, 4
    RE_REF MOVTOCR, 7, ReFmcRel1_MOVTOCR, 4
RE_ROLLS MOVTOCR
    RE_PROLOGUE_ROLLS MOVTOCR
    RE_ROLL MOVTOCR, MovToCrStore
    RE_ROLL MOVTOCR, MovToCrExit
RE_ROLLS_END


// cr.pg.jmp: a block's continuation on the next page, linked.
RE_TEMPLATE CRPGJMP
    RE_PROLOGUE_EAX CRPGJMP, 21
CrPgJump:
    .byte 0xE9
    RE_PLACEHOLDER 13
RE_TEMPLATE_END CRPGJMP
    RE_REF CRPGJMP, 13, CrPgJump + 1, 4
RE_ROLLS CRPGJMP
    RE_PROLOGUE_ROLLS CRPGJMP
    RE_ROLL CRPGJMP, CrPgJump
RE_ROLLS_END

// cr.pg.b2m: the same continuation unlinked: it exits with the
// continuation's address; behind the code two data words, the offset of
// the exit's block and the continuation's address.
RE_TEMPLATE CRPGB2M
    RE_PROLOGUE_EAX CRPGB2M, 22
CrPgExit:
    movl $(0x53520000 + 4), %gs:RE_GS_STUB_GUEST_IP
    RE_EXIT CRPGB2M, 1
CrPgBlock:
    .long -1
CrPgNext:
    .long -1
RE_TEMPLATE_END CRPGB2M
    RE_REF CRPGB2M, 4, CrPgExit + 7, 4
    RE_REF CRPGB2M, 5, ReExitRef1_CRPGB2M, 4
    RE_REF CRPGB2M, 7, ReFmcRel1_CRPGB2M, 4
    RE_REF CRPGB2M, 27, CrPgBlock, 4
    RE_REF CRPGB2M, 29, CrPgNext, 4
RE_ROLLS CRPGB2M
    RE_PROLOGUE_ROLLS CRPGB2M
    RE_ROLL CRPGB2M, CrPgExit
RE_ROLLS_END

// sw.ctx1, sw.ctx2 and vmcall: the standard prologue and exit; the monitor
// carries out the guest's whole sequence, or its hypercall, at the exit.
.macro RE_TEMPLATE_TO_MONITOR kind, k
RE_TEMPLATE \kind
    RE_PROLOGUE_EAX \kind, \k
ReToMonitor_\kind:
    RE_EXIT \kind, 1
RE_TEMPLATE_END \kind
    RE_REF \kind, 5, ReExitRef1_\kind, 4
    RE_REF \kind, 7, ReFmcRel1_\kind, 4
RE_ROLLS \kind
    RE_PROLOGUE_ROLLS \kind
    RE_ROLL \kind, ReToMonitor_\kind
RE_ROLLS_END
.endm
RE_TEMPLATE_TO_MONITOR SWCTX1, 25
RE_TEMPLATE_TO_MONITOR SWCTX2, 26
RE_TEMPLATE_TO_MONITOR VMCALL, 30

// bsod: the exit alone; the monitor reports the crash and emulates the
// instruction.
RE_TEMPLATE BSOD
    RE_EXIT BSOD, 1
RE_TEMPLATE_END BSOD
    RE_REF BSOD, 5, ReExitRef1_BSOD, 4
    RE_REF BSOD, 7, ReFmcRel1_BSOD, 4
RE_ROLLS BSOD
    RE_ROLL BSOD, ReStubBody_BSOD
RE_ROLLS_END

// --- high-memory access stubs (himem.*) ---
// The four absolute kinds: a GS-relative access at the guest's address
// once its segment's base is the one placed and the path is direct (the
// rel8 at the path jump 0); else the exit, whose handler emulates and
// may lend the page. The access's two filler bytes: the one in front of
// GS becomes 0x66 for a 16-bit operand.
#define RE_GS_SEG_BASES 0x1038
#define RE_GS_LENT_PAGES 0x11E8
.macro RE_HIMEM_ABS kind, k, op, modrm, ref21, eaxfirst
RE_TEMPLATE \kind
    RE_SAVE_COUNT \kind, \k, 1
    RE_RESTORE_FLAGS
HiBase_\kind = . + 2
    .byte 0x65, 0xA1                // mov gs:[base slot], eax
    RE_PLACEHOLDER 30
HiNeg_\kind = . + 2
    .byte 0x8D, 0x88                // lea disp32(%eax), %ecx
    RE_PLACEHOLDER 31
    jecxz HiPath_\kind
HiExit_\kind:
    RE_EXIT \kind, 1
HiPath_\kind:
    .byte 0xEB
HiLocal_\kind:
    .byte 0xED
.if \eaxfirst
    movl %gs:RE_SAVED_EAX, %eax
    movl %gs:RE_SAVED_ECX, %ecx
.else
    movl %gs:RE_SAVED_ECX, %ecx
    movl %gs:RE_SAVED_EAX, %eax
.endif
    nop
    nop
    .byte 0x65, \op
HiModrm_\kind:
    .byte \modrm
HiDisp_\kind:
    RE_PLACEHOLDER 32
RE_TEMPLATE_END \kind
    RE_REF \kind, 30, HiBase_\kind, 4
    RE_REF \kind, 31, HiNeg_\kind, 4
.if \ref21 == 1
    RE_REF \kind, 24, HiLocal_\kind, 1
    RE_REF \kind, 21, HiModrm_\kind, 1
.elseif \ref21 == 2
    RE_REF \kind, 21, HiModrm_\kind, 1
    RE_REF \kind, 24, HiLocal_\kind, 1
.else
    RE_REF \kind, 24, HiLocal_\kind, 1
.endif
    RE_REF \kind, 32, HiDisp_\kind, 4
    RE_REF \kind, 5, ReExitRef1_\kind, 4
    RE_REF \kind, 7, ReFmcRel1_\kind, 4
RE_ROLLS \kind
    RE_ROLL \kind, ReRollSave_\kind
    RE_ROLL \kind, ReRollFlags_\kind
    RE_ROLL \kind, ReRollCount_\kind
    RE_ROLL \kind, HiExit_\kind
    RE_ROLL \kind, HiPath_\kind
RE_ROLLS_END
.endm
RE_HIMEM_ABS HIMEMREAD, 33, 0x8B, 0x05, 1, 0
RE_HIMEM_ABS HIMEMWRITE, 34, 0x89, 0x05, 2, 1
RE_HIMEM_ABS HIMEMXORRD, 35, 0x33, 0x05, 1, 0
RE_HIMEM_ABS HIMEMPUSH, 36, 0xFF, 0x35, 0, 0

// The general kinds' common part: the segment-base check, the guest's
// effective address through GS in ECX, and the lent-page test. The two
// bytes in front of the test's rel32 are NOP and JMP as placed (every
// address inside the window exits) and become JAE once the exit handler
// makes the test live.
.macro RE_HIMEM_GENERAL kind, k
    RE_SAVE_COUNT \kind, \k, 1
HiBaseCheck_\kind:
HiBase_\kind = . + 2
    .byte 0x65, 0xA1
    RE_PLACEHOLDER 30
HiNeg_\kind = . + 2
    .byte 0x8D, 0x88
    RE_PLACEHOLDER 31
    jecxz HiAddr_\kind
HiExit_\kind:
    RE_EXIT \kind, 1
HiAddr_\kind:
    movl %gs:RE_SAVED_ECX, %ecx
    movl %gs:RE_SAVED_EAX, %eax
    .byte 0x8D                      // lea (the guest's operand), %ecx
HiOperand_\kind:
    .fill 6, 1, 0x90
HiDisp_\kind = . + 2
    .byte 0x8D, 0x89                // lea disp32(%ecx), %ecx
    RE_PLACEHOLDER 32
    movl %ecx, %eax
    shrl $12, %eax
    cmpl $1024, %eax
    jae HiOutside_\kind
    btl %eax, %gs:RE_GS_LENT_PAGES
HiJcc_\kind:
    .byte 0x90, 0xE9
    .long HiExit_\kind - (. + 4)
HiOutside_\kind:
.endm

// himem.access: the guest's instruction rebuilt in an 8-byte slot over
// GS:[ECX], or GS:[EAX] when its register operand is ECX.
RE_TEMPLATE HIMEMACCESS
    RE_HIMEM_GENERAL HIMEMACCESS, 37
    RE_RESTORE_FLAGS
    movl %gs:RE_SAVED_EAX, %eax
    .byte 0xE9
HiLocal_HIMEMACCESS:
    .long 9
    movl %ecx, %eax
    movl %gs:RE_SAVED_ECX, %ecx
HiInsn_HIMEMACCESS:
    .fill 8, 1, 0x90
HiRestore_HIMEMACCESS:
    movl %gs:RE_SAVED_ECX, %ecx
    nop
RE_TEMPLATE_END HIMEMACCESS
    RE_REF HIMEMACCESS, 30, HiBase_HIMEMACCESS, 4
    RE_REF HIMEMACCESS, 31, HiNeg_HIMEMACCESS, 4
    RE_REF HIMEMACCESS, 5, ReExitRef1_HIMEMACCESS, 4
    RE_REF HIMEMACCESS, 7, ReFmcRel1_HIMEMACCESS, 4
    RE_REF HIMEMACCESS, 21, HiOperand_HIMEMACCESS, 6
    RE_REF HIMEMACCESS, 32, HiDisp_HIMEMACCESS, 4
    RE_REF HIMEMACCESS, 8, HiJcc_HIMEMACCESS, 2
    RE_REF HIMEMACCESS, 24, HiLocal_HIMEMACCESS, 1
    RE_REF HIMEMACCESS, 33, HiInsn_HIMEMACCESS, 8
    RE_REF HIMEMACCESS, 34, HiRestore_HIMEMACCESS, 7
RE_ROLLS HIMEMACCESS
    RE_ROLL HIMEMACCESS, ReRollSave_HIMEMACCESS
    RE_ROLL HIMEMACCESS, ReRollFlags_HIMEMACCESS
    RE_ROLL HIMEMACCESS, ReRollCount_HIMEMACCESS
    RE_ROLL HIMEMACCESS, HiBaseCheck_HIMEMACCESS
    RE_ROLL HIMEMACCESS, HiExit_HIMEMACCESS
    RE_ROLL HIMEMACCESS, HiAddr_HIMEMACCESS
    RE_ROLL HIMEMACCESS, HiRestore_HIMEMACCESS
RE_ROLLS_END

// himem.branch: CALL through memory: the target read at the guest's
// address, the return address pushed, then the indirect-branch cache.
RE_TEMPLATE HIMEMBRANCH
    RE_HIMEM_GENERAL HIMEMBRANCH, 44
    RE_RESTORE_FLAGS
    .byte 0x65, 0x8B, 0x09          // mov gs:(%ecx), %ecx
HiPush_HIMEMBRANCH:
    .byte 0x68
    RE_PLACEHOLDER 12
HiJump_HIMEMBRANCH:
    movzwl %cx, %eax
HiIbOff_HIMEMBRANCH = . + 4
    .byte 0x65, 0xFF, 0x24, 0xC5    // jmp *%gs:disp32(,%eax,8)
    RE_PLACEHOLDER 28
    .fill 5, 1, 0x90
RE_TEMPLATE_END HIMEMBRANCH
    RE_REF HIMEMBRANCH, 30, HiBase_HIMEMBRANCH, 4
    RE_REF HIMEMBRANCH, 31, HiNeg_HIMEMBRANCH, 4
    RE_REF HIMEMBRANCH, 5, ReExitRef1_HIMEMBRANCH, 4
    RE_REF HIMEMBRANCH, 7, ReFmcRel1_HIMEMBRANCH, 4
    RE_REF HIMEMBRANCH, 21, HiOperand_HIMEMBRANCH, 6
    RE_REF HIMEMBRANCH, 32, HiDisp_HIMEMBRANCH, 4
    RE_REF HIMEMBRANCH, 8, HiJcc_HIMEMBRANCH, 2
    RE_REF HIMEMBRANCH, 12, HiPush_HIMEMBRANCH + 1, 4
    RE_REF HIMEMBRANCH, 28, HiIbOff_HIMEMBRANCH, 4
RE_ROLLS HIMEMBRANCH
    RE_ROLL HIMEMBRANCH, ReRollSave_HIMEMBRANCH
    RE_ROLL HIMEMBRANCH, ReRollFlags_HIMEMBRANCH
    RE_ROLL HIMEMBRANCH, ReRollCount_HIMEMBRANCH
    RE_ROLL HIMEMBRANCH, HiBaseCheck_HIMEMBRANCH
    RE_ROLL HIMEMBRANCH, HiExit_HIMEMBRANCH
    RE_ROLL HIMEMBRANCH, HiAddr_HIMEMBRANCH
    RE_ROLL HIMEMBRANCH, HiJump_HIMEMBRANCH
RE_ROLLS_END

// iret: the IRET's address for the monitor, then the fast monitor
// call of the fast IRETD; its exit reference is the marker 0xFFFFFFFE,
// which the patcher writes. The store of ESP and the SYSENTER are
// rewritten to the registered fast-call encoding.
RE_TEMPLATE IRET
    RE_PROLOGUE_EAX IRET, 29
IretToMonitor:
    movl $(0x53520000 + 4), %gs:RE_GS_STUB_GUEST_IP
    movb $4, %gs:RE_GS_FMC_COMMAND
    mov %cs, %gs:RE_GS_FMC_CS
    mov %ss, %gs:RE_GS_FMC_SS
IretFastCall = . + 7
    movl $(0x53520000 + 6), %gs:RE_GS_EXIT_REF
    movl %esp, %gs:RE_GS_FMC_ESP
    sysenter
    nop
RE_TEMPLATE_END IRET
    RE_REF IRET, 4, IretToMonitor + 7, 4
    RE_REF IRET, 6, IretFastCall, 4
RE_ROLLS IRET
    RE_PROLOGUE_ROLLS IRET
    RE_ROLL IRET, IretToMonitor
RE_ROLLS_END

// --- segment-register and counter stubs ---

// The share record's words these stubs use besides the save slots.
#define RE_SEG_SAVED_EBX 0x11B0
#define RE_SEG_GDT_BASE 0x50
#define RE_SEG_GDT_LIMIT 0x60
#define RE_SEG_NULL_DESCR 0x68
#define RE_SEG_SELS 0x1018
#define RE_SEG_FS_SEL 0x1020
#define RE_SEG_GS_SEL 0x1022
#define RE_SEG_FS_BASE 0x10D8
#define RE_SEG_GS_DESCR 0x10F0
#define RE_SEG_ALT_GS 0x1118
#define RE_SEG_TSC_OFFSET 0x1170
#define RE_SEG_FRAME_ADDR 0x0

// Pads a template with NOPs up to its kind's length.
.macro RE_PAD_TO kind, bytes
    .fill ReStubBody_\kind + \bytes - ., 1, 0x90
.endm

// mov.from.sr: MOV r32, Sreg from the selector image, zero-extended as the
// processor does for a 32-bit destination.
RE_TEMPLATE MOVFROMSR
    RE_PROLOGUE_EAX MOVFROMSR, 43
MovFromSrRead:
    .byte 0x65, 0x0F, 0xB7      // movzwl %gs:disp32, r32
MovFromSrOperand:
    .byte 0x05
    .long RE_SEG_SELS
RE_TEMPLATE_END MOVFROMSR
    RE_REF MOVFROMSR, 26, MovFromSrOperand, 5
RE_ROLLS MOVFROMSR
    RE_PROLOGUE_ROLLS MOVFROMSR
    RE_ROLL MOVFROMSR, MovFromSrRead
RE_ROLLS_END

// push.sreg: PUSH GS pushes the zero-extended selector image.
RE_TEMPLATE PUSHSREG
    RE_SAVE_COUNT PUSHSREG, 12
    RE_RESTORE_FLAGS
    movzwl %gs:RE_SEG_GS_SEL, %eax
    pushl %eax
PushSregReload:
    movl %gs:RE_SAVED_EAX, %eax
    RE_PAD_TO PUSHSREG, 59
RE_TEMPLATE_END PUSHSREG
RE_ROLLS PUSHSREG
    RE_PROLOGUE_ROLLS PUSHSREG
    RE_ROLL PUSHSREG, PushSregReload
RE_ROLLS_END

// The GS switch of mov.sreg and pop.sreg. EAX holds the new selector S.
// A descriptor equal to the current GS record is taken as it is; one equal
// to the alternate record (the one GS had before) swaps the two records,
// ten doublewords, ECX counting down; anything else exits. EBX is free,
// and the upper half of EAX is clear.
.macro RE_GS_CHECK kind
    movl %eax, %ebx
    testw $0xFFF8, %ax
    jz GsNull_\kind
    andl $4, %ebx
    orb $7, %al
    cmpw %gs:RE_SEG_GDT_LIMIT(%ebx), %ax
    ja GsExit_\kind
    andb $0xF8, %al
    .byte 0x65, 0x03, 0x04, 0x5D            // addl %gs:disp32(,%ebx,2), %eax
    .long RE_SEG_GDT_BASE
    movl (%eax), %ebx
    cmpl %gs:RE_SEG_GS_DESCR, %ebx
    jne GsAlt_\kind
    movl 4(%eax), %ebx
    cmpl %gs:RE_SEG_GS_DESCR + 4, %ebx
    je GsAccept_\kind
GsAlt_\kind:
    movl (%eax), %ebx
    cmpl %gs:RE_SEG_ALT_GS, %ebx
    jne GsExit_\kind
    movl 4(%eax), %ebx
    cmpl %gs:RE_SEG_ALT_GS + 4, %ebx
    jne GsExit_\kind
GsSwap_\kind:
    movl %ecx, %gs:RE_SAVED_ECX
    movl $10, %ecx
GsSwapLoop_\kind:
    movl %gs:RE_SEG_ALT_GS - 4(,%ecx,4), %eax
    movl %gs:RE_SEG_GS_DESCR - 4(,%ecx,4), %ebx
    movl %eax, %gs:RE_SEG_GS_DESCR - 4(,%ecx,4)
GsSwapAlt_\kind:
    movl %ebx, %gs:RE_SEG_ALT_GS - 4(,%ecx,4)
GsSwapNext_\kind:
    loop GsSwapLoop_\kind
    movl %gs:RE_SAVED_ECX, %ecx
GsSwapped_\kind:
    jmp GsAccept_\kind
// The null selector: the GS record must be the null template (its DPL
// aside).
GsNull_\kind:
    movl %gs:RE_SEG_GS_DESCR, %ebx
    cmpl %gs:RE_SEG_NULL_DESCR, %ebx
    jne GsNullAlt_\kind
    movl %gs:RE_SEG_GS_DESCR + 4, %ebx
    orl $0x6000, %ebx
    cmpl %gs:RE_SEG_NULL_DESCR + 4, %ebx
    je GsAccept_\kind
GsNullAlt_\kind:
.endm

.macro RE_GS_ROLLS kind
    RE_ROLL \kind, GsSwapLoop_\kind
    RE_ROLL \kind, GsSwapAlt_\kind
    RE_ROLL \kind, GsSwapNext_\kind
    RE_ROLL \kind, GsSwapped_\kind
.endm

.macro RE_GS_SAVE_COUNT kind, k
    movl %ebx, %gs:RE_SEG_SAVED_EBX
    movl %eax, %gs:RE_SAVED_EAX
GsFlags_\kind:
    movb $0, %al
    seto %al
    lahf
    movl %eax, %gs:RE_SAVED_FLAGS
GsCount_\kind:
    movl %gs:RE_GS_STAT_OFF, %eax
    incl %gs:(\k * 28 + 4)(%eax)
.endm

// mov.sreg: MOV GS, r/m16, the source read by the guest's own operand
// rebuilt into MOVZX EAX, (source), then MOV AX, (source) for the image.
RE_TEMPLATE MOVSREG
    RE_GS_SAVE_COUNT MOVSREG, 24
    movl %gs:RE_SAVED_EAX, %eax
    .byte 0x0F, 0xB7
MovSregSource1:
    .fill 6, 1, 0x90
    RE_GS_CHECK MOVSREG
    jmp GsExit_MOVSREG
GsAccept_MOVSREG:
    movl %gs:RE_SAVED_EAX, %eax
    movl %gs:RE_SEG_SAVED_EBX, %ebx
    .byte 0x66, 0x8B
MovSregSource2:
    .fill 6, 1, 0x90
    movw %ax, %gs:RE_SEG_GS_SEL
MovSregDone:
    RE_RESTORE_FLAGS
    movl %gs:RE_SAVED_EAX, %eax
    jmp MovSregEnd
    RE_PAD_TO MOVSREG, (304-17)
GsExit_MOVSREG:
    RE_EXIT MOVSREG, 1
MovSregEnd:
RE_TEMPLATE_END MOVSREG
    RE_REF MOVSREG, 26, MovSregSource1, 6
    RE_REF MOVSREG, 26, MovSregSource2, 6
    RE_REF MOVSREG, 5, ReExitRef1_MOVSREG, 4
    RE_REF MOVSREG, 7, ReFmcRel1_MOVSREG, 4
RE_ROLLS MOVSREG
    RE_ROLL MOVSREG, ReStubBody_MOVSREG
    RE_ROLL MOVSREG, GsFlags_MOVSREG
    RE_ROLL MOVSREG, GsCount_MOVSREG
    RE_GS_ROLLS MOVSREG
    RE_ROLL MOVSREG, MovSregDone
    RE_ROLL MOVSREG, GsExit_MOVSREG
RE_ROLLS_END

// pop.sreg: POP GS, the selector from the top of the stack; a null one
// may also swap with a null alternate record.
RE_TEMPLATE POPSREG
    RE_GS_SAVE_COUNT POPSREG, 23
    movzwl (%esp), %eax
    RE_GS_CHECK POPSREG
    movl %gs:RE_SEG_ALT_GS, %ebx
    cmpl %gs:RE_SEG_NULL_DESCR, %ebx
    jne GsExit_POPSREG
    movl %gs:RE_SEG_ALT_GS + 4, %ebx
    cmpl %gs:RE_SEG_NULL_DESCR + 4, %ebx
    je GsSwap_POPSREG
    jmp GsExit_POPSREG
GsAccept_POPSREG:
    popl %eax
PopSregPopped:
    movw %ax, %gs:RE_SEG_GS_SEL
PopSregDone:
    RE_RESTORE_FLAGS
    movl %gs:RE_SAVED_EAX, %eax
    movl %gs:RE_SEG_SAVED_EBX, %ebx
    jmp PopSregEnd
    RE_PAD_TO POPSREG, (320-17)
GsExit_POPSREG:
    RE_EXIT POPSREG, 1
PopSregEnd:
RE_TEMPLATE_END POPSREG
    RE_REF POPSREG, 5, ReExitRef1_POPSREG, 4
    RE_REF POPSREG, 7, ReFmcRel1_POPSREG, 4
RE_ROLLS POPSREG
    RE_ROLL POPSREG, ReStubBody_POPSREG
    RE_ROLL POPSREG, GsFlags_POPSREG
    RE_ROLL POPSREG, GsCount_POPSREG
    RE_GS_ROLLS POPSREG
    RE_ROLL POPSREG, PopSregPopped
    RE_ROLL POPSREG, PopSregDone
    RE_ROLL POPSREG, GsExit_POPSREG
RE_ROLLS_END

// update.fs: the guest's own FS load, right-aligned in a 12-byte slot,
// then the selector image and the FS base refreshed from the descriptor,
// read GS-relative at its linear address.
RE_TEMPLATE UPDATEFS
    .fill 12, 1, 0x90
UpdateFsSave:
    movl %eax, %gs:RE_SAVED_EAX
    movl %ecx, %gs:RE_SAVED_ECX
UpdateFsFlags:
    movb $0, %al
    seto %al
    lahf
    movl %eax, %gs:RE_SAVED_FLAGS
UpdateFsCount:
    movl %gs:RE_GS_STAT_OFF, %eax
    incl %gs:(32 * 28 + 4)(%eax)
    movl %fs, %ecx
    movw %cx, %gs:RE_SEG_FS_SEL
    movl %ecx, %eax
    andl $4, %eax
    .byte 0x65, 0x8B, 0x04, 0x45            // movl %gs:disp32(,%eax,2), %eax
    .long RE_SEG_GDT_BASE
    andb $0xF8, %cl
    addl %ecx, %eax
    subl %gs:RE_SEG_FRAME_ADDR, %eax
    movb %gs:7(%eax), %ch
    movb %gs:4(%eax), %cl
    shll $16, %ecx
    movw %gs:2(%eax), %cx
    movl %ecx, %gs:RE_SEG_FS_BASE
    RE_RESTORE_FLAGS
    movl %gs:RE_SAVED_EAX, %eax
    movl %gs:RE_SAVED_ECX, %ecx
    RE_PAD_TO UPDATEFS, 135
RE_TEMPLATE_END UPDATEFS
    RE_REF UPDATEFS, 33, ReStubBody_UPDATEFS, 12
RE_ROLLS UPDATEFS
    RE_ROLL UPDATEFS, ReStubBody_UPDATEFS
    RE_ROLL UPDATEFS, UpdateFsSave
    RE_ROLL UPDATEFS, UpdateFsFlags
    RE_ROLL UPDATEFS, UpdateFsCount
RE_ROLLS_END

// write.gdt: the guest's store rebuilt into CMP (its memory), (its
// register); an equal value skips the store, another exits.
RE_TEMPLATE WRITEGDT
    RE_SAVE_COUNT WRITEGDT, 45
    movl %gs:RE_SAVED_EAX, %eax
WriteGdtCompare:
    .fill 7, 1, 0x90
    je WriteGdtSame
    RE_EXIT WRITEGDT, 1
WriteGdtSame:
    RE_RESTORE_FLAGS
    movl %gs:RE_SAVED_EAX, %eax
RE_TEMPLATE_END WRITEGDT
    RE_REF WRITEGDT, 33, WriteGdtCompare, 7
    RE_REF WRITEGDT, 5, ReExitRef1_WRITEGDT, 4
    RE_REF WRITEGDT, 7, ReFmcRel1_WRITEGDT, 4
RE_ROLLS WRITEGDT
    RE_PROLOGUE_ROLLS WRITEGDT
    RE_ROLL WRITEGDT, WriteGdtCompare
RE_ROLLS_END

// rdtsc: the processor's TSC plus the VCPU's offset.
RE_TEMPLATE RDTSC
    movb $0, %al
    seto %al
    lahf
    movl %eax, %gs:RE_SAVED_FLAGS
RdtscCount:
    movl %gs:RE_GS_STAT_OFF, %eax
    incl %gs:(28 * 28 + 4)(%eax)
    rdtsc
    addl %gs:RE_SEG_TSC_OFFSET, %eax
    adcl %gs:RE_SEG_TSC_OFFSET + 4, %edx
    movl %eax, %gs:RE_SAVED_EAX
RdtscRestore:
    RE_RESTORE_FLAGS
    movl %gs:RE_SAVED_EAX, %eax
RE_TEMPLATE_END RDTSC
RE_ROLLS RDTSC
    RE_ROLL RDTSC, ReStubBody_RDTSC
    RE_ROLL RDTSC, RdtscCount
    RE_ROLL RDTSC, RdtscRestore
RE_ROLLS_END

// rdpmc: a tools-gate command in EAX takes the fast monitor call (command
// 2, a request); any other exits and is emulated.
RE_TEMPLATE RDPMC
    RE_SAVE_COUNT RDPMC, 27
    movl %gs:RE_SAVED_EAX, %eax
    cmpl $0x7B6AF8E, %eax
    ja RdpmcAbove
    je RdpmcFast
    cmpl $0x5F9E649, %eax
    je RdpmcFast
    cmpl $0x5F9E64F, %eax
    jbe RdpmcExit
    cmpl $0x5F9E655, %eax
    jbe RdpmcFast
RdpmcExit:
    RE_EXIT RDPMC, 1
RdpmcAbove:
    cmpl $0xB36AF47, %eax
    jne RdpmcExit
RdpmcFast:
    movb $2, %gs:RE_GS_FMC_COMMAND
    mov %cs, %gs:RE_GS_FMC_CS
    mov %ss, %gs:RE_GS_FMC_SS
RdpmcSite = . + 7
    movl $(0x53520000 + 6), %gs:RE_GS_EXIT_REF
    movl %esp, %gs:RE_GS_FMC_ESP
    sysenter
    RE_PAD_TO RDPMC, 135
RE_TEMPLATE_END RDPMC
    RE_REF RDPMC, 5, ReExitRef1_RDPMC, 4
    RE_REF RDPMC, 7, ReFmcRel1_RDPMC, 4
    RE_REF RDPMC, 6, RdpmcSite, 4
RE_ROLLS RDPMC
    RE_PROLOGUE_ROLLS RDPMC
    RE_ROLL RDPMC, RdpmcExit
    RE_ROLL RDPMC, RdpmcAbove
    RE_ROLL RDPMC, RdpmcFast
RE_ROLLS_END

// --- guest local-APIC stubs ---

// tpr.read: MOV r32, [TPR] from the TPR word: the ModRM byte selects r;
// for EAX the jump skips the reload of EAX.
RE_TEMPLATE TPRREAD
    RE_SAVE_COUNT TPRREAD, 16
    RE_RESTORE_FLAGS
    .byte 0x65, 0x8B            // movl %gs:disp32, r32
TprReadModrm:
    .byte 0x05
    .long RE_GS_TPR
TprReadSkip:
    .byte 0xE9
    RE_PLACEHOLDER 24
TprReadReload:
    movl %gs:RE_SAVED_EAX, %eax
RE_TEMPLATE_END TPRREAD
    RE_REF TPRREAD, 24, TprReadSkip + 1, 4
    RE_REF TPRREAD, 21, TprReadModrm, 1
RE_ROLLS TPRREAD
    RE_PROLOGUE_ROLLS TPRREAD
    RE_ROLL TPRREAD, TprReadSkip
    RE_ROLL TPRREAD, TprReadReload
RE_ROLLS_END

// tpr.write: MOV [TPR], r32/imm32. The new value, rebuilt into EBX, is
// stored unless it falls below the threshold: then an interrupt the old
// TPR held back becomes deliverable, and the stub exits.
RE_TEMPLATE TPRWRITE
    movl %ebx, %gs:RE_SEG_SAVED_EBX
    movl %eax, %gs:RE_SAVED_EAX
TprWriteValue:
    .fill 6, 1, 0x90
TprWriteFlags:
    movb $0, %al
    seto %al
    lahf
    movl %eax, %gs:RE_SAVED_FLAGS
TprWriteCount:
    movl %gs:RE_GS_STAT_OFF, %eax
    incl %gs:(17 * 28 + 4)(%eax)
    cmpl %gs:RE_GS_TPR_THRESHOLD, %ebx
    jb TprWriteExit
    movl %ebx, %gs:RE_GS_TPR
TprWriteDone:
    RE_RESTORE_FLAGS
    movl %gs:RE_SEG_SAVED_EBX, %ebx
    movl %gs:RE_SAVED_EAX, %eax
    jmp TprWriteEnd
TprWriteExit:
    RE_EXIT TPRWRITE, 1
    RE_PAD_TO TPRWRITE, 102
TprWriteEnd:
RE_TEMPLATE_END TPRWRITE
    RE_REF TPRWRITE, 21, TprWriteValue, 6
    RE_REF TPRWRITE, 5, ReExitRef1_TPRWRITE, 4
    RE_REF TPRWRITE, 7, ReFmcRel1_TPRWRITE, 4
RE_ROLLS TPRWRITE
    RE_ROLL TPRWRITE, ReStubBody_TPRWRITE
    RE_ROLL TPRWRITE, TprWriteValue
    RE_ROLL TPRWRITE, TprWriteFlags
    RE_ROLL TPRWRITE, TprWriteCount
    RE_ROLL TPRWRITE, TprWriteDone
    RE_ROLL TPRWRITE, TprWriteExit
RE_ROLLS_END

// icr.test: TEST [ICR], 0x1000 finds the delivery status idle: XOR leaves
// the flags a zero result gives.
RE_TEMPLATE ICRTEST
    RE_SAVE_COUNT ICRTEST, 18
    RE_RESTORE_FLAGS
    xorl %eax, %eax
IcrTestReload:
    movl %gs:RE_SAVED_EAX, %eax
RE_TEMPLATE_END ICRTEST
RE_ROLLS ICRTEST
    RE_PROLOGUE_ROLLS ICRTEST
    RE_ROLL ICRTEST, IcrTestReload
RE_ROLLS_END

    .section .note.GNU-stack, "", @progbits
