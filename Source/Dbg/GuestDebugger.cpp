// The guest debugger's back end: guest registers and linear memory, INT3
// patches in guest code, debug-register state and the hooks through which
// breakpoints, steps and mode changes of the guest reach the debugger.
#include "Dbg/GuestDebugger.h"
#include "Dbg/Debugger.h"
#include "Core/Diag/Diag.h"
#include "Core/Diag/Dumps.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Time/Watchdog.h"
#include "Core/Vcpu/FpuState.h"
#include "Core/Vcpu/GuestGprs.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/HostLink/AppCall.h"
#include "Re/ReBlock.h"
#include "Re/ReCodePage.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"
#include "Hw.h"

#define MON_SOURCE_FILE "Dbg\\GuestDebugger"

namespace Mon {

namespace {

struct GuestDbgState {
    u32 ExcIntercepted[MAX_VCPUS];
    DebuggerDrState DrState[MAX_VCPUS];
    volatile u32 InitOnce;
    u32 BootBreak;
    u32 AbortBreak;
};
GuestDbgState g_GuestDbg;

constexpr u32 EXEC_READ_REGISTERS = 1;
constexpr u32 EXEC_DUMP = 2;
constexpr u32 EXEC_VMREAD = 3;
constexpr u32 EXEC_CPU_SNAPSHOT = 4;

// What PrintCpu shows of a VCPU, read on that VCPU: its registers are
// reachable only from there.
struct CpuSnapshot {
    u64 Rip, Rsp, Rflags, Cr0, Cr2, Cr3, Cr4, Efer;
    u64 Dr[6];
};

Debugger* const D = &GuestDebugger;

u32 VcpuCount() { return MonState.SmpData.uVcpuCount; }
bool UnderHvt(u32 vcpu) { return VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST; }

u64 SegBase(u32 vcpu, u32 seg)
{
    if (GuestIn64BitCode(vcpu) && seg <= SEG_DS)
        return 0;
    return SegCacheGet(vcpu, seg)->uBase;
}

u64 SegLimit(u32 vcpu, u32 seg)
{
    return GuestIn64BitCode(vcpu) ? ~0ull : SegCacheGet(vcpu, seg)->uLimitInBytes;
}

u32 SegSelector(u32 vcpu, u32 seg) { return MonStateShare[vcpu].aSegRegSels[seg]; }

u64 Linear(u32 vcpu, u32 seg, u64 value)
{
    return GuestIn64BitCode(vcpu) ? value : (u32)(SegCacheGet(vcpu, seg)->uBase + value);
}

u32 ArchOf(u32 vcpu)
{
    const u64 cs = SegCacheGet(vcpu, SEG_CS)->Descr64[0];
    return GuestLongMode(vcpu) && (cs & DESCR_L_BIT) ? 3 : (cs & DESCR_DB_BIT) ? 2 : 1;
}

const char* ArchName(u32 w) { return w == 3 ? "64bit" : w == 2 ? "32bit" : "16bit"; }

void Put32(u8* b, u32 off, u32 v) { memcpy(b + off, &v, 4); }
void Put64(u8* b, u32 off, u64 v) { memcpy(b + off, &v, 8); }

// x87 registers as 80-bit values, 10 bytes each: the whole mantissa and
// the sign and exponent of each slot of the FXSAVE image.
void PutFpu(u8* b, u32 x87Off, u32 xmmOff, u32 mxcsrOff, u32 vcpu)
{
    if (g_FpuGuestStateLoaded[vcpu])
        return;
    const u8* area = g_FxGuestSave[vcpu].abBytes;
    for (u32 i = 0; i < 8; i++)
        memcpy(b + x87Off + 10 * i, area + FPU_AREA_ST0 + 16 * i, 10);
    if (xmmOff)
        memcpy(b + xmmOff, area + FPU_AREA_XMM0, 8 * 16);
    if (mxcsrOff)
        memcpy(b + mxcsrOff, area + FPU_AREA_MXCSR, 4);
}

u64 GuestDebuggerVcpuIpGetOwn(u32 vcpu) { return Linear(vcpu, SEG_CS, g_pRegsVTable->GetRip(vcpu)); }

i32 GuestDebuggerReadRegisters(void* block, u32 vcpu) { return DebuggerVcpuExec(D, EXEC_READ_REGISTERS, vcpu, block); }

i32 GuestDebuggerReadMemory(u64 address, void* buffer, u32 size)
{
    const u32 r = DirectMemRead(address, size, 0, buffer, nullptr);
    if (r)
        DLOG(DLOG_DETAIL, "GuestDebuggerReadMemory addr %p bytes %d res %d", (void*)(uptr)address, (int)size, (int)r);
    return (i32)r;
}

i32 GuestDebuggerWriteMemory(u64 address, const void* source, u32 size)
{
    const u32 r = DirectMemWrite(address, size, 0, source, nullptr);
    if (r)
        DLOG(DLOG_DETAIL, "GuestDebuggerWriteMemory addr %p bytes %d res %d", (void*)(uptr)address, (int)size, (int)r);
    return (i32)r;
}

i32 GuestDebuggerReadMempatch(u64 address, void* destination, u32 size)
{
    return (i32)DirectMemRead(address, size, 0, destination, nullptr);
}

i32 GuestDebuggerWriteMempatch(u64 address, const void* source, u32 size)
{
    return (i32)DirectMemWrite(address, size, 0, source, nullptr);
}

void GuestDebuggerVcpuDump(u32 vcpu)
{
    for (u32 seg = 0; seg < SEG_COUNT; seg++)
        SegCacheGet(vcpu, seg);
    DumpAbortState(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX, VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_SVM);
    DumpGuestState(vcpu);
}

// One VMCS field of the VCPU that runs this task: its own VMCS is the
// current one on its host CPU.
struct VmReadTask {
    u64 Field;
    u64 Value;
};

i32 GuestDebuggerExecDispatcher(u32 task, u32 vcpu, void* context)
{
    DLOG(DLOG_DETAIL, "exec %x cpu %d, ctx %p", task, (int)vcpu, context);
    switch (task) {
    case EXEC_READ_REGISTERS: return GuestDbgVcpuReadRegisters(context, vcpu);
    case EXEC_DUMP: GuestDebuggerVcpuDump(vcpu); return 0;
    case EXEC_CPU_SNAPSHOT: {
        auto* s = static_cast<CpuSnapshot*>(context);
        const RegsVTable* r = g_pRegsVTable;
        s->Rip = GuestDebuggerVcpuIpGetOwn(vcpu);
        s->Rsp = Linear(vcpu, SEG_SS, r->GetRsp(vcpu));
        s->Rflags = r->GetRflags(vcpu);
        s->Cr0 = r->GetCr0(vcpu);
        s->Cr2 = r->GetCr2(vcpu);
        s->Cr3 = r->GetCr3(vcpu);
        s->Cr4 = r->GetCr4(vcpu);
        s->Efer = MonState.Emulate.Cpu[vcpu].Efer;
        const u64 dr[6] = {r->GetDr0(vcpu), r->GetDr1(vcpu), r->GetDr2(vcpu),
                           r->GetDr3(vcpu), r->GetDr6(vcpu), r->GetDr7(vcpu)};
        memcpy(s->Dr, dr, sizeof dr);
        return 0;
    }
    case EXEC_VMREAD: {
        auto* t = static_cast<VmReadTask*>(context);
        const u32 failure = HwVmread(t->Field, &t->Value);
        if (failure)
            AbortRaw("Dbg\\GuestDebugger", 56, "PANIC@56.71(%p,%x)", (void*)(uptr)t->Field, failure);
        return 0;
    }
    default:
        DLOG(DLOG_ERROR, "Guest Unknown exec type %d", (int)task);
        return 2;
    }
}

void GuestDebuggerVcpuTfSet(u32 vcpu, u32 enable)
{
    DLOG(DLOG_DETAIL, "%s vcpu %d benable %d", "GuestDebuggerVcpuTfSet", (int)vcpu, (int)enable);
}

void GuestDebuggerVcpuRfSet(u32 vcpu, u32 enable)
{
    if (UnderHvt(vcpu))
        SetGuestRflagsMasked(enable ? RFLAGS_RF : 0, RFLAGS_RF, vcpu);
    else
        DLOG(DLOG_HVT, "HVT state is off for vcpu %d", (int)vcpu);
}

void GuestDebuggerAttach()
{
    const u32 v = GetCurrentVcpuNumber();
    const u64 cr0 = g_pRegsVTable->GetCr0(v), fl = g_pRegsVTable->GetRflags(v);
    DLOG(DLOG_DETAIL, "GuestDebuggerAttach mode long %x protected %x real %x, v86 %x", (u32)GuestLongMode(v),
         (u32)((cr0 & 1) && !(fl & RFLAGS_VM)), (u32)!(cr0 & 1), (u32)((fl & RFLAGS_VM) != 0));
}

void GuestDebuggerDetach() { DLOG(DLOG_DETAIL, "GuestDebuggerDetach"); }

void GuestDebuggerVcpuAttach(u32 vcpu)
{
    DLOG(DLOG_ATTACH, "vcpu attach %d", (int)vcpu);
    AtomicOr32(&VcpuExecFlags[vcpu].uFlags, VCPU_EXEC_GUEST_DEBUGGER);
    GuestDbgExcBitmapDBSet(vcpu);
}

void GuestDebuggerVcpuDetach(u32 vcpu)
{
    DLOG(DLOG_ATTACH, "vcpu detach %d", (int)vcpu);
    GuestDbgExcBitmapDBUnset(vcpu);
    AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_GUEST_DEBUGGER);
}

u64 GuestDebuggerVcpuIpGet(u32 vcpu) { return GuestDebuggerVcpuIpGetOwn(vcpu); }

void GuestDebuggerVcpuDrStateRead(u32 vcpu, DebuggerDrState* out) { *out = g_GuestDbg.DrState[vcpu]; }

void GuestDebuggerVcpuDrStateWrite(u32 vcpu, const DebuggerDrState* in)
{
    g_GuestDbg.DrState[vcpu] = *in;
    if (in->Dr7 != 0 && in->Dr7 != 0x400) {
        if (!D->DrIsolated[vcpu] && VcpuGuestDrIsolationEnable(vcpu))
            D->DrIsolated[vcpu] = 1;
    } else if (D->DrIsolated[vcpu] && VcpuGuestDrIsolationDisable(vcpu)) {
        D->DrIsolated[vcpu] = 0;
    }
    AtomicOr32(&VcpuExecFlags[vcpu].uFlags, VCPU_EXEC_GUEST_DEBUGGER_DRS);
}

// The translator rebuilds code at an address with a breakpoint: its block
// must end there.
void GuestDebuggerPrepareAddress(u64 address)
{
    if (!g_ReTranslator.m_bReInitialized)
        return;
    DLOG(DLOG_DETAIL, "GuestDebuggerPrepareAddress g_ReTranslator.m_bReInitialized ON");
    u32 error = 0;
    if (ReCodePage* page = ReLookupCodePage(0, address, 0, &error)) {
        DLOG(DLOG_DETAIL, "GuestDebuggerPrepareAddress:Invalidate src page %p for addr %p", (void*)page,
             (void*)(uptr)address);
        ReInvalidateRange(page, 0);
    }
}

u32 GuestDebuggerBpSwPatchClb(u32, DebuggerBpEntry*)
{
    if (g_ReTranslator.m_bReInitialized) {
        DLOG(DLOG_SWBP, "CNE:m_bReInitialized is TRUE, so ignore mem patching %s", "");
        return 0;
    }
    DLOG(DLOG_SWBP, "Ok we can do patch");
    return 1;
}

void GuestDebuggerVcpuEnterClb(u32 vcpu) { WatchdogVcpuStop(vcpu); }

u32 RemoteVcpu(DebuggerCmdBody* b) { return DbgMsgGet<u32>(b, 16); }

void GuestDebuggerModePrint(DebuggerCmdBody* b)
{
    const u32 cur = GetCurrentVcpuNumber();
    u32 n = RemoteVcpu(b);
    if (n >= VcpuCount())
        n = cur;
    // Another VCPU's cache is read as it stands.
    const bool lma = GuestLongMode(n), l = (MonStateShare[n].aSegRegDescrs[SEG_CS].Descr64[0] & DESCR_L_BIT) != 0;
    const u64 cr0 = g_pRegsVTable->GetCr0(cur), fl = g_pRegsVTable->GetRflags(cur);
    DebuggerPrintfSimple(D, 2, "arch %s, 64m %x, compat %x protected %x real %x, v86 %x", ArchName(ArchOf(cur)),
                         (u32)(lma && l), (u32)(lma && !l), (u32)((cr0 & 1) && !(fl & RFLAGS_VM)), (u32)!(cr0 & 1),
                         (u32)((fl & RFLAGS_VM) != 0));
}

const char* const kEflNames[16] = {"CF ", "PF ", "AF ", "ZF ", "SF ", "TF ", "IF ", "DF ",
                                   "OF ", "NT ", "RF ", "VM ", "AC ", "VIF ", "VIP ", "ID "};
constexpr u8 kEflBits[16] = {0, 2, 4, 6, 7, 8, 9, 10, 11, 14, 16, 17, 18, 19, 20, 21};
const char* const kCr0Names[11] = {"PE ", "MP ", "EM ", "TS ", "ET ", "NE ", "WP ", "AM ", "NW ", "CD ", "PG "};
constexpr u8 kCr0Bits[11] = {0, 1, 2, 3, 4, 5, 16, 18, 29, 30, 31};

void GuestDebuggerPrintCpu(DebuggerCmdBody* b)
{
    const u32 n = RemoteVcpu(b);
    if (n >= VcpuCount()) {
        DebuggerPrintfSimple(D, 2, "GuestDebuggerPrintCpu invalid vcpu %d", (int)n);
        return;
    }
    const u32 groups = DbgMsgGet<u32>(b, 20);
    CpuSnapshot c = {};
    DebuggerVcpuExec(D, EXEC_CPU_SNAPSHOT, n, &c);
    const char* f[16];
    for (u32 i = 0; i < 16; i++)
        f[i] = (c.Rflags >> kEflBits[i]) & 1 ? kEflNames[i] : "";
    DebuggerPrintfCtx ctx;
    DebuggerPrintfStart(&ctx, D, 2);
    DebuggerPrintfNext(&ctx, "GuestDebuggerPrintCpu for vcpu: %d, RIP %p, RSP %p", (int)n, (void*)(uptr)c.Rip,
                       (void*)(uptr)c.Rsp);
    DebuggerPrintfNext(&ctx, "efl %.8p  [ %s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s] IOPL=%u", (void*)(uptr)c.Rflags, f[0],
                       f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15],
                       (u32)((c.Rflags >> 12) & 3));
    DebuggerPrintfNext(&ctx, "VtxState %d", (int)((VcpuExecFlags[n].uFlags & VCPU_EXEC_VTX) != 0));
    if (groups & 1) {
        const char* cr[11];
        for (u32 i = 0; i < 11; i++)
            cr[i] = (c.Cr0 >> kCr0Bits[i]) & 1 ? kCr0Names[i] : "";
        DebuggerPrintfNext(&ctx, "cr0 %p  [ %s%s%s%s%s%s%s%s%s%s%s]", (void*)(uptr)c.Cr0, cr[0], cr[1], cr[2], cr[3],
                           cr[4], cr[5], cr[6], cr[7], cr[8], cr[9], cr[10]);
        DebuggerPrintfNext(&ctx, "cr2 %p", (void*)(uptr)c.Cr2);
        DebuggerPrintfNext(&ctx, "cr3 %p", (void*)(uptr)c.Cr3);
        DebuggerPrintfNext(&ctx, "cr4 %p", (void*)(uptr)c.Cr4);
        DebuggerPrintfNext(&ctx, "efer %p", (void*)(uptr)c.Efer);
        DebuggerPrintfNext(&ctx, "");
    }
    if (groups & 2) {
        DebuggerPrintfNext(&ctx, "dr0 %p", (void*)(uptr)c.Dr[0]);
        DebuggerPrintfNext(&ctx, "dr1 %p", (void*)(uptr)c.Dr[1]);
        DebuggerPrintfNext(&ctx, "dr2 %p", (void*)(uptr)c.Dr[2]);
        DebuggerPrintfNext(&ctx, "dr3 %p", (void*)(uptr)c.Dr[3]);
        DebuggerPrintfNext(&ctx, "dr6 %p", (void*)(uptr)c.Dr[4]);
        DebuggerPrintfNext(&ctx, "dr7 %p", (void*)(uptr)c.Dr[5]);
        DebuggerPrintfNext(&ctx, "");
    }
    DebuggerPrintfComplete(&ctx);
}

void GuestDebuggerDumpSysState(DebuggerCmdBody*)
{
    OutputToLog(0, "----------- GuestDebugger: Problem Report ------------");
    for (u32 v = 0; v < VcpuCount(); v++)
        DebuggerVcpuExec(D, EXEC_DUMP, v, nullptr);
    DumpDevicesState(1);
    DebuggerPrintfSimple(D, 2, "GuestDebuggerDumpSysState completed");
}

void GuestDebuggerVmRead(DebuggerCmdBody* b)
{
    const u32 n = RemoteVcpu(b);
    if (n >= VcpuCount()) {
        DebuggerPrintfSimple(D, 2, "GuestDebuggerVmRead invalid vcpu %d", (int)n);
        return;
    }
    if (!(VcpuExecFlags[n].uFlags & VCPU_EXEC_VTX)) {
        DebuggerPrintfSimple(D, 2, "GuestDebuggerVmRead vcpu is NOT in VTX %d", (int)n);
        return;
    }
    const u32 width = DbgMsgGet<u32>(b, 20);
    if (!(width & 5))
        return;
    // The named VCPU reads its own VMCS.
    VmReadTask t = {DbgMsgGet<u64>(b, 24), 0};
    DebuggerVcpuExec(D, EXEC_VMREAD, n, &t);
    if (width & 4)
        DebuggerPrintfSimple(D, 2, "GuestDebuggerVmRead vcpu %d VMREAD[%p]= %p", (int)n, (void*)(uptr)t.Field,
                             (void*)(uptr)t.Value);
    else
        DebuggerPrintfSimple(D, 2, "GuestDebuggerVmRead vcpu %d VMREAD64[%p]= %p", (int)n, (void*)(uptr)t.Field,
                             (void*)(uptr)t.Value);
}

// Brings VCPUs of a stop in: out of guest code, and out of a halt at the
// host, so that their run loops make the check entry.
void GuestDebuggerForceEnter(u32 mask)
{
    mask &= VcpuCountMask(VcpuCount());
    for (u32 v = 0; v < MAX_VCPUS; v++)
        if (mask & (1u << v))
            KickVcpu(v, 0);
    WakeFromHlt(mask);
}

u32 GuestDebuggerArchGet() { return ArchOf(GetCurrentVcpuNumber()); }

} // namespace

i32 GuestDbgVcpuReadRegisters(void* block, u32 vcpu)
{
    u8* b = static_cast<u8*>(block);
    memset(b, 0, DBG_REGS_SIZE);
    if (vcpu >= VcpuCount())
        return DBG_STATUS_INVALID;
    const RegsVTable* r = g_pRegsVTable;
    const u64 cr0 = r->GetCr0(vcpu), fl = r->GetRflags(vcpu);
    DLOG(DLOG_DETAIL, "GuestDbgVcpuReadRegisters mode long %x protected %x real %x, v86 %x", (u32)GuestLongMode(vcpu),
         (u32)((cr0 & 1) && !(fl & RFLAGS_VM)), (u32)!(cr0 & 1), (u32)((fl & RFLAGS_VM) != 0));
    static constexpr u32 kSegOrder[6] = {SEG_CS, SEG_SS, SEG_DS, SEG_ES, SEG_FS, SEG_GS};
    const u64 rip = Linear(vcpu, SEG_CS, r->GetRip(vcpu)), rsp = Linear(vcpu, SEG_SS, r->GetRsp(vcpu));
    if (GuestLongMode(vcpu)) {
        static constexpr u32 kGprs[7] = {GPR_RAX, GPR_RBX, GPR_RCX, GPR_RDX, GPR_RSI, GPR_RDI, GPR_RBP};
        for (u32 i = 0; i < 7; i++)
            Put64(b, 8 * i, GuestGprRead(vcpu, kGprs[i]));
        Put64(b, 56, rsp);
        for (u32 i = 0; i < 8; i++)
            Put64(b, 64 + 8 * i, GuestGprRead(vcpu, 8 + i));
        Put64(b, 128, rip);
        Put64(b, 136, fl);
        for (u32 i = 0; i < 6; i++) {
            Put64(b, 144 + 20 * i, SegBase(vcpu, kSegOrder[i]));
            Put64(b, 152 + 20 * i, SegLimit(vcpu, kSegOrder[i]));
            Put32(b, 160 + 20 * i, SegSelector(vcpu, kSegOrder[i]));
        }
        PutFpu(b, 264, 0, 0, vcpu);
        DLOG(DLOG_DETAIL, "%s:READ RIP %p RSP %p", "GuestDbgVcpuReadRegisters", (void*)(uptr)rip, (void*)(uptr)rsp);
    } else {
        static constexpr u32 kGprs[4] = {GPR_RAX, GPR_RCX, GPR_RDX, GPR_RBX};
        for (u32 i = 0; i < 4; i++)
            Put32(b, 4 * i, (u32)GuestGprRead(vcpu, kGprs[i]));
        Put32(b, 16, (u32)rsp);
        Put32(b, 20, (u32)GuestGprRead(vcpu, GPR_RBP));
        Put32(b, 24, (u32)GuestGprRead(vcpu, GPR_RSI));
        Put32(b, 28, (u32)GuestGprRead(vcpu, GPR_RDI));
        Put32(b, 32, (u32)rip);
        Put32(b, 36, (u32)fl);
        for (u32 i = 0; i < 6; i++) {
            Put32(b, 40 + 12 * i, (u32)SegBase(vcpu, kSegOrder[i]));
            Put32(b, 44 + 12 * i, (u32)SegLimit(vcpu, kSegOrder[i]));
            Put32(b, 48 + 12 * i, SegSelector(vcpu, kSegOrder[i]));
        }
        PutFpu(b, 112, 208, 336, vcpu);
        DLOG(DLOG_DETAIL, "%s:READ EIP %x ESP %x", "GuestDbgVcpuReadRegisters", (u32)rip, (u32)rsp);
    }
    return 0;
}

u32 GuestDbgExcBitmapDBSet(u32 vcpu)
{
    if (!UnderHvt(vcpu) || !g_HvtOps) {
        DLOG(DLOG_HVT, "HVT state is off for vcpu %d", (int)vcpu);
        return 0;
    }
    g_HvtOps->SetExceptionIntercepts(vcpu, 1, 0xA);
    g_GuestDbg.ExcIntercepted[vcpu] = 1;
    DLOG(DLOG_HVT, "set exception bitmap for vcpu %d", (int)vcpu);
    return 1;
}

u32 GuestDbgExcBitmapDBUnset(u32 vcpu)
{
    if (!UnderHvt(vcpu) || !g_HvtOps) {
        DLOG(DLOG_HVT, "HVT state is off for vcpu %d", (int)vcpu);
        return 0;
    }
    if (g_GuestDbg.ExcIntercepted[vcpu]) {
        g_HvtOps->SetExceptionIntercepts(vcpu, 0, 0xA);
        g_GuestDbg.ExcIntercepted[vcpu] = 0;
        DLOG(DLOG_HVT, "unset exception bitmap for vcpu %d", (int)vcpu);
    }
    return 1;
}

// Once per debugger instance (a new monitor in the same process gets a
// cleared one): the VCPU that finds another setting it up waits until the
// instance is ready, as its first use needs it.
void GuestDebuggerInit()
{
    if (AtomicRead32(&D->Initialised))
        return;
    if (AtomicCmpXchg32(&g_GuestDbg.InitOnce, 0, 1) != 0) {
        while (!AtomicRead32(&D->Initialised))
            DebuggerVcpuSleep();
        return;
    }
    g_GuestDbg.BootBreak = SystemFlagGetU32("vm.debug.boot", 0);
    g_GuestDbg.AbortBreak = SystemFlagGetU32("vm.debug.abort", 0);
    for (DebuggerDrState& s : g_GuestDbg.DrState)
        DebuggerBpHwClearDrState(&s);
    DebuggerBackendDesc desc;
    memset(&desc, 0, sizeof desc);
    desc.Kind = 0;
    desc.AsyncMask = ASYNC_EVENT_GUEST_DEBUGGER;
    desc.HostSlot = 0;
    DebuggerBackendOps& o = desc.Ops;
    o.ArchGet = GuestDebuggerArchGet;
    o.ReadRegisters = GuestDebuggerReadRegisters;
    o.ReadMemory = GuestDebuggerReadMemory;
    o.WriteMemory = GuestDebuggerWriteMemory;
    o.ExecDispatcher = GuestDebuggerExecDispatcher;
    o.TfSet = GuestDebuggerVcpuTfSet;
    o.RfSet = GuestDebuggerVcpuRfSet;
    o.Attach = GuestDebuggerAttach;
    o.Detach = GuestDebuggerDetach;
    o.VcpuAttach = GuestDebuggerVcpuAttach;
    o.VcpuDetach = GuestDebuggerVcpuDetach;
    o.IpGet = GuestDebuggerVcpuIpGet;
    o.DrStateRead = GuestDebuggerVcpuDrStateRead;
    o.DrStateWrite = GuestDebuggerVcpuDrStateWrite;
    o.ReadMempatch = GuestDebuggerReadMempatch;
    o.WriteMempatch = GuestDebuggerWriteMempatch;
    o.ForceEnter = GuestDebuggerForceEnter;
    o.PrepareAddress = GuestDebuggerPrepareAddress;
    o.BpSwPatchClb = GuestDebuggerBpSwPatchClb;
    o.VcpuEnterClb = GuestDebuggerVcpuEnterClb;
    o.ModePrint = GuestDebuggerModePrint;
    o.PrintCpu = GuestDebuggerPrintCpu;
    o.DumpSysState = GuestDebuggerDumpSysState;
    o.VmRead = GuestDebuggerVmRead;
    DebuggerInit(D, &desc);
    AtomicWrite32(&g_GuestDbg.InitOnce, 0);
}

void GuestDebuggerVcpuInit(u32 vcpu)
{
    GuestDebuggerInit();
    DebuggerVcpuAdd(D, vcpu);
}

u32 GuestDebuggerCheckBpFast(u32 vcpu)
{
    if (!DebuggerBpLookupExecByAddr(D, GuestDebuggerVcpuIpGet(vcpu)))
        return 0;
    return DebuggerEnterOnce(D, vcpu, DBG_REASON_FASTBP);
}

u32 GuestDebuggerHandleBP_(u32 vcpu, i32 slot, u32 hardware)
{
    return DebuggerEnterOnce(D, vcpu, DebuggerEnterReasonByBpParams(slot, hardware));
}

u32 GuestDebuggerSsPendingGet(u32 vcpu) { return vcpu < MAX_VCPUS ? DebuggerVcpuSsPendingGet(D, vcpu) : 0; }
u32 GuestDebuggerHandleSS_(u32 vcpu) { return DebuggerEnterOnce(D, vcpu, DBG_REASON_SS); }
u32 GuestDebuggerSsHoldEvent(u32 vcpu) { return vcpu < MAX_VCPUS ? DebuggerVcpuSsHoldEvent(D, vcpu) : 0; }
void GuestDebuggerSsPendingSet(u32 vcpu)
{
    if (vcpu < MAX_VCPUS)
        DebuggerVcpuSsPendingSet(D, vcpu);
}

u32 GuestDebuggerModeChangeFlags() { return AtomicRead32(&D->Attached); }

u32 GuestDebuggerCheckModeInternal(u32 vcpu, u32 request)
{
    const u32 cur = ArchOf(vcpu);
    DLOG(DLOG_MODE, "vcpu %d check mode flags %x", (int)vcpu, request);
    DLOG(DLOG_MODE, "current arch %x vs. guest arch %x", cur, D->Arch);
    if (cur == D->Arch)
        return 0;
    return DebuggerEnterOnce(D, vcpu, DBG_REASON_MODE);
}

void GuestDebuggerDrStateApply(u32 vcpu)
{
    const DebuggerDrState& s = g_GuestDbg.DrState[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    if (!MonState.Param.bSvmUsed) {
        if (D->DrIsolated[vcpu] && AtomicRead32(&RegsVTableDrHookCount)) {
            RegsVTableDrWriteSaved(vcpu, &s.Dr[0]);
        } else {
            r->SetDr0(vcpu, s.Dr[0]);
            r->SetDr1(vcpu, s.Dr[1]);
            r->SetDr2(vcpu, s.Dr[2]);
            r->SetDr3(vcpu, s.Dr[3]);
            r->SetDr7(vcpu, s.Dr7);
        }
    }
    AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_GUEST_DEBUGGER_DRS);
}

u32 GuestDebuggerBpSwAt(u64 linear) { return DebuggerBpLookupExecByAddr(D, linear) != nullptr; }

void GuestDebuggerCheck(u32 vcpu)
{
    volatile u64* events = AsyncEventWord();
    if (DebuggerWantsBreak(*D, events ? AtomicRead64(events) : 0))
        DebuggerEnterOnce(D, vcpu, DBG_REASON_CHECK);
}

void GuestDebuggerBootBreak(u32 vcpu)
{
    if (g_GuestDbg.BootBreak && AtomicCmpXchg32(&D->BootBreakDone, 0, 1) == 0)
        DebuggerEnterOnce(D, vcpu, DBG_REASON_WAIT_HOST | DBG_REASON_CHECK);
}

void GuestDebuggerAbortBreak(u32 vcpu)
{
    if (g_GuestDbg.AbortBreak)
        DebuggerEnterOnce(D, vcpu, DBG_REASON_WAIT_HOST | DBG_REASON_CHECK);
}

} // namespace Mon
