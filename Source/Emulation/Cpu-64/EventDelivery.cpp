// Software delivery of interrupts and exceptions: the real-mode vector
// table, protected-mode and long-mode IDT gates, the interrupt and trap gate
// transfer with and without a stack switch (leaving virtual-8086 mode among
// them), the task gate, and the stack of a ring from the current TSS. Every
// write of RIP, RSP, CS and SS is recorded in the register cache first, so
// a fault raised part-way through is delivered from the state before.
#include "Emulation/Cpu-64/EventDelivery.h"
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/LowLevel.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/BranchOps.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/Cpu-64/StackOps.h"
#include "Emulation/Cpu-64/TaskSwitch.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\Int"

namespace Mon {

EmulationCalls g_EmulationCalls[MAX_VCPUS];

namespace {

enum IdtGateType : u32 {
    GATE_TASK = 5,
    GATE_INT16 = 6,
    GATE_TRAP16 = 7,
    GATE_INT32 = 14,
    GATE_TRAP32 = 15,
};

// Cleared by a real-mode delivery (TF, IF, NT, RF, AC) and by a gate
// (TF, NT, RF, VM; an interrupt gate also IF).
constexpr u64 RFLAGS_CLEAR_REAL = 0x54300;
constexpr u64 RFLAGS_CLEAR_GATE = 0x34100;
constexpr u32 ACC_CONFORMING = 0x4;
constexpr u32 TSS16_SIZE = 0x2C;
constexpr u32 TSS32_SIZE = 0x68;


// The type with the S bit, as the low five bits of the access byte.
u32 GateType(u64 gate) { return (u32)(gate >> 40) & 0x1F; }
u16 GateSelector(u64 gate) { return (u16)(gate >> 16); }
u64 GateOffset(const u64* gate, bool wide)
{
    const u64 low = (gate[0] & 0xFFFF) | ((gate[0] >> 48) & 0xFFFF) << 16;
    return wide ? low | (gate[1] & 0xFFFFFFFF) << 32 : low;
}

// System reads of the IDT and the TSS: supervisor, a page fault raised.
void ReadSystem(u64 linear, void* dst, u32 size) { DirectMemRead(linear, size, 0, dst, nullptr); }

void Record(u32 vcpu, u32 vector, u32 exception, u32 software, u32 hasErrorCode, u32 errorCode)
{
    EmulationCalls& c = g_EmulationCalls[vcpu];
    if (c.bInDelivery)
        return;
    c.bInDelivery = 1;
    c.uDeliverCount++;
    c.uDeliverVector = vector;
    c.bDeliverException = exception;
    c.bDeliverSoftware = software;
    c.bDeliverHasErrorCode = hasErrorCode;
    c.uDeliverErrorCode = errorCode;
}

void Completed(u32 vcpu)
{
    MonState.Emulate.Cpu[vcpu].RegCache.uFlags = 0;
    g_EmulationCalls[vcpu].bInDelivery = 0;
}

// RF for the pushed image of an exception: the delivery clears it in the
// live RFLAGS anyway, and a delivery that fails leaves RFLAGS alone.
u64 PushedRflags(u32 vcpu, u64 extra) { return g_pRegsVTable->GetRflags(vcpu) | extra; }

void DeliverReal(u32 vcpu, u32 vector, u64 extra)
{
    const RegsVTable* r = g_pRegsVTable;
    if (r->GetIdtrLimit(vcpu) < vector * 4 + 3) {
        OutputToLog(0, "PANIC@73.11");
        RaiseException(VEC_GP, 0);
    }
    const u16 frame[3] = {(u16)r->GetRip(vcpu), MonStateShare[vcpu].aSegRegSels[SEG_CS], (u16)PushedRflags(vcpu, extra)};
    PushStack(frame, sizeof frame);
    u16 entry[2];
    ReadSystem(r->GetIdtrBase(vcpu) + vector * 4, entry, sizeof entry);
    SetCsNonProtected(entry[1]);
    SetRipInCodeWidth(vcpu, false, entry[0]);
    SetGuestRflagsMasked(0, RFLAGS_CLEAR_REAL, vcpu);
}

// The checks both gate kinds share once the type is known: a software
// interrupt needs DPL >= CPL (#GP), and the gate must be present (#NP).
void CheckGateAccess(u32 vcpu, u64 gateLow, u32 software, u32 idtError, const char* who)
{
    if (software && DescrDpl(gateLow) < GetGuestCpl(vcpu)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[%s]\t\tInterrupt and Dpl < Cpl!", who);
        RaiseException(VEC_GP, idtError);
    }
    if (!(gateLow & DESCR_PRESENT)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[%s]\t\tIDT gate not present!", who);
        RaiseException(VEC_NP, idtError);
    }
}

void DeliverLong(u32 vcpu, u32 vector, u32 software, u32 hasErrorCode, u16 errorCode, u64 extra)
{
    const RegsVTable* r = g_pRegsVTable;
    const u32 idtError = vector * 8 + 2;
    if (r->GetIdtrLimit(vcpu) < vector * 16 + 15) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IntLongMode]\t\tInterrupt > IDT limit!");
        RaiseException(VEC_GP, idtError);
    }
    u64 gate[2];
    ReadSystem(r->GetIdtrBase(vcpu) + vector * 16, gate, sizeof gate);
    const u32 type = GateType(gate[0]);
    if (type != GATE_INT32 && type != GATE_TRAP32) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IntLongMode]\t\tIDT type = %u!", type);
        RaiseException(VEC_GP, idtError);
    }
    CheckGateAccess(vcpu, gate[0], software, idtError, "IntLongMode");
    IntTrapIntGate(gate, GateOffset(gate, true), hasErrorCode, errorCode, extra);
}

void DeliverProtected(u32 vcpu, u32 vector, u32 software, u32 hasErrorCode, u16 errorCode, u64 extra)
{
    const RegsVTable* r = g_pRegsVTable;
    const u32 idtError = vector * 8 + 2;
    if (r->GetIdtrLimit(vcpu) < vector * 8 + 7) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IntProtected]\t\tInterrupt > IDT limit!");
        RaiseException(VEC_GP, idtError);
    }
    u64 gate[2] = {};
    ReadSystem(r->GetIdtrBase(vcpu) + vector * 8, gate, 8);
    if (gate[0] & DESCR_S) {
        OutputToLog(0, "PANIC@73.13");
        RaiseException(VEC_GP, idtError);
    }
    const u32 type = GateType(gate[0]);
    u64 target = 0;
    switch (type) {
    case GATE_TASK:
        break;
    case GATE_INT16:
    case GATE_TRAP16:
        target = gate[0] & 0xFFFF;
        break;
    case GATE_INT32:
    case GATE_TRAP32:
        target = GateOffset(gate, false);
        break;
    default:
        if (LogLevelOn(1))
            OutputToLog(1, "[IntProtected]\t\tIDT type = %u!", type);
        RaiseException(VEC_GP, idtError);
    }
    CheckGateAccess(vcpu, gate[0], software, idtError, "IntProtected");
    if (type == GATE_TASK)
        IntTaskGate(GateSelector(gate[0]), hasErrorCode, errorCode);
    else
        IntTrapIntGate(gate, target, hasErrorCode, errorCode, extra);
}

// A guest IDTR of base 0 and limit 0 needs no case of its own: the limit
// rule refuses every vector, which ends in a double and a triple fault as
// on the processor.
void Deliver(u32 vcpu, u32 vector, u32 software, u32 hasErrorCode, u16 errorCode, u64 extra)
{
    if (!(g_pRegsVTable->GetCr0(vcpu) & CR0_PE))
        DeliverReal(vcpu, vector, extra);
    else if (GuestLongMode(vcpu))
        DeliverLong(vcpu, vector, software, hasErrorCode, errorCode, extra);
    else
        DeliverProtected(vcpu, vector, software, hasErrorCode, errorCode, extra);
}

// The new RSP in the width of the stack just loaded.
void SetEnteredRsp(u32 vcpu, const DESCRIPTOR_INFO* ss, u64 sp)
{
    const RegsVTable* r = g_pRegsVTable;
    RegCacheLoadRsp(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
    const u64 mask = GuestIn64BitCode(vcpu) ? ~0ull : (ss->Descr64[0] & DESCR_DB_BIT) ? 0xFFFFFFFFull : 0xFFFFull;
    r->SetRsp(vcpu, (r->GetRsp(vcpu) & ~mask) | (sp & mask));
}

} // namespace

void IntDeliverException(u32 vector, u32 hasErrorCode, u32 errorCode)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    Record(vcpu, vector, 1, 0, hasErrorCode, errorCode);
    const u64 rf = (vector != VEC_DB && vector != VEC_BP && vector != 4) ? RFLAGS_RF : 0;
    Deliver(vcpu, vector, 0, hasErrorCode, (u16)errorCode, rf);
    Completed(vcpu);
    ClearPendingEvent(vcpu);
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    MonLongJmp(&vs->RunLoopJmpCtx, 1, &vs->uMonFrameChain);
}

void IntDeliverEvent(u32 vector, u32 isSoftware, u32 hasErrorCode, u32 errorCode)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    Record(vcpu, vector, 0, isSoftware, hasErrorCode, errorCode);
    Deliver(vcpu, vector, isSoftware, hasErrorCode, (u16)errorCode, 0);
    Completed(vcpu);
}

void IntDeliveryAbandoned(u32 vcpu) { g_EmulationCalls[vcpu].bInDelivery = 0; }

void IntTrapIntGate(const u64* gate, u64 target, u32 hasErrorCode, u16 errorCode, u64 rflagsExtra)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const bool lm = GuestLongMode(vcpu);
    const u32 type = GateType(gate[0]);
    const bool gate16 = type == GATE_INT16 || type == GATE_TRAP16;
    const u8 ws = gate16 ? 2 : lm ? 8 : 4;
    const u16 selector = GateSelector(gate[0]);
    const u32 cpl = GetGuestCpl(vcpu);
    DESCRIPTOR_INFO cs = {};
    CheckDescriptor(19, selector, &cs, DCF_FETCH | DCF_NOT_NULL | DCF_CODE | DCF_DPL_LE_LEVEL, cpl, VEC_GP, VEC_NP);
    const u32 dpl = DescrDpl(cs.Descr64[0]);
    const u32 ist = lm ? (u32)(gate[0] >> 32) & 7 : 0;
    const u64 rflags = r->GetRflags(vcpu) | rflagsExtra;
    const u64 clear = RFLAGS_CLEAR_GATE | ((type & 1) ? 0 : RFLAGS_IF);
    if (gate16)
        target &= 0xFFFF;
    const u16* sels = MonStateShare[vcpu].aSegRegSels;
    const u16 oldCs = sels[SEG_CS], oldSs = sels[SEG_SS];
    const u64 oldRip = GuestIn64BitCode(vcpu) ? r->GetRip(vcpu) : (u32)r->GetRip(vcpu);
    const u64 oldRsp = r->GetRsp(vcpu);

    if ((DescrAccess(cs.Descr64[0]) & ACC_CONFORMING) || dpl == cpl) {
        if (rflags & RFLAGS_VM) {
            if (LogLevelOn(1))
                OutputToLog(1, "[IntTrapIntGate] invalid mode(2)");
            RaiseException(VEC_GP, selector & 0xFFFC);
        }
        // In long mode the processor aligns the stack of every delivery to
        // 16 bytes, whether or not it takes an IST stack.
        if (lm) {
            u64 sp = oldRsp;
            if (ist) {
                u16 unused;
                GetStackForRing(0, ist, &unused, &sp);
            }
            RegCacheLoadRsp(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
            r->SetRsp(vcpu, sp & ~15ull);
        }
        const u32 frame = ((3 + (hasErrorCode ? 1 : 0)) + (lm ? 2 : 0)) * ws;
        if (!CheckStackPush(frame)) {
            if (LogLevelOn(1))
                OutputToLog(1, "[IntTrapIntGate] Stack small!(%u)", frame);
            RaiseException(VEC_SS, 0);
        }
        CheckBranchTargetIn(vcpu, target, &cs);
        if (lm) {
            StackPushRaw(oldSs, ws);
            StackPushRaw(oldRsp, ws);
        }
        StackPushRaw(rflags, ws);
        StackPushRaw(oldCs, ws);
        StackPushRaw(oldRip, ws);
        if (hasErrorCode)
            StackPushRaw(errorCode, ws);
        LoadCsDescriptor(selector, &cs, cpl);
        SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), target);
        SetGuestRflagsMasked(0, clear, vcpu);
        return;
    }

    if ((rflags & RFLAGS_VM) && dpl != 0) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IntTrapIntGate] invalid mode(1)");
        RaiseException(VEC_GP, selector & 0xFFFC);
    }
    u16 newSs = 0;
    u64 sp = 0;
    DESCRIPTOR_INFO ss = {};
    if (!lm) {
        GetStackForRing(dpl, 0, &newSs, &sp);
        CheckDescriptor(21, newSs, &ss,
                        DCF_FETCH | DCF_NOT_NULL | DCF_RPL_EQ_LEVEL | DCF_DPL_EQ_LEVEL | DCF_WRITABLE_DATA, dpl,
                        VEC_TS, VEC_SS);
    } else {
        GetStackForRing(dpl, ist, &newSs, &sp);
        sp &= ~15ull;
        ss.Descr64[0] = DescrWithDpl(0, dpl);
    }
    const u32 frame = ((5 + (hasErrorCode ? 1 : 0)) + ((rflags & RFLAGS_VM) ? 4 : 0)) * ws;
    CheckBranchTargetIn(vcpu, target, &cs);
    LoadCsDescriptor(selector, &cs, dpl);
    SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), target);
    LoadSsDescriptor(newSs, &ss, dpl);
    SetEnteredRsp(vcpu, &ss, sp);
    if (!CheckStackPushAt(&ss, r->GetRsp(vcpu), frame)) {
        OutputToLog(0, "PANIC@73.12(%u)", frame);
        RaiseException(VEC_SS, newSs & 0xFFFC);
    }
    SetGuestRflagsMasked(0, clear, vcpu);
    if (rflags & RFLAGS_VM) {
        MonState.Vcpu[vcpu].uModeCheckReq |= MODE_CHECK_RECOMPUTE;
        static const u32 kV86Segments[] = {SEG_GS, SEG_FS, SEG_DS, SEG_ES};
        for (u32 seg : kV86Segments) {
            u64 slot = sels[seg];
            PushStack(&slot, ws);
        }
        for (u32 seg : kV86Segments)
            InstallNullSegReg(seg, 0);
    }
    StackPushRaw(oldSs, ws);
    StackPushRaw(oldRsp, ws);
    StackPushRaw(rflags, ws);
    StackPushRaw(oldCs, ws);
    StackPushRaw(oldRip, ws);
    if (hasErrorCode)
        StackPushRaw(errorCode, ws);
}

void IntTaskGate(u16 tssSelector, u32 hasErrorCode, u16 errorCode)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DESCRIPTOR_INFO tss = {};
    CheckDescriptor(18, tssSelector, &tss, DCF_FETCH | DCF_TSS_AVAILABLE, GetGuestCpl(vcpu), VEC_GP, VEC_NP);
    SwitchTask(tssSelector, &tss, TASK_SWITCH_CALL);
    const DESCRIPTOR_INFO* cs = SegCacheGet(vcpu, SEG_CS);
    if (hasErrorCode) {
        const u8 size = GuestIn64BitCode(vcpu) ? 8 : (cs->Descr64[0] & DESCR_DB_BIT) ? 4 : 2;
        StackPushRaw(errorCode, size);
    }
    CheckBranchTargetIn(vcpu, g_pRegsVTable->GetRip(vcpu), cs);
}

void GetStackForRing(u32 ring, u32 ist, u16* ss, u64* sp)
{
    *ss = 0;
    *sp = 0;
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u16 tr = (u16)r->GetTrSel(vcpu);
    const u32 type = (u32)(r->GetTrAttr(vcpu) >> 40) & 0x1F;
    // An unusable TR, or one that is no busy TSS, is guest state the
    // processor answers with #TS.
    if (!r->GetTrValid(vcpu) || (type != 3 && type != 11)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[GetStackForRing] TR not usable (valid %u, type 0x%x)", r->GetTrValid(vcpu), type);
        RaiseException(VEC_TS, tr & 0xFFFC);
    }
    const u32 smallest = type == 3 ? TSS16_SIZE : TSS32_SIZE;
    if (r->GetTrLimit(vcpu) + 1 < smallest) {
        OutputToLog(0, "[GetStackForRing] invalid TSS stack addr. eip = 0x%p", (void*)(uptr)r->GetRip(vcpu));
        RaiseException(VEC_TS, tr & 0xFFFC);
    }
    const u64 base = r->GetTrBase(vcpu);
    if (type == 3) {
        u16 v[2];
        ReadSystem(base + 2 + ring * 4, v, sizeof v);
        *sp = v[0];
        *ss = v[1];
    } else if (!GuestLongMode(vcpu)) {
        u32 v[2];
        ReadSystem(base + 4 + ring * 8, v, sizeof v);
        *sp = v[0];
        *ss = (u16)v[1];
    } else {
        ReadSystem(ist ? base + 0x1C + ist * 8 : base + 4 + ring * 8, sp, 8);
    }
}

} // namespace Mon
