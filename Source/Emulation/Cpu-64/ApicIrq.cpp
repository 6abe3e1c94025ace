// The local APIC's interrupt core: acceptance into IRR, the re-evaluation
// signal, the processor and arbitration priorities, acknowledge, peek and
// EOI, and the TPR in the place the execution engine reads it.
//
// IRR and TMR are written by every VCPU (IPIs, the IOAPIC, MSIs, the PIC,
// the timer) with atomic operations; ISR, the priorities and the TPR
// access block belong to the owning VCPU.
#include "Emulation/Cpu-64/Apic.h"
#include "Ca/Ziva.h"
#include "Diag.h"
#include "Core/Guest/HyperV.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/Diag/TestStat.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Vanderpool/Vmcs.h"
#include "AtomicOps.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonitorMisc.h"

// Carries a vector from request to EOI. A delivery sets its IRR bit, raises bIrrPending and
// signals the target; the owning VCPU then acknowledges, which moves the highest deliverable
// vector into ISR, and APICEoi clears it and signals again so that a vector held back gets another
// look. What is deliverable depends on PPR, recomputed on demand from ISR and the TPR. The TPR is
// reached through the VCPU's TprAccess block, so APICSelectTprAccess must have run before the TPR
// or the priorities are used.
#define MON_SOURCE_FILE "Emulation\\Cpu-64\\LocalAPIC"

namespace Mon {

namespace {

// The class stays in its upper-nibble position, so 0x51 gives 0x50 and compares directly with
// other classes.
u32 ClassOf(u32 priority) { return priority & APIC_PRIORITY_CLASS_MASK; }

// The highest IRR vector that the priorities let through, or -1.
i32 DeliverableVector(u32 vcpu)
{
    const APIC_REGISTERS* r = &g_Lapic[vcpu].Registers;
    const i32 irr = APICFindHighestVector(r->IRR);
    if (irr < 0)
        return -1;
    // PPR is a stored result, so it must be recomputed from the current ISR and TPR before the
    // comparison.
    APICRefreshPriorities(vcpu);
    // A vector needs a strictly higher class than PPR: with PPR 0x50, vector 0x5F waits and 0x61
    // passes.
    if (r->PPR && ClassOf((u32)irr) <= ClassOf(r->PPR))
        return -1;
    return irr;
}

// Where each TPR access mode keeps the TPR: words, or callbacks where a
// word getter is absent.
struct TprPlace {
    u32 uMode;
    volatile u32* (*pfnTprWord)(u32 vcpu);
    u32 (*pfnGetTpr)(u32 vcpu);
    void (*pfnSetTpr)(u32 vcpu, u32 value);
    volatile u32* (*pfnThresholdWord)(u32 vcpu);
    // Takes the bare class, 5 for example, where a threshold word holds 0x50.
    void (*pfnSetTprThreshold)(u32 vcpu, u32 priorityClass);
    // Runs once the access block points at the new place, before the TPR is written there.
    void (*pfnEnter)(u32 vcpu);
    // Runs after the TPR has been read out of the old place.
    void (*pfnLeave)(u32 vcpu);
};

volatile u32* SharedRecordTpr(u32 vcpu) { return &MonStateShare[vcpu].uTpr; }
volatile u32* SharedRecordThreshold(u32 vcpu) { return &MonStateShare[vcpu].uTprThreshold; }

volatile u32* ParavirtWord(u32 vcpu, u32 offset)
{
    return reinterpret_cast<volatile u32*>(g_ZivaState.pSharedArea + ZIVA_SHARED_VCPU_STRIDE * vcpu + offset);
}
volatile u32* ParavirtTpr(u32 vcpu) { return ParavirtWord(vcpu, ZIVA_SHARED_TPR); }
volatile u32* ParavirtThreshold(u32 vcpu) { return ParavirtWord(vcpu, ZIVA_SHARED_TPR_THRESHOLD); }

// The TPR byte of the VT-x virtual-APIC page; the processor raises the
// threshold exit from the VMCS field.
constexpr u32 VIRTUAL_APIC_TPR = 0x80;
volatile u32* VtxPageTpr(u32 vcpu)
{
    // The cast to u8* makes the offset count bytes. The page pointer must be set, which
    // ChooseTprAccess checks before it picks this mode.
    return reinterpret_cast<volatile u32*>(static_cast<u8*>(g_MonBufPtrs.pShadowApic[vcpu]) + VIRTUAL_APIC_TPR);
}

// Each row needs a word or callbacks for the TPR, and likewise for the threshold, since the users
// call the callback whenever the word is null. The VT-x row mixes the two.
constexpr TprPlace TPR_PLACES[] = {
    {TPR_ACCESS_SHARED_RECORD, SharedRecordTpr, nullptr, nullptr, SharedRecordThreshold, nullptr, nullptr, nullptr},
    {TPR_ACCESS_PARAVIRT, ParavirtTpr, nullptr, nullptr, ParavirtThreshold, nullptr, nullptr, nullptr},
    {TPR_ACCESS_VTX_PAGE, VtxPageTpr, nullptr, nullptr, nullptr, VtxSetTprThreshold, VtxEnableApicVirtualization,
     VtxDisableApicVirtualization},
    {TPR_ACCESS_SVM, nullptr, SvmGetTpr, SvmSetTpr, nullptr, SvmSetTprThreshold, nullptr, nullptr},
};

const TprPlace* PlaceOf(u32 mode)
{
    for (const TprPlace& p : TPR_PLACES)
        if (p.uMode == mode)
            return &p;
    return nullptr;
}

// The first mode that is both allowed and usable wins. The shared record is the fallback and is
// returned whatever the allowed mask says.
u32 ChooseTprAccess(u32 vcpu, u32 allowed)
{
    if ((allowed & TPR_ACCESS_VTX_PAGE) && (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX) &&
        (g_Vtx.uProcControls & VMX_PROC_TPR_SHADOW) && g_MonBufPtrs.pShadowApic[vcpu])
        return TPR_ACCESS_VTX_PAGE;
    if ((allowed & TPR_ACCESS_SVM) && (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_SVM))
        return TPR_ACCESS_SVM;
    const bool hvt = MonState.Param.bVtxUsed || MonState.Param.bSvmUsed;
    if ((allowed & TPR_ACCESS_PARAVIRT) && g_ZivaState.uState == ZIVA_STATE_REGISTERED &&
        (g_ZivaState.uFeatures & ZIVA_FEATURE_TPR) && hvt)
        return TPR_ACCESS_PARAVIRT;
    return TPR_ACCESS_SHARED_RECORD;
}

void ClearThreshold(u32 vcpu, TprAccess* t)
{
    // With the cached copy at zero, later TPR writes no longer find a value below it and skip this
    // work.
    t->uTprThreshold = 0;
    if (t->pTprThreshold)
        *t->pTprThreshold = 0;
    else
        t->pfnSetTprThreshold(vcpu, 0);
}

} // namespace

void APICSignalVcpu(u32 vcpu, u32 reason)
{
    // Marked before the kick, so that a VCPU interrupted by it finds the mark. Where no kick is
    // sent, the mark alone has to bring the VCPU to look.
    SetVcpuPendingBits(1, vcpu);
    if (vcpu != GetCurrentVcpuNumber() && VcpuStarted(vcpu) &&
        MonState.Ipi.bFastGuestIpi)
        KickVcpu(vcpu, reason);
}

bool APICAcceptInterrupt(u32 vcpu, u32 vector, u32 trigger, u32 sourceKind)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    bool waiting = false;
    if (vector < APIC_FIRST_VALID_VECTOR) {
        APICSetErrorAndRaise(vcpu, APIC_ERROR_ILLEGAL_VECTOR);
    } else {
        const u32 word = vector / 32, bit = 1u << (vector % 32);
        // The trigger mode is settled before the IRR bit appears, because APICEoi decides from TMR
        // whether the IOAPIC is told. Another trigger value leaves TMR as it was.
        if (trigger == APIC_TRIGGER_EDGE)
            AtomicAnd32(&apic->Registers.TMR[word], ~bit);
        else if (trigger == APIC_TRIGGER_LEVEL)
            AtomicOr32(&apic->Registers.TMR[word], bit);
        // The old word tells whether the request merges into one still waiting. Vector 49 is bit
        // 17 of word 1. bIrrPending follows the IRR bit, an order the rescan in
        // APICAcknowledgeInterrupt relies on.
        waiting = (AtomicOr32(&apic->Registers.IRR[word], bit) & bit) != 0;
        AtomicWrite32(&apic->bIrrPending, 1);
        TestStatExceptionRaised(vcpu, vector, sourceKind);
    }
    APICSignalVcpu(vcpu, vector);
    return waiting;
}

i32 APICFindHighestVector(const volatile u32* bits)
{
    for (i32 word = 7; word >= 0; word--) {
        const u32 w = AtomicRead32(&bits[word]);
        // Word 1 holding 0x00020000 has 14 leading zeros: 32 + 31 - 14 = 49. The zero test is
        // required, as __builtin_clz is undefined for zero.
        if (w)
            return word * 32 + 31 - __builtin_clz(w);
    }
    return -1;
}

void APICRefreshPriorities(u32 vcpu)
{
    APIC_REGISTERS* r = &g_Lapic[vcpu].Registers;
    const i32 isr = APICFindHighestVector(r->ISR);
    const u32 isrClass = isr < 0 ? 0 : ClassOf((u32)isr);
    const u32 tpr = APICGetTpr(vcpu);
    // TPR 0x20 with 0x51 in service makes PPR and APR 0x50. TPR 0x65 with the same vector gives
    // PPR 0x65 and APR 0x50; with nothing in service both take the TPR.
    if (ClassOf(tpr) < isrClass) {
        r->PPR = r->APR = isrClass;
    } else {
        r->PPR = tpr;
        r->APR = isr < 0 ? tpr : isrClass;
    }
}

i32 APICAcknowledgeInterrupt(u32 vcpu)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    APIC_REGISTERS* r = &apic->Registers;
    const i32 vector = DeliverableVector(vcpu);
    if (vector < 0)
        return -1;
    const u32 word = (u32)vector / 32, bit = 1u << (vector % 32);
    // ISR is set before IRR is cleared, so the vector is always visible in one of them. The plain
    // write relies on the caller being the owning VCPU.
    r->ISR[word] |= bit;
    AtomicAnd32(&r->IRR[word], ~bit);
    // Cleared first: a delivery racing with this sets it again. The clear
    // is a locked store, so the look at IRR below cannot pass it and miss a
    // vector whose sender's flag store the clear then overwrites.
    AtomicWrite32(&apic->bIrrPending, 0);
    if (APICFindHighestVector(r->IRR) >= 0)
        AtomicWrite32(&apic->bIrrPending, 1);
    else
        HvApicAssistSetNoEoi(vcpu, (u32)vector);
    IOAPICVectorInService((u32)vector);
    return vector;
}

// Leaves IRR and ISR alone, but may refresh PPR and APR on the way.
i32 APICPeekInterrupt(u32 vcpu) { return DeliverableVector(vcpu); }

// Ignores the TPR and weighs IRR against ISR only. With TPR 0xF0, nothing in service and 0x51
// requested, this returns 0x51 while APICPeekInterrupt returns -1. It also requires the software
// enable, which the peek does not test.
i32 APICGetPendingVector(u32 vcpu)
{
    const LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    const APIC_REGISTERS* r = &apic->Registers;
    if (!(r->SVR & APIC_SVR_ENABLE) || !AtomicRead32(&apic->bIrrPending))
        return -1;
    const i32 irr = APICFindHighestVector(r->IRR);
    if (irr < 0)
        return -1;
    const i32 isr = APICFindHighestVector(r->ISR);
    if (isr < 0 || ClassOf((u32)irr) > ClassOf((u32)isr))
        return irr;
    return -1;
}

void APICEoi(u32 vcpu)
{
    APIC_REGISTERS* r = &g_Lapic[vcpu].Registers;
    // An EOI names no vector; it ends the highest in service. With 0x31 and 0x51 both set, 0x51
    // goes first and 0x31 stays.
    const i32 isr = APICFindHighestVector(r->ISR);
    if (isr >= 0) {
        const u32 word = (u32)isr / 32, bit = 1u << (isr % 32);
        r->ISR[word] &= ~bit;
        if (AtomicRead32(&r->TMR[word]) & bit)
            IOAPICEoi((u32)isr);
    }
    // Signalled even when ISR was empty; -1 says that no particular vector is concerned.
    APICSignalVcpu(vcpu, (u32)-1);
}

void APICCheckAssistEoi(u32 vcpu)
{
    if ((g_auHvApicAssist[vcpu] & 3) == 3 && HvApicAssistCheckEoi(vcpu))
        APICEoi(vcpu);
}

// This is the register block's word, not the TPR in use once an access mode is chosen;
// APICSelectTprAccess takes its first value from here.
u32 APICTprRegister(u32 vcpu) { return g_Lapic[vcpu].Registers.TPR; }
void APICSetTprRegister(u32 vcpu, u32 value) { g_Lapic[vcpu].Registers.TPR = value; }

u32 APICGetTpr(u32 vcpu)
{
    const TprAccess* t = &g_Lapic[vcpu].Tpr;
    return t->pTpr ? *t->pTpr : t->pfnGetTpr(vcpu);
}

void APICSetTpr(u32 vcpu, u32 value)
{
    TprAccess* t = &g_Lapic[vcpu].Tpr;
    if (t->pTpr)
        *t->pTpr = value;
    else
        t->pfnSetTpr(vcpu, value);
    // A threshold of 0x50 is cleared by a write of 0x4F and stays on a write of 0x50.
    if (value < t->uTprThreshold)
        ClearThreshold(vcpu, t);
}

void APICSetTprThreshold(u32 vcpu, u32 priorityClass)
{
    TprAccess* t = &g_Lapic[vcpu].Tpr;
    t->uTprThreshold = priorityClass << 4;
    if (t->pTprThreshold)
        *t->pTprThreshold = priorityClass << 4;
    else
        t->pfnSetTprThreshold(vcpu, priorityClass);
}

void APICSelectTprAccess(u32 vcpu, u32 allowedModes)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    TprAccess* t = &apic->Tpr;
    const u32 mode = ChooseTprAccess(vcpu, allowedModes);
    if (mode == t->uTprAccessMode)
        return;
    // Before the first choice the register block holds the TPR.
    const TprPlace* old = PlaceOf(t->uTprAccessMode);
    // Must be read while the block still describes the old place, since the pointers are replaced
    // below.
    const u32 tpr = old ? APICGetTpr(vcpu) : apic->Registers.TPR;
    if (old && old->pfnLeave)
        old->pfnLeave(vcpu);
    const TprPlace* place = PlaceOf(mode);
    if (!place)
        MON_ABORT("PANIC@76.10");
    t->uTprAccessMode = mode;
    t->pTpr = place->pfnTprWord ? place->pfnTprWord(vcpu) : nullptr;
    t->pfnGetTpr = place->pfnGetTpr;
    t->pfnSetTpr = place->pfnSetTpr;
    t->pTprThreshold = place->pfnThresholdWord ? place->pfnThresholdWord(vcpu) : nullptr;
    t->pfnSetTprThreshold = place->pfnSetTprThreshold;
    if (place->pfnEnter)
        place->pfnEnter(vcpu);
    // Goes through the new pointers, so it has to follow the whole switch. The pending mark then
    // makes the VCPU look at its interrupts again.
    APICSetTpr(vcpu, tpr);
    SetVcpuPendingBits(1, vcpu);
}

// Acts on the VCPU it runs on and ignores its argument, so it must be executed on the VCPU whose
// access is to change.
void APICReselectTprAccess(u64) { APICSelectTprAccess(GetCurrentVcpuNumber(), TPR_ACCESS_ALLOW_ALL); }

} // namespace Mon
