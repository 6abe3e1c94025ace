// The abort path. Every aborter logs its own message; the first one stops
// the other VCPUs and writes the report; every aborter then offers the
// guest debugger and keeps sending the abort message to the host.
#include "Core/Diag/Abort.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Diag/Dumps.h"
#include "Core/HostLink/HostCall.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/InterVcpuSignal.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Diag/Log.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dbg/GuestDebugger.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

namespace Mon {

char g_AbortMessage[256];
volatile u32 g_uFirstAborter;
volatile u32 g_auAbortEntries[MAX_VCPUS];

namespace {

constexpr u32 ABORT_EVENTS_SHOWN = 16;
constexpr u32 HVT_NO_ERROR = 0xFFFFFFFF;

// The first aborter's report: the other VCPUs are parked while the state
// is collected, then stopped; if one does not answer, only what is safe to
// read while it may still run is dumped.
void AbortReport(u32 vcpu)
{
    u32 flags = VcpuExecFlags[vcpu].uFlags;
    u32 vtx = (flags & VCPU_EXEC_VTX) ? 1 : 0;
    u32 svm = (flags & VCPU_EXEC_SVM) ? 1 : 0;
    u32 hvtError = HVT_NO_ERROR;
    if (vtx || svm) {
        hvtError = g_HvtOps->GetLastError();
        g_HvtOps->SaveGuestState();
        g_HvtOps->Deactivate();
    }

    // The IPIs and signals below must be answered while the report runs.
    IrqEnableTagged("AbortRaw", __LINE__);
    SendMonIPIAbortAll();
    MonBacktraceCollect();
    HvtPrintEventsHistory(vcpu, ABORT_EVENTS_SHOWN);
    ClearMonIPIAbort();
    SaveVcpuContextsOnAbort();
    u32 deadlock = InterVcpuSignalAll(VCPU_SIGNAL_STOP);

    LogAbortCopyBegin();
    OutputToLogNoFlags("------------ Monitor Abort ------------");
    OutputToLogNoFlags("mon.abort.message = %s", g_AbortMessage);
    OutputToLogNoFlags("mon.abort.vcpu = %u", vcpu);
    OutputToLogNoFlags("mon.abort.hvt_error = %u", hvtError);
    if (g_ProblemReport.bGenerateMemDump)
        SendGuestCtx();

    if (!deadlock) {
        DumpAbortState(vtx, svm);
        for (u32 i = 0; i < MonState.SmpData.uVcpuCount; i++)
            DumpGuestState(i);
        DumpDevicesState(1);
    } else {
        OutputToLogNoFlags("Dump only monitor stack, deadlock have been occured.");
        MonBacktracePrint();
        DumpDevicesState(0);
    }
}

// Interrupts off and the processor halted for good.
MON_NORETURN void AbortStop()
{
    AtomicWrite32(&MonState.SmpData.uMonitorState, MON_STATE_ABORTED);
    for (;;) {
        HwIrqDisable();
        HwHalt();
    }
}

} // namespace

void (AbortRaw)(const char* file, u32 line, const char* fmt, ...)
{
    // A fault inside the abort path comes back here through the monitor's
    // exception handlers; doing the same work again would fault again until
    // the stack ran out. A fault in the report or the debugger still lets
    // the host hear of the abort; one in that host call stops the processor.
    u32 vcpu = GetCurrentVcpuNumber();
    volatile u32& entries = g_auAbortEntries[vcpu & (MAX_VCPUS - 1)];
    const u32 entry = entries + 1;
    entries = entry;
    if (entry == 2)
        for (;;)
            SendAbortMsg();
    if (entry > 2)
        AbortStop();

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

    // Later aborters enter the debugger through slot 0, so that one at a
    // time gets in beside the first aborter.
    u32 slot = 0;
    if (AtomicCmpXchg32(&g_uFirstAborter, 0, 1) == 0) {
        AbortReport(vcpu);
        slot = vcpu;
    }

    GuestDebuggerAbortBreak(slot);

    for (;;)
        SendAbortMsg();
}

} // namespace Mon
