// The processor layer of the entry and exit paths (EntryExit.S) in the
// hosted build: the segment registers are the simulated processor's, and
// the IRETQ into guest code goes to the stand-in's guest executor
// (GuestExecutor.h), which comes back through the monitor IDT's common
// entries with the next exit.
#pragma once

// Selectors of the frame that HW_LOAD_FRAME_SEGMENTS loads.
#define HW_SEGS_ES 0x1
#define HW_SEGS_DS 0x2
#define HW_SEGS_FS 0x4
#define HW_SEGS_GS 0x8
#define HW_SEGS_DS_ES (HW_SEGS_DS | HW_SEGS_ES)
#define HW_SEGS_FS_DS_ES (HW_SEGS_FS | HW_SEGS_DS_ES)
#define HW_SEGS_GS_FS_DS_ES (HW_SEGS_GS | HW_SEGS_FS_DS_ES)

// The entry path an IRETQ comes from, which the executor records.
#define HW_ENTRY_WITH_SEGS 1
#define HW_ENTRY_FS_DS_ES 2
#define HW_ENTRY_REGS 3
#define HW_ENTRY_REGS_ALT 4
#define HW_ENTRY_AFTER_INTERRUPT 5

#ifdef __ASSEMBLER__

// The helpers are plain calls: the caller-saved registers are free at each
// use, and RSP is 8 bytes off a 16-byte boundary (at a trap frame or 32
// bytes above one).

.macro HW_LOAD_FRAME_SEGMENTS mask
    movq    %rsp, %rdi
    movl    $(\mask), %esi
    subq    $8, %rsp
    callq   PlatLoadFrameSegments
    addq    $8, %rsp
.endm

.macro HW_PUSH_FRAME_SEGMENTS
    subq    $32, %rsp
    movq    %rsp, %rdi
    subq    $8, %rsp
    callq   PlatStoreFrameSegments
    addq    $8, %rsp
.endm

.macro HW_LOAD_MONITOR_SEGMENTS
    subq    $8, %rsp
    callq   PlatLoadMonitorSegments
    addq    $8, %rsp
.endm

.macro HW_IRETQ_TO_GUEST path
    pushq   $(\path)
    jmp     PlatGuestIretq
.endm

#endif
