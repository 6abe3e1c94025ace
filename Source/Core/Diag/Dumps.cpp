// Provisional, least forms: each dump prints its header so that the abort
// report has its final shape; the register, device and stack contents come
// with the diagnostics subsystem. The monitor information holds what the
// open recorded: the host processor and the monitor parameters.
#include "Core/Diag/Dumps.h"
#include "Core/Diag/Diag.h"
#include "Core/HostCpu.h"
#include "Core/LowLevel.h"
#include "Core/MonStateShare.h"
#include "Core/MonitorState.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Diag/ProblemReport.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Std/Runtime.h"

namespace Mon {

ProblemReportSettings g_ProblemReport;

namespace {
char g_MonBacktraceText[1024];
} // namespace

void ProblemReportInit() { g_ProblemReport.bGenerateMemDump = SystemFlagGetU32("kernel.generate_mem_dump", 0); }

void DumpMonitorInfo(u32, u32)
{
    const CPU_FEATURES_INFO& cpu = MonState.CpuFeatures;
    OutputToLogNoFlags("mon.info.cpu = %s %02X%X%X [%s] (id=%u)", cpu.szVendor, cpu.uFamily, cpu.uModel,
                       cpu.uLeaf1Eax & 0xF, cpu.szBrand[0] ? cpu.szBrand : "no brand string", cpu.uVendorCode);
    OutputToLogNoFlags("mon.info.cpu_features: uMaxCount=%u uMaxExtCount=0x%x", cpu.uMaxCount, cpu.uMaxExtCount);
    u32 w[8], m[8];
    CpuFeatureWords(&cpu, w);
    CpuMaskWords(&cpu.Masks, m);
    OutputToLogNoFlags("mon.info.cpu_features: 0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x", w[0], w[1],
                       w[2], w[3], w[4], w[5], w[6], w[7]);
    OutputToLogNoFlags("mon.info.cpu_ft_mask: 0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x", m[0],
                       m[1], m[2], m[3], m[4], m[5], m[6], m[7], cpu.Masks.CR4_MASK);

    const MonParamData& p = MonState.Param;
    OutputToLogNoFlags("------------ Monitor Parameters ------------");
    OutputToLogNoFlags("mon.param.uHackParam = %X", p.uHackParam);
    OutputToLogNoFlags("mon.param.uNetCardsMask = %X", p.uNetCardsMask);
    OutputToLogNoFlags("mon.param.BIOSFlags = %X", (u32)p.uBiosFlags);
    OutputToLogNoFlags("mon.param.uVtdParam = %X", p.uVtdParam);
    OutputToLogNoFlags("mon.param.uLockWholeMem = %X", p.uLockWholeMem);
    OutputToLogNoFlags("mon.param.uPatParam = %X", p.uPatParam);
    OutputToLogNoFlags("mon.param.uiVmCompatLevel = %X", p.uVmCompatLevel);
    OutputToLogNoFlags("mon.param.uIdeIrqLevel = %X", p.uIdeIrqLevel);
    OutputToLogNoFlags("mon.param.bus_speed = %u", p.uBusSpeed);
    OutputToLogNoFlags("mon.param.tsc_speed = %llu Hz", (unsigned long long)GetTscFrequency());
    OutputToLogNoFlags("mon.param.guest_mem = %u MB (%u MB + %u MB)", p.uGuestMemTotalPages >> 8,
                       p.uGuestMemPages >> 8, p.uGuestMem2Pages >> 8);
    OutputToLogNoFlags("mon.param.alloc_prefetch = %u pages", MonState.PhyMemMan.uPrefetchPages);
    OutputToLogNoFlags("mon.param.vcpu_count = %u", MonState.SmpData.uVcpuCount);
    OutputToLogNoFlags("mon.param.mutexloop = %u", p.uMutexLoop);
}

void DumpAbortState(u32 vtx, u32 svm)
{
    DumpMonitorInfo(vtx, svm);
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
