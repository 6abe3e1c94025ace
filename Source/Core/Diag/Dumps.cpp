// The monitor's part of the reports: who the monitor is, how it was
// configured, and where it stopped.
#include "Core/Diag/Dumps.h"
#include "Ca/Ziva.h"
#include "Diag.h"
#include "Core/Diag/MonSym.h"
#include "Core/Diag/ProblemReport.h"
#include "Core/Guest/HyperV.h"
#include "Core/HostCpu.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/HostCpuState.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/MonSmp.h"
#include "Core/Paging/Cr3Cache.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/PhysMem/Ws.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Hw.h"
#include "Std/Runtime.h"

// The monitor's version in its reports.
#define MON_VERSION_TEXT "1.0"

namespace Mon {

ProblemReportSettings g_ProblemReport;

namespace {

constexpr u32 MONITOR_LINEAR_BITS = 64;

const char* OnOff(u32 v) { return v ? "ON" : "OFF"; }

} // namespace

void DumpMonitorInfo(u32 vtx, u32 svm)
{
    const u32 vcpu = GetCurrentVcpuNumber() & (MAX_VCPUS - 1);
    const MonParamData& p = MonState.Param;
    OutputToLogNoFlags("mon.info.version = %s", MON_VERSION_TEXT);
    OutputToLogNoFlags("mon.info.build = %s", __DATE__);
    OutputToLogNoFlags("mon.info.assertions = %s", "on");
    // The open request does not say which host system runs the monitor.
    OutputToLogNoFlags("mon.info.extended = HVT: %s  ( VTX - %s ; SVM - %s )  MonitorLin: x%zd  Primary OS %s x%d",
                       OnOff(vtx || svm), OnOff(vtx), OnOff(svm), (size_t)MONITOR_LINEAR_BITS, "Unknown", 64);
    OutputToLogNoFlags("mon.info.virtmode = max: %s  active: %s  analysis: %s",
                       p.bHvtSupport ? "HVT" : MonState.Vcpu[vcpu].bReActive ? "RE" : "SD",
                       vtx || svm ? "hvt" : "re", MonState.Vcpu[vcpu].bReActive ? "on" : "off(native)");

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
    if (p.bVtxUsed)
        VtxPrintFeatures();
    if (p.bSvmUsed)
        SvmPrintFeatures();
    ZivaPrintInfo();
    Cr3CacheDump(vcpu);
    HvPrintInfo();
    WsPrintInfo();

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
    OutputToLogNoFlags("");
    MonModulePrintInfo();
}

void DumpAbortStateLines()
{
    const u32 vcpu = GetCurrentVcpuNumber() & (MAX_VCPUS - 1);
    if (const GuestSwitchStack* t = (const GuestSwitchStack*)(uptr)AtomicReadRelaxed(&MonState.Vcpu[vcpu].uMonFrameChain)) {
        char sym[128];
        OutputToLogNoFlags("mon.abort.state.rip = %.16p %s", (void*)(uptr)t->Rip, GetMonSymByAddr(t->Rip, sym, sizeof sym));
        const u64 regs[] = {t->uEax, t->uEcx, t->uEdx, t->uEbx, t->Rsp, t->uEbp, t->uEsi, t->uEdi,
                            t->uR8, t->uR9, t->uR10, t->uR11, t->uR12, t->uR13, t->uR14, t->uR15, t->Eflags};
        static const char* const kNames[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8 ",
                                             "r9 ", "r10", "r11", "r12", "r13", "r14", "r15", "rfl"};
        for (u32 i = 0; i < sizeof regs / sizeof regs[0]; i++)
            OutputToLogNoFlags("mon.abort.state.%s = %.16p", kNames[i], (void*)(uptr)regs[i]);
        OutputToLogNoFlags("mon.abort.state.cs  = %.8p", (void*)(uptr)t->Cs);
        OutputToLogNoFlags("mon.abort.state.ds  = %.8p", (void*)(uptr)t->uDs);
        OutputToLogNoFlags("mon.abort.state.es  = %.8p", (void*)(uptr)t->uEs);
    }
    OutputToLogNoFlags("mon.abort.state.cr0 = %.8p (%.8p)", (void*)(uptr)HwReadCr(0),
                       (void*)(uptr)MonStateShare[vcpu].uGuestCr0);
    OutputToLogNoFlags("mon.abort.state.cr2 = %.8p", (void*)(uptr)HwReadCr(2));
    OutputToLogNoFlags("mon.abort.state.cr4 = %.8p (%.8p)", (void*)(uptr)HwReadCr(4),
                       (void*)(uptr)MonStateShare[vcpu].uGuestCr4);
    OutputToLogNoFlags("mon.abort.state.esp = %.8p", (void*)(uptr)MonStateShare[vcpu].DbgCtx.uRsp);
    OutputToLogNoFlags("");
    MonBacktracePrint();
}

void DumpAbortState(u32 vtx, u32 svm)
{
    DumpMonitorInfo(vtx, svm);
    DumpAbortStateLines();
}

void SaveVcpuContextsOnAbort()
{
    for (u32 i = 0; i < MonState.SmpData.uVcpuCount; i++)
        SaveVcpuContext(i);
}

} // namespace Mon
