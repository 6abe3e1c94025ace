// The guest debugger's back end: guest registers and linear memory, INT3
// patches in guest code, debug-register state and the hooks through which
// breakpoints, steps and mode changes of the guest reach the debugger.
#include "Dbg/GuestDebugger.h"
#include "Dbg/Debugger.h"
#include "Diag.h"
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
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/FpuState.h"
#include "Core/Vcpu/GuestGprs.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/HostLink/AppCall.h"
#include "Dc/Dc.h"
#include "Re/ReBlock.h"
#include "Re/ReCodePage.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"
#include "Hw.h"

// Connects the common debugger to the guest through a table of operations that GuestDebuggerInit
// fills in and hands to DebuggerInit. Requests that need a VCPU's own registers or VMCS are posted
// with DebuggerVcpuExec and come back through GuestDebuggerExecDispatcher on that VCPU. Debug
// registers are kept as a copy in g_GuestDbg: a write stores the copy and raises a flag, and
// GuestDebuggerDrStateApply loads it later. In the other direction the check, breakpoint, step and
// width hooks turn what the guest does into DebuggerEnterOnce calls with a reason.
#define MON_SOURCE_FILE "Dbg\\GuestDebugger"

namespace Mon {

// One bit per VCPU, kept by GuestDebuggerVcpuDrStateWrite, so that GuestDebuggerDataAccess can
// turn away an access with a single load.
volatile u32 g_GuestDbgDataWatchMask;

namespace {

struct GuestDbgState {
    u32 ExcIntercepted[MAX_VCPUS];
    // The debugger's wanted debug registers, apart from what is loaded at the moment.
    DebuggerDrState DrState[MAX_VCPUS];
    volatile u32 InitOnce;
    u32 BootBreak;
    u32 AbortBreak;
    // Data breakpoints on the accesses the monitor emulates: per VCPU the
    // slots an access hit (g_GuestDbgDataWatchMask has the VCPUs that arm one).
    volatile u32 DataHits[MAX_VCPUS];
    // Each VCPU's code width when it last passed the check: a far jump
    // into 64-bit code leaves the monitor nothing to trap, so the change
    // is seen at the VCPU's next pass (0: not seen since the attach).
    u32 Width[MAX_VCPUS];
};
GuestDbgState g_GuestDbg;

// Task numbers for GuestDebuggerExecDispatcher. They must not contain DBG_EXEC_INTERNAL, which
// would send them to DebuggerVcpuInternalExec.
constexpr u32 EXEC_READ_REGISTERS = 1;
constexpr u32 EXEC_DUMP = 2;
constexpr u32 EXEC_VMREAD = 3;
constexpr u32 EXEC_CPU_TEXT = 4;

// PrintCpu's pieces, formatted on the VCPU they show (its registers are
// reachable only from there), one zero-terminated text after the other.
struct CpuText {
    // Bits select the parts to print: 1 control registers, 2 debug registers, 4 MSRs, 8 the
    // current instruction, 0x10 segments, 0x20 descriptor tables.
    u32 Groups;
    u32 Used;
    char Text[DBG_PAGE_SIZE];
};
// A single buffer for all VCPUs: GuestDebuggerPrintCpu must finish with one text before the next
// is formatted.
CpuText g_CpuText;
DcInstruction g_CpuTextInstr;
void GuestDbgCpuText(u32 n, CpuText* t);

Debugger* const D = &GuestDebugger;

u32 VcpuCount() { return MonState.SmpData.uVcpuCount; }
bool UnderHvt(u32 vcpu) { return VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST; }

// In 64-bit code the bases of ES, CS, SS and DS count as zero, while FS and GS keep theirs. The
// comparison relies on the numbering with FS and GS last.
u64 SegBase(u32 vcpu, u32 seg)
{
    if (GuestIn64BitCode(vcpu) && seg <= SEG_DS)
        return 0;
    return SegCacheGet(vcpu, seg)->uBase;
}

u64 SegLimit(u32 vcpu, u32 seg)
{
    // Segment limits are not applied in 64-bit code, so the largest value stands for none.
    return GuestIn64BitCode(vcpu) ? ~0ull : SegCacheGet(vcpu, seg)->uLimitInBytes;
}

u32 SegSelector(u32 vcpu, u32 seg) { return MonStateShare[vcpu].aSegRegSels[seg]; }

u64 Linear(u32 vcpu, u32 seg, u64 value)
{
    // Outside 64-bit code the sum wraps at 32 bits: base 0xFFFF0000 plus 0x20000 gives 0x10000. In
    // 64-bit code the segment is ignored.
    return GuestIn64BitCode(vcpu) ? value : (u32)(SegCacheGet(vcpu, seg)->uBase + value);
}

// Returns 3, 2 or 1 for 64-, 32- and 16-bit code. The L bit counts only in long mode, so
// compatibility code is told apart by the D/B bit.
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
    // The guest's registers are then in the processor and not in the save area, and the fields
    // keep the zeros GuestDbgVcpuReadRegisters put there.
    if (g_FpuGuestStateLoaded[vcpu])
        return;
    const u8* area = g_FxGuestSave[vcpu].abBytes;
    // Slots are 16 bytes apart in the image but packed in the block: register 1 goes from offset
    // 16 to offset 10.
    for (u32 i = 0; i < 8; i++)
        memcpy(b + x87Off + 10 * i, area + FPU_AREA_ST0 + 16 * i, 10);
    // An offset of 0 means that the caller's layout has no such field.
    if (xmmOff)
        memcpy(b + xmmOff, area + FPU_AREA_XMM0, 8 * 16);
    if (mxcsrOff)
        memcpy(b + mxcsrOff, area + FPU_AREA_MXCSR, 4);
}

u64 GuestDebuggerVcpuIpGetOwn(u32 vcpu) { return Linear(vcpu, SEG_CS, g_pRegsVTable->GetRip(vcpu)); }

// Posted, as the registers are read on the VCPU itself; a VCPU that is neither stopped nor in the
// loop gives a nonzero result and leaves the block untouched.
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
    // Unlike the plain memory read, a failure is only returned and not logged.
    return (i32)DirectMemRead(address, size, 0, destination, nullptr);
}

i32 GuestDebuggerWriteMempatch(u64 address, const void* source, u32 size)
{
    return (i32)DirectMemWrite(address, size, 0, source, nullptr);
}

void GuestDebuggerVcpuDump(u32 vcpu)
{
    // The results are dropped; the calls are made for their effect on the segment cache before the
    // dumps run.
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

// Called from DebuggerVcpuExecProcess with the VCPU's record locked; the return value becomes
// ExecResult. The context belongs to the poster, which waits until the task is done.
i32 GuestDebuggerExecDispatcher(u32 task, u32 vcpu, void* context)
{
    DLOG(DLOG_DETAIL, "exec %x cpu %d, ctx %p", task, (int)vcpu, context);
    switch (task) {
    case EXEC_READ_REGISTERS: return GuestDbgVcpuReadRegisters(context, vcpu);
    case EXEC_DUMP: GuestDebuggerVcpuDump(vcpu); return 0;
    case EXEC_CPU_TEXT: GuestDbgCpuText(vcpu, static_cast<CpuText*>(context)); return 0;
    case EXEC_VMREAD: {
        auto* t = static_cast<VmReadTask*>(context);
        const u32 failure = HwVmread(t->Field, &t->Value);
        // A failed read ends in an abort and is not reported back to the poster.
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
    // With RF set the processor ignores an instruction breakpoint on the next instruction. Only
    // the hardware-assisted case is handled.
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
    // GuestDebuggerDrHits and GuestDebuggerDataHitsEnter report nothing for a VCPU without this
    // flag.
    AtomicOr32(&VcpuExecFlags[vcpu].uFlags, VCPU_EXEC_GUEST_DEBUGGER);
    GuestDbgExcBitmapDBSet(vcpu);
    // Starts the width check from the present width, so that only a later change is taken for a
    // mode change.
    g_GuestDbg.Width[vcpu] = ArchOf(vcpu);
}

void GuestDebuggerVcpuDetach(u32 vcpu)
{
    DLOG(DLOG_ATTACH, "vcpu detach %d", (int)vcpu);
    // Undone in the reverse order of the attach.
    GuestDbgExcBitmapDBUnset(vcpu);
    AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_GUEST_DEBUGGER);
}

u64 GuestDebuggerVcpuIpGet(u32 vcpu) { return GuestDebuggerVcpuIpGetOwn(vcpu); }

void GuestDebuggerVcpuDrStateRead(u32 vcpu, DebuggerDrState* out) { *out = g_GuestDbg.DrState[vcpu]; }

// DR7 R/W and LEN of a slot; the slots with an enable.
constexpr u32 DR7_RW_EXECUTE = 0, DR7_RW_IO = 2;
// Each slot has four bits from bit 16 on, the lower two being R/W: for slot 1 these are bits 20
// and 21.
u32 Dr7Rw(u64 dr7, u32 slot) { return (u32)(dr7 >> (16 + 4 * slot)) & 3; }
u32 Dr7Slots(u64 dr7)
{
    u32 slots = 0;
    // A slot counts as enabled with its local bit, its global bit or both. DR7 0x405 has bits 0
    // and 2 set, which gives slots 0 and 1, a mask of 3.
    for (u32 i = 0; i < 4; i++)
        if ((dr7 >> (2 * i)) & 3)
            slots |= 1u << i;
    return slots;
}

u32 DataSlots(const DebuggerDrState& s)
{
    u32 slots = 0;
    // What remains are R/W 1, writes, and 3, reads and writes.
    for (u32 i = 0; i < 4; i++)
        if ((Dr7Slots(s.Dr7) >> i) & 1 && Dr7Rw(s.Dr7, i) != DR7_RW_EXECUTE && Dr7Rw(s.Dr7, i) != DR7_RW_IO)
            slots |= 1u << i;
    return slots;
}

void GuestDebuggerVcpuDrStateWrite(u32 vcpu, const DebuggerDrState* in)
{
    g_GuestDbg.DrState[vcpu] = *in;
    if (DataSlots(*in))
        AtomicOr32(&g_GuestDbgDataWatchMask, 1u << vcpu);
    else
        AtomicAnd32(&g_GuestDbgDataWatchMask, ~(1u << vcpu));
    // Hits noted so far belong to the slots of the old state and would be reported against the new
    // ones.
    AtomicWrite32(&g_GuestDbg.DataHits[vcpu], 0);
    // 0x400 is DR7 with only its fixed bit 10 set, so it enables nothing, just like 0.
    if (in->Dr7 != 0 && in->Dr7 != 0x400) {
        // DrIsolated follows the result of the call: if enabling fails it stays 0, and the next
        // write tries again.
        if (!D->DrIsolated[vcpu] && VcpuGuestDrIsolationEnable(vcpu))
            D->DrIsolated[vcpu] = 1;
    } else if (D->DrIsolated[vcpu] && VcpuGuestDrIsolationDisable(vcpu)) {
        D->DrIsolated[vcpu] = 0;
    }
    // Asks for GuestDebuggerDrStateApply, which loads the copy and clears the flag.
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
    // Without a code page for the address there is no translated code to drop.
    if (ReCodePage* page = ReLookupCodePage(0, address, 0, &error)) {
        DLOG(DLOG_DETAIL, "GuestDebuggerPrepareAddress:Invalidate src page %p for addr %p", (void*)page,
             (void*)(uptr)address);
        ReInvalidateRange(page, 0);
    }
}

u32 GuestDebuggerBpSwPatchClb(u32, DebuggerBpEntry*)
{
    // With the translator running, 0 tells the caller to leave guest code unpatched;
    // GuestDebuggerPrepareAddress makes the translator rebuild the code instead.
    if (g_ReTranslator.m_bReInitialized) {
        DLOG(DLOG_SWBP, "CNE:m_bReInitialized is TRUE, so ignore mem patching %s", "");
        return 0;
    }
    DLOG(DLOG_SWBP, "Ok we can do patch");
    return 1;
}

void GuestDebuggerVcpuEnterClb(u32 vcpu) { WatchdogVcpuStop(vcpu); }

// The commands here carry their VCPU number at offset 16 of the body. It comes from the host and
// has to be checked against VcpuCount before it is used as an index.
u32 RemoteVcpu(DebuggerCmdBody* b) { return DbgMsgGet<u32>(b, 16); }

void GuestDebuggerModePrint(DebuggerCmdBody* b)
{
    const u32 cur = GetCurrentVcpuNumber();
    u32 n = RemoteVcpu(b);
    // A number out of range selects the current VCPU and is not refused, unlike in the other
    // commands.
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
// Runs parallel to the names above, so both must be changed together. Bits 12 and 13 are absent
// because IOPL is a number and is printed separately.
constexpr u8 kEflBits[16] = {0, 2, 4, 6, 7, 8, 9, 10, 11, 14, 16, 17, 18, 19, 20, 21};
const char* const kCr0Names[11] = {"PE ", "MP ", "EM ", "TS ", "ET ", "NE ", "WP ", "AM ", "NW ", "CD ", "PG "};
constexpr u8 kCr0Bits[11] = {0, 1, 2, 3, 4, 5, 16, 18, 29, 30, 31};
const char* const kCr4Names[14] = {"VME ", "PVI ", "TSD ", "DE ", "PSE ", "PAE ", "MCE ",
                                   "PGE ", "PCE ", "OSFXSR ", "OSXMMEXCPT ", "VMXE ", "PCIDE ", "OSXSAVE "};
constexpr u8 kCr4Bits[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 17, 18};
const char* const kEferNames[4] = {"SCE ", "LME ", "LMA ", "NXE "};
constexpr u8 kEferBits[4] = {0, 8, 10, 11};
const char* const kSegNames[SEG_COUNT] = {"es", "cs", "ss", "ds", "fs", "gs"};

// The name of each bit of value in the table, an empty text for a clear one.
template <u32 N> void BitNames(u64 value, const char* const (&names)[N], const u8 (&bits)[N], const char* (&out)[N])
{
    // All three arrays share N, so tables of different length do not compile. The value 0x41 with
    // the flag tables gives "CF " and "ZF ", and empty texts elsewhere.
    for (u32 i = 0; i < N; i++)
        out[i] = (value >> bits[i]) & 1 ? names[i] : "";
}

// One piece: what did not fit is cut, and the text ends with the page.
void CpuPieceEnd(CpuText* t, int n)
{
    const u32 room = DBG_PAGE_SIZE - t->Used;
    // n is the length without its terminator. With 10 bytes of room, n = 5 uses 6 and n = 20 uses
    // all 10; a negative n uses none. Used therefore never passes the page size.
    t->Used += n < 0 || !room ? 0 : (u32)n + 1 < room ? (u32)n + 1 : room;
}
// The argument t is evaluated several times. Once the page is full the size passed is 0, and
// nothing is written.
#define CPU_PIECE(t, fmt, ...) \
    CpuPieceEnd(t, snprintf((t)->Text + (t)->Used, DBG_PAGE_SIZE - (t)->Used, fmt, ##__VA_ARGS__))

// Has to run on VCPU n, which is why GuestDebuggerPrintCpu posts it. The address, flags and
// VtxState are always printed; the rest depends on Groups.
void GuestDbgCpuText(u32 n, CpuText* t)
{
    const RegsVTable& r = *g_pRegsVTable;
    t->Used = 0;
    for (u32 seg = 0; seg < SEG_COUNT; seg++)
        SegCacheGet(n, seg);
    const u64 rip = GuestDebuggerVcpuIpGetOwn(n), fl = r.GetRflags(n);
    CPU_PIECE(t, "GuestDebuggerPrintCpu for vcpu: %d, RIP %p, RSP %p", (int)n, (void*)(uptr)rip,
              (void*)(uptr)Linear(n, SEG_SS, r.GetRsp(n)));
    const char* f[16];
    BitNames(fl, kEflNames, kEflBits, f);
    CPU_PIECE(t, "efl %.8p  [ %s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s] IOPL=%u", (void*)(uptr)fl, f[0], f[1], f[2], f[3],
              f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15], (u32)((fl >> 12) & 3));
    CPU_PIECE(t, "VtxState %d", (int)((VcpuExecFlags[n].uFlags & VCPU_EXEC_VTX) != 0));
    if (t->Groups & 8) {
        // Decoded into a record of its own: the VCPU may be stopped in the
        // middle of emulating an instruction.
        char text[120];
        DcDecodeBytesOn(&g_CpuTextInstr, rip, 0, n);
        if (g_CpuTextInstr.uStatus == DC_STATUS_DECODED) {
            // Operands are resolved and printed only for a decoded record; otherwise its contents
            // are not used.
            DcResolveOperands(&g_CpuTextInstr);
            DcPrintInstruction(&g_CpuTextInstr, text, sizeof text);
            CPU_PIECE(t, "Instruction: %s", text);
        } else {
            CPU_PIECE(t, "Instruction: can't parse.");
        }
    }
    if (t->Groups & 1) {
        const u64 cr0 = GetGuestCr(0, n), cr4 = GetGuestCr(4, n), efer = GuestEfer(n);
        const char* c0[11];
        const char* c4[14];
        const char* e[4];
        BitNames(cr0, kCr0Names, kCr0Bits, c0);
        BitNames(cr4, kCr4Names, kCr4Bits, c4);
        BitNames(efer, kEferNames, kEferBits, e);
        CPU_PIECE(t, "cr0 %p  [ %s%s%s%s%s%s%s%s%s%s%s]", (void*)(uptr)cr0, c0[0], c0[1], c0[2], c0[3], c0[4], c0[5],
                  c0[6], c0[7], c0[8], c0[9], c0[10]);
        CPU_PIECE(t, "cr2 %p", (void*)(uptr)GetGuestCr(2, n));
        CPU_PIECE(t, "cr3 %p", (void*)(uptr)GetGuestCr(3, n));
        CPU_PIECE(t, "cr4 %p  [ %s%s%s%s%s%s%s%s%s%s%s%s%s%s]", (void*)(uptr)cr4, c4[0], c4[1], c4[2], c4[3], c4[4],
                  c4[5], c4[6], c4[7], c4[8], c4[9], c4[10], c4[11], c4[12], c4[13]);
        CPU_PIECE(t, "tpr %x", APICGetTpr(n));
        CPU_PIECE(t, "efer %p  [ %s%s%s%s]", (void*)(uptr)efer, e[0], e[1], e[2], e[3]);
        // An empty piece still takes its terminator, and GuestDebuggerPrintCpu passes it on as an
        // empty text that separates the groups.
        CPU_PIECE(t, "");
    }
    if (t->Groups & 2) {
        CPU_PIECE(t, "dr0 %p", (void*)(uptr)r.GetDr0(n));
        CPU_PIECE(t, "dr1 %p", (void*)(uptr)r.GetDr1(n));
        CPU_PIECE(t, "dr2 %p", (void*)(uptr)r.GetDr2(n));
        CPU_PIECE(t, "dr3 %p", (void*)(uptr)r.GetDr3(n));
        CPU_PIECE(t, "dr6 %p", (void*)(uptr)r.GetDr6(n));
        CPU_PIECE(t, "dr7 %p", (void*)(uptr)r.GetDr7(n));
        CPU_PIECE(t, "");
    }
    if (t->Groups & 0x20) {
        CPU_PIECE(t, "gdtr  base %.*p  limit %.4x", 16, (void*)(uptr)r.GetGdtrBase(n), (u32)r.GetGdtrLimit(n));
        CPU_PIECE(t, "idtr  base %.*p  limit %.4x", 16, (void*)(uptr)r.GetIdtrBase(n), (u32)r.GetIdtrLimit(n));
        CPU_PIECE(t, "tr    %.4hx", (u16)r.GetTrSel(n));
        CPU_PIECE(t, "ldtr  %.4hx", (u16)r.GetLdtrSel(n));
        CPU_PIECE(t, "");
    }
    if (t->Groups & 0x10) {
        // The descriptor is shown raw, while base and limit pass through SegBase and SegLimit. In
        // 64-bit code they can therefore differ from what the descriptor says.
        for (u32 seg = 0; seg < SEG_COUNT; seg++)
            CPU_PIECE(t, "%s:  sel %.4x  descr %.16I64x  base %.*p  limit %.*p ", kSegNames[seg], SegSelector(n, seg),
                      (unsigned long long)SegCacheGet(n, seg)->Descr64[0], 16, (void*)(uptr)SegBase(n, seg), 16,
                      (void*)(uptr)SegLimit(n, seg));
        CPU_PIECE(t, "");
    }
    if (t->Groups & 4) {
        // The syscall MSRs are read from the stored guest values, the others through the register
        // table.
        const GUEST_MSR_STORE& m = MonState.Vcpu[n].MsrState.Guest;
        CPU_PIECE(t, "msr.kernel_gs_base   = %.16I64x", (unsigned long long)r.GetKernelGSBase(n));
        CPU_PIECE(t, "msr.syscall.star     = %.16I64x", (unsigned long long)m.SYSCALL_SYSRET_STAR);
        CPU_PIECE(t, "msr.syscall.cstar    = %.16I64x", (unsigned long long)m.SYSCALL_SYSRET_CSTAR);
        CPU_PIECE(t, "msr.syscall.lstar    = %.16I64x", (unsigned long long)m.SYSCALL_SYSRET_LSTAR);
        CPU_PIECE(t, "msr.syscall.fmask    = %.16I64x", (unsigned long long)m.SYSCALL_SYSRET_FMASK);
        CPU_PIECE(t, "msr.syseneter.cs     = %.16x", (u32)r.GetSysenterCs(n));
        CPU_PIECE(t, "msr.syseneter.eip    = %.16zx", (size_t)r.GetSysenterEip(n));
        CPU_PIECE(t, "msr.syseneter.esp    = %.16zx", (size_t)r.GetSysenterEsp(n));
        CPU_PIECE(t, "");
    }
}

void GuestDebuggerPrintCpu(DebuggerCmdBody* b)
{
    const u32 n = RemoteVcpu(b);
    if (n >= VcpuCount()) {
        DebuggerPrintfSimple(D, 2, "GuestDebuggerPrintCpu invalid vcpu %d", (int)n);
        return;
    }
    CpuText* t = &g_CpuText;
    t->Groups = DbgMsgGet<u32>(b, 20);
    // DebuggerVcpuExec refuses a VCPU that is not stopped; with Used at 0 the loop below then
    // prints nothing, not the text of an earlier command.
    t->Used = 0;
    DebuggerVcpuExec(D, EXEC_CPU_TEXT, n, t);
    DebuggerPrintfCtx ctx;
    DebuggerPrintfStart(&ctx, D, 2);
    // Steps over each text and its terminator: "ab" followed by an empty text is read at offsets 0
    // and 3, and the walk ends at 4.
    for (u32 at = 0; at < t->Used; at += (u32)strlen(t->Text + at) + 1)
        DebuggerPrintfNext(&ctx, "%s", t->Text + at);
    DebuggerPrintfComplete(&ctx);
}

void GuestDebuggerDumpSysState(DebuggerCmdBody*)
{
    OutputToLog(0, "----------- GuestDebugger: Problem Report ------------");
    // Each VCPU dumps itself in turn, as the call waits for the task. One that is not stopped is
    // refused, and the report goes on without it.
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
    // Reading a VMCS field makes sense only under VT-x, and a failed read in the task would abort.
    if (!(VcpuExecFlags[n].uFlags & VCPU_EXEC_VTX)) {
        DebuggerPrintfSimple(D, 2, "GuestDebuggerVmRead vcpu is NOT in VTX %d", (int)n);
        return;
    }
    const u32 width = DbgMsgGet<u32>(b, 20);
    // Bit 2 or bit 0 must be set. Without either the command ends with no reply; with both, bit 2
    // decides the text.
    if (!(width & 5))
        return;
    // The named VCPU reads its own VMCS.
    VmReadTask t = {DbgMsgGet<u64>(b, 24), 0};
    // The task points to this stack frame, which is valid because the call returns only after the
    // task has run or was refused. When refused, Value stays 0.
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
    // Cuts off bits of VCPUs that do not exist, so they are neither kicked nor woken.
    mask &= VcpuCountMask(VcpuCount());
    for (u32 v = 0; v < MAX_VCPUS; v++)
        if (mask & (1u << v))
            KickVcpu(v, 0);
    WakeFromHlt(mask);
}

// Gives the width of the VCPU that calls it, so DebuggerArchUpdate stores that of the VCPU it runs
// on.
u32 GuestDebuggerArchGet() { return ArchOf(GetCurrentVcpuNumber()); }

} // namespace

i32 GuestDbgVcpuReadRegisters(void* block, u32 vcpu)
{
    u8* b = static_cast<u8*>(block);
    // Cleared before the range check: the block is all zeros on failure, and fields that are not
    // filled in read as zero. The buffer must hold DBG_REGS_SIZE bytes.
    memset(b, 0, DBG_REGS_SIZE);
    if (vcpu >= VcpuCount())
        return DBG_STATUS_INVALID;
    const RegsVTable* r = g_pRegsVTable;
    const u64 cr0 = r->GetCr0(vcpu), fl = r->GetRflags(vcpu);
    DLOG(DLOG_DETAIL, "GuestDbgVcpuReadRegisters mode long %x protected %x real %x, v86 %x", (u32)GuestLongMode(vcpu),
         (u32)((cr0 & 1) && !(fl & RFLAGS_VM)), (u32)!(cr0 & 1), (u32)((fl & RFLAGS_VM) != 0));
    // The order of the segments in the block, which differs from the numbering of the segment
    // cache.
    static constexpr u32 kSegOrder[6] = {SEG_CS, SEG_SS, SEG_DS, SEG_ES, SEG_FS, SEG_GS};
    const u64 rip = Linear(vcpu, SEG_CS, r->GetRip(vcpu)), rsp = Linear(vcpu, SEG_SS, r->GetRsp(vcpu));
    // The layout follows long mode and not the code width, so compatibility code also uses the
    // 64-bit one.
    if (GuestLongMode(vcpu)) {
        static constexpr u32 kGprs[7] = {GPR_RAX, GPR_RBX, GPR_RCX, GPR_RDX, GPR_RSI, GPR_RDI, GPR_RBP};
        for (u32 i = 0; i < 7; i++)
            Put64(b, 8 * i, GuestGprRead(vcpu, kGprs[i]));
        Put64(b, 56, rsp);
        for (u32 i = 0; i < 8; i++)
            Put64(b, 64 + 8 * i, GuestGprRead(vcpu, 8 + i));
        Put64(b, 128, rip);
        Put64(b, 136, fl);
        // Each entry takes 20 bytes: base 8, limit 8, selector 4. Six of them from 144 end at 264,
        // where the x87 registers begin.
        for (u32 i = 0; i < 6; i++) {
            Put64(b, 144 + 20 * i, SegBase(vcpu, kSegOrder[i]));
            Put64(b, 152 + 20 * i, SegLimit(vcpu, kSegOrder[i]));
            Put32(b, 160 + 20 * i, SegSelector(vcpu, kSegOrder[i]));
        }
        // The zeros leave out the XMM registers and MXCSR, for which this layout has no place.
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
        // Entries are 12 bytes here, three 32-bit fields, so six of them from 40 end at 112.
        for (u32 i = 0; i < 6; i++) {
            Put32(b, 40 + 12 * i, (u32)SegBase(vcpu, kSegOrder[i]));
            Put32(b, 44 + 12 * i, (u32)SegLimit(vcpu, kSegOrder[i]));
            Put32(b, 48 + 12 * i, SegSelector(vcpu, kSegOrder[i]));
        }
        // The eight x87 registers fill 112 to 191. Eight XMM registers from 208 take 128 bytes and
        // end at 336, where MXCSR follows.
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
    // 0xA has bits 1 and 3 set, the vectors of the debug exception and the breakpoint exception.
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
    // Takes back only what GuestDbgExcBitmapDBSet put in place; a second call changes nothing and
    // still returns 1.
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
    // Both breaks are off unless the configuration sets their flag.
    g_GuestDbg.BootBreak = SystemFlagGetU32("vm.debug.boot", 0);
    g_GuestDbg.AbortBreak = SystemFlagGetU32("vm.debug.abort", 0);
    for (DebuggerDrState& s : g_GuestDbg.DrState)
        DebuggerBpHwClearDrState(&s);
    DebuggerBackendDesc desc;
    // An operation left unset below stays null, which DebuggerVcpuLeave relies on when it tests
    // PrepareAddress before the call.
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
    // Must come first, as DebuggerVcpuAdd treats an uninitialised debugger as fatal.
    GuestDebuggerInit();
    DebuggerVcpuAdd(D, vcpu);
}

u32 GuestDebuggerCheckBpFast(u32 vcpu)
{
    // The step over the breakpoint the VCPU stopped on runs.
    if (vcpu >= MAX_VCPUS || AtomicRead32(&D->Vcpus[vcpu].StepOverActive))
        return 0;
    // This asks the breakpoint table, so breakpoints that were not patched into guest code are
    // found as well.
    if (!DebuggerBpLookupExecByAddr(D, GuestDebuggerVcpuIpGet(vcpu)))
        return 0;
    return DebuggerEnterOnce(D, vcpu, DBG_REASON_FASTBP);
}

u32 GuestDebuggerHandleBP_(u32 vcpu, i32 slot, u32 hardware)
{
    return DebuggerEnterOnce(D, vcpu, DebuggerEnterReasonByBpParams(slot, hardware));
}

// VCPU numbers beyond the records are answered with 0 and do not reach the array; the other step
// hooks with this test do the same.
u32 GuestDebuggerSsPendingGet(u32 vcpu) { return vcpu < MAX_VCPUS ? DebuggerVcpuSsPendingGet(D, vcpu) : 0; }
u32 GuestDebuggerHandleSS_(u32 vcpu) { return DebuggerEnterOnce(D, vcpu, DBG_REASON_SS); }
u32 GuestDebuggerSsHoldEvent(u32 vcpu) { return vcpu < MAX_VCPUS ? DebuggerVcpuSsHoldEvent(D, vcpu) : 0; }
void GuestDebuggerSsPendingSet(u32 vcpu)
{
    if (vcpu < MAX_VCPUS)
        DebuggerVcpuSsPendingSet(D, vcpu);
}

u32 GuestDebuggerModeChangeFlags() { return AtomicRead32(&D->Attached); }

// Enters the debugger when the VCPU's code width differs from the one the debugger last stored.
// The request flags are only logged.
u32 GuestDebuggerCheckModeInternal(u32 vcpu, u32 request)
{
    const u32 cur = ArchOf(vcpu);
    DLOG(DLOG_MODE, "vcpu %d check mode flags %x", (int)vcpu, request);
    DLOG(DLOG_MODE, "current arch %x vs. guest arch %x", cur, D->Arch);
    if (cur == D->Arch)
        return 0;
    return DebuggerEnterOnce(D, vcpu, DBG_REASON_MODE);
}

// On AMD-V too: DR7 is the VMCB's and DR0-DR3 the processor's, which the
// guest runs with, so the breakpoints take effect there as well.
void GuestDebuggerDrStateApply(u32 vcpu)
{
    const DebuggerDrState& s = g_GuestDbg.DrState[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    // With isolation on and the hooks counted, the values go to the saved set and not through the
    // register setters.
    if (D->DrIsolated[vcpu] && AtomicRead32(&RegsVTableDrHookCount)) {
        RegsVTableDrWriteSaved(vcpu, &s.Dr[0]);
    } else {
        r->SetDr0(vcpu, s.Dr[0]);
        r->SetDr1(vcpu, s.Dr[1]);
        r->SetDr2(vcpu, s.Dr[2]);
        r->SetDr3(vcpu, s.Dr[3]);
        // DR7 comes last, so the addresses are in place before their enables take effect.
        r->SetDr7(vcpu, s.Dr7);
    }
    AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_GUEST_DEBUGGER_DRS);
}

u32 GuestDebuggerDrHits(u32 vcpu, u64 dr6)
{
    if (vcpu >= MAX_VCPUS || !(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_GUEST_DEBUGGER))
        return 0;
    // The low four bits of DR6 name the slots that hit, and the mask drops disabled slots and the
    // higher bits. DR6 bits 0x6 with slots 0xC enabled leave 4, which is slot 2.
    const u32 hits = (u32)dr6 & Dr7Slots(g_GuestDbg.DrState[vcpu].Dr7);
    if (!hits)
        return 0;
    // If several slots hit, the lowest is reported. The zero test above is needed because
    // __builtin_ctz has no defined result for 0.
    GuestDebuggerHandleBP_(vcpu, (i32)__builtin_ctz(hits), 1);
    return 1;
}

void GuestDebuggerDataAccess(u32 vcpu, u64 linear, u32 write, u32 size)
{
    if (vcpu >= MAX_VCPUS || !(AtomicReadRelaxed(&g_GuestDbgDataWatchMask) & (1u << vcpu)))
        return;
    const DebuggerDrState& s = g_GuestDbg.DrState[vcpu];
    // A size of 0 counts as one byte, so that last does not fall below linear.
    const u64 last = linear + (size ? size - 1 : 0);
    u32 hits = 0;
    for (u32 i = 0; i < 4; i++) {
        // A slot with R/W 1 watches writes only, so reads pass it by.
        if (!((DataSlots(s) >> i) & 1) || (!write && Dr7Rw(s.Dr7, i) == 1))
            continue;
        // LEN codes 0 to 3: one, two, eight and four bytes.
        static constexpr u64 kLength[4] = {1, 2, 8, 4};
        const u64 length = kLength[(s.Dr7 >> (18 + 4 * i)) & 3];
        // The address is rounded down to the slot's length: 0x1006 with four bytes covers 0x1004
        // to 0x1007. A four-byte access at 0x1002 ends at 0x1005 and counts as a hit.
        const u64 first = s.Dr[i] & ~(length - 1);
        if (linear <= first + length - 1 && first <= last)
            hits |= 1u << i;
    }
    if (hits)
        AtomicOr32(&g_GuestDbg.DataHits[vcpu], hits);
}

void GuestDebuggerDataHitsEnter(u32 vcpu)
{
    if (vcpu >= MAX_VCPUS || !AtomicReadRelaxed(&g_GuestDbg.DataHits[vcpu]))
        return;
    // Taking and clearing in one step keeps a hit that is added at the same time from being lost.
    const u32 hits = AtomicXchg32(&g_GuestDbg.DataHits[vcpu], 0);
    if (hits && (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_GUEST_DEBUGGER))
        GuestDebuggerHandleBP_(vcpu, (i32)__builtin_ctz(hits), 1);
}

// Answers for a linear address, so the caller must have applied the segment base already.
u32 GuestDebuggerBpSwAt(u64 linear) { return DebuggerBpLookupExecByAddr(D, linear) != nullptr; }

void GuestDebuggerCheck(u32 vcpu)
{
    volatile u64* events = AsyncEventWord();
    // Without an event word the decision rests on the debugger's own state, with no events passed.
    if (DebuggerWantsBreak(*D, events ? AtomicRead64(events) : 0))
        DebuggerEnterOnce(D, vcpu, DBG_REASON_CHECK);
}

void GuestDebuggerWidthCheck(u32 vcpu)
{
    // Without an attached debugger, or with Reattach set, the stored width is left as it is.
    if (vcpu >= MAX_VCPUS || !AtomicRead32(&D->Attached) || AtomicRead32(&D->Reattach))
        return;
    const u32 w = ArchOf(vcpu), was = g_GuestDbg.Width[vcpu];
    if (w == was)
        return;
    // Stored before the debugger is entered, so the same change is not reported again on the next
    // pass.
    g_GuestDbg.Width[vcpu] = w;
    // A former width of 0 means none was recorded, so there is nothing to compare. A change from 2
    // to 3 goes on to the mode check.
    if (was)
        GuestDebuggerCheckModeInternal(vcpu, 0);
}

void GuestDebuggerBootBreak(u32 vcpu)
{
    // The flag is tested first, so BootBreakDone is used up only when the break is wanted; the
    // exchange then lets a single VCPU enter.
    if (g_GuestDbg.BootBreak && AtomicCmpXchg32(&D->BootBreakDone, 0, 1) == 0)
        DebuggerEnterOnce(D, vcpu, DBG_REASON_WAIT_HOST | DBG_REASON_CHECK);
}

void GuestDebuggerAbortBreak(u32 vcpu)
{
    // No once-only mark here, unlike the boot break: each call enters while the flag is set.
    if (g_GuestDbg.AbortBreak)
        DebuggerEnterOnce(D, vcpu, DBG_REASON_WAIT_HOST | DBG_REASON_CHECK);
}

} // namespace Mon
