// SYSENTER, SYSEXIT, SYSCALL and SYSRET when they reach the emulator: the
// processor's checks, then the transfer with flat descriptors built once
// at start.
#include "Emulation/Cpu-64/Sysctl.h"
#include "Core/Vcpu/SysctlCalls.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/BranchOps.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "MsrDefs.h"

namespace Mon {

namespace {

// Emulates the four fast system-call instructions once a handler finds that the fast layer has not
// taken them. Each routine runs its checks first, works out selectors and target from the guest's
// MSRs and registers, and passes them to Transfer, which moves RIP, RSP if asked, CS and SS
// together; the flags are set last. The segments loaded come from a table shared by all VCPUs, so
// InitSysctlDescriptors has to run before the first transfer. A check that fails raises its
// exception before any guest register has been changed, and nothing after RaiseException is
// expected to run.
enum SysctlDescr : u32 {
    SYSCTL_KERNEL_CODE32,
    SYSCTL_KERNEL_CODE64,
    SYSCTL_KERNEL_DATA,
    SYSCTL_USER_CODE64,
    SYSCTL_USER_CODE32,
    SYSCTL_USER_DATA,
    SYSCTL_DESCR_COUNT,
};

// Indexed by SysctlDescr, so the order here must follow the enum; InitSysctlDescriptors supplies
// the low dwords.
constexpr u32 kSysctlDescrHigh[SYSCTL_DESCR_COUNT] = {
    0x00CF9B00, 0x00EF9B00, 0x00CF9300, 0x00EFFB00, 0x00CFFB00, 0x00CFF300,
};

// Written only by InitSysctlDescriptors and read by Transfer on every VCPU; all zero until then.
DESCRIPTOR_INFO g_aSysctlDescr[SYSCTL_DESCR_COUNT];

// The R11 bits that SYSRET puts back into RFLAGS. RF (bit 16) and VM (bit 17) are left out, as are
// the reserved bits 3, 5 and 15.
constexpr u64 SYSRET_RFLAGS_KEPT = 0x3C7FD7;
constexpr u32 GPR_R11 = 11;

bool IsAmd() { return HostIsAmd(); }

// RIP and RSP of the transfer (recorded first), then CS and SS.
void Transfer(u32 vcpu, u64 rip, u64 rsp, bool setRsp, u16 cs, SysctlDescr csDescr, u16 ss, SysctlDescr ssDescr,
              u32 cpl)
{
    const RegsVTable* r = g_pRegsVTable;
    GuestRegCache* cache = &MonState.Emulate.Cpu[vcpu].RegCache;
    // The old RIP has to enter the register cache before SetRip overwrites it; otherwise the cache
    // would record the new value as the old one. The same holds for RSP below.
    RegCacheLoadRip(cache, vcpu);
    r->SetRip(vcpu, rip);
    // SYSCALL and SYSRET leave RSP alone, so they pass setRsp false and an rsp of 0 that is not
    // used.
    if (setRsp) {
        RegCacheLoadRsp(cache, vcpu);
        r->SetRsp(vcpu, rsp);
    }
    // The segment's contents come from the fixed table and not from the guest's GDT; the selector
    // is passed along as a plain value.
    LoadCsDescriptor(cs, &g_aSysctlDescr[csDescr], cpl);
    LoadSsDescriptor(ss, &g_aSysctlDescr[ssDescr], cpl);
}

// The checks SYSCALL and SYSRET share; #UD when one fails.
void CheckFastCall(u32 vcpu, const char* name)
{
    const bool longMode = GuestLongMode(vcpu);
    // Outside 64-bit code Intel processors know neither instruction.
    if (!IsAmd() && !(longMode && GuestIn64BitCode(vcpu))) {
        if (LogLevelOn(1))
            OutputToLog(1, "%s on Intel in 32-bit mode -> #UD", name);
        RaiseException(VEC_UD, 0);
    }
    if (!HostHasSyscall()) {
        if (LogLevelOn(1))
            OutputToLog(1, "%s is not supported by CPU", name);
        RaiseException(VEC_UD, 0);
    }
    // EFER.SCE is the guest's own switch for the instruction pair, so it is read from the VCPU's
    // record and not from the host.
    if (!(MonState.Emulate.Cpu[vcpu].Efer & EFER_SCE)) {
        if (LogLevelOn(1))
            OutputToLog(1, "%s is disabled in EFER", name);
        RaiseException(VEC_UD, 0);
    }
}

} // namespace

// AMD processors know neither SYSENTER nor SYSEXIT in long mode, in either
// of its submodes or operand sizes: the opcode is invalid, ahead of every
// other check (the instruction table's privilege check among them).
void SysctlRefuseInAmdLongMode(u32 vcpu, const char* name)
{
    // Returning means the instruction is allowed to go on; the refusal itself ends in
    // RaiseException.
    if (!HostIsAmd() || !GuestLongMode(vcpu))
        return;
    if (LogLevelOn(1))
        OutputToLog(1, "%s on AMD in long mode -> #UD", name);
    RaiseException(VEC_UD, 0);
}

void InitSysctlDescriptors()
{
    for (u32 i = 0; i < SYSCTL_DESCR_COUNT; i++) {
        DESCRIPTOR_INFO* d = &g_aSysctlDescr[i];
        // The low dword gives base 0 and the low 16 limit bits set. Entry 0 becomes
        // 0x00CF9B000000FFFF, a 4 GB flat segment. Descr64 must be complete before
        // GatherDescriptorInfo works on it.
        d->Descr64[0] = ((u64)kSysctlDescrHigh[i] << 32) | 0x0000FFFF;
        d->Descr64[1] = 0;
        GatherDescriptorInfo(d);
    }
}

void SysenterEmulate()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    SysctlRefuseInAmdLongMode(vcpu, "sysenter");
    if (!(r->GetCr0(vcpu) & CR0_PE) || (r->GetRflags(vcpu) & RFLAGS_VM)) {
        OutputToLog(0, "SYSENTER emulation raises #GP (cr0.pe=0)");
        RaiseException(VEC_GP, 0);
    }
    const u64 sysenterCs = r->GetSysenterCs(vcpu);
    // The two RPL bits are ignored, so MSR values 0 to 3 all count as a null selector and give
    // #GP(0).
    if ((sysenterCs & 0xFFFC) == 0) {
        OutputToLog(0, "SYSENTER emulation raises #GP (msr_ia32_sysenter_cs=0)");
        RaiseException(VEC_GP, 0);
    }
    const u16 cs = (u16)(sysenterCs & 0xFFFC);
    // SS is the descriptor after CS: an MSR value of 0x10 gives CS 0x10 and SS 0x18.
    const u16 ss = (u16)((sysenterCs + 8) & 0xFFFC);
    u64 rip = r->GetSysenterEip(vcpu), rsp = r->GetSysenterEsp(vcpu);
    SysctlDescr code = SYSCTL_KERNEL_CODE64;
    // Outside long mode only the low halves of RIP and RSP are replaced. Both are computed before
    // Transfer, which changes the registers read here.
    if (!GuestLongMode(vcpu)) {
        rip = (r->GetRip(vcpu) & ~0xFFFFFFFFull) | (rip & 0xFFFFFFFF);
        rsp = (r->GetRsp(vcpu) & ~0xFFFFFFFFull) | (rsp & 0xFFFFFFFF);
        code = SYSCTL_KERNEL_CODE32;
    }
    Transfer(vcpu, rip, rsp, true, cs, code, ss, SYSCTL_KERNEL_DATA, 0);
    // Clears IF and VM, and on Intel RF (0x10000) as well.
    SetGuestRflagsMasked(0, IsAmd() ? 0x20200 : 0x30200, vcpu);
}

void SysexitEmulate(u32 form64)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    SysctlRefuseInAmdLongMode(vcpu, "sysexit");
    const u64 sysenterCs = r->GetSysenterCs(vcpu);
    if ((sysenterCs & 0xFFFC) == 0) {
        OutputToLog(0, "[Em_SYSEXIT_func]\t\tmsr_ia32_sysenter_cs == 0");
        RaiseException(VEC_GP, 0);
    }
    if (!(r->GetCr0(vcpu) & CR0_PE) || (r->GetRflags(vcpu) & RFLAGS_VM)) {
        OutputToLog(0, "[Em_SYSEXIT_func]\t\tcr0.pe == 0");
        RaiseException(VEC_GP, 0);
    }
    if (GetGuestCpl(vcpu) != 0) {
        OutputToLog(0, "[Em_SYSEXIT_func]\t\tcpl != 0");
        RaiseException(VEC_GP, 0);
    }
    // The mode of the code executing SYSEXIT, which is separate from form64, the mode being
    // returned to.
    const bool code64 = GuestIn64BitCode(vcpu);
    const u64 rcx = GuestGprRead(vcpu, GPR_RCX), rdx = GuestGprRead(vcpu, GPR_RDX);
    // Both targets are checked while the guest is still at CPL 0 with its registers unchanged, so
    // the #GP belongs to the SYSEXIT itself.
    if (code64 && !CanonicalLinear(rcx)) {
        OutputToLog(0, "[Em_SYSEXIT_func]\t\trcx contains a non-canonical address");
        RaiseException(VEC_GP, 0);
    }
    if (code64 && !CanonicalLinear(rdx)) {
        OutputToLog(0, "[Em_SYSEXIT_func]\t\trdx contains a non-canonical address");
        RaiseException(VEC_GP, 0);
    }
    u64 rip, rsp;
    u16 cs, ss;
    SysctlDescr code;
    // The selectors are fixed distances from the SYSENTER CS. With 0x10 there, the 64-bit form
    // returns to CS 0x33 and SS 0x3B, the 32-bit form to CS 0x23 and SS 0x2B, once RPL 3 is added
    // below.
    if (form64) {
        cs = (u16)(sysenterCs + 0x20);
        ss = (u16)(sysenterCs + 0x28);
        rip = code64 ? rdx : rdx & 0xFFFFFFFF;
        rsp = code64 ? rcx : rcx & 0xFFFFFFFF;
        code = SYSCTL_USER_CODE64;
    } else {
        cs = (u16)(sysenterCs + 0x10);
        ss = (u16)(sysenterCs + 0x18);
        rip = (r->GetRip(vcpu) & ~0xFFFFFFFFull) | (rdx & 0xFFFFFFFF);
        rsp = (r->GetRsp(vcpu) & ~0xFFFFFFFFull) | (rcx & 0xFFFFFFFF);
        code = SYSCTL_USER_CODE32;
    }
    Transfer(vcpu, rip, rsp, true, (u16)(cs | 3), code, (u16)(ss | 3), SYSCTL_USER_DATA, 3);
}

// The checks are the processor's; what the fast system-call layer does not
// take runs here as the processor runs it.
void SyscallEmulate()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    CheckFastCall(vcpu, "syscall");
    const RegsVTable* r = g_pRegsVTable;
    const GUEST_MSR_STORE& s = MonState.Vcpu[vcpu].MsrState.Guest;
    // STAR bits 47:32 hold the kernel CS, and SS follows it: 0x10 there gives CS 0x10 and SS 0x18.
    const u16 cs = (u16)((s.SYSCALL_SYSRET_STAR >> 32) & 0xFFFC);
    const u16 ss = (u16)(cs + 8);
    // RIP is used as the return address unchanged, so it must already point past the SYSCALL. It
    // and the flags are read before Transfer changes the state.
    const u64 next = r->GetRip(vcpu);
    const u64 flags = r->GetRflags(vcpu);
    if (GuestLongMode(vcpu)) {
        const bool code64 = GuestIn64BitCode(vcpu);
        GuestGprWrite(vcpu, GPR_RCX, next);
        GuestGprWrite(vcpu, GPR_R11, flags & ~RFLAGS_RF);
        // LSTAR serves callers in 64-bit code and CSTAR those in compatibility mode; both enter
        // 64-bit kernel code on the caller's stack pointer.
        Transfer(vcpu, code64 ? s.SYSCALL_SYSRET_LSTAR : s.SYSCALL_SYSRET_CSTAR, 0, false, cs, SYSCTL_KERNEL_CODE64,
                 ss, SYSCTL_KERNEL_DATA, 0);
        // Each bit set in FMASK is cleared: flags 0x246 with FMASK 0x200 become 0x46. Bit 1 always
        // reads as one.
        r->SetRflags(vcpu, (flags & ~(s.SYSCALL_SYSRET_FMASK & 0xFFFFFFFF) & ~RFLAGS_RF) | 0x2);
        return;
    }
    // The legacy form writes only ECX, uses neither R11 nor FMASK, and takes its entry point from
    // the low half of STAR.
    GuestGprWrite(vcpu, GPR_RCX, (GuestGprRead(vcpu, GPR_RCX) & ~0xFFFFFFFFull) | (next & 0xFFFFFFFF));
    Transfer(vcpu, s.SYSCALL_SYSRET_STAR & 0xFFFFFFFF, 0, false, cs, SYSCTL_KERNEL_CODE32, ss, SYSCTL_KERNEL_DATA,
             0);
    SetGuestRflagsMasked(0, RFLAGS_VM | RFLAGS_IF | RFLAGS_RF, vcpu);
}

void SysretEmulate(u32 form64)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    CheckFastCall(vcpu, "sysret");
    const RegsVTable* r = g_pRegsVTable;
    if (!(r->GetCr0(vcpu) & CR0_PE) || GetGuestCpl(vcpu) != 0)
        RaiseException(VEC_GP, 0);
    const GUEST_MSR_STORE& s = MonState.Vcpu[vcpu].MsrState.Guest;
    // STAR bits 63:48 are the base for the return selectors. A base of 0x23 gives SS 0x2B, with CS
    // 0x23 for 32-bit code and 0x33 for 64-bit code.
    const u16 base = (u16)(s.SYSCALL_SYSRET_STAR >> 48);
    const u64 rcx = GuestGprRead(vcpu, GPR_RCX);
    const u16 ss = (u16)((base + 8) | 3);
    if (GuestLongMode(vcpu)) {
        // Only the 64-bit form can meet a non-canonical target, since the other one cuts RCX to 32
        // bits. The check precedes Transfer, so the fault is taken at CPL 0.
        if (form64 && !CanonicalLinear(rcx))
            RaiseException(VEC_GP, 0);
        const u64 flags = (GuestGprRead(vcpu, GPR_R11) & SYSRET_RFLAGS_KEPT) | 0x2;
        if (form64)
            Transfer(vcpu, rcx, 0, false, (u16)((base + 16) | 3), SYSCTL_USER_CODE64, ss, SYSCTL_USER_DATA, 3);
        else
            Transfer(vcpu, rcx & 0xFFFFFFFF, 0, false, (u16)(base | 3), SYSCTL_USER_CODE32, ss, SYSCTL_USER_DATA, 3);
        r->SetRflags(vcpu, flags);
        return;
    }
    Transfer(vcpu, rcx & 0xFFFFFFFF, 0, false, (u16)(base | 3), SYSCTL_USER_CODE32, ss, SYSCTL_USER_DATA, 3);
    // Without long mode there are no saved flags to restore, so SYSRET just turns interrupts on.
    SetGuestRflagsMasked(RFLAGS_IF, RFLAGS_IF, vcpu);
}

void Em_SYSENTER_func(DcInstruction* instr)
{
    // True from the fast layer means it has taken the instruction; emulating it too would carry it
    // out twice. The other three handlers follow the same rule.
    if (!FastSysctlRegisterSysenter(instr))
        SysenterEmulate();
}

void Em_SYSEXIT_func(DcInstruction* instr)
{
    if (FastSysctlRegisterSysexit(instr))
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    // REX.W counts only in long mode; SysretEmulate needs no such test from its caller because it
    // looks at form64 only there.
    SysexitEmulate(GuestLongMode(vcpu) && (instr->uRex & DC_REX_W));
}

void Em_SYSCALL_func(DcInstruction* instr)
{
    if (!FastSysctlRegisterSyscall(instr))
        SyscallEmulate();
}

void Em_SYSRET_func(DcInstruction* instr)
{
    if (!FastSysctlRegisterSysret(instr))
        SysretEmulate((instr->uRex & DC_REX_W) != 0);
}

} // namespace Mon
