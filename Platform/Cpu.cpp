// The simulated processor state of each VCPU thread, and the processor
// layer entry points that act on it. Segments are in Segments.cpp,
// interrupts in Interrupts.cpp.
#include "Cpu.h"

#include <atomic>
#include <map>
#include <mutex>
#include <x86intrin.h>

#include "Core/MonStateShare.h"
#include "Fpu.h"
#include "HostApic.h"
#include "Hw.h"
#include "Mmu.h"
#include "TaskRegister.h"
#include "Traps.h"
#include "Vmx.h"

namespace Plat {

// Register state is per thread, so the entry points below act on the calling thread's processor
// without a lock. What threads share here (the time-stamp counter, the RDPMC backdoor, the guest
// window and the INVLPG hook) is atomic or under a mutex.
constinit thread_local SimCpu t_SimCpu;

namespace {

constinit thread_local TrHidden t_TrHidden;

struct MsrSeed {
    u32 msr;
    u64 value;
};

constexpr MsrSeed kHostMsrSeeds[] = {
    {0x174, 0x10},                      // SYSENTER_CS
    {0x175, 0xFFFFFE0000001000},        // SYSENTER_ESP
    {0x176, 0xFFFFFFFF81000080},        // SYSENTER_EIP
    {0x277, 0x0007040600070406},        // PAT
    {0xC0000080, 0xD01},                // EFER: SCE LME LMA NXE
    {0xC0000081, 0x0023001000000000},   // STAR
    {0xC0000082, 0xFFFFFFFF81000000},   // LSTAR
    {0xC0000083, 0xFFFFFFFF81000040},   // CSTAR
    {0xC0000084, 0x47700},              // FMASK
};

// The MSRs every VMLOAD and VMSAVE moves, EFER and the host save area's
// address have a place each: a world switch reads and writes them a dozen
// times. Any other MSR is in the map.
constexpr u32 kPlacedMsrs[] = {0x174, 0x175, 0x176, 0xC0000080, 0xC0000081, 0xC0000082, 0xC0000083, 0xC0000084,
                               0xC0010117};
constexpr u32 PLACED_MSRS = sizeof kPlacedMsrs / sizeof kPlacedMsrs[0];

// The MSR's place, PLACED_MSRS when it has none.
u32 PlaceOf(u32 msr)
{
    u32 i = 0;
    while (i < PLACED_MSRS && kPlacedMsrs[i] != msr)
        i++;
    return i;
}

// The FS, GS and kernel GS bases never get here: ReadMsr and WriteMsr keep them in t_SimCpu.
struct MsrFile {
    bool seeded = false;
    u64 placed[PLACED_MSRS] = {};
    std::map<u32, u64> values;
};
thread_local MsrFile t_Msrs;

// The calling thread's file, seeded on first use.
MsrFile& Msrs()
{
    if (!t_Msrs.seeded) {
        t_Msrs.seeded = true;
        // EFER (0xC0000080) goes to place 3, while PAT (0x277) has no place and goes into the map.
        // 0xC0010117 has a place but no seed, so it starts at 0.
        for (const MsrSeed& s : kHostMsrSeeds) {
            const u32 place = PlaceOf(s.msr);
            (place < PLACED_MSRS ? t_Msrs.placed[place] : t_Msrs.values[s.msr]) = s.value;
        }
    }
    return t_Msrs;
}

// What the processor refuses in a WRMSR.
bool MsrWriteFaults(u32 msr, u64 value)
{
    switch (msr) {
    // The mask admits bits 0, 8 and 10 to 15. The seed 0xD01 passes; a value with bit 9 set is
    // refused.
    case 0xC0000080: return (value & ~0xFD01ull) != 0;
    case 0x277:
        for (u32 i = 0; i < 8; i++) {
            // PAT holds eight one-byte memory types, and one bad byte refuses the whole write.
            // Types 0, 1, 4, 5, 6 and 7 pass.
            u32 type = (u32)(value >> (i * 8)) & 0xFF;
            if (type > 7 || type == 2 || type == 3)
                return true;
        }
        return false;
    case 0x175:
    case 0x176:
    case 0xC0000082:
    case 0xC0000083:
    case MSR_FS_BASE:
    case MSR_GS_BASE:
    case MSR_KERNEL_GS_BASE: return !Canonical(value);
    case 0xC0000103: return (value >> 32) != 0;
    }
    return false;
}

std::atomic<bool> g_TscVirtual{false};
std::atomic<u64> g_TscValue{0};
std::atomic<u64> g_TscStep{0};

std::mutex g_RdpmcMutex;
u32 g_RdpmcAnswer;
u32 g_RdpmcCalls;
RdpmcBackdoorCall g_RdpmcLast;

// With set true and valid false, HwRdrand reports a failed RDRAND; with set false it runs the real
// instruction.
struct RdrandOverride {
    bool set = false;
    bool valid = false;
    u64 value = 0;
};
thread_local RdrandOverride t_Rdrand;

std::atomic<void (*)(u64)> g_InvlpgHook{nullptr};

void CallInvlpgHook(u64 linear)
{
    // The pointer is loaded once, so a concurrent SetInvlpgHook(nullptr) cannot turn it null
    // between the test and the call.
    if (auto hook = g_InvlpgHook.load())
        hook(linear);
}
} // namespace

void SetInvlpgHook(void (*hook)(u64 linear)) { g_InvlpgHook = hook; }

// Works from the base last written through IA32_GS_BASE: three record sizes give VCPU 3. A thread
// whose base is 0 also answers 0.
u32 CurrentVcpuIndex() { return static_cast<u32>(t_SimCpu.gsBaseMsr / Mon::MON_STATE_SHARE_SIZE); }

namespace {
std::atomic<u64> g_GuestWindowBase{0};
std::atomic<u64> g_GuestWindowSize{0};
} // namespace

void SetGuestLinearWindow(u64 base, u64 size)
{
    g_GuestWindowSize = 0;
    g_GuestWindowBase = base;
    g_GuestWindowSize = size;
}

bool InGuestLinearWindow(u64 linear, u64 size)
{
    u64 base = g_GuestWindowBase, window = g_GuestWindowSize;
    // Subtracting instead of adding linear and size avoids overflow, and the first test keeps
    // linear - base from wrapping. With base 0x1000 and size 0x1000, 0x100 bytes at 0x1F00 fit
    // exactly and 0x101 do not.
    return linear >= base && linear - base <= window && size <= window - (linear - base);
}

void SetRdrandResult(bool valid, u64 value) { t_Rdrand = {true, valid, value}; }
void ClearRdrandResult() { t_Rdrand = {}; }

SimCpu& CurrentCpu() { return t_SimCpu; }
TrHidden& CurrentTrHidden() { return t_TrHidden; }
void ResetCurrentCpu()
{
    t_SimCpu = SimCpu{};
    t_TrHidden = TrHidden{};
    FpuResetThread();
    // Must come after t_SimCpu is replaced, because it also sets XCR0 inside t_SimCpu.
    ResetMsrFile();
    MmuResetThread();
}

void SetPerVcpuGs(u64 base)
{
    InstallFaultHandler();
    WriteMsr(MSR_GS_BASE, base);
    t_SimCpu.seg[Mon::HW_GS].selector = Mon::MON_PER_VCPU_SELECTOR;
    t_SimCpu.seg[Mon::HW_GS].usable = true;
}

void ClearPerVcpuGs()
{
    // The MSR write also zeroes gsBaseMsr, which clearing the segment alone would leave naming the
    // old VCPU.
    WriteMsr(MSR_GS_BASE, 0);
    t_SimCpu.seg[Mon::HW_GS] = SegmentState{};
}

u64 ReadMsr(u32 msr)
{
    u64 answer;
    // These two are asked first, and answer is used only when one of them claims the MSR.
    if (HostApicReadMsr(msr, &answer) || VmxCapabilityMsr(msr, &answer))
        return answer;
    switch (msr) {
    case MSR_FS_BASE: return t_SimCpu.seg[Mon::HW_FS].base;
    case MSR_GS_BASE: return t_SimCpu.seg[Mon::HW_GS].base;
    case MSR_KERNEL_GS_BASE: return t_SimCpu.kernelGsBase;
    }
    MsrFile& f = Msrs();
    const u32 place = PlaceOf(msr);
    if (place < PLACED_MSRS)
        return f.placed[place];
    // A lookup with find adds no entry to the map. An MSR neither seeded nor written reads as 0
    // and raises nothing.
    auto it = f.values.find(msr);
    return it == f.values.end() ? 0 : it->second;
}

u64 HostMsrSeed(u32 msr)
{
    for (const MsrSeed& s : kHostMsrSeeds)
        if (s.msr == msr)
            return s.value;
    return 0;
}

void ResetMsrFile()
{
    // Clears the seeded flag too, so Msrs() seeds again. The FS, GS and kernel GS bases survive,
    // being in t_SimCpu.
    t_Msrs = MsrFile{};
    CurrentCpu().xcr0 = XCR0_SUPPORTED;
}

u64 ReadXcr(u32 n)
{
    if (n != 0)
        RaiseMonitorException(13, 0);
    return CurrentCpu().xcr0;
}

void WriteXcr(u32 n, u64 value)
{
    // Bit 0 (x87) is mandatory, and AVX (bit 2) needs SSE (bit 1): 1, 3 and 7 are accepted, 5 is
    // refused.
    if (n != 0 || !(value & 1) || (value & ~XCR0_SUPPORTED) || ((value & 4) && !(value & 2)))
        RaiseMonitorException(13, 0);
    CurrentCpu().xcr0 = value;
}

void WriteMsr(u32 msr, u64 value)
{
    if (HostApicWriteMsr(msr, value))
        return;
    // Checked before anything is stored, so a refused value leaves the old one in place.
    if (MsrWriteFaults(msr, value)) {
        RaiseMonitorException(13, 0);
        return;
    }
    switch (msr) {
    case MSR_FS_BASE:
        t_SimCpu.seg[Mon::HW_FS].base = value;
        return;
    case MSR_GS_BASE:
        t_SimCpu.seg[Mon::HW_GS].base = value;
        // Kept apart from the segment's base so that CurrentVcpuIndex depends on the last MSR
        // write, not on what GS holds.
        t_SimCpu.gsBaseMsr = value;
        return;
    case MSR_KERNEL_GS_BASE:
        t_SimCpu.kernelGsBase = value;
        return;
    }
    MsrFile& f = Msrs();
    const u32 place = PlaceOf(msr);
    (place < PLACED_MSRS ? f.placed[place] : f.values[msr]) = value;
}

void SetRdpmcBackdoor(u32 eax)
{
    std::lock_guard<std::mutex> g(g_RdpmcMutex);
    g_RdpmcAnswer = eax;
}

u32 RdpmcBackdoorCalls()
{
    std::lock_guard<std::mutex> g(g_RdpmcMutex);
    return g_RdpmcCalls;
}

RdpmcBackdoorCall LastRdpmcBackdoorCall()
{
    std::lock_guard<std::mutex> g(g_RdpmcMutex);
    return g_RdpmcLast;
}

void TscUseReal() { g_TscVirtual = false; }

void TscSetVirtual(u64 value, u64 stepPerRead)
{
    g_TscValue = value;
    g_TscStep = stepPerRead;
    // Set last, so a thread that sees the switch from the real counter also sees the new value and
    // step.
    g_TscVirtual = true;
}

void TscAdvance(u64 ticks) { g_TscValue += ticks; }

u64 TscRead()
{
    if (!g_TscVirtual)
        return __rdtsc();
    // Returns the value before the step: starting at 1000 with step 10, reads give 1000, 1010,
    // 1020. With step 0 the counter moves only through TscAdvance.
    return g_TscValue.fetch_add(g_TscStep);
}

} // namespace Plat

namespace Mon {

u64 HwReadTsc() { return Plat::TscRead(); }
// Bit 1 of RFLAGS is fixed at 1. Of the other flags only IF is modelled.
u64 HwReadFlags() { return 0x2 | (Plat::CurrentCpu().interruptsEnabled ? RFLAGS_IF : 0); }

u64 HwReadMsr(u32 msr) { return Plat::ReadMsr(msr); }
void HwWriteMsr(u32 msr, u64 v) { Plat::WriteMsr(msr, v); }
u64 HwReadXcr(u32 n) { return Plat::ReadXcr(n); }
void HwWriteXcr(u32 n, u64 v) { Plat::WriteXcr(n, v); }
u64 HwReadCr(u32 n) { return n < 9 ? Plat::CurrentCpu().cr[n] : 0; }
// CR3 loads and CR4.PGE flips flush the simulated MMU's TLB entries.
void HwWriteCr(u32 n, u64 v)
{
    if (n >= 9)
        return;
    u64 old = Plat::CurrentCpu().cr[n];
    Plat::CurrentCpu().cr[n] = v;
    // Only a change of PGE matters for CR4: 0x20 to 0xA0 flushes, while 0x20 to 0x100020 (SMEP)
    // does not.
    if (n == 3)
        Plat::MmuLoadCr3(v);
    else if (n == 4 && ((old ^ v) & CR4_PGE))
        Plat::MmuFlushAll(true);
}
u64 HwReadDr(u32 n) { return n < 8 ? Plat::CurrentCpu().dr[n] : 0; }
void HwWriteDr(u32 n, u64 v) { if (n < 8) Plat::CurrentCpu().dr[n] = v; }

void HwLoadGdt(const DescTableReg* r) { Plat::CurrentCpu().gdtr = {r->uLimit, r->uBase}; }
void HwStoreGdt(DescTableReg* r) { r->uLimit = Plat::CurrentCpu().gdtr.limit; r->uBase = Plat::CurrentCpu().gdtr.base; }
void HwLoadIdt(const DescTableReg* r) { Plat::CurrentCpu().idtr = {r->uLimit, r->uBase}; }
void HwStoreIdt(DescTableReg* r) { r->uLimit = Plat::CurrentCpu().idtr.limit; r->uBase = Plat::CurrentCpu().idtr.base; }
void HwLoadTr(u16 sel) { Plat::CurrentCpu().tr = sel; }
u16 HwStoreTr() { return Plat::CurrentCpu().tr; }


void HwInvlpg(u64 la)
{
    // The simulated TLB entry is dropped before the hook runs.
    Plat::MmuInvlpg(la);
    Plat::CallInvlpgHook(la);
}
void HwFlushTlb() { Plat::MmuFlushAll(false); }

// Guest linear memory is not this process's memory: only the window that
// a test placed is.
bool HwGuestLinearReachable(u64 linear, u64 size) { return Plat::InGuestLinearWindow(linear, size); }

u64 HwRdpmc(u32 index)
{
    if (index >= Plat::PMC_COUNT)
        Plat::RaiseMonitorException(13, 0);
    return Plat::CurrentCpu().pmc[index];
}

u32 HwRdpmcBackdoor(u64 a, u64 b, u64 c, u64 d)
{
    std::lock_guard<std::mutex> g(Plat::g_RdpmcMutex);
    Plat::g_RdpmcCalls++;
    // The arguments land in rbx, rdx, rsi and rdi, in that order.
    Plat::g_RdpmcLast = {a, b, c, d};
    return Plat::g_RdpmcAnswer;
}

// INT3: a #BP trap to the monitor's exception dispatch.
void HwBreakpoint() { Plat::RaiseMonitorException(3, 0); }

void HwCodeWrite(void* code, const void* bytes, u32 size) { Plat::CodeWrite(code, bytes, size); }

u32 HwRdrand(u32 size, u64* value)
{
    // Any size other than 2 or 4 keeps all 64 bits.
    u64 mask = size == 2 ? 0xFFFF : size == 4 ? 0xFFFFFFFF : ~0ull;
    if (Plat::t_Rdrand.set) {
        *value = Plat::t_Rdrand.valid ? Plat::t_Rdrand.value & mask : 0;
        return Plat::t_Rdrand.valid;
    }
    unsigned long long v = 0;
    u8 ok;
    // SETC shares the asm statement with RDRAND because the compiler may change the carry flag
    // between two separate statements.
    asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok)::"cc");
    *value = v & mask;
    return ok;
}

} // namespace Mon
