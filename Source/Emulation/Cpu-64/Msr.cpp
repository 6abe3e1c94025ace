/*
 * Models the guest's model-specific registers. A read or write first looks for an MTRR slot, then
 * the x2APIC range, then a switch over single registers, and what is left goes to the Hyper-V set
 * or counts as unmodelled. Most values live in a per-VCPU store, others in the emulated CPU state,
 * the segment cache or behind the register table, and some writes also reach the real MSR. Checks
 * raise #GP(0) before the register is changed, and the code relies on RaiseException not
 * returning. The RDMSR and WRMSR handlers only pack and unpack EDX:EAX around these two paths.
 */
#include "Emulation/Cpu-64/Msr.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/HostMsr.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Guest/HyperV.h"
#include "Core/Guest/Kvm.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/GuestTsc.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "MsrDefs.h"
#include "Core/HostCpu.h"
#include "Core/MonitorOpenState.h"

namespace Mon {

namespace {

// A set bit outside this list makes an EFER write fail with #GP. Passing the test does not mean
// being stored: WrGuestEfer takes over LME, NXE and SCE alone.
constexpr u64 EFER_RESERVED = ~(EFER_SCE | EFER_LME | EFER_LMA | EFER_NXE | EFER_FFXSR | (1ull << 12) | (1ull << 13));
// Guest bits outside this mask are dropped silently, then the fixed bits are forced on. A write of
// 0 is stored as 0x1810, a write of 1 as 0x1811.
constexpr u64 MISC_ENABLE_WRITABLE = 0x41B51;
constexpr u64 MISC_ENABLE_FIXED = 0x1810;
constexpr u64 SYSCFG_WRITABLE = 0x3C0000;
// Leaves bits 0-7 (the default type), 10 and 11 free; any other set bit is refused.
constexpr u64 MTRR_DEF_TYPE_RESERVED = 0xFFFFFFFFFFFFF300;
constexpr u64 MTRR_DEF_TYPE_ENABLE = 0x800;
// The top five bits of each of the eight PAT bytes, so an entry that passes is at most 7.
constexpr u64 PAT_RESERVED = 0xF8F8F8F8F8F8F8F8;
// Bit n set means type n is accepted: type 6 tests 0x40, which is in 0x73, while type 2 tests
// 0x04, which is not.
constexpr u32 MEM_TYPE_VALID = 0x73;            // UC WC WT WP WB
constexpr u32 PAT_TYPE_VALID = 0xF3;            // the same and UC-
constexpr u64 FEATURE_CONTROL_LOCK = 1;

// The paravirtual-clock flag each system-time MSR sets.
constexpr u32 KVM_CLOCK_FORM_LEGACY = 2;
constexpr u32 KVM_CLOCK_FORM_NEW = 4;

// The older KVM clock MSRs take the place of CESR and CTR0 once the guest
// has found the interface's signature.
bool KvmLegacyMsrs() { return g_Kvm.bEnabled && (AtomicRead32(&g_Kvm.uFlags) & KVM_FLAG_DETECTED); }

// Consulted last by both the read and the write path; a false answer there makes the MSR
// unmodelled.
bool HyperVMsr(u32 msr)
{
    return (msr >= MSR_HV_GUEST_OS_ID && msr <= MSR_HV_VP_INDEX) || msr == MSR_HV_TIME_REF_COUNT ||
           msr == MSR_HV_REFERENCE_TSC || (msr >= MSR_HV_EOI && msr <= MSR_HV_APIC_ASSIST_PAGE);
}

bool VcpuHwAssisted(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST) != 0; }
bool VcpuVtx(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX) != 0; }

// Returns a reference, so an assignment through it changes the VCPU's stored registers at once.
GUEST_MSR_STORE& Store(u32 vcpu) { return MonState.Vcpu[vcpu].MsrState.Guest; }

// PAT entries the processor accepts: none of types 2, 3 or above 7.
bool PatValid(u64 value)
{
    for (u32 i = 0; i < 8; i++) {
        const u32 type = (u32)(value >> (i * 8)) & 0xFF;
        // The range test has to come first: an entry can be as large as 255, and shifting a 32-bit
        // 1 by 32 or more is undefined.
        if (type > 7 || !(PAT_TYPE_VALID & (1u << type)))
            return false;
    }
    return true;
}

// Fixed-range MTRRs hold eight types, each one the processor accepts.
void CheckMtrrFixed(u64 value)
{
    // Runs before the caller stores anything, so one bad type among the eight leaves the old
    // register whole.
    for (u32 i = 0; i < 8; i++)
        CheckMtrrMemoryType((value >> (i * 8)) & 0xFF);
}

// Gives the store slot of a variable or fixed-range MTRR, or null for every other MSR. MTRRCAP and
// MTRR_DEF_TYPE also give null, as they have their own cases with their own rules.
u64* MtrrSlot(GUEST_MSR_STORE& s, u32 msr)
{
    // Bases and masks alternate in MSR numbers and keep that order in the array: base 3 is index
    // 6, mask 3 is index 7.
    if (msr >= MSR_IA32_MTRR_PHYS_BASE0 && msr <= MSR_IA32_MTRR_PHYS_MASK7)
        return &s.IA32_MTRR_PHYS[msr - MSR_IA32_MTRR_PHYS_BASE0];
    if (msr == MSR_IA32_MTRR_FIX64K_00000)
        return &s.IA32_MTRR_FIX[0];
    // The eleven fixed registers are packed although their MSR numbers have gaps: slot 0 is the
    // 64K register, 1-2 the 16K ones and 3-10 the 4K ones. FIX16K_A0000 gives 1 + 1 = 2,
    // FIX4K_F8000 gives 3 + 7 = 10.
    if (msr == MSR_IA32_MTRR_FIX16K_80000 || msr == MSR_IA32_MTRR_FIX16K_A0000)
        return &s.IA32_MTRR_FIX[1 + msr - MSR_IA32_MTRR_FIX16K_80000];
    if (msr >= MSR_IA32_MTRR_FIX4K_C0000 && msr <= MSR_IA32_MTRR_FIX4K_F8000)
        return &s.IA32_MTRR_FIX[3 + msr - MSR_IA32_MTRR_FIX4K_C0000];
    return nullptr;
}

void WrSysenterMsr(u32 vcpu, u32 msr, u64 value)
{
    // The cases below write the real SYSENTER MSRs, which a host without SEP does not have, so the
    // guest gets the #GP here instead of the host.
    if (!HostHasSep()) {
        if (LogLevelOn(1))
            OutputToLog(1, "[WrGuestMsr] MSR_IA32_SYSENTER_%s not supported",
                        msr == MSR_IA32_SYSENTER_CS ? "CS" : msr == MSR_IA32_SYSENTER_ESP ? "ESP" : "EIP");
        RaiseException(VEC_GP, 0);
    }
    const RegsVTable* r = g_pRegsVTable;
    GUEST_MSR_STORE& s = Store(vcpu);
    switch (msr) {
    case MSR_IA32_SYSENTER_CS:
        r->SetSysenterCs(vcpu, value & 0xFFFFFFFF);
        HwWriteMsr(msr, s.Obsolete_IA32_SYSENTER_CS);
        break;
    case MSR_IA32_SYSENTER_ESP:
        r->SetSysenterEsp(vcpu, value);
        HwWriteMsr(msr, s.Obsolete_IA32_SYSENTER_ESP);
        break;
    // Stands for SYSENTER_EIP: WrGuestMsr passes just the three SYSENTER registers.
    default:
        r->SetSysenterEip(vcpu, value);
        HwWriteMsr(msr, s.Obsolete_IA32_SYSENTER_EIP);
        break;
    }
}

// STAR, LSTAR, CSTAR and FMASK: kept for the guest; under VT-x the
// processor holds the guest's values while it runs.
void WrSyscallMsr(u32 vcpu, u32 msr, u64 value, u64* slot)
{
    // LSTAR and CSTAR hold entry addresses, so they must be canonical. The test has to precede the
    // hardware write below, because the processor itself faults on a non-canonical value there.
    // STAR and FMASK are no addresses and skip it.
    if ((msr == MSR_IA32_LSTAR || msr == MSR_IA32_CSTAR) && !CanonicalLinear(value)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[WrGuestMsr] %s is not canonical", msr == MSR_IA32_LSTAR ? "MSR_IA32_LSTAR" : "MSR_IA32_CSTAR");
        RaiseException(VEC_GP, 0);
    }
    if (!HostHasSyscall())
        RaiseException(VEC_GP, 0);
    *slot = value;
    if (VcpuVtx(vcpu))
        HwWriteMsr(msr, value);
}

void WrSegmentBase(u32 vcpu, u32 seg, u64 value)
{
    if (!CanonicalLinear(value)) {
        OutputToLog(0, "[WrGuestMsr] Invalid base for %s 0x%llx", seg == SEG_FS ? "FS" : "GS", value);
        RaiseException(VEC_GP, 0);
    }
    // The base changes in the segment cache, not in a hardware MSR. The three masks take the
    // segment's bit in the same step; a new path that sets a base here has to keep cache and masks
    // together.
    SegCacheGet(vcpu, seg)->uBase = value;
    EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[vcpu];
    cpu.uSegSelLoadedMask |= 1u << seg;
    cpu.uSegDescrLoadedMask |= 1u << seg;
    cpu.uSegModifiedMask |= 1u << seg;
}

void WrPat(u32 vcpu, u64 value)
{
    // The reserved mask already catches entries above 7, so PatValid is left to refuse types 2 and
    // 3. For example 0x0007040600070406 passes both, while a low byte of 02 passes the mask and
    // fails PatValid.
    if ((value & PAT_RESERVED) || !PatValid(value)) {
        OutputToLog(0, "PANIC@68.20(0x%llx,0x%llx)", value, value & PAT_RESERVED);
        RaiseException(VEC_GP, 0);
    }
    // Host support matters only when the PAT parameter is on; otherwise the value is just kept for
    // the guest to read back.
    if (MonState.Param.uPatParam && !HostHasPat())
        RaiseException(VEC_GP, 0);
    Store(vcpu).IA32_CR_PAT = value;
    // The monitor's own memory is mapped through entry 0: a guest PAT that
    // is not write-back there stays the guest's alone.
    if (MonState.Param.uPatParam && (value & 0xFF) == 6)
        HwWriteMsr(MSR_IA32_CR_PAT, value);
    ResetRing3Tracking();
}

void WrMtrrDefType(u32 vcpu, u64 value)
{
    if (value & MTRR_DEF_TYPE_RESERVED) {
        OutputToLog(0, "[WrGuestMsr] Guest attempted to set reserved bits in MSR_IA32_MTRR_DEF_TYPE (0x%I64x), injecting #GP",
                    value);
        RaiseException(VEC_GP, 0);
    }
    // The same types are accepted as for the range MTRRs; bits 10 and 11 are outside the byte and
    // do not affect the test.
    const u64 type = value & 0xFF;
    if (type > 7 || !(MEM_TYPE_VALID & (1u << type))) {
        if (LogLevelOn(1))
            OutputToLog(1, "[CheckMtrrMemoryType] Guest attempted to set invalid default memory type (0x%llx), injecting #GP",
                        type);
        RaiseException(VEC_GP, 0);
    }
    GUEST_MSR_STORE& s = Store(vcpu);
    // Read before the store is overwritten, since the flush test needs both the old and the new
    // enable bit.
    const u64 old = s.IA32_MTRR_DEF_TYPE;
    s.IA32_MTRR_DEF_TYPE = value;
    // Flushes on the step from disabled to enabled: 0x006 to 0x806 flushes, 0x806 to 0xC06 does
    // not. The hooks pointer can be null, so it is tested before the call.
    if (!(old & MTRR_DEF_TYPE_ENABLE) && (value & MTRR_DEF_TYPE_ENABLE) && NestedPagingHooks &&
        (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_NESTED_PAGING))
        NestedPagingHooks->FlushAll(0, 1);
}

// The access log line: level 3 for modelled MSRs, 1 for the others.
void LogMsrAccess(bool write, u32 msr, u64 value, bool modelled)
{
    if (!LogLevelOn(modelled ? 3 : 1))
        return;
    // The name can be null for an MSR without one; the empty string keeps the %s conversions
    // valid.
    const char* name = GetMsrName(msr);
    if (write)
        OutputToLog(modelled ? 3 : 1, "[WrGuestMsr] %s Write to %ssupported register %s (0x%x), EDX:EAX = 0x%I64x",
                    modelled ? "   " : "(!)", modelled ? "" : "un", name ? name : "", msr, value);
    else
        OutputToLog(modelled ? 3 : 1, "[RdGuestMsr] %s Read from %ssupported register %s (0x%x), EDX:EAX = 0x%016I64x",
                    modelled ? "   " : "(!)", modelled ? "" : "un", name ? name : "", msr, value);
}

} // namespace

// Expects the type alone, with other bits masked off by the caller: a whole MTRR value would be
// refused as above 7. Returning means the type is accepted.
void CheckMtrrMemoryType(u64 type)
{
    if (type <= 7 && (MEM_TYPE_VALID & (1u << type)))
        return;
    if (LogLevelOn(1))
        OutputToLog(1, "[CheckMtrrMemoryType] Guest attempted to set invalid default memory type (0x%llx), injecting #GP",
                    type);
    RaiseException(VEC_GP, 0);
}

void CheckMtrrPhysRange(u64 value, u64 kind)
{
    // kind does two jobs: it tells base from mask, and it is itself the set of low bits allowed. A
    // base carries a type in bits 0-7, a mask only its valid bit, 11.
    if (kind == MTRR_BASE_KIND)
        CheckMtrrMemoryType(value & 0xFF);
    const u32 width = GetGuestPhysAddrWidth();
    // Allows address bits 12 up to the guest's width, plus kind. With a width of 36 a base may use
    // 0xFFFFFF0FF and a mask 0xFFFFFF800, so a base of 0x1000000006 leaves bad = 0x1000000000 and
    // raises #GP. A width of 32 or less still allows bits 12-31.
    const u64 valid = (0xFFFFF000 | kind) | (((1ull << width) - 1) & ~0xFFFFFFFFull);
    const u64 bad = value & ~valid;
    if (bad) {
        if (LogLevelOn(1))
            OutputToLog(1,
                        "[CheckMtrrPhysRange] Guest attempted to set reserved bits in physical range MTRR (%d, 0x%llx & 0x%llx = 0x%llx), injecting #GP",
                        width, value, ~valid, bad);
        RaiseException(VEC_GP, 0);
    }
}

void WrGuestEfer(u32 vcpu, u64 value)
{
    EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    const u32 extEdx = GuestExtEdx();
    if (value & EFER_RESERVED)
        RaiseException(VEC_GP, 0);
    u64 efer = cpu.Efer;
    // The checks below look at bits that change, so writing LME back with its present value is
    // accepted even while paging is on.
    const u64 changed = efer ^ value;
    if (changed & EFER_LME) {
        // The architecture forbids switching LME in either direction while paging is on; the guest
        // has to clear CR0.PG first.
        if (r->GetCr0(vcpu) & CR0_PG) {
            OutputToLog(0, "[EFER] Changing LME while PG is on");
            RaiseException(VEC_GP, 0);
        }
        if (value & EFER_LME) {
            if (!(extEdx & CPUIDX_EDX_LM)) {
                OutputToLog(0, "[EFER] Tried to turn on LM while support is off");
                RaiseException(VEC_GP, 0);
            }
            // Only reports to the user interface; the write goes on.
            if (!MonState.Param.bHvtSupport)
                SendGuiMessage(0x80000354, 1, 0, nullptr);
        }
    }
    if ((changed & EFER_SCE) && (value & EFER_SCE) && !(extEdx & CPUIDX_EDX_SYSCALL)) {
        OutputToLog(0, "[EFER] Trying to turn on SCE in EFER while its support is off");
        RaiseException(VEC_GP, 0);
    }
    // Every check has passed: from here on the write takes effect.
    efer = (efer & ~EFER_LME) | (value & EFER_LME);
    if (changed & EFER_NXE) {
        u64 nxe = value & EFER_NXE;
        if (nxe && (r->GetCr4(vcpu) & CR4_PAE) && (r->GetCr0(vcpu) & CR0_PG) && !VcpuHwAssisted(vcpu))
            OutputToLog(0, "Turn on NX-bit while no hvt %u", vcpu);
        // Unlike LME and SCE, an unsupported NXE does not raise #GP: the bit is dropped, and the
        // rest of the write still takes effect.
        if (nxe && !(extEdx & CPUIDX_EDX_NX)) {
            OutputToLog(0, "[EFER] Trying to turn on NX bit while its support disabled(%x)", extEdx);
            nxe = 0;
        }
        efer = (efer & ~EFER_NXE) | nxe;
        // NXE decides whether bit 63 of a page-table entry means no-execute or is reserved, so a
        // change either way asks for the root to be resynchronised.
        MonState.Vcpu[vcpu].uModeCheckReq |= MODE_CHECK_RESYNC_ROOT;
        if (LogLevelOn(1))
            OutputToLog(1, "[EFER] NX bit is turned %s", nxe ? "on" : "off");
    }
    if (changed & EFER_SCE) {
        efer = (efer & ~EFER_SCE) | (value & EFER_SCE);
        if (LogLevelOn(1))
            OutputToLog(1, "[EFER] SCE bit is turned %s", (value & EFER_SCE) ? "on" : "off");
    }
    // Stored before the two steps below: SetGuestPagingMode is handed only the VCPU number, not
    // the new value. LMA keeps its stored state, whatever the guest wrote.
    cpu.Efer = efer;
    if (VcpuHwAssisted(vcpu))
        g_HvtOps->SetGuestEfer(vcpu, efer);
    SetGuestPagingMode(vcpu);
}

u64 RdGuestMsr(u32 msr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    GUEST_MSR_STORE& s = Store(vcpu);
    const RegsVTable* r = g_pRegsVTable;
    const CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    u64 value = 0;
    bool modelled = true;
    // Takes the same order of dispatch as WrGuestMsr; an MSR added to one path normally needs its
    // counterpart in the other.
    if (u64* slot = MtrrSlot(s, msr)) {
        value = *slot;
    } else if (msr >= MSR_X2APIC_FIRST && msr <= 0xBFF) {
        // The x2APIC code takes an index relative to the first MSR of the range. When it does not
        // know the register, value is reset so that the guest reads 0.
        modelled = X2APICReadMsr(msr - MSR_X2APIC_FIRST, &value) != 0;
        if (!modelled)
            value = 0;
    } else {
        switch (msr) {
        case MSR_IA32_TIME_STAMP_COUNTER:
            // Brings the monitor's time up to date before the guest's TSC is taken from it.
            GetTimeUsec(TIME_UPDATE_FORCED);
            value = GetGuestTsc(vcpu);
            break;
        case MSR_CESR: value = KvmLegacyMsrs() ? KvmReadWallClockMsr() : s.CESR; break;
        // Without the KVM interface both counters read as the host's time stamp counter, so they
        // advance between reads.
        case MSR_CTR0: value = KvmLegacyMsrs() ? KvmReadSystemTimeMsr(vcpu) : HwReadTsc(); break;
        case MSR_CTR1: value = HwReadTsc(); break;
        case MSR_IA32_PLATFORM_ID: value = 0x21520000; break;
        case MSR_IA32_APIC_BASE:
            // Without the platform flag the APIC base reads 0 and is logged as unsupported.
            modelled = (MonState.Param.uPlatformFlags & PLATFORM_FLAG_X2APIC) != 0;
            value = modelled ? g_Lapic[vcpu].APICMSR : 0;
            break;
        case MSR_IA32_FEATURE_CONTROL: value = s.IA32_FEATURE_CONTROL_MSR; break;
        case MSR_IA32_BIOS_SIGN_ID: value = 0; break;
        case MSR_PLATFORM_INFO:
            // The ratio of TSC to bus frequency goes into bits 8 and up: a ratio of 30 reads as
            // 0x1E00. A bus speed of 0 gives 0 rather than a division by zero.
            value = MonState.Param.uBusSpeed ? ((GetTscFrequency() / MonState.Param.uBusSpeed) & 0xFFFFFF) << 8 : 0;
            break;
        case MSR_IA32_MTRRCAP: value = s.IA32_MTRRCAP; break;
        case MSR_IA32_SYSENTER_CS: value = r->GetSysenterCs(vcpu); break;
        case MSR_IA32_SYSENTER_ESP: value = r->GetSysenterEsp(vcpu); break;
        case MSR_IA32_SYSENTER_EIP: value = r->GetSysenterEip(vcpu); break;
        case MSR_IA32_PERF_STATUS: value = s.IA32_PERF_STATUS; break;
        case MSR_IA32_PERF_CTL: value = s.IA32_PERF_CTL; break;
        case MSR_IA32_MISC_ENABLE: value = s.IA32_MISC_ENABLE; break;
        case MSR_IA32_CR_PAT: value = s.IA32_CR_PAT; break;
        case MSR_IA32_MTRR_DEF_TYPE: value = s.IA32_MTRR_DEF_TYPE; break;
        // EFER lives in the emulated CPU state, where WrGuestEfer puts it, not in the MSR store.
        case MSR_IA32_EFER: value = MonState.Emulate.Cpu[vcpu].Efer; break;
        case MSR_IA32_STAR: value = s.SYSCALL_SYSRET_STAR; break;
        case MSR_IA32_LSTAR: value = s.SYSCALL_SYSRET_LSTAR; break;
        case MSR_IA32_CSTAR: value = s.SYSCALL_SYSRET_CSTAR; break;
        case MSR_IA32_FMASK: value = s.SYSCALL_SYSRET_FMASK; break;
        case MSR_IA32_FSBASE: value = SegCacheGet(vcpu, SEG_FS)->uBase; break;
        case MSR_IA32_GSBASE: value = SegCacheGet(vcpu, SEG_GS)->uBase; break;
        case MSR_IA32_KernelGSBase: value = r->GetKernelGSBase(vcpu); break;
        case MSR_IA32_TSC_AUX:
            if (!GuestHasRdtscp())
                RaiseException(VEC_GP, 0);
            value = s.IA32_TSC_AUX;
            break;
        case MSR_AMD64_SYSCFG: value = s.AMD64_SYSCFG; break;
        case MSR_AMD64_NB_CFG: value = s.AMD64_NB_CFG; break;
        case MSR_AMD64_OSVW_LEN:
            // On a host that is not AMD both OSVW registers count as unmodelled and read 0; on AMD
            // the length is 2 for family 0x10 and 0 otherwise.
            modelled = HostIsAmd();
            value = modelled && f.uFamily == 0x10 ? 2 : 0;
            break;
        case MSR_AMD64_OSVW_STATUS: modelled = HostIsAmd(); break;
        case MSR_KVM_WALL_CLOCK: value = KvmReadWallClockMsr(); break;
        case MSR_KVM_SYSTEM_TIME: value = KvmReadSystemTimeMsr(vcpu); break;
        default:
            modelled = HyperVMsr(msr);
            if (modelled)
                value = HvReadMsr(vcpu, msr);
            break;
        }
    }
    // Comes last so that the final value is logged; a read that raises an exception leaves no line
    // here.
    LogMsrAccess(false, msr, value, modelled);
    return value;
}

void WrGuestMsr(u32 msr, u64 value)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    GUEST_MSR_STORE& s = Store(vcpu);
    bool modelled = true;
    if (u64* slot = MtrrSlot(s, msr)) {
        // The variable MTRRs have the lowest numbers of those with a slot, so one comparison
        // splits them from the fixed ones. Even numbers are bases and odd ones masks: 0x200 is
        // base 0, 0x201 mask 0.
        if (msr <= MSR_IA32_MTRR_PHYS_MASK7)
            CheckMtrrPhysRange(value, (msr & 1) ? MTRR_MASK_KIND : MTRR_BASE_KIND);
        else
            CheckMtrrFixed(value);
        *slot = value;
    } else if (msr >= MSR_X2APIC_FIRST && msr <= 0xBFF) {
        modelled = X2APICWriteMsr(msr - MSR_X2APIC_FIRST, value) != 0;
    } else {
        switch (msr) {
        case MSR_IA32_TIME_STAMP_COUNTER: WrGuestTsc(value); break;
        case MSR_CESR:
            if (KvmLegacyMsrs())
                KvmWriteWallClockMsr(vcpu, value);
            else
                s.CESR = value;
            break;
        case MSR_CTR0:
            // Without the KVM interface the write is ignored and logged as unsupported, since
            // reads then return the host counter.
            modelled = KvmLegacyMsrs();
            if (modelled)
                KvmWriteSystemTimeMsr(vcpu, value, KVM_CLOCK_FORM_LEGACY);
            break;
        case MSR_IA32_APIC_BASE: modelled = APICWriteBaseMsr(vcpu, value) != 0; break;
        case MSR_IA32_FEATURE_CONTROL:
            if (LogLevelOn(1))
                OutputToLog(1, "Write to MSR feature_control %llx -> %llx", s.IA32_FEATURE_CONTROL_MSR, value);
            // Tests the stored value, not the new one: the write that sets the lock bit still
            // succeeds, and every later one raises #GP.
            if (s.IA32_FEATURE_CONTROL_MSR & FEATURE_CONTROL_LOCK) {
                OutputToLog(0, "Failed to write FEATURE_CONTROL_MSR due to Lock");
                RaiseException(VEC_GP, 0);
            }
            s.IA32_FEATURE_CONTROL_MSR = value;
            break;
        // This case and the next have no break: if RaiseException returned, control would run on
        // into the SYSENTER write.
        case MSR_PLATFORM_INFO:
            OutputToLog(0, "[WrGuestMsr] Guest wrote to read-only MSR_PLATFORM_INFO, injecting #GP");
            RaiseException(VEC_GP, 0);
        case MSR_IA32_MTRRCAP:
            OutputToLog(0, "[WrGuestMsr] Guest wrote to read-only MSR_IA32_MTRRCAP, injecting #GP");
            RaiseException(VEC_GP, 0);
        case MSR_IA32_SYSENTER_CS:
        case MSR_IA32_SYSENTER_ESP:
        case MSR_IA32_SYSENTER_EIP: WrSysenterMsr(vcpu, msr, value); break;
        case MSR_IA32_PERF_CTL:
            // The low 16 bits go to both control and status, so a guest that requests a
            // performance state and polls for it sees it reached at once. The upper bits of both
            // registers stay as they were.
            s.IA32_PERF_CTL = (s.IA32_PERF_CTL & ~0xFFFFull) | (value & 0xFFFF);
            s.IA32_PERF_STATUS = (s.IA32_PERF_STATUS & ~0xFFFFull) | (value & 0xFFFF);
            break;
        case MSR_IA32_MISC_ENABLE: {
            const u64 next = (value & MISC_ENABLE_WRITABLE) | MISC_ENABLE_FIXED;
            // Logs only when the masks altered the guest's value and the stored register changes,
            // so a repeated write of the same value stays quiet.
            if (next != s.IA32_MISC_ENABLE && next != value)
                OutputToLog(0, "[WrGuestMsr] Writing to MSR_IA32_MISC_ENABLE 0x%I64x ->(0x%I64x, 0x%I64x)",
                            s.IA32_MISC_ENABLE, value, next);
            s.IA32_MISC_ENABLE = next;
            break;
        }
        case MSR_IA32_CR_PAT: WrPat(vcpu, value); break;
        case MSR_IA32_MTRR_DEF_TYPE: WrMtrrDefType(vcpu, value); break;
        case MSR_IA32_EFER: WrGuestEfer(vcpu, value); break;
        case MSR_IA32_STAR: WrSyscallMsr(vcpu, msr, value, &s.SYSCALL_SYSRET_STAR); break;
        case MSR_IA32_LSTAR: WrSyscallMsr(vcpu, msr, value, &s.SYSCALL_SYSRET_LSTAR); break;
        case MSR_IA32_CSTAR: WrSyscallMsr(vcpu, msr, value, &s.SYSCALL_SYSRET_CSTAR); break;
        case MSR_IA32_FMASK: WrSyscallMsr(vcpu, msr, value, &s.SYSCALL_SYSRET_FMASK); break;
        case MSR_IA32_FSBASE: WrSegmentBase(vcpu, SEG_FS, value); break;
        case MSR_IA32_GSBASE: WrSegmentBase(vcpu, SEG_GS, value); break;
        case MSR_IA32_KernelGSBase:
            if (!CanonicalLinear(value)) {
                OutputToLog(0, "[WrGuestMsr] Invalid base for GS 0x%llx", value);
                RaiseException(VEC_GP, 0);
            }
            // Kept apart from the active GS base: it goes through the register table and does not
            // touch the segment cache or its masks.
            g_pRegsVTable->SetKernelGSBase(vcpu, value);
            break;
        case MSR_IA32_TSC_AUX:
            // The register has 32 bits, so a set upper half is refused. The value also goes to the
            // real MSR, because RDTSCP and RDPID executed directly take it from there.
            if (!GuestHasRdtscp() || (value >> 32))
                RaiseException(VEC_GP, 0);
            s.IA32_TSC_AUX = value;
            HwWriteMsr(MSR_IA32_TSC_AUX, value);
            break;
        case MSR_AMD64_SYSCFG:
            if (value & ~SYSCFG_WRITABLE) {
                OutputToLog(0,
                            "[WrGuestMsr] Guest attempted to set reserved bits in MSR_AMD64_SYSCFG (0x%I64x & 0x%I64x = 0x%I64x), injecting #GP",
                            value, ~SYSCFG_WRITABLE, value & ~SYSCFG_WRITABLE);
                RaiseException(VEC_GP, 0);
            }
            s.AMD64_SYSCFG = value;
            break;
        case MSR_AMD64_NB_CFG: s.AMD64_NB_CFG = value; break;
        case MSR_KVM_WALL_CLOCK: KvmWriteWallClockMsr(vcpu, value); break;
        // Differs from the older CTR0 route only in the flag passed, which tells the clock code
        // which of the two MSRs was used.
        case MSR_KVM_SYSTEM_TIME: KvmWriteSystemTimeMsr(vcpu, value, KVM_CLOCK_FORM_NEW); break;
        default:
            modelled = HyperVMsr(msr);
            if (modelled)
                HvWriteMsr(vcpu, msr, value);
            break;
        }
    }
    LogMsrAccess(true, msr, value, modelled);
}

void Em_RDMSR_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // Runs before either register is written, so a read that raises #GP leaves the guest's RAX and
    // RDX unchanged.
    const u64 value = RdGuestMsr((u32)GuestGprRead(vcpu, GPR_RCX));
    // Both halves are written as full registers, which clears the upper 32 bits as the processor
    // does. 0x0000000100000002 gives RAX = 2 and RDX = 1.
    GuestGprWrite(vcpu, GPR_RAX, value & 0xFFFFFFFF);
    GuestGprWrite(vcpu, GPR_RDX, value >> 32);
}

void Em_WRMSR_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // The shift drops the upper half of RDX and the mask that of RAX, so leftovers there in 64-bit
    // code cannot leak into the value.
    const u64 value = (GuestGprRead(vcpu, GPR_RDX) << 32) | (GuestGprRead(vcpu, GPR_RAX) & 0xFFFFFFFF);
    WrGuestMsr((u32)GuestGprRead(vcpu, GPR_RCX), value);
}

} // namespace Mon
