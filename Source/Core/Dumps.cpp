// Provisional, least forms: each dump prints its header so that the abort
// report has its final shape; the register, device and stack contents come
// with the diagnostics subsystem.
#include "Core/Dumps.h"
#include "Core/Log.h"
#include "Core/LowLevel.h"
#include "Core/MonitorState.h"
#include "Core/SystemFlags.h"
#include "Core/VcpuState.h"
#include "Std/Runtime.h"

namespace Mon {

ProblemReportSettings g_ProblemReport;

namespace {
char g_MonBacktraceText[1024];
} // namespace

void ProblemReportInit() { g_ProblemReport.bGenerateMemDump = SystemFlagGetU32("kernel.generate_mem_dump", 0); }

void DumpAbortState(u32 vtx, u32 svm)
{
    OutputToLog(0, "[DumpAbortState] VCPU %u vtx=%u svm=%u", GetCurrentVcpuNumber(), vtx, svm);
    MonBacktracePrint();
}

void DumpGuestState(u32 vcpu) { OutputToLog(0, "[DumpGuestState] VCPU %u", vcpu); }

void DumpDevicesState(u32 valid) { OutputToLog(0, "[DumpDevicesState] %s", valid ? "valid" : "may be wrong"); }

void MonBacktraceCollect()
{
    if (snprintf(g_MonBacktraceText, sizeof g_MonBacktraceText, "VCPU %u: %#p", GetCurrentVcpuNumber(),
                 (void*)(uptr)GetReturnAddress()) < 0)
        g_MonBacktraceText[sizeof g_MonBacktraceText - 1] = 0;
}

void MonBacktracePrint() { OutputToLog(0, "[MonBacktrace] %s", g_MonBacktraceText); }

void SaveVcpuContextsOnAbort()
{
    for (u32 i = 0; i < MonState.SmpData.uVcpuCount; i++)
        SaveVcpuContext(i);
}

} // namespace Mon
