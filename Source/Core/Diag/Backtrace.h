// Monitor call stacks: walked with the unwind tables the toolchain puts in
// the image (.eh_frame, found through .eh_frame_hdr), named through the
// monitor's symbol lookup, and written as text lines for the reports.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct GuestSwitchStack;

constexpr u32 MON_BACKTRACE_FRAMES = 32;
constexpr u32 MON_BACKTRACE_BUFFER_SIZE = 0x20000;
constexpr u32 MON_BACKTRACE_LINE_MAX = 512;

// A text area of NUL-terminated lines; an empty line ends the text.
struct MonBacktraceWriter {
    char* pBase;
    char* pCursor;
    u32 uSize;
};

void MonBacktraceWriterInit(MonBacktraceWriter* w, char* buffer, u32 size);
void MonBacktraceWriterPrintf(MonBacktraceWriter* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The registers a walk carries from frame to frame.
struct MonUnwindRegs {
    u64 uRip;
    u64 uRsp;
    u64 uRbp;
};

// Where a code address's caller frame is, from the unwind table: the
// canonical frame address is register (RSP or RBP) + offset, the return
// address lies just below it and RBP, when the function saved it, at
// CFA + rbpOffset. False when no unwind entry covers the address.
struct MonUnwindRule {
    u32 uCfaReg;        // DWARF register number: 6 RBP, 7 RSP
    i64 iCfaOffset;
    u32 bRbpSaved;
    i64 iRbpOffset;
};
bool MonUnwindRuleAt(u64 address, bool isReturnAddress, MonUnwindRule* rule);
// Whether an address lies in a function of the unwind table (monitor code).
bool MonCodeAddress(u64 address);

// Walks from regs with slots read only inside [stackLo, stackHi) and,
// when limit is non-zero, below it; appends at most max - *count frames.
// Returns the registers of the last frame walked into.
MonUnwindRegs MonUnwindWalk(MonUnwindRegs regs, u64 stackLo, u64 stackHi, u64 limit, u64* frames, u32 max,
                            u32* count);

// The frames of a VCPU, newest first; a frame whose bit 63 differs from
// that of monitor code is the last one above a trap boundary (the printer
// restores it).
u32 MonBacktraceFrames(u32 vcpu, const GuestSwitchStack* trap, u64* frames, u32 max);
bool MonBacktraceIsBoundary(u64 frame);
u64 MonBacktraceRestore(u64 frame);

// Every VCPU's backtrace into MonBacktraceBuffer, one VCPU's through a
// writer, and the buffer into the log.
void MonBacktraceCollect();
void MonBacktraceCollectVcpu(u32 vcpu, MonBacktraceWriter* w);
void MonBacktracePrint();
extern char MonBacktraceBuffer[MON_BACKTRACE_BUFFER_SIZE];

} // namespace Mon
