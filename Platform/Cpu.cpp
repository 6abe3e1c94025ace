// The simulated processor state of each VCPU thread, and the processor
// layer entry points that act on it.
#include "Cpu.h"

#include <atomic>
#include <map>
#include <mutex>
#include <x86intrin.h>

#include "Hw.h"

namespace Plat {

namespace {
thread_local SimCpu t_Cpu;

std::mutex g_MsrMutex;
std::map<u32, u64> g_Msrs;

std::atomic<bool> g_TscVirtual{false};
std::atomic<u64> g_TscValue{0};
std::atomic<u64> g_TscStep{0};
} // namespace

SimCpu& CurrentCpu() { return t_Cpu; }
void ResetCurrentCpu() { t_Cpu = SimCpu{}; }

void SetPerVcpuGs(void* base)
{
    t_Cpu.gsBase = static_cast<uint8_t*>(base);
    t_Cpu.seg[Mon::HW_GS].selector = 0xFF70;
}

void ClearPerVcpuGs()
{
    t_Cpu.gsBase = nullptr;
    t_Cpu.seg[Mon::HW_GS].selector = 0;
}

u64 ReadMsr(u32 msr)
{
    std::lock_guard<std::mutex> g(g_MsrMutex);
    auto it = g_Msrs.find(msr);
    return it == g_Msrs.end() ? 0 : it->second;
}

void WriteMsr(u32 msr, u64 value)
{
    std::lock_guard<std::mutex> g(g_MsrMutex);
    g_Msrs[msr] = value;
}

void TscUseReal() { g_TscVirtual = false; }

void TscSetVirtual(u64 value, u64 stepPerRead)
{
    g_TscValue = value;
    g_TscStep = stepPerRead;
    g_TscVirtual = true;
}

void TscAdvance(u64 ticks) { g_TscValue += ticks; }

u64 TscRead()
{
    if (!g_TscVirtual)
        return __rdtsc();
    return g_TscValue.fetch_add(g_TscStep) ;
}

} // namespace Plat

namespace Mon {



u64 HwReadTsc() { return Plat::TscRead(); }
u64 HwReadFlags() { return 0x2 | (Plat::CurrentCpu().interruptsEnabled ? RFLAGS_IF : 0); }
void HwIrqDisable() { Plat::CurrentCpu().interruptsEnabled = false; }
void HwIrqEnable() { Plat::CurrentCpu().interruptsEnabled = true; }
u64 HwIrqSave() { u64 f = HwReadFlags(); HwIrqDisable(); return f; }
void HwIrqRestore(u64 flags) { Plat::CurrentCpu().interruptsEnabled = (flags & RFLAGS_IF) != 0; }
bool HwIrqEnabled() { return Plat::CurrentCpu().interruptsEnabled; }
void HwPause() { Plat::CurrentCpu().pauseCount++; _mm_pause(); }
void HwHalt() { _mm_pause(); }

u64 HwReadMsr(u32 msr) { return Plat::ReadMsr(msr); }
void HwWriteMsr(u32 msr, u64 v) { Plat::WriteMsr(msr, v); }
u64 HwReadCr(u32 n) { return n < 9 ? Plat::CurrentCpu().cr[n] : 0; }
void HwWriteCr(u32 n, u64 v) { if (n < 9) Plat::CurrentCpu().cr[n] = v; }
u64 HwReadDr(u32 n) { return n < 8 ? Plat::CurrentCpu().dr[n] : 0; }
void HwWriteDr(u32 n, u64 v) { if (n < 8) Plat::CurrentCpu().dr[n] = v; }

void HwLoadGdt(const DescTableReg* r) { Plat::CurrentCpu().gdtr = {r->uLimit, r->uBase}; }
void HwStoreGdt(DescTableReg* r) { r->uLimit = Plat::CurrentCpu().gdtr.limit; r->uBase = Plat::CurrentCpu().gdtr.base; }
void HwLoadIdt(const DescTableReg* r) { Plat::CurrentCpu().idtr = {r->uLimit, r->uBase}; }
void HwStoreIdt(DescTableReg* r) { r->uLimit = Plat::CurrentCpu().idtr.limit; r->uBase = Plat::CurrentCpu().idtr.base; }
void HwLoadLdt(u16 sel) { Plat::CurrentCpu().ldtr = sel; }
u16 HwStoreLdt() { return Plat::CurrentCpu().ldtr; }
void HwLoadTr(u16 sel) { Plat::CurrentCpu().tr = sel; }
u16 HwStoreTr() { return Plat::CurrentCpu().tr; }
void HwLoadSeg(HwSegReg reg, u16 sel) { Plat::CurrentCpu().seg[reg].selector = sel; }
u16 HwReadSeg(HwSegReg reg) { return Plat::CurrentCpu().seg[reg].selector; }

u32 HwGsRead32(u32 off) { return *reinterpret_cast<u32*>(Plat::CurrentCpu().gsBase + off); }
u64 HwGsRead64(u32 off) { return *reinterpret_cast<u64*>(Plat::CurrentCpu().gsBase + off); }

void HwInvlpg(u64) {}
void HwFlushTlb() {}
u32 HwRdpmcBackdoor(u64, u64, u64, u64) { return 0; }
void HwBreakpoint() { __builtin_trap(); }

} // namespace Mon
