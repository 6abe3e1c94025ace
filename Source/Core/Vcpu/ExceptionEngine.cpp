// Raising and injecting guest events. An exception raised while another
// event is being delivered is combined with it by the x86 classes (two
// faults make #DF, a fault during #DF is a triple fault); every event then
// goes to the hardware back end for the next entry or is delivered at once
// through the guest's IVT or IDT.
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ApicCalls.h"
#include "ApicDefs.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Ca/Ziva.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Diag/Dumps.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Hvt/Hvt.h"
#include "Core/LowLevel.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Diag/TestStat.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Dbg/GuestDebugger.h"
#include "Vanderpool/Vmcs.h"
#include "AtomicOps.h"
#include "Core/MonitorMisc.h"

#define MON_SOURCE_FILE "Core\\ExceptionEngine"

namespace Mon {

namespace {

constexpr u32 GUI_MSG_TRIPLE_FAULT = 0x80000380;
constexpr u32 EVENT_HISTORY_SHOWN = 16;

// #DF, #TS, #NP, #SS, #GP, #PF and #AC carry an error code in protected mode.
constexpr u32 ERROR_CODE_VECTORS = 0x27D00;
constexpr u32 DR6_RESERVED_ONES = 0xFF0;
constexpr u64 DR7_GD = 1ull << 13;
constexpr u8 STI_OPCODE = 0xFB;

enum ExceptionClass : u32 { CLASS_BENIGN, CLASS_CONTRIBUTORY, CLASS_PAGE_FAULT };

// Indexed by the class of the event being delivered and the class of the
// new exception: 1 delivers #DF(0) instead of the new exception. A benign
// exception raised while a page fault is delivered becomes #DF too.
constexpr u8 kDoubleFault[3][3] = {
    {0, 0, 0},
    {0, 1, 0},
    {1, 1, 1},
};

u32 VectorClass(u32 vector)
{
    if (vector == VEC_PF)
        return CLASS_PAGE_FAULT;
    if (vector == VEC_DE || (vector >= VEC_TS && vector <= VEC_GP))
        return CLASS_CONTRIBUTORY;
    return CLASS_BENIGN;
}

u32 EventClass(u32 event)
{
    u32 type = PendingEventType(event);
    if (type == EVENT_EXTERNAL_INTERRUPT || type == EVENT_NMI || type == EVENT_SOFTWARE_INTERRUPT)
        return CLASS_BENIGN;
    return VectorClass(PendingEventVector(event));
}

bool HwAssisted(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST) != 0; }

bool GuestDebuggerHoldsEvents(u32 vcpu)
{
    return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_GUEST_DEBUGGER) && GuestDebuggerSsHoldEvent(vcpu);
}

// An event already armed in the back end for the next entry.
bool InjectionArmed(u32 vcpu)
{
    u32 flags = VcpuExecFlags[vcpu].uFlags;
    if (flags & VCPU_EXEC_VTX)
        return (VtxVcpuControls[vcpu].uPendingIntInfo & VMX_INT_INFO_VALID) != 0;
    if (flags & VCPU_EXEC_SVM) {
        const VMCB* vmcb = g_apVmcb[vcpu];
        return vmcb && (vmcb->Ctrl.uEventInj & SVM_EVENTINJ_VALID);
    }
    return false;
}

void TripleFaultAction(u32 vcpu)
{
    if (SystemFlagGetU32("kernel.abort_3fault", 0))
        MON_ABORT("TripleFault");
    OutputToLog(0, "TripleFault");
    HvtPrintEventsHistory(vcpu, EVENT_HISTORY_SHOWN);
    u32 flags = VcpuExecFlags[vcpu].uFlags;
    DumpAbortState((flags & VCPU_EXEC_VTX) ? 1 : 0, (flags & VCPU_EXEC_SVM) ? 1 : 0);
    DumpGuestState(vcpu);
    const u32 values[3] = {0, 0, 0};
    SendGuiMessage(GUI_MSG_TRIPLE_FAULT, 0, 3, values);
    SendResetRequest("triple-fault");
}

// The software engines end a triple fault by abandoning the event: the
// host was asked for the reset, and nothing of the event is delivered.
MON_NORETURN void TripleFaultAbandon(u32 vcpu)
{
    ClearPendingEvent(vcpu);
    AbandonInstruction(vcpu);
}

// What every injection does first: trace and count the event, record it as
// pending (software engines) and clear the debug flags; true when the
// event goes to the hardware back end.
bool InjectEventPrepare(u32 vcpu, u32 type, u32 vector, u32 errorCode)
{
    bool hw = HwAssisted(vcpu);
    bool hwPath = hw && !GuestDebuggerHoldsEvents(vcpu);
    TestStatGuestExceptionInject(vector);
    EventTraceAdd(vcpu, InjectedEventTraceFormat, GuestLinearRip(vcpu),
                  (u64)type | (u64)vector << 8 | (u64)errorCode << 16);
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    if (!hw)
        cpu->PendingEvent = (cpu->PendingEvent & 0xFFFF0000) | (type & 0xFF) | (vector & 0xFF) << 8;
    cpu->uDebugFlags = 0;
    return hwPath;
}

MON_NORETURN void InjectException(u32 vcpu, u32 vector, u32 errorCode)
{
    bool hwPath = InjectEventPrepare(vcpu, EVENT_EXCEPTION, vector, errorCode);
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    if (cpu->RegCache.uFlags & REGCACHE_ALL)
        RegCacheWriteBack(&cpu->RegCache, vcpu);
    cpu->Interruptibility &= ~INTERRUPTIBILITY_SHADOWS;
    GuestHacksOnInjectException(vector);
    u32 hasErrorCode = (g_pRegsVTable->GetCr0(vcpu) & CR0_PE) && vector < 32 && ((ERROR_CODE_VECTORS >> vector) & 1);
    if (hwPath)
        g_HvtOps->InjectException(vector, hasErrorCode, errorCode);
    IntDeliverException(vector, hasErrorCode, errorCode);
}

// RaiseException's steps on the current VCPU, after the caller's register
// writes.
MON_NORETURN void RaiseCombined(u32 vector, u32 errorCode)
{
    u32 vcpu = GetCurrentVcpuNumber();
    u32 pending = HwAssisted(vcpu) ? g_HvtOps->TakePendingEvent(vcpu) : MonState.Emulate.Cpu[vcpu].PendingEvent;
    u32 type = PendingEventType(pending);
    if (type != EVENT_NONE) {
        if (type == EVENT_EXCEPTION && PendingEventVector(pending) == VEC_DF) {
            if (!HwAssisted(vcpu))
                IntDeliveryAbandoned(vcpu);
            TripleFaultAction(vcpu);
            if (!HwAssisted(vcpu))
                TripleFaultAbandon(vcpu);
        }
        if (kDoubleFault[EventClass(pending)][VectorClass(vector)]) {
            vector = VEC_DF;
            errorCode = 0;
        } else if ((type == EVENT_EXTERNAL_INTERRUPT || type == EVENT_NMI) && vector >= VEC_TS && vector <= VEC_GP) {
            errorCode |= ERROR_CODE_EXT;
        }
    }
    InjectException(vcpu, vector, errorCode);
}

// The copy of CS or SS the cache records; in 64-bit code it is flat
// whatever the descriptor says.
void RegCacheCopySegment(u32 vcpu, u32 seg, u16* selector, DESCRIPTOR_INFO* copy)
{
    *copy = *SegCacheGet(vcpu, seg);
    *selector = MonStateShare[vcpu].aSegRegSels[seg];
    if (GuestIn64BitCode(vcpu)) {
        copy->uBase = 0;
        copy->uLimitInBytes = ~0ull;
    }
}

} // namespace

void RaiseException(u32 vector, u32 errorCode) { RaiseCombined(vector, errorCode); }

void AbandonInstruction(u32 vcpu)
{
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    if (cpu->RegCache.uFlags & REGCACHE_ALL)
        RegCacheWriteBack(&cpu->RegCache, vcpu);
    cpu->RegCache.uFlags = 0;
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    MonLongJmp(&vs->RunLoopJmpCtx, 1, &vs->uMonFrameChain);
}

void RaiseFault(const GuestFaultInfo* fault)
{
    if (fault->uVector == VEC_PF)
        g_pRegsVTable->SetCr2(GetCurrentVcpuNumber(), fault->uFaultAddress);
    RaiseCombined(fault->uVector, fault->uErrorCode);
}

void RaisePageFault(u64 linear, u32 errorCode)
{
    g_pRegsVTable->SetCr2(GetCurrentVcpuNumber(), linear);
    RaiseCombined(VEC_PF, errorCode);
}

void RaiseDebugException(u32 vcpu, u32 dr6Bits)
{
    g_pRegsVTable->SetDr6(vcpu, dr6Bits | DR6_RESERVED_ONES);
    g_pRegsVTable->SetDr7(vcpu, g_pRegsVTable->GetDr7(vcpu) & ~DR7_GD);
    RaiseCombined(VEC_DB, 0);
}

void InjectEvent(u32 type, u32 vector, u32 errorCode)
{
    u32 vcpu = GetCurrentVcpuNumber();
    if (type == EVENT_EXCEPTION)
        InjectException(vcpu, vector, errorCode);
    bool hwPath = InjectEventPrepare(vcpu, type, vector, errorCode);
    switch (type) {
    case EVENT_EXTERNAL_INTERRUPT:
        if (hwPath)
            g_HvtOps->InjectInterrupt(vector);
        else
            IntDeliverEvent(vector, 0, 0, 0);
        break;
    case EVENT_NMI:
        if (hwPath)
            g_HvtOps->InjectNmi();
        else
            IntDeliverEvent(VEC_NMI, 0, 0, 0);
        break;
    case EVENT_SOFTWARE_INTERRUPT:
        GuestHacksOnInjectException(vector);
        if (hwPath)
            g_HvtOps->InjectSoftwareInterrupt(vector);
        else
            IntDeliverEvent(vector, 1, 0, 0);
        break;
    default:
        MON_ABORT("PANIC@73.45(%u, %u)", type, vector);
    }
    // The software delivery is complete: a later fault must not be taken
    // for one raised while it was delivered (no #DF, no EXT bit).
    if (!HwAssisted(vcpu))
        ClearPendingEvent(vcpu);
}

void ClearPendingEvent(u32 vcpu) { MonState.Emulate.Cpu[vcpu].PendingEvent = EVENT_NONE; }

void SetVcpuRequest(u32 vcpu, u32 bits)
{
    MonState.Emulate.Cpu[vcpu].uDebugFlags |= bits;
    MonState.System.Vcpu[vcpu].bAsyncFlag = 1;
}

void GuestTripleFault() { TripleFaultAction(GetCurrentVcpuNumber()); }

void DeliverPendingNmi(u32 vcpu)
{
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    if (cpu->Interruptibility & INTERRUPTIBILITY_NMI)
        return;
    if ((cpu->Interruptibility & INTERRUPTIBILITY_SHADOWS) || InjectionArmed(vcpu)) {
        if (HwAssisted(vcpu))
            g_HvtOps->RequestNmiWindow(vcpu);
        else
            RestartRunLoop(vcpu);
        return;
    }
    volatile u32* req = &MonState.System.Vcpu[vcpu].uReqFlags;
    for (u32 old = AtomicRead32(req); AtomicCmpXchg32(req, old, old & ~VCPU_REQ_NMI) != old;)
        old = AtomicRead32(req);
    cpu->Interruptibility |= INTERRUPTIBILITY_NMI;
    InjectEvent(EVENT_NMI, VEC_NMI, 0);
}

void RequestInterruptWindow(u32 vcpu)
{
    if (HwAssisted(vcpu))
        g_HvtOps->RequestInterruptWindow(vcpu);
    else
        RestartRunLoopOnIf(vcpu);
}

u32 DetectStiShadow(u32 vcpu)
{
    if (HwAssisted(vcpu))
        return 0;
    u64 linear = GuestLinearRip(vcpu) - 1;
    if (!GuestIn64BitCode(vcpu))
        linear = (u32)linear;
    u8 opcode;
    if (ReadGuestLinear(linear, &opcode, 1) != 0 || opcode != STI_OPCODE)
        return 0;
    MonState.Emulate.Cpu[vcpu].Interruptibility |= INTERRUPTIBILITY_STI;
    return 1;
}

void DeliverPendingInterrupts(u32 vcpu)
{
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    for (;;) {
        // Cleared before the controllers are asked, so that a request
        // posted meanwhile is seen again on the next pass.
        ClearVcpuPendingBits(vcpu);
        u32 pending = PeekPendingVectorSource(vcpu);
        if (pending == PENDING_VECTOR_NONE)
            return;
        SetVcpuPendingBits(1, vcpu);
        u32 vector = pending & 0xFFFF;
        if ((pending >> 16) == PENDING_SOURCE_APIC &&
            (vector & APIC_PRIORITY_CLASS_MASK) <= (APICGetTpr(vcpu) & APIC_PRIORITY_CLASS_MASK)) {
            APICSetTprThreshold(vcpu, vector >> 4);
            return;
        }
        DetectStiShadow(vcpu);
        if ((cpu->Interruptibility & INTERRUPTIBILITY_SHADOWS) || !(g_pRegsVTable->GetRflags(vcpu) & RFLAGS_IF) ||
            InjectionArmed(vcpu)) {
            RequestInterruptWindow(vcpu);
            return;
        }
        if (GuestDebuggerHoldsEvents(vcpu))
            return;
        i32 taken = AckPendingInterrupt(vcpu);
        if (taken < 0)
            return;
        ZivaFixupBeforeInjection();
        InjectEvent(EVENT_EXTERNAL_INTERRUPT, (u32)taken, 0);
    }
}

void DeliverPendingDebugTrap(u32 vcpu)
{
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    if ((cpu->Interruptibility & INTERRUPTIBILITY_MOV_SS) || InjectionArmed(vcpu))
        return;
    u32 bits = cpu->uDebugFlags & DEBUG_FLAGS_DB_MASK;
    cpu->uDebugFlags &= ~DEBUG_FLAGS_DB_MASK;
    RaiseDebugException(vcpu, bits);
}

u64 GuestLinearRip(u32 vcpu)
{
    u64 rip = g_pRegsVTable->GetRip(vcpu);
    if (GuestIn64BitCode(vcpu))
        return rip;
    return (u32)(SegCacheGet(vcpu, SEG_CS)->uBase + (u32)rip);
}

void RegCacheLoadRip(GuestRegCache* cache, u32 vcpu)
{
    if (!(cache->uFlags & REGCACHE_RIP))
        RegCacheKeepRip(&MonState.Emulate.Cpu[vcpu], g_pRegsVTable->GetRip(vcpu));
}

void RegCacheLoadRsp(GuestRegCache* cache, u32 vcpu)
{
    if (cache->uFlags & REGCACHE_RSP)
        return;
    cache->uRsp = g_pRegsVTable->GetRsp(vcpu);
    cache->uFlags |= REGCACHE_RSP;
}

void RegCacheLoadCs(GuestRegCache* cache, u32 vcpu)
{
    if (cache->uFlags & REGCACHE_CS)
        return;
    DESCRIPTOR_INFO d;
    u16 selector;
    RegCacheCopySegment(vcpu, SEG_CS, &selector, &d);
    // An unusable CS could not be put back.
    if (!d.bValid)
        MON_ABORT("PANIC@77.4");
    cache->uCsSel = selector;
    cache->CsDescr = d;
    cache->uFlags |= REGCACHE_CS;
}

void RegCacheLoadSs(GuestRegCache* cache, u32 vcpu)
{
    if (cache->uFlags & REGCACHE_SS)
        return;
    DESCRIPTOR_INFO d;
    u16 selector;
    RegCacheCopySegment(vcpu, SEG_SS, &selector, &d);
    cache->uSsSel = selector;
    cache->SsDescr = d;
    cache->uFlags |= REGCACHE_SS;
}

u32 RegCacheWriteBack(GuestRegCache* cache, u32 vcpu)
{
    u32 flags = cache->uFlags;
    if (flags & REGCACHE_RIP)
        g_pRegsVTable->SetRip(vcpu, cache->uRip);
    if (flags & REGCACHE_RSP)
        g_pRegsVTable->SetRsp(vcpu, cache->uRsp);
    if (flags & REGCACHE_CS) {
        DESCRIPTOR_INFO d = cache->CsDescr;
        LoadCsDescriptor(cache->uCsSel, &d, cache->uCsSel & 3);
    }
    if (flags & REGCACHE_SS) {
        DESCRIPTOR_INFO d = cache->SsDescr;
        LoadSsDescriptor(cache->uSsSel, &d, cache->uSsSel & 3);
    }
    MonState.Emulate.Cpu[vcpu].uDebugFlags = 0;
    cache->uFlags = 0;
    return 1;
}

void EventTraceAdd(u32 vcpu, EventTraceFormatter format, u64 arg1, u64 arg2)
{
    EventTraceRingAdd(&MonState.EventTrace[vcpu], format, arg1, arg2);
}

void InjectedEventTraceFormat(u64 linearRip, u64 event)
{
    static const char* const kTypeNames[8] = {"Interrupt", "NMI",  "Exception", "Software int",
                                              "Invalid",   "fake", "fake",      "fake"};
    OutputToLog(LOG_NO_VCPU_PREFIX, "Injected %s (0x%x, 0x%x) at 0x%p", kTypeNames[event & 7],
                (u32)PendingEventVector((u32)event), (u32)(event >> 16) & 0xFFFF, (void*)(uptr)linearRip);
}

} // namespace Mon
