// The decoder's entry points: decoding for the exit handlers and the
// translator, decoding, checking and executing one guest instruction (and
// the emulation entry, which runs that in line), and printing one. Also
// the checks applied before a handler runs and the CPU feature checks of
// the media handlers.
#include "Diag.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Diag/TestStat.h"
#include "Core/Time/Tsc.h"
#include "Dbg/GuestDebugger.h"
#include "Emulation/Cpu-64/DcCodePage.h"
#include "Dc/DcInternal.h"
#include "Emulation/Cpu-64/DcKept.h"
#include "Emulation/Cpu-64/BranchOps.h"
#include "Dc/InstrTable.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/Cpu-64/Sysctl.h"
#include "Std/Runtime.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Emulation/Cpu-64/Emulate.h"

namespace Mon {

namespace {

// The check flags that VerifyMode reads; without them it passes in every mode.
constexpr u32 DC_CHK_MODES = DC_CHK_ALL & ~(DC_CHK_LOCKABLE | DC_CHK_REPEATABLE | DC_CHK_MEMORY_FORM);

constexpr u32 CPUID1_EDX_MMX = 1u << 23;
constexpr u32 CPUID1_EDX_SSE = 1u << 25;
constexpr u32 CPUID1_EDX_SSE2 = 1u << 26;
constexpr u32 CPUID1_ECX_SSE3 = 1u << 0;
constexpr u32 CPUID1_ECX_PCLMULQDQ = 1u << 1;
constexpr u32 CPUID1_ECX_SSSE3 = 1u << 9;
constexpr u32 CPUID1_ECX_SSE4 = (1u << 19) | (1u << 20) | (1u << 23);
constexpr u32 CPUID1_ECX_AES = 1u << 25;
constexpr u32 CPUID1_ECX_AVX = 1u << 28;
constexpr u32 CPUID1_ECX_F16C = 1u << 29;

u32 Mode64Check(const DcInstruction* instr, bool is64);
u32 VerifyMode(const DcInstruction* instr, u32* vector, u32 vcpu);

inline bool GuestDebuggerAttached(u32 vcpu) { return VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_GUEST_DEBUGGER; }

DcInstruction* DcDecodeIntoContext(DcContext* ctx, u64 address, u32 source, u32 vcpu)
{
    DcInstruction* instr = &ctx->Instr;
    DcDecodeBytesOn(instr, address, source, vcpu);
    return instr;
}

// rip: the instruction's own, as the register table holds it; regs: the
// VCPU's plain register block, or null (RegsPlainBlock).
void DcAdvanceRip(const DcInstruction* instr, u32 vcpu, DcContext* ctx, bool is64, u64 rip, u8* regs)
{
    RegCacheKeepRip(&MonState.Emulate.Cpu[vcpu], rip);
    if (is64)
        rip += instr->uLength;
    else
        rip = (rip & ~0xFFFFFFFFull) | (u32)(rip + instr->uLength);
    ctx->uNextRip = rip;
    RegsSetRipIn(regs, vcpu, rip);
}

// The checks of the instruction's row, its prefixes and the processor mode
// (DcVerifyInstruction).
__attribute__((noinline)) void VerifyRow(const DcInstruction* instr, u32 vcpu, bool is64, u64 rip)
{
    // A row with no checks still refuses LOCK: only lockable rows take it.
    if (!g_DcInstrIdTable[instr->uInstrId].uCheckFlags && !(instr->uLock & DC_LOCK_PREFIX))
        return;
    u32 pass = 1;
    if (instr->uLock & DC_LOCK_PREFIX)
        pass = DcLockCheck(instr);
    if (instr->uOperandCount)
        pass &= DcModCheck(instr);
    pass &= Mode64Check(instr, is64);
    if (!pass) {
        if (LogLevelOn(1))
            OutputToLog(1, "[DcVerifyInstruction] Invalid instr(%s, eip=0x%p)", DcInstrName(instr), (void*)rip);
        RaiseException(VEC_UD, 0);
    }
    // An opcode the processor does not know in this mode faults before the
    // row's privilege check.
    if (instr->uInstrId == DC_ID_SYSEXIT)
        SysctlRefuseInAmdLongMode(vcpu, "sysexit");
    u32 vector;
    if ((g_DcInstrIdTable[instr->uInstrId].uCheckFlags & DC_CHK_MODES) && !VerifyMode(instr, &vector, vcpu)) {
        if (LogLevelOn(1)) {
            const u64 rflags = g_pRegsVTable->GetRflags(vcpu);
            OutputToLog(1, "[DcVerifyInstruction] Invalid mode(%s, eip=0x%pmode{v86=%u,pe=%u,lma=%u,cpl=%u,iopl=%u}",
                        DcInstrName(instr), (void*)rip, (u32)((rflags & RFLAGS_VM) != 0),
                        (u32)(g_pRegsVTable->GetCr0(vcpu) & CR0_PE),
                        (u32)((MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) != 0), GetGuestCpl(vcpu),
                        (u32)((rflags & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT));
        }
        RaiseException(vector, 0);
    }
}

// The checks made before the handler runs, on the state the instruction
// runs under; a failure raises the exception and does not return. A kept
// record whose row checks hold in every mode has only its RIP checked.
inline void DcVerifyInstruction(const DcInstruction* instr, u32 vcpu, bool is64, u64 rip, u32 csLimit)
{
    CheckBranchTarget(rip, is64, is64 ? 0xFFFFFFFF : csLimit);
    if (MON_UNLIKELY(!instr->bModeFree))
        VerifyRow(instr, vcpu, is64, rip);
}

// The executed instruction in the log, when printing is on.
__attribute__((noinline, cold)) void PrintExecuted(const DcInstruction* instr, u32 vcpu)
{
    char text[120];
    DcPrintInstruction(instr, text, sizeof text);
    const GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    OutputToLog(0, "x 0x%p@ %s eax %x ebx %x ecx %x esp %x", (void*)instr->uAddress, text, (u32)f->uEax,
                (u32)f->uEbx, (u32)f->uEcx, (u32)g_pRegsVTable->GetRsp(vcpu));
}

// The instruction's bytes are still in guest memory.
__attribute__((noinline, cold)) bool SameBytes(const DcInstruction* instr, u32 vcpu)
{
    u8 now[sizeof instr->abBytes];
    return DcFetchBytesOn(now, instr->uAddress, instr->uLength, DC_FETCH_GUEST, nullptr, vcpu) == instr->uLength &&
           memcmp(now, instr->abBytes, instr->uLength) == 0;
}

// The attached debugger's breakpoints and single step before the
// instruction: true when the VCPU stopped in the debugger, which may have
// changed its registers and the instruction's bytes (an INT3 taken out).
__attribute__((noinline, cold)) bool DebuggerBeforeInstruction(u32 vcpu)
{
    GuestDebuggerDataHitsEnter(vcpu);
    u32 stopped = GuestDebuggerCheckBpFast(vcpu);
    if (GuestDebuggerAttached(vcpu) && GuestDebuggerSsPendingGet(vcpu) && GuestDebuggerAttached(vcpu))
        stopped |= GuestDebuggerHandleSS_(vcpu);
    return stopped != 0;
}

// The CPUID feature of the instruction's row, as the guest sees it; without
// it the guest gets #UD in place of the handler.
__attribute__((noinline)) void CheckFeature(u32 feature)
{
    const DcFeatureBit& b = g_DcFeatureBits[feature];
    const CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    u32 value = f.uExtEdx, mask = f.Masks.uExtEdxMask;
    if (b.uWord == DC_CPUID_1_EDX) {
        value = f.uLeaf1Edx;
        mask = f.Masks.FEATURES_MASK;
    } else if (b.uWord == DC_CPUID_1_ECX) {
        value = f.uLeaf1Ecx;
        mask = f.Masks.EXT_FEATURES_MASK;
    }
    if (value & mask & b.uBit)
        return;
    if (LogLevelOn(1))
        b.pfnLogRefused(value, mask);
    RaiseException(VEC_UD, 0);
}

__attribute__((noinline, cold)) void ResolveUnparsed(DcInstruction* instr, u32 reason, u32 vcpu)
{
    OutputToLog(0, "Trying to execute unparsed instr %p %u %u", (void*)instr->uAddress, reason, instr->uStatus);
    DcResolveOperandsOn(instr, vcpu);
}

// Executes a decoded instruction at rip: the trace, the debugger, the
// checks, RIP and the handler. The rare steps are out of line, so that the
// common path keeps its values in registers; the whole is in line in its
// callers, which run it once per guest instruction. exec: the VCPU's
// execution flags as the caller read them before the instruction; regs: the
// VCPU's plain register block, or null (RegsPlainBlock).
inline __attribute__((always_inline)) void DcExecute(DcInstruction* instr, u32 reason, u32 vcpu, DcContext* ctx,
                                                     const DcCodeState* code, u64 rip, u32 exec, u8* regs)
{
    bool is64 = code->uMode == DC_CODE_64;
    u32 csLimit = code->uLimit;
    const DcInstrIdEntry* entry = &g_DcInstrIdTable[instr->uInstrId];
    const bool repeated = (instr->uRepeat & 0x0F) != 0;

    if (MON_UNLIKELY(g_DcPrintInstr) && (!repeated || ctx->uRepeatDone))
        PrintExecuted(instr, vcpu);

    // After a stop that moved RIP or changed the instruction's bytes (an
    // INT3 taken out) the instruction is not carried out as decoded: the
    // VCPU goes on from RIP as the debugger left it, decoded again.
    if (MON_UNLIKELY(exec & VCPU_EXEC_GUEST_DEBUGGER) && DebuggerBeforeInstruction(vcpu) &&
        (g_pRegsVTable->GetRip(vcpu) != rip || !SameBytes(instr, vcpu)))
        return;

    const u64 rflags = RegsGetRflagsIn(regs, vcpu);
    ctx->uRflags = rflags;
    if (MON_UNLIKELY(rflags & RFLAGS_TF))
        SetVcpuRequest(vcpu, VCPU_REQ_SINGLE_STEP);

    if (MON_UNLIKELY(instr->uStatus != DC_STATUS_RESOLVED))
        ResolveUnparsed(instr, reason, vcpu);

    ctx->pCurInstr = instr;
    TestStatInstruction(instr->uAddress, instr->uInstrId, reason);

    if (MON_LIKELY(!(ctx->uFlags & DC_FLAG_NO_CHECKS)))
        DcVerifyInstruction(instr, vcpu, is64, rip, csLimit);

    EventTraceRingAdd(&MonState.EventTrace[vcpu], DcInstrTraceFormat, (u64)instr->uInstrId << 24 | (reason & 0xFFFFFF),
                      instr->uAddress);

    if (MON_UNLIKELY((entry->uCheckFlags & DC_CHK_REPEATABLE) && repeated)) {
        entry->pfnHandler(instr);
        if (ctx->uRepeatDone)
            DcAdvanceRip(instr, vcpu, ctx, is64, RegsGetRipIn(regs, vcpu), regs);
    } else {
        DcAdvanceRip(instr, vcpu, ctx, is64, rip, regs);
        if (MON_UNLIKELY(entry->uFeature))
            CheckFeature(entry->uFeature);
        entry->pfnHandler(instr);
    }

    ctx->pCurInstr = nullptr;
    TscAddGuestWork(&MonState.Tsc.Vcpu[vcpu], entry->uCost + 50);
    MonState.Emulate.Cpu[vcpu].RegCache.uFlags = 0;
    if (MON_UNLIKELY(GuestDebuggerAttached(vcpu)) && GuestDebuggerSsHoldEvent(vcpu) && GuestDebuggerAttached(vcpu))
        GuestDebuggerSsPendingSet(vcpu);
}

bool DcFeaturePresent(u32 host, u32 mask, u32 bits) { return (host & mask & bits) != 0; }

} // namespace

u32 DcDecodeInstruction(u64 address, DcInstruction** out, u32 resolve, u32 source, u32 flags)
{
    const u64 start = flags & DC_FLAG_MEASURE ? HwReadTsc() : 0;
    const u32 vcpu = GetCurrentVcpuNumber();
    DcContext* ctx = &g_DcContext[vcpu];
    ctx->uFlags = flags;
    DcInstruction* instr = DcDecodeIntoContext(ctx, address, source, vcpu);
    *out = instr;
    if (resolve && instr->uStatus == DC_STATUS_DECODED)
        DcResolveOperands(instr);
    if (flags & DC_FLAG_MEASURE) {
        TestStatDecodeTime(HwReadTsc() - start);
        TestStatDecodeCount(0);
    }
    return instr->uStatus;
}

u32 DcDecodeAndExecute(u64 address, u32 reason, GuestFaultInfo* fault, u32 source, u32 flags)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DcCodeState code;
    DcReadCodeState(vcpu, &code);
    return DcDecodeAndExecuteOn(vcpu, &code, g_pRegsVTable->GetRip(vcpu), address, reason, fault, source, flags);
}

namespace {

// The record of the instruction at address decoded afresh and resolved;
// null when the decode stopped on a fault.
__attribute__((noinline)) DcInstruction* DcDecodeFresh(DcContext* ctx, u64 address, u32 source, u32 flags, u32 vcpu)
{
    const u64 start = flags & DC_FLAG_MEASURE ? HwReadTsc() : 0;
    DcInstruction* instr = DcDecodeIntoContext(ctx, address, source, vcpu);
    if (flags & DC_FLAG_MEASURE) {
        TestStatDecodeTime(HwReadTsc() - start);
        TestStatDecodeCount(0);
    }
    if (instr->uStatus < DC_STATUS_DECODED)
        return nullptr;
    DcResolveDecodedOn(instr, vcpu);
    return instr;
}

// The record of the instruction at address, taken from the kept decode
// (guest code that runs again) or decoded afresh, and resolved; null when
// the decode stopped on a fault.
inline __attribute__((always_inline)) DcInstruction* DcDecodeResolved(DcContext* ctx, const DcCodeState* code,
                                                                      u64 address, u32 source, u32 flags, u32 vcpu)
{
    if (MON_LIKELY(source == DC_FETCH_GUEST && !(flags & DC_FLAG_MEASURE)))
        if (DcInstruction* kept = DcTakeResolvedOn(vcpu, code, address); MON_LIKELY(kept != nullptr))
            return kept;
    return DcDecodeFresh(ctx, address, source, flags, vcpu);
}

// Decodes (or takes from the kept decode) and executes the instruction at
// address; the record's status, with *fault set when the decode stopped on
// one.
inline __attribute__((always_inline)) u32 DecodeAndExecute(u32 vcpu, const DcCodeState* code, u64 rip, u64 address,
                                                           u32 reason, GuestFaultInfo* fault, u32 source, u32 flags,
                                                           u32 exec, u8* regs)
{
    DcContext* ctx = &g_DcContext[vcpu];
    ctx->uFlags = flags;
    DcInstruction* instr = DcDecodeResolved(ctx, code, address, source, flags, vcpu);
    if (MON_UNLIKELY(!instr)) {
        *fault = ctx->Fault;
        return ctx->Instr.uStatus;
    }
    DcExecute(instr, reason, vcpu, ctx, code, rip, exec, regs);
    return instr->uStatus;
}

} // namespace

u32 DcDecodeAndExecuteOn(u32 vcpu, const DcCodeState* code, u64 rip, u64 address, u32 reason,
                         GuestFaultInfo* fault, u32 source, u32 flags)
{
    return DecodeAndExecute(vcpu, code, rip, address, reason, fault, source, flags, VcpuExecFlags[vcpu].uFlags,
                            RegsPlainBlock(vcpu));
}

// The emulation entry: one guest instruction of the current VCPU at its
// RIP. Here beside the decode and execution, which it runs in line: it is
// the per-instruction path of every emulated guest instruction.
void EmulateInstruction(u32 reason, u32 flags)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    EmulationCalls& c = g_EmulationCalls[vcpu];
    c.uEmulateCount++;
    c.uEmulateReason = reason;

    // The instruction's linear address: RIP in 64-bit code, else CS base +
    // RIP wrapping at 4 GB. CS.L counts only in long mode, as on the
    // processor.
    u8* regs = RegsPlainBlock(vcpu);
    const u64 rip = RegsGetRipIn(regs, vcpu);
    DcCodeState code;
    DcReadCodeState(vcpu, &code);
    u64 linear = rip;
    if (code.uMode != DC_CODE_64)
        linear = (u32)(code.uBase + linear);

    // Under AMD-V with decode assist the bytes the processor captured.
    u32 source = DC_FETCH_GUEST;
    const u32 exec = VcpuExecFlags[vcpu].uFlags;
    if (exec & VCPU_EXEC_SVM) {
        const VMCB* vmcb = g_apVmcb[vcpu];
        if (vmcb && (vmcb->Ctrl.uNumBytesFetched & 0xF))
            source = DC_FETCH_DECODE_ASSIST;
    }

    // Only the VT-x APIC-access exit asks for the fast patterns.
    if (source == DC_FETCH_GUEST && MON_UNLIKELY(flags & DC_FLAG_FAST_PATH) &&
        DcFastEmulate(vcpu, linear, source, flags) == 0) {
        PerfCountInc(PerfVcpu(vcpu).pInstrEmulFast);
        return;
    }
    PerfCountInc(PerfVcpu(vcpu).pInstrEmul);
    // Set only by a decode that stopped on a fault, the one case read below.
    GuestFaultInfo fault;
    const u32 status = DecodeAndExecute(vcpu, &code, rip, linear, reason, &fault, source, flags, exec, regs);
    if (MON_LIKELY(status == DC_STATUS_RESOLVED))
        return;
    if (status == DC_STATUS_NO_BYTES || status == DC_STATUS_INVALID)
        RaiseFault(&fault);
    AbortRaw("Emulation\\Cpu-64\\Cpu", __LINE__, "PANIC@69.188(%p,%u,%u)", (void*)linear, reason, status);
}

void DcExecuteDecoded(DcInstruction* instr, u32 reason)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DcResolveOperandsOn(instr, vcpu);
    DcCodeState code;
    DcReadCodeState(vcpu, &code);
    u8* regs = RegsPlainBlock(vcpu);
    DcExecute(instr, reason, vcpu, &g_DcContext[vcpu], &code, RegsGetRipIn(regs, vcpu), VcpuExecFlags[vcpu].uFlags,
              regs);
}

u32 DcDisassembleToText(u64 address, u32 source, char* text, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DcInstruction* instr = DcDecodeIntoContext(&g_DcContext[vcpu], address, source, vcpu);
    if (size)
        text[0] = 0;
    if (instr->uStatus == DC_STATUS_DECODED) {
        DcResolveOperands(instr);
        DcPrintInstruction(instr, text, size);
    }
    return instr->uStatus;
}

u32 DcLockCheck(const DcInstruction* instr)
{
    if (!(g_DcInstrIdTable[instr->uInstrId].uCheckFlags & DC_CHK_LOCKABLE)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Dc] Instr(id=%s) is not lockable -> #UD", DcInstrName(instr));
        return 0;
    }
    // The processor locks only a memory destination (XCHG's memory operand
    // is its first here).
    if (instr->aOperands[0].uKind != DC_OPERAND_MEMORY) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Dc] Instr(id=%s) with LOCK must address memory -> #UD", DcInstrName(instr));
        return 0;
    }
    return 1;
}

u32 DcModCheck(const DcInstruction* instr)
{
    if (DcModRmMod(instr) == 3 && (g_DcInstrIdTable[instr->uInstrId].uCheckFlags & DC_CHK_MEMORY_FORM)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Dc] Instr(id=%s) addresses mem, no Modrm.mod == 3 avlb -> #UD", DcInstrName(instr));
        return 0;
    }
    return 1;
}

u32 DcMode64Check(const DcInstruction* instr)
{
    return Mode64Check(instr, GuestIn64BitCode(GetCurrentVcpuNumber()));
}

u32 DcVerifyMode(const DcInstruction* instr, u32* vector) { return VerifyMode(instr, vector, GetCurrentVcpuNumber()); }

bool DcChecksPassInAnyMode(const DcInstruction* instr, bool is64)
{
    const u32 flags = g_DcInstrIdTable[instr->uInstrId].uCheckFlags;
    // LOCK and the failing cases take the full checks, which log them.
    if (flags & DC_CHK_MODES || instr->uInstrId == DC_ID_SYSEXIT || instr->uLock & DC_LOCK_PREFIX)
        return false;
    if (instr->uOperandCount && DcModRmMod(instr) == 3 && (flags & DC_CHK_MEMORY_FORM))
        return false;
    return !(is64 && (instr->pOpcodeEntry->uFlags & DC_OPF_NO64));
}

namespace {

u32 Mode64Check(const DcInstruction* instr, bool is64)
{
    if ((instr->pOpcodeEntry->uFlags & DC_OPF_NO64) && is64) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Dc] Instr(%s) is not supported in 64-bit mode -> #UD", DcInstrName(instr));
        return 0;
    }
    return 1;
}

u32 VerifyMode(const DcInstruction* instr, u32* vector, u32 vcpu)
{
    const u32 flags = g_DcInstrIdTable[instr->uInstrId].uCheckFlags;
    const char* name = DcInstrName(instr);
    const bool lma = (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) != 0;
    const bool log = LogLevelOn(1);

    if ((flags & DC_CHK_LONG_MODE) && !lma) {
        if (log)
            OutputToLog(1, "[DcVerifyMode] (id=%s) not x64 mode, instr unsupported -> #UD", name);
        *vector = VEC_UD;
        return 0;
    }
    const u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    const u32 iopl = (u32)((rflags & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT);
    if (!(rflags & RFLAGS_VM)) {
        if ((g_pRegsVTable->GetCr0(vcpu) & CR0_PE) || lma) {
            const u32 cpl = GetGuestCpl(vcpu);
            if ((flags & DC_CHK_PROT_CPL0) && cpl != 0) {
                if (log)
                    OutputToLog(1, "[DcVerifyMode] (id=%s) Protected, cpl=%u", name, cpl);
                *vector = VEC_GP;
                return 0;
            }
            if ((flags & DC_CHK_PROT_IOPL) && iopl < cpl) {
                if (log)
                    OutputToLog(1, "[DcVerifyMode] (id=%s) Protected, cpl=%u, iopl=%u", name, cpl, iopl);
                *vector = VEC_GP;
                return 0;
            }
        } else if (flags & DC_CHK_NOT_REAL_V86) {
            if (log)
                OutputToLog(1, "[DcVerifyMode] (id=%s) RM, instr unsupported -> #UD", name);
            *vector = VEC_UD;
            return 0;
        }
        return 1;
    }

    // Virtual-8086 mode: only the first of these bits that is present decides.
    const u32 cpl = GetGuestCpl(vcpu);
    if (flags & DC_CHK_V86_CPL0) {
        if (cpl == 0)
            return 1;
        if (log)
            OutputToLog(1, "[DcVerifyMode] (id=%s) v86, cpl=%u", name, cpl);
        *vector = VEC_GP;
        return 0;
    }
    if (flags & DC_CHK_V86_IOPL_CPL) {
        if (cpl <= iopl)
            return 1;
        if (log)
            OutputToLog(1, "[DcVerifyMode] (id=%s) v86, cpl=%u, iopl=%u", name, cpl, iopl);
        *vector = VEC_GP;
        return 0;
    }
    if (flags & DC_CHK_NOT_V86) {
        if (log)
            OutputToLog(1, "[DcVerifyMode] (id=%s) v86, instr unsupported -> #GP", name);
        *vector = VEC_GP;
        return 0;
    }
    if (flags & DC_CHK_NOT_REAL_V86) {
        if (log)
            OutputToLog(1, "[DcVerifyMode] (id=%s) v86, instr unsupported -> #UD", name);
        *vector = VEC_UD;
        return 0;
    }
    if (flags & DC_CHK_V86_IOPL3) {
        if (iopl == 3)
            return 1;
        if (log)
            OutputToLog(1, "[DcVerifyMode] (id=%s) v86. Iopl(%u) < 3", name, iopl);
        *vector = VEC_GP;
        return 0;
    }
    return 1;
}

} // namespace

u16 DcGetInstrFlags(DcInstruction* instr)
{
    const DcContext* ctx = &g_DcContext[GetCurrentVcpuNumber()];
    const u32* mode = ctx->ppReContext ? *ctx->ppReContext : nullptr;
    u32 attrs = g_DcInstrIdTable[instr->uInstrId].uAttributes;
    if (attrs & DC_ATTR_OPCODE_EXT)
        attrs |= (u32)((instr->pOpcodeEntry->uFlags & DC_OPF_EXT_MASK) >> DC_OPF_EXT_SHIFT);
    if ((attrs & DC_ATTR_SEGREG_TEST) && mode && mode[2]) {
        DcResolveOperands(instr);
        const DcOperand* op0 = &instr->aOperands[0];
        u32 seg = op0->uKind == DC_OPERAND_REGISTER && op0->uRegClass == DC_REG_SEGMENT ? op0->uReg
                                                                                         : instr->aOperands[1].uReg;
        if (mode[3] & (1u << seg))
            attrs |= DC_ATTR_RUNS_UNCHANGED;
    }
    if ((attrs & DC_ATTR_CANCELLABLE) && mode && mode[0] && mode[1])
        attrs &= ~DC_ATTR_RUNS_UNCHANGED;
    if (instr->uSegment == SEG_GS)
        return (u16)(attrs & ~DC_ATTR_RUNS_UNCHANGED);
    if (instr->uOpcode == 0x90 && (instr->uRepeat & 0x0F) && (MonState.Param.iOsType >> 8) == 10 &&
        MonState.SmpData.uVcpuCount > 1)
        return 0;
    return (u16)attrs;
}

u32 DcCheckSse(u32 level)
{
    struct Feature {
        const char* pszMissing;   // the log line when missing
        bool bEdx;                // leaf 1 EDX, else ECX
        u32 uBits;                // any one of them suffices
    };
    static constexpr Feature kFeatures[] = {
        {"[DcCheckSse] SSE not supported -> #UD(%x,%x)", true, CPUID1_EDX_SSE},
        {"[DcCheckSse] SSE2 not supported -> #UD(%x,%x)", true, CPUID1_EDX_SSE2},
        {"[DcCheckSse] SSE3 not supported -> #UD(%x,%x)", false, CPUID1_ECX_SSE3},
        {nullptr, false, 0},   // SSSE3: DcCheckSsse3
        {"[DcCheckSse] SSE4 not supported -> #UD(%x,%x)", false, CPUID1_ECX_SSE4},
        {"[DcCheckSse] AVX not supported -> #UD(%x,%x)", false, CPUID1_ECX_AVX},
        {"[DcCheckSse] AES not supported -> #UD(%x,%x)", false, CPUID1_ECX_AES},
        {"[DcCheckSse] PCLMULQDQ not supported -> #UD(%x,%x)", false, CPUID1_ECX_PCLMULQDQ},
        {"[DcCheckSse] F16C not supported -> #UD(%x,%x)", false, CPUID1_ECX_F16C},
    };
    if (level == 3)
        return DcCheckSsse3();
    if (level >= MON_ARRAY_SIZE(kFeatures)) {
        OutputToLog(0, "Unknown SSE level");
        return 0;
    }
    const Feature& feature = kFeatures[level];
    const CPU_FEATURES_INFO* f = &MonState.CpuFeatures;
    const u32 host = feature.bEdx ? f->uLeaf1Edx : f->uLeaf1Ecx;
    const u32 mask = feature.bEdx ? f->Masks.FEATURES_MASK : f->Masks.EXT_FEATURES_MASK;
    if (DcFeaturePresent(host, mask, feature.uBits))
        return 1;
    if (LogLevelOn(1))
        (OutputToLog)(1, feature.pszMissing, host, mask);   // formats of this table only
    return 0;
}

u32 DcCheckSsse3()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const CPU_FEATURES_INFO* f = &MonState.CpuFeatures;
    const bool log = LogLevelOn(1);
    if (!DcFeaturePresent(f->uLeaf1Edx, f->Masks.FEATURES_MASK, CPUID1_EDX_SSE)) {
        if (log)
            OutputToLog(1, "[DcCheckSsse3] SSE not supported -> #UD(%x,%x)", f->uLeaf1Edx, f->Masks.FEATURES_MASK);
        return 0;
    }
    const u64 cr0 = g_pRegsVTable->GetCr0(vcpu);
    if (!(cr0 & CR0_EM) && (g_pRegsVTable->GetCr4(vcpu) & CR4_OSFXSR)) {
        if (cr0 & CR0_TS)
            RaiseException(VEC_NM, 0);
        if (DcFeaturePresent(f->uLeaf1Ecx, f->Masks.EXT_FEATURES_MASK, CPUID1_ECX_SSSE3))
            return 1;
        if (log)
            OutputToLog(1, "[DcCheckSsse3] SSSE3 not supported -> #UD(%x,%x)", f->uLeaf1Ecx,
                        f->Masks.EXT_FEATURES_MASK);
        return 0;
    }
    if (log)
        OutputToLog(1, "[DcCheckSsse3] #UD");
    return 0;
}

u32 DcCheckMmx()
{
    if (MonState.CpuFeatures.uLeaf1Edx & CPUID1_EDX_MMX)
        return 1;
    if (LogLevelOn(1))
        OutputToLog(1, "[DcCheckMmx] MMX not supported!");
    return 0;
}

void DcInstrTraceFormat(u64 packed, u64 address)
{
    u32 id = (u32)(packed >> 24) & 0xFF;
    OutputToLog(LOG_NO_VCPU_PREFIX | LOG_NO_LINE_END, "Executed instr %s because of %u at 0x%p",
                id < DC_INSTR_COUNT ? g_DcInstrIdTable[id].pszMnemonic : "", (u32)(packed & 0xFFFFFF),
                (void*)address);
}

} // namespace Mon
