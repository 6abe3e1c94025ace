// The x87 escape instructions D8-DF and WAIT: each one runs as a copy on
// the guest's FPU state, its memory operand redirected to a monitor buffer.
#include "Emulation/Fpu/FpuX87.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonitorMisc.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Core/Vcpu/FpuState.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Fpu\\MathOps"

namespace Mon {

volatile u32 g_FpuCheckPending[MAX_VCPUS];
FpuGuestPointers g_FpuGuestPointers[MAX_VCPUS];
// Edge source on IRQ 13, raised by FpuReportPending when CR0.NE is clear and lowered by
// FpuIrqLower.
static DevIrqInfo g_FpuInt;

// CF, PF, AF, ZF, SF and OF: 0x1 + 0x4 + 0x10 + 0x40 + 0x80 + 0x800. Only these pass between the
// guest's RFLAGS and a copy, so IF or TF never does.
constexpr u64 FLAGS_ARITH = 0x8D5;

void FpuIrqInit()
{
    DevIrqInitSource(&g_FpuInt, 13, "fpu");
    DevIrqRegister(&g_FpuInt, DEVIRQ_EDGE);
}

void FpuIrqLower() { PicLowerIrq(&g_FpuInt); }

// --- the dispatch tables -------------------------------------------------------

using FpuRoutine = void (*)(DcInstruction* instr);

enum FpuEntryFlag : u8 {
    FPU_ENTRY_UD = 0x1,         // reserved encoding
    FPU_ENTRY_NOWAIT = 0x2,     // no pending-error check
    FPU_ENTRY_SSE3 = 0x4,       // FISTTP: #UD unless the guest has SSE3
    FPU_ENTRY_CONTROL = 0x8,    // leaves the instruction and operand pointers alone
};

// One encoding group. Memory forms ignore uRmMask; in register forms bit n allows ModRM.rm = n.
struct FpuTableEntry {
    FpuRoutine pfnRoutine;      // null: FpuEmulation with size and kind
    u8 uSize;
    u8 uKind;
    u8 uFlags;
    u8 uRmMask;                 // register forms: the ModRM.rm values that exist
};

static void FinitInstr(DcInstruction*) { Finit(GetCurrentVcpuNumber()); }

namespace {

constexpr FpuTableEntry R(u8 size) { return {nullptr, size, FPU_KIND_MEM_READ, 0, 0}; }
constexpr FpuTableEntry W(u8 size, u8 flags = 0) { return {nullptr, size, FPU_KIND_MEM_WRITE, flags, 0}; }
constexpr FpuTableEntry Call(FpuRoutine fn, u8 flags = 0, u8 rm = 0xFF) { return {fn, 0, 0, flags, rm}; }
constexpr FpuTableEntry UD() { return {nullptr, 0, 0, FPU_ENTRY_UD, 0}; }
constexpr FpuTableEntry Run(u8 rm = 0xFF, u8 flags = 0) { return {nullptr, 0, FPU_KIND_REG, flags, rm}; }
constexpr FpuTableEntry RunFlags(u8 rm = 0xFF) { return {nullptr, 0, FPU_KIND_REG_FLAGS, 0, rm}; }

// For opcodes whose eight ModRM.reg values all behave alike.
#define ROW8(e) e, e, e, e, e, e, e, e

// Index (opcode AND 7) * 8 + ModRM.reg.
constexpr FpuTableEntry kMemoryForms[64] = {
    ROW8(R(4)),                                                                     // D8
    R(4), UD(), W(4), W(4), Call(Fldenv), R(2),                                 // D9 /0-/5
    Call(Fstenv, FPU_ENTRY_NOWAIT), W(2, FPU_ENTRY_NOWAIT | FPU_ENTRY_CONTROL),    // D9 /6-/7
    ROW8(R(4)),                                                                     // DA
    R(4), W(4, FPU_ENTRY_SSE3), W(4), W(4), UD(), R(10), UD(), W(10),              // DB
    ROW8(R(8)),                                                                     // DC
    R(8), W(8, FPU_ENTRY_SSE3), W(8), W(8), Call(Frstor), UD(),                    // DD /0-/5
    Call(Fsave, FPU_ENTRY_NOWAIT), W(2, FPU_ENTRY_NOWAIT | FPU_ENTRY_CONTROL),     // DD /6-/7
    ROW8(R(2)),                                                                     // DE
    R(2), W(2, FPU_ENTRY_SSE3), W(2), W(2), R(10), R(8), W(10), W(8),              // DF
};

// The index is three opcode bits and three reg bits, so it reaches at most 7 * 8 + 7 = 63 and
// needs no range check in the dispatcher.
static_assert(sizeof kMemoryForms / sizeof kMemoryForms[0] == 64);

// Same index as the memory forms. The masks pick out single encodings: 0x33 in D9 group 4 allows
// rm 0, 1, 4 and 5, so D9 E0, E1, E4 and E5 run while D9 E2 is #UD.
constexpr FpuTableEntry kRegisterForms[64] = {
    ROW8(Run()),                                                                    // D8
    Run(), Run(), Run(0x01), UD(), Run(0x33), Run(0x7F), Run(), Run(),             // D9
    RunFlags(), RunFlags(), RunFlags(), RunFlags(), UD(), Run(0x02), UD(), UD(),   // DA
    RunFlags(), RunFlags(), RunFlags(), RunFlags(), Run(0x1F), RunFlags(), RunFlags(), UD(), // DB
    Run(), Run(), UD(), UD(), Run(), Run(), Run(), Run(),                          // DC
    Run(), UD(), Run(), Run(), Run(), Run(), UD(), UD(),                           // DD
    Run(), Run(), UD(), Run(0x02), Run(), Run(), Run(), Run(),                     // DE
    UD(), UD(), UD(), UD(), Call(FstswAx, FPU_ENTRY_NOWAIT, 0x01), RunFlags(), RunFlags(), UD(), // DF
};

#undef ROW8

// FLDCW: a control instruction too.
constexpr u32 FLDCW_INDEX = 1 * 8 + 5;
// DB E0 to DB E4: FENI, FDISI, FNCLEX, FNINIT and FSETPM, all control
// instructions; FNCLEX and FNINIT do not wait.
constexpr u32 DB_GROUP4_INDEX = 3 * 8 + 4;

} // namespace

// The low three bits of the escape opcode, kept by the decoder in uLock: 0 for D8 up to 7 for DF.
static u32 OpcodeLow(const DcInstruction* instr) { return instr->uLock & DC_LOCK_X87_MASK; }

static u16 SegSelector(u32 vcpu, u32 seg) { return MonStateShare[vcpu].aSegRegSels[seg]; }

// --- pending errors ----------------------------------------------------------------

void FpuReportPending()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // With CR0.NE set the error is a #MF exception; RaiseException does not come back here.
    if (g_pRegsVTable->GetCr0(vcpu) & CR0_NE)
        RaiseException(VEC_MF, 0);
    // The line must go up before the instruction is abandoned, because AbandonInstruction does not
    // return.
    PicRaiseIrq(&g_FpuInt);
    AbandonInstruction(vcpu);
}

void FpuCheckException()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "FpuCheckException", __LINE__);
    // The status word lives in the processor, so the live state is written to g_FxGuestSave before
    // FSW is read from there.
    FpuSyncGuestSave(vcpu);
    IrqOffRegionEnd(&region);
    u16 fsw;
    memcpy(&fsw, g_FxGuestSave[vcpu].abBytes + FPU_AREA_FSW, sizeof fsw);
    // ES is the summary bit: it is set only while an unmasked exception is pending, so masked
    // exception flags alone report nothing.
    if (fsw & FSW_ES)
        FpuReportPending();
}

void FpuRaiseCopyFault(u32 vector)
{
    // Turns the host fault of a copy into the guest's exception. The cases have no break because
    // none of the calls in them returns.
    switch (vector) {
    case VEC_MF:
        FpuReportPending();
    case VEC_XM:
        // An unmasked SIMD error is #XM only if the guest set CR4.OSXMMEXCPT; otherwise the
        // architecture defines it as #UD.
        if (g_pRegsVTable->GetCr4(GetCurrentVcpuNumber()) & CR4_OSXMMEXCPT)
            RaiseException(VEC_XM, 0);
        RaiseException(VEC_UD, 0);
    case VEC_UD:
    case VEC_NM:
        RaiseException(vector, 0);
    case VEC_GP:
        // A control word this processor refuses (LDMXCSR of a bit outside
        // its MXCSR mask).
        RaiseException(VEC_GP, 0);
    // Any other vector means the monitor's own copy or buffer is at fault, not the guest, so it
    // stops here.
    default:
        MON_ABORT("[FpuRunCopy] fault %u in an FPU copy", vector);
    }
}

void FpuRunGuestCopy(const char* regionName, const u8* code, u32 length, CallRegFrame* frame)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, regionName, __LINE__);
    FpuLoadGuestState();
    const u32 fault = FpuRunCopy(code, length, frame);
    // The region must be closed before the fault is raised, since raising it leaves this function
    // for good.
    IrqOffRegionEnd(&region);
    if (fault)
        FpuRaiseCopyFault(fault);
}

// --- the guest's instruction and operand pointers --------------------------------

void FpuLoadPointers(u32 vcpu, const u8* env)
{
    FpuGuestPointers* p = &g_FpuGuestPointers[vcpu];
    *p = {};
    // Marked valid even for a null env: the zeros then count as the guest's pointers, as after
    // FNINIT, and replace the copy's in later images.
    p->bIpValid = p->bDpValid = 1;
    if (!env)
        return;
    u32 fip, fcsFop, fdp, fds;
    memcpy(&fip, env + 12, sizeof fip);
    // FCS is the low half of this dword and the 11-bit FOP starts at bit 16: 0x05D90010 gives FCS
    // 0x10 and FOP 0x5D9.
    memcpy(&fcsFop, env + 16, sizeof fcsFop);
    memcpy(&fdp, env + 20, sizeof fdp);
    memcpy(&fds, env + 24, sizeof fds);
    p->uFip = fip;
    p->uFcs = (u16)fcsFop;
    p->uFop = (u16)((fcsFop >> 16) & 0x7FF);
    p->uFdp = fdp;
    p->uFds = (u16)fds;
}

static void FpuRecordPointers(u32 vcpu, const DcInstruction* instr, bool memory)
{
    // Called after the copy succeeded, so an instruction that faults leaves the earlier pointers
    // in place.
    FpuGuestPointers* p = &g_FpuGuestPointers[vcpu];
    p->bIpValid = 1;
    // RIP is already past the instruction here, so its length is taken off to get the start.
    p->uFip = g_pRegsVTable->GetRip(vcpu) - instr->uLength;
    p->uFcs = SegSelector(vcpu, SEG_CS);
    // Three opcode bits above the ModRM byte: DD with ModRM 0x45 is stored as 0x545.
    p->uFop = (u16)((OpcodeLow(instr) << 8) | instr->uModRm);
    // Register forms have no memory operand and keep the last operand pointer.
    if (memory) {
        p->bDpValid = 1;
        p->uFdp = instr->aOperands[0].uOffset;
        p->uFds = SegSelector(vcpu, instr->aOperands[0].uSegment);
    }
}

static void Put16(u8* p, u16 v) { memcpy(p, &v, sizeof v); }
static void Put32(u8* p, u32 v) { memcpy(p, &v, sizeof v); }

void FpuPatchEnvPointers(u32 vcpu, u8* env)
{
    const FpuGuestPointers* p = &g_FpuGuestPointers[vcpu];
    // Until a pointer pair has been recorded or loaded, the bytes the processor stored stay in the
    // environment.
    if (p->bIpValid) {
        Put32(env + 12, (u32)p->uFip);
        Put32(env + 16, (u32)p->uFcs | (u32)(p->uFop & 0x7FF) << 16);
    }
    if (p->bDpValid) {
        Put32(env + 20, (u32)p->uFdp);
        Put32(env + 24, p->uFds);
    }
}

void FpuPatchFxPointers(u32 vcpu, u8* image)
{
    const FpuGuestPointers* p = &g_FpuGuestPointers[vcpu];
    // Each 8-byte read covers the offset together with the selector and padding after it, so the
    // test below sees the whole pointer.
    u64 fip, fdp;
    memcpy(&fip, image + FPU_AREA_FIP, sizeof fip);
    memcpy(&fdp, image + FPU_AREA_FDP, sizeof fdp);
    // A processor that leaves the pointers out of the image (no pending
    // error) stores none of the guest's either.
    if (!fip && !fdp)
        return;
    if (p->bIpValid) {
        Put16(image + FPU_AREA_FOP, p->uFop & 0x7FF);
        Put32(image + FPU_AREA_FIP, (u32)p->uFip);
        Put16(image + FPU_AREA_FCS, p->uFcs);
        Put16(image + FPU_AREA_FCS + 2, 0);
    }
    if (p->bDpValid) {
        Put32(image + FPU_AREA_FDP, (u32)p->uFdp);
        Put16(image + FPU_AREA_FDS, p->uFds);
        Put16(image + FPU_AREA_FDS + 2, 0);
    }
}

// --- one instruction ---------------------------------------------------------------

void FpuEmulation(DcInstruction* instr, u32 size, u32 kind)
{
    // The largest operand handled here is the 10-byte extended real or packed BCD, which fits the
    // 16-byte buffer.
    if (size > 10)
        MON_ABORT("Invalid operand size");
    const u32 vcpu = GetCurrentVcpuNumber();
    // Comes before any operand access, so a pending error from an earlier instruction is reported
    // ahead of a page fault of this one.
    if (g_FpuCheckPending[vcpu])
        FpuCheckException();

    MON_ALIGNED(16) u8 buffer[16] = {};
    u8 before[16];
    const DcOperand* op = &instr->aOperands[0];
    const bool memory = kind == FPU_KIND_MEM_READ || kind == FPU_KIND_MEM_WRITE;
    if (kind == FPU_KIND_MEM_READ)
        ReadSegMem(op->uSegment, op->uOffset, buffer, size);
    // A store that an unmasked exception holds back leaves the operand as
    // it was: the buffer starts with the operand's bytes, read with the
    // write checks, and goes back only when the copy changed it.
    if (kind == FPU_KIND_MEM_WRITE) {
        ReadSegMemForWrite(op->uSegment, op->uOffset, buffer, size);
        memcpy(before, buffer, size);
    }

    u8 code[2];
    code[0] = (u8)(0xD8 | OpcodeLow(instr));
    // Keeps ModRM.reg and replaces the addressing by mod 0, rm 1, which is [RCX]. A guest D9 with
    // ModRM 0x5D becomes D9 19, a store and pop to the buffer. Register forms run unchanged.
    code[1] = memory ? (u8)((instr->uModRm & 0x38) | 0x01) : instr->uModRm;
    CallRegFrame frame = {};
    frame.uRcx = (u64)(uptr)buffer;
    // FCMOVcc reads the guest's condition flags and FCOMI writes them, so they go into the copy
    // here and come back at the end.
    if (kind == FPU_KIND_REG_FLAGS)
        frame.uRflags = GetGuestRflags(vcpu) & FLAGS_ARITH;

    FpuRunGuestCopy("FpuEmulation", code, sizeof code, &frame);

    const u32 index = OpcodeLow(instr) * 8 + ((instr->uModRm >> 3) & 7);
    const bool control = memory ? (index == FLDCW_INDEX || kMemoryForms[index].uFlags & FPU_ENTRY_CONTROL)
                                : index == DB_GROUP4_INDEX;
    // Control instructions leave the pointers of the last non-control instruction, which an error
    // handler still needs.
    if (!control)
        FpuRecordPointers(vcpu, instr, memory);
    if (kind == FPU_KIND_MEM_WRITE) {
        if (memcmp(before, buffer, size) != 0)
            WriteSegMem(op->uSegment, op->uOffset, buffer, size);
    } else if (kind == FPU_KIND_REG_FLAGS)
        SetGuestRflagsMasked(frame.uRflags, FLAGS_ARITH, vcpu);
}

void Em_FPU_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // For the escape opcodes either bit alone gives #NM; WAIT needs CR0.MP together with CR0.TS.
    if (g_pRegsVTable->GetCr0(vcpu) & (CR0_EM | CR0_TS))
        RaiseException(VEC_NM, 0);
    // Waiting is the default; the branches below clear it before FpuEmulation reads it.
    g_FpuCheckPending[vcpu] = 1;
    const u32 index = OpcodeLow(instr) * 8 + ((instr->uModRm >> 3) & 7);
    const bool memory = (instr->uModRm >> 6) != 3;
    // DB E2 has low bits 3 and reg 4, so it uses register entry 28 with rm 2.
    const FpuTableEntry* e = memory ? &kMemoryForms[index] : &kRegisterForms[index];
    const u32 rm = instr->uModRm & 7;
    if ((e->uFlags & FPU_ENTRY_UD) || (!memory && !(e->uRmMask & (1u << rm))))
        RaiseException(VEC_UD, 0);
    if ((e->uFlags & FPU_ENTRY_SSE3) && !DcCheckSse(2))
        RaiseException(VEC_UD, 0);
    if (!memory && index == DB_GROUP4_INDEX) {
        // The DB E0 to E4 entries share one table slot, so its flags cannot tell them apart;
        // FNCLEX (rm 2) and FNINIT (rm 3) are picked out here.
        if (rm == 2 || rm == 3)
            g_FpuCheckPending[vcpu] = 0;
        if (rm == 3) {
            // FNINIT takes its own path because it also has to zero the recorded guest pointers.
            FinitInstr(instr);
            return;
        }
    }
    if (e->uFlags & FPU_ENTRY_NOWAIT)
        g_FpuCheckPending[vcpu] = 0;
    if (e->pfnRoutine)
        e->pfnRoutine(instr);
    else
        FpuEmulation(instr, e->uSize, e->uKind);
}

void Em_FWAIT_func(DcInstruction*)
{
    const u64 cr0 = g_pRegsVTable->GetCr0(GetCurrentVcpuNumber());
    if ((cr0 & CR0_MP) && (cr0 & CR0_TS))
        RaiseException(VEC_NM, 0);
    // WAIT has no copy to run; checking for a pending error is all it does.
    FpuCheckException();
}

// --- the routines of their own -----------------------------------------------------

void FstswAx(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    static constexpr u8 kFnstswAx[] = {0xDF, 0xE0};
    CallRegFrame frame = {};
    FpuRunGuestCopy("FstswAx", kFnstswAx, sizeof kFnstswAx, &frame);
    // The copy stores the status word in the frame's RAX; only its low 16 bits go to the guest, as
    // a two-byte write.
    SetGuestGprOf(vcpu, 0, 2, frame.uRax & 0xFFFF);
}

void Finit(u32 vcpu)
{
    static constexpr u8 kFninit[] = {0xDB, 0xE3};
    CallRegFrame frame = {};
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "Finit", __LINE__);
    if (vcpu == GetCurrentVcpuNumber()) {
        FpuLoadGuestState();
        // FNINIT does not wait for pending errors, so the copy's fault result is not used.
        FpuRunCopy(kFninit, sizeof kFninit, &frame);
    }
    IrqOffRegionEnd(&region);
    FpuLoadPointers(vcpu, nullptr);
}

} // namespace Mon
