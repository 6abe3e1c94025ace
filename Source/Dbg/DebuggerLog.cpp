// The debugger's trace: one line per message, composed in a per-VCPU slot so
// that a trace from an exception path may nest in one being composed.
#include "Dbg/Debugger.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Std/Runtime.h"
#include "Hw.h"

namespace Mon {

namespace {

constexpr u32 DLOG_SLOTS = 8;
constexpr u32 DLOG_TEXT = 200;

struct DLogMsg {
    volatile u32 Busy;
    char Text[DLOG_TEXT];
};
DLogMsg g_DLogMsgs[MAX_VCPUS][DLOG_SLOTS];

DLogMsg* DLogMsgGet(u32 vcpu)
{
    for (DLogMsg& m : g_DLogMsgs[vcpu % MAX_VCPUS])
        if (AtomicCmpXchg32(&m.Busy, 0, 1) == 0)
            return &m;
    return nullptr;
}

// Appends one piece; false when it does not fit (the text ends there).
bool DLogPiece(char** at, size_t* room, const char* fmt, va_list args)
{
    int n = vsnprintf(*at, *room, fmt, args);
    if (n < 0 || (size_t)n >= *room) {
        **at = 0;
        return false;
    }
    *at += n;
    *room -= n;
    return true;
}

bool DLogPieceF(char** at, size_t* room, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bool ok = DLogPiece(at, room, fmt, args);
    va_end(args);
    return ok;
}

} // namespace

void (DebuggerLog)(u32 flags, const char* function, i32 line, const char* fmt, ...)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 tsc = HwReadTsc();
    if (!(flags & DLOG_FATAL) && !(flags & DLOG_MASK))
        return;
    DLogMsg* m = DLogMsgGet(vcpu);
    if (!m)
        AbortRaw("Dbg\\DebuggerLog", 73, "DLogMsgGet failed");
    char* at = m->Text;
    size_t room = DLOG_TEXT;
    m->Text[0] = 0;
    if (DLogPieceF(&at, &room, "%s:", "dbg") && DLogPieceF(&at, &room, "t%d:%llu:", (int)vcpu, tsc) &&
        DLogPieceF(&at, &room, "%s():%i:", function, line)) {
        va_list args;
        va_start(args, fmt);
        // What fits of the message stays: a long line is cut, not dropped.
        vsnprintf(at, room, fmt, args);
        va_end(args);
    }
    m->Text[DLOG_TEXT - 1] = 0;
    if (flags & (DLOG_ERROR | DLOG_FATAL))
        OutputToLog(0, "%s", m->Text);
    else if (LogLevelOn(2))
        OutputToLog(2, "%s", m->Text);
    if (flags & DLOG_FATAL) {
        // The slot is free again when the abort path unwinds past us.
        char text[DLOG_TEXT];
        memcpy(text, m->Text, sizeof text);
        AtomicCmpXchg32(&m->Busy, 1, 0);
        AbortRaw("Dbg\\DebuggerLog", 98, "%s", text);
    }
    AtomicCmpXchg32(&m->Busy, 1, 0);
}

} // namespace Mon
