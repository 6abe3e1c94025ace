// The problem report the host asks for while the monitor runs. The other
// VCPUs save their contexts and wait while it is prepared; the full report
// then runs as a blocking DPC while they run again. When one does not
// answer, only what is safe to read is reported.
#include "Core/Diag/ProblemReport.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Diag/Dumps.h"
#include "Core/Diag/Log.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/InterVcpuSignal.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/Vcpu/VcpuState.h"

namespace Mon {

namespace {

constexpr u32 REPORT_EVENTS_SHOWN = 16;

DpcRecord g_ProblemReportDpc;

void SaveAllContexts()
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        SaveVcpuContext(v);
}

} // namespace

void ProblemReportInit()
{
    g_ProblemReport.bGenerateMemDump = SystemFlagGetU32("kernel.generate_mem_dump", 0);
    DpcInit(&g_ProblemReportDpc, ProblemReportDpc, 0);
}

void SaveVcpuContextsForReport()
{
    volatile u32* inProgress = &MonState.InterVcpuSignal.uReportFlag;
    AtomicWrite32(inProgress, 1);
    SaveAllContexts();
    AtomicWrite32(inProgress, 0);
}

void ProblemReportFromInterrupt()
{
    if (AtomicRead32(&MonState.SmpData.uMonitorState) != MON_STATE_INITIALISED)
        return;
    SendMonIPIAbortAll();
    MonBacktraceCollect();
    ClearMonIPIAbort();
    volatile u32* inProgress = &MonState.InterVcpuSignal.uReportFlag;
    AtomicWrite32(inProgress, 1);
    SaveAllContexts();
    const u32 deadlock = InterVcpuSignalAll(VCPU_SIGNAL_WAIT_REPORT);
    if (g_ProblemReport.bGenerateMemDump)
        SendGuestCtx();
    if (!deadlock) {
        DpcEnqueueBlocking(&g_ProblemReportDpc);
    } else {
        LogAbortCopyBegin();
        OutputToLogNoFlags("----------- Problem Report ------------");
        OutputToLogNoFlags("Dump only monitor stack, deadlock have been occured.");
        MonBacktracePrint();
        DumpDevicesState(0);
        LogAbortCopyEnd();
    }
    AtomicWrite32(inProgress, 0);
}

void ProblemReportDpc(u64)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 flags = VcpuExecFlags[vcpu & (MAX_VCPUS - 1)].uFlags;
    LogAbortCopyBegin();
    DumpDevicesState(1);
    OutputToLogNoFlags("----------- Problem Report ------------");
    HvtPrintEventsHistory(vcpu, REPORT_EVENTS_SHOWN);
    DumpMonitorInfo((flags & VCPU_EXEC_VTX) ? 1 : 0, (flags & VCPU_EXEC_SVM) ? 1 : 0);
    DumpAbortStateLines();
    DumpGuestState(vcpu);
    LogAbortCopyEnd();
}

} // namespace Mon
