// The abort path. Provisional: records and logs the message, reports it
// inside a host call, and keeps sending the abort message to the host; the
// report of the monitor's state comes with the IPI and dump machinery.
#include "Core/Abort.h"
#include "Core/AppCall.h"
#include "Core/HostCall.h"
#include "Core/Log.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

namespace Mon {

char g_AbortMessage[256];
namespace {
volatile u32 g_FirstAborter;
}

void (AbortRaw)(const char* file, u32 line, const char* fmt, ...)
{
    bool inHostCall = HpcIsActive();
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        if (vsnprintf(g_AbortMessage, sizeof g_AbortMessage, fmt, args) < 0)
            g_AbortMessage[sizeof g_AbortMessage - 1] = 0;
        va_end(args);
        OutputToLogNoFlags("ABORT %sat %s:%u <%s>, flushing log buffer", inHostCall ? "on HPC " : "", file, line,
                           g_AbortMessage);
    } else {
        g_AbortMessage[0] = 0;
    }
    if (inHostCall)
        HpcReportFatal();
    AtomicCmpXchg32(&g_FirstAborter, 0, 1);
    for (;;)
        SendAbortMsg();
}

} // namespace Mon
