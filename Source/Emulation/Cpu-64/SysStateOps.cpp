// Instructions on processor state other than segments and descriptor
// tables: the interrupt flag and halting, cache control, XCR0, the FS and
// GS bases, the performance counters, and those the machine refuses.
#include "Emulation/Cpu-64/SysStateOps.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Guest/Kvm.h"
#include "Core/Locks.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonSmp.h"
#include "Core/MonitorMiscState.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/ToolsGate/OpenToolsGate.h"
#include "Hw.h"

// Emulates guest instructions that act on processor state: each handler checks privilege and
// feature bits, raises the guest exception on refusal, and otherwise changes the VCPU's registers
// or monitor state. Handlers go straight on after RaiseException without a return, so they depend
// on it not coming back. MONITOR, MWAIT and the page write handler work together: MONITOR arms a
// range and stores its address per VCPU, MWAIT requests a halt only while that address is set, and
// a write into the range wakes the VCPU. XcrStateInit must run before XSETBV, which checks new
// values against the mask it sets.
#define MON_SOURCE_FILE "Emulation\\Cpu-64\\ControlOps"

namespace Mon {

namespace {

constexpr u64 RFLAGS_VIF = 1ull << 19;
constexpr u64 RFLAGS_VIP = 1ull << 20;
constexpr u32 CPUID1_ECX_MONITOR = 1u << 3;
constexpr u32 CPUID1_ECX_XSAVE = 1u << 26;
constexpr u32 CPUID1_ECX_AVX = 1u << 28;
constexpr u64 XCR0_X87 = 0x1;
// The counters a guest is given: RDPMC of any other index is refused.
constexpr u32 GUEST_PMC_COUNT = 2;

u32 Iopl(u64 rflags) { return (u32)((rflags & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT); }

// CLI and STI at CPL 3 with protected-mode virtual interrupts act on VIF.
bool VirtualInterrupts(u32 vcpu, u64 rflags, u32 cpl)
{
    // Bit VIF takes the place of IF only if all four conditions hold. In virtual-8086 mode the
    // result is false, so CLI and STI there raise #GP whenever IOPL is below 3.
    const RegsVTable* r = g_pRegsVTable;
    return cpl == 3 && (r->GetCr4(vcpu) & CR4_PVI) && (r->GetCr0(vcpu) & CR0_PE) && !(rflags & RFLAGS_VM);
}

VCPU_XCR_STATE& Xcr(u32 vcpu) { return MonState.Vcpu[vcpu].XcrState; }

void CheckXcrAccess(u32 vcpu, bool set)
{
    // The order of the checks decides the exception: with CR4.OSXSAVE clear the guest gets #UD
    // even if ECX is bad as well. Only then does an index other than 0 give #GP, as XCR0 is the
    // only register kept here.
    if (!(g_pRegsVTable->GetCr4(vcpu) & CR4_OSXSAVE)) {
        if (LogLevelOn(1)) {
            if (set)
                OutputToLog(1, "[xsetbv] CR4.OSXSAVE is not set");
            else
                OutputToLog(1, "[xgetbv] CR4.OSXSAVE is not set");
        }
        RaiseException(VEC_UD, 0);
    }
    const u32 index = (u32)GetGuestGprOf(vcpu, GPR_RCX, 4);
    if (index != 0) {
        if (LogLevelOn(1)) {
            if (set)
                OutputToLog(1, "[xsetbv] Invalid XCR index 0x%x", index);
            else
                OutputToLog(1, "[xgetbv] Invalid XCR index 0x%x", index);
        }
        RaiseException(VEC_GP, 0);
    }
}

// MONITOR watches 4 KB from the armed address: two pages when it is not
// page-aligned.
constexpr u32 MONITOR_SPAN = 0x1000;

// Changes of the MONITOR handlers hold the write side of the range's lock
// when another VCPU may be writing into the page, with interrupts off.
struct MonitorRangeLock {
    // With one VCPU, or an address outside the known ranges, range stays null and nothing is
    // locked; the destructor tests the same pointer, so it undoes just what was done here.
    explicit MonitorRangeLock(u64 address)
    {
        if (MonState.SmpData.uVcpuCount <= 1)
            return;
        range = PhyMemFindRange((u32)(address >> PAGE_SHIFT));
        if (!range)
            return;
        // Interrupts go off before the lock is taken and come back on after it is released, so the
        // lock is not held with interrupts enabled.
        IrqOffRegionBegin(&irq, "Em_MONITOR_func", __LINE__);
        RWLockWriteLock(&range->Lock);
    }
    ~MonitorRangeLock()
    {
        if (!range)
            return;
        RWLockWriteUnlock(&range->Lock);
        IrqOffRegionEnd(&irq);
    }
    PhyMemRange* range = nullptr;
    IrqOffRegion irq;
};

// The address MONITOR watches: the decoded operand, or DS:rAX at the code's
// address size for an exit, which brings no decoded instruction.
u64 MonitoredLinear(u32 vcpu, const DcInstruction* instr)
{
    if (instr)
        return SegOffsetLinear(vcpu, instr->aOperands[0].uSegment, instr->aOperands[0].uOffset);
    u64 rax = GetGuestGprOf(vcpu, GPR_RAX, 8);
    // Outside 64-bit code the D bit of CS gives the address size: with it clear, rAX = 0x12345 is
    // cut to offset 0x2345 before the DS base is applied.
    if (!GuestIn64BitCode(vcpu))
        rax &= (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_DB_BIT) ? 0xFFFFFFFF : 0xFFFF;
    return SegOffsetLinear(vcpu, SEG_DS, rax);
}

void InvlpgTraceFormat(u64 linear, u64)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "PG: Invlpg %p", (void*)(uptr)linear);
}

} // namespace

// Runs when a page armed by Em_MONITOR_func is written. The owner data holds the number of the
// VCPU that armed it, which need not be the one writing. The request flag is set before the wake,
// so the woken VCPU finds its reason; the wake takes a bit mask, 8 for VCPU 3.
u32 MonitorPageWritten(u32, u32, void*, u32, u32, void* ownerData)
{
    const u32 vcpu = (u32)*(const u64*)ownerData;
    AtomicOr32(&MonState.System.Vcpu[vcpu].uReqFlags, VCPU_REQ_MONITOR_WAKE);
    WakeFromHlt(1u << vcpu);
    return 0;
}

void XcrStateInit(u32 vcpu)
{
    const u32 ecx = MonState.CpuFeatures.uLeaf1Ecx;
    VCPU_XCR_STATE& x = Xcr(vcpu);
    x.Guest.XFEATURE_ENABLED_MASK = XCR0_X87;
    // Bits 0, 1 and 2 are x87, SSE and AVX state. Without XSAVE the mask is 0, and xsetbv then
    // refuses every value: one with bit 0 clear fails the x87 test, one with it set falls outside
    // the mask.
    x.Guest.uAllowedMask = !(ecx & CPUID1_ECX_XSAVE) ? 0 : (ecx & CPUID1_ECX_AVX) ? 7 : 3;
}

void Em_CLI_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u64 rflags = r->GetRflags(vcpu);
    const u32 cpl = GetGuestCpl(vcpu);
    // At CPL 3 with IOPL 3 the real IF is cleared; with IOPL 0 the same code clears VIF if virtual
    // interrupts apply, and gets #GP otherwise.
    if (cpl <= Iopl(rflags))
        r->SetRflags(vcpu, rflags & ~RFLAGS_IF);
    else if (VirtualInterrupts(vcpu, rflags, cpl))
        r->SetRflags(vcpu, rflags & ~RFLAGS_VIF);
    else
        RaiseException(VEC_GP, 0);
}

void Em_STI_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u64 rflags = r->GetRflags(vcpu);
    const u32 cpl = GetGuestCpl(vcpu);
    if (cpl <= Iopl(rflags)) {
        // The one-instruction interrupt shadow starts only when IF goes from 0 to 1. If a repeated
        // STI renewed it, a run of STIs could hold off interrupts indefinitely.
        if (!(rflags & RFLAGS_IF))
            MonState.Emulate.Cpu[vcpu].Interruptibility |= INTERRUPTIBILITY_STI;
        r->SetRflags(vcpu, rflags | RFLAGS_IF);
    } else if (VirtualInterrupts(vcpu, rflags, cpl) && !(rflags & RFLAGS_VIP)) {
        // A pending virtual interrupt (VIP set) leads to #GP instead, which lets the guest's
        // supervisor deliver it.
        r->SetRflags(vcpu, rflags | RFLAGS_VIF);
    } else {
        RaiseException(VEC_GP, 0);
    }
}

void Hlt(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // The halt is requested before the test below, so the ordinary case simply leaves with the
    // request set.
    SetHaltRequest(vcpu, DEBUG_FLAGS_HALT);
    PerfCountInc(PerfVcpu(vcpu).pGuestProcHalt);
    // Nothing can wake a VCPU that halts with interrupts off and no event
    // pending: the host is told instead of halting it for ever.
    if (!(g_pRegsVTable->GetRflags(vcpu) & RFLAGS_IF) && !AtomicRead32(&MonState.System.Vcpu[vcpu].uReqFlags)) {
        OutputToLog(0, "[Hlt]\t\tIF == 0. Send CLI/HLT. Processor = %u", vcpu);
        HvtPrintEventsHistory(vcpu, EVENT_TRACE_RECORDS);
        if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST)
            HvtStop();
        SendCliHaltRequest();
        JumpToPrepareStartGuest();
    }
}

void Em_MONITOR_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (GetGuestCpl(vcpu) != 0)
        RaiseException(VEC_UD, 0);
    if (GetGuestGprOf(vcpu, GPR_RCX, 4) != 0)
        RaiseException(VEC_GP, 0);
    // The comparison uses physical addresses, so repeating MONITOR on the same location, as an
    // idle loop does, returns without touching the page handlers.
    const u64 address = LinearToPhysAddr(MonitoredLinear(vcpu, instr), 0, nullptr);
    u64& armed = MonState.Vcpu[vcpu].uMonitorAddress;
    if (address == armed)
        return;
    {
        // This lock lives in its own block so that it is released before the next is taken; both
        // addresses may lie in one range, whose write lock would otherwise be requested twice by
        // the same VCPU.
        MonitorRangeLock lock(armed ? armed : address);
        if (armed)
            PhyMemUnregisterPageHandler((u32)(armed >> PAGE_SHIFT), IOMEM_TYPE_MONITOR, 0, (u32)(armed & (PAGE_SIZE - 1)),
                                        MONITOR_SPAN);
    }
    if ((address & (PAGE_SIZE - 1)) && LogLevelOn(1))
        OutputToLog(1, "[monitor] Guest monitors unaligned area, protecting two pages");
    MonitorRangeLock lock(address);
    // The watched span starts at the address itself: 0x5800 covers 0x5800 to 0x67FF and so touches
    // pages 5 and 6. Write protection is what makes a guest write reach MonitorPageWritten.
    PhyMemRegisterPageHandler((u32)(address >> PAGE_SHIFT), IOMEM_TYPE_MONITOR, 0, PHY_PAGE_WRITE_PROTECT,
                              MonitorPageWritten, vcpu, PHY_HANDLER_ARMED, (u32)(address & (PAGE_SIZE - 1)), MONITOR_SPAN);
    armed = address;
}

void mwait(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!(MonState.CpuFeatures.Masks.EXT_FEATURES_MASK & CPUID1_ECX_MONITOR) || GetGuestCpl(vcpu) != 0)
        RaiseException(VEC_UD, 0);
    // Zero means nothing is armed, and MWAIT then completes without waiting, since no write could
    // end the wait. The address is not cleared here, so the range stays armed for later MWAITs.
    if (MonState.Vcpu[vcpu].uMonitorAddress) {
        SetHaltRequest(vcpu, DEBUG_FLAGS_HALT);
        return;
    }
    if (LogLevelOn(1))
        OutputToLog(1, "[mwait] Monitor is not set, MWAIT ignored");
}

void GuestInvlpg(u64 linear)
{
    EventTraceAdd(GetCurrentVcpuNumber(), InvlpgTraceFormat, linear, 0);
    PagingCacheInvlpg(linear);
}

// Only the address of the operand is used; the memory behind it is not read.
void Em_INVLPG_func(DcInstruction* instr)
{
    const DcOperand* m = &instr->aOperands[0];
    GuestInvlpg(SegOffsetLinear(GetCurrentVcpuNumber(), m->uSegment, m->uOffset));
}

void Em_WBINVD_func(DcInstruction*) {}
// INVD on the real processor drops modified cache lines without writing them back, the host's
// included, so the guest's request completes without effect.
void Em_INVD_func(DcInstruction*) {}

// The row's CPUID check is all there is: the monitor keeps no cache to
// flush.
void CLFLUSH(DcInstruction*) {}

void xgetbv(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    CheckXcrAccess(vcpu, false);
    const u64 xcr0 = Xcr(vcpu).Guest.XFEATURE_ENABLED_MASK;
    SetGuestGprOf(vcpu, GPR_RAX, 4, xcr0 & 0xFFFFFFFF);
    SetGuestGprOf(vcpu, GPR_RDX, 4, xcr0 >> 32);
}

void xsetbv(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    CheckXcrAccess(vcpu, true);
    const u64 value = GetGuestGprOf(vcpu, GPR_RDX, 4) << 32 | GetGuestGprOf(vcpu, GPR_RAX, 4);
    // For example, 7 passes if AVX is allowed, 5 fails because AVX lacks SSE, and 6 fails because
    // x87 state can't be turned off.
    VCPU_XCR_STATE& x = Xcr(vcpu);
    // AVX state without SSE state is refused as the processor refuses it.
    if (!(value & XCR0_X87) || (value & ~x.Guest.uAllowedMask) || ((value & 4) && !(value & 2))) {
        if (LogLevelOn(1))
            OutputToLog(1, "[xsetbv] Invalid XFEATURE_ENABLED_MASK (0x%zx, 0x%zx)", (size_t)value,
                        (size_t)x.Guest.uAllowedMask);
        RaiseException(VEC_GP, 0);
    }
    x.Guest.XFEATURE_ENABLED_MASK = value;
    // The guest's copy, which xgetbv reads, and the hardware register change together, and only
    // after all checks have passed.
    HwWriteXcr(0, value);
}

void Em_RDWRFSGSBASE_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if ((instr->uLock & DC_LOCK_PREFIX) || !(g_pRegsVTable->GetCr4(vcpu) & CR4_FSGSBASE))
        RaiseException(VEC_UD, 0);
    // The ModRM reg field selects the form: bit 0 picks GS over FS, bit 1 a write over a read.
    // Thus 1 reads the GS base and 2 writes the FS base.
    const u32 reg = DcModRmReg(instr);
    const u32 seg = (reg & 1) ? SEG_GS : SEG_FS;
    const DcOperand* op = &instr->aOperands[0];
    if (!(reg & 2)) {
        SetGuestGprOf(vcpu, op->uReg, op->uSize, SegCacheGet(vcpu, seg)->uBase);
        return;
    }
    const u64 base = GetGuestGprOf(vcpu, op->uReg, op->uSize);
    if (!CanonicalLinear(base))
        RaiseException(VEC_GP, 0);
    SegCacheSetBase(vcpu, seg, base);
}

void Em_SWAPGS_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (GetGuestCpl(vcpu) != 0) {
        OutputToLog(0, "PANIC@68.7");
        RaiseException(VEC_GP, 0);
    }
    if (!GuestIn64BitCode(vcpu))
        RaiseException(VEC_UD, 0);
    const RegsVTable* r = g_pRegsVTable;
    // The old kernel base is held in a local because the next line overwrites it with the current
    // GS base.
    const u64 kernel = r->GetKernelGSBase(vcpu);
    r->SetKernelGSBase(vcpu, SegCacheGet(vcpu, SEG_GS)->uBase);
    SegCacheSetBase(vcpu, SEG_GS, kernel);
}

void Rdpmc(DcInstruction*)
{
    // The tools gate gets the instruction first, ahead of the index and privilege checks; when it
    // reports the command as handled, no counter is read and no exception raised.
    if (!MonState.Param.bRdpmcTgDisable && OtgRdpmcCommand())
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u32 index = (u32)GetGuestGprOf(vcpu, GPR_RCX, 4);
    if (index >= GUEST_PMC_COUNT) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Rdpmc]\t\tInvalid ECX = 0x%x -> #GP.", index);
        RaiseException(VEC_GP, 0);
    }
    const u64 rflags = r->GetRflags(vcpu);
    const bool pce = (r->GetCr4(vcpu) & CR4_PCE) != 0;
    if ((rflags & RFLAGS_VM) && !pce) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Rdpmc]\t\tV86 mode -> #GP.");
        RaiseException(VEC_GP, 0);
    }
    const u32 cpl = GetGuestCpl(vcpu);
    if ((r->GetCr0(vcpu) & CR0_PE) && cpl > 0 && !pce) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Rdpmc]\t\tCPL = %u  PCE = %u -> #GP", cpl, (u32)pce);
        RaiseException(VEC_GP, 0);
    }
    const u64 value = HwRdpmc(index);
    // Both halves are written at 8 bytes, so the upper 32 bits of RAX and RDX become zero.
    SetGuestGprOf(vcpu, GPR_RAX, 8, value & 0xFFFFFFFF);
    SetGuestGprOf(vcpu, GPR_RDX, 8, value >> 32);
}

void Em_RSM_func(DcInstruction*) { RaiseException(VEC_UD, 0); }

void Em_BOUND_func(DcInstruction* instr)
{
    const DcOperand* index = &instr->aOperands[0];
    const DcOperand* bounds = &instr->aOperands[1];
    const u32 size = index->uSize == 4 ? 4 : 2;
    u64 raw = 0;
    // Both bounds come from one read of 4 or 8 bytes, lower bound first. With 16-bit operands, raw
    // 0x0005FFFF gives -1 to 5; both ends are inclusive, so 5 passes and 6 raises #BR.
    ReadSegMem(bounds->uSegment, bounds->uOffset, &raw, 2 * size);
    const i64 lower = (i64)SignExtend(raw, size);
    const i64 upper = (i64)SignExtend(raw >> (8 * size), size);
    const i64 value = (i64)GetGuestGprSignedOf(GetCurrentVcpuNumber(), index->uReg, size);
    if (value < lower || value > upper)
        RaiseException(VEC_BR, 0);
}

void Em_VMCALL_func(DcInstruction*)
{
    // Without a hypercall interface the instruction is undefined, as it is
    // on a processor outside VMX non-root operation.
    if (!g_Kvm.bEnabled)
        RaiseException(VEC_UD, 0);
    KvmHypercall();
}

} // namespace Mon
