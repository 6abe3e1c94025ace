// AMD-V event injection and register access: the operations table, the
// injections into EVENTINJ, the intercept switches, the V_TPR callbacks of
// the local APIC, the guest's CR0/CR3/CR4 behind the register table, the
// segment-attribute conversions and the delivery by emulation of an event
// that an exit interrupted.
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/LowLevel.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Dc/Dc.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Std/Runtime.h"

// Carries out the monitor's generic virtualization operations on AMD-V by editing the VCPU's VMCB,
// which takes effect at the next VMRUN. HvtOpsSvm is the table through which these operations are
// offered. Events go out through the single EVENTINJ slot; exceptions and software interrupts then
// jump back to the run loop, while interrupts and NMIs return to the caller. An event cut short by
// an exit is either handed back as pending or delivered by emulation, and both ways disarm it in
// the VMCB. Control registers have a guest view and a hardware value, which differ mainly when
// shadow paging is in use.
#define MON_SOURCE_FILE "Core\\SvmWork"

namespace Mon {

namespace {

// Guest MP and TS come from the VMCB while CR0 runs without exits.
constexpr u64 CR0_PASS_THROUGH = 0xA;
// Bit n of the CR read and write intercept words stands for CRn, so this is CR0.
constexpr u32 CR0_INTERCEPT = 0x1;
// Bit 27 of EDX from CPUID leaf 0x80000001.
constexpr u32 CPUID_RDTSCP = 1u << 27;

// The segment cache's model of a null or unusable segment: present, DPL 3,
// expand-down read-only data with limit 0xFFFF, so no access can use it.
constexpr DESCRIPTOR_INFO kNullSegmentModel = {{0x0000F5000000FFFFull, 0}, 0, 0, 0};

VMCB* Vmcb(u32 vcpu) { return g_apVmcb[vcpu]; }
u32 Current() { return GetCurrentVcpuNumber(); }
bool RviOn(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_RVI) != 0; }

// Builds the low half of EVENTINJ; an error code goes into the high half. A #GP with error code
// 0x10 ends up as 0x0000001080000B0D once SvmInjectException has added its part.
u64 Event(u32 vector, u32 type) { return SVM_EVENTINJ_VALID | (u64)type << SVM_EVENT_TYPE_SHIFT | (vector & 0xFF); }

// The guest goes on at once with what is armed: the loop restarts on a
// clean stack.
MON_NORETURN void RestartLoop(u32 vcpu)
{
    MonLongJmp(&SvmVcpu[vcpu].ResumeCtx, 1, &MonState.Vcpu[vcpu].uMonFrameChain);
}

// Ignoring the TPR leaves it to the guest's interrupt flag and interrupt shadow when the request
// is taken. SvmSetTprThreshold asks for the opposite.
void RequestVirtualInterrupt(VMCB* vmcb) { vmcb->Ctrl.uVIntr |= SVM_V_IRQ | SVM_V_IGN_TPR; }

void SetRdtscExiting(u32 vcpu, u32 on)
{
    VMCB_CONTROL_AREA& c = Vmcb(vcpu)->Ctrl;
    u32 r[4];
    // The RDTSCP intercept is touched only if the processor has the instruction. Where it does,
    // both must change together, or the guest could still read the counter through the other one.
    HwCpuid(0x80000001, 0, r);
    const bool rdtscp = (r[3] & CPUID_RDTSCP) != 0;
    if (on) {
        c.uInterceptMisc1 |= SVM_INTERCEPT_RDTSC;
        if (rdtscp)
            c.uInterceptMisc2 |= SVM_INTERCEPT_RDTSCP;
    } else {
        c.uInterceptMisc1 &= ~SVM_INTERCEPT_RDTSC;
        if (rdtscp)
            c.uInterceptMisc2 &= ~SVM_INTERCEPT_RDTSCP;
    }
}

void SetDrAccessExiting(u32 vcpu, u32 on)
{
    VMCB_CONTROL_AREA& c = Vmcb(vcpu)->Ctrl;
    // One bit per debug register, so this switches all sixteen at once for reads and writes.
    c.uInterceptDrRead = c.uInterceptDrWrite = on ? 0xFFFF : 0;
}

void SetExceptionIntercepts(u32 vcpu, u32 set, u32 mask)
{
    u32& word = Vmcb(vcpu)->Ctrl.uInterceptExceptions;
    // Changes only the vectors in the mask. With 0x4002 in the word, clearing mask 0x4000 leaves
    // 0x0002, so #PF stops exiting and #DB still does.
    word = set ? word | mask : word & ~mask;
}

void LoadShadowCr3()
{
    const u32 vcpu = Current();
    // With RVI the VMCB's CR3 is the guest's own and must not be overwritten with a shadow root.
    if (RviOn(vcpu))
        return;
    // With several VCPUs the caller must hold the paging cache lock, or the monitor aborts here; a
    // single VCPU needs no lock.
    if (MonState.SmpData.uVcpuCount > 1 && !PagingCacheLockHeld())
        (AbortRaw)(MON_SOURCE_FILE, __LINE__, nullptr);
    Vmcb(vcpu)->Save.uCr3 = MonitorContextGetCr3(MonitorContextCurrent(vcpu), 0);
}

void SetGuestEfer(u32 vcpu, u64 value)
{
    // VMRUN fails if SVME is clear in the guest's EFER, so it is forced on whatever the guest
    // wrote.
    u64 efer = value | EFER_SVME;
    // SvmSetGuestCr0 keeps PG on in hardware even while the guest has paging off. A guest that has
    // set LME but not yet enabled paging would then enter long mode too early, so LME is withheld
    // until LMA is set: 0x100 becomes 0x1000.
    if (!(efer & EFER_LMA))
        efer &= ~EFER_LME;
    Vmcb(vcpu)->Save.uEfer = efer;
}

void SetTscOffset(u32 vcpu, u64 offset) { Vmcb(vcpu)->Ctrl.uTscOffset = offset; }

void SaveGuestState()
{
    const u32 v = Current();
    HvtSaveDescriptorTables(v);
    RegsCacheLoadAllVmcb(v);
}

// AMD-V has no counterpart to the VT-x instruction error field, so a fixed value is returned.
u32 GetLastError() { return 0xFFFFFFFF; }

void Reserved() {}

} // namespace

// LoadGuestSegment is null here, so a caller has to test it before calling through it.
const HVT_OPS HvtOpsSvm = {
    .InjectInterrupt = SvmInjectInterrupt,
    .InjectNmi = SvmInjectNmi,
    .InjectException = SvmInjectException,
    .InjectSoftwareInterrupt = SvmInjectSoftwareInterrupt,
    .TakePendingEvent = SvmTakePendingEvent,
    .RequestNmiWindow = SvmRequestNmiWindow,
    .RequestInterruptWindow = SvmRequestInterruptWindow,
    .SetRdtscExiting = SetRdtscExiting,
    .SetDrAccessExiting = SetDrAccessExiting,
    .SetExceptionIntercepts = SetExceptionIntercepts,
    .LoadShadowCr3 = LoadShadowCr3,
    .SetGuestEfer = SetGuestEfer,
    .SetTscOffset = SetTscOffset,
    .LoadGuestSegment = nullptr,
    .Activate = SvmActivate,
    .Deactivate = SvmFree,
    .SaveGuestState = SaveGuestState,
    .Finish = SvmFinish,
    .GetLastError = GetLastError,
    .Reserved19 = Reserved,
};

void SvmInjectInterrupt(u32 vector)
{
    AtomicIncRelaxed(&SvmStatistics.auGuestInterrupt[vector & 0xFF]);
    // Overwrites whatever EVENTINJ held; there is one slot, so a second injection before VMRUN
    // replaces the first.
    Vmcb(Current())->Ctrl.uEventInj = Event(vector, SVM_EVENT_EXTERNAL);
}

void SvmInjectNmi()
{
    const u32 vcpu = Current();
    VMCB* vmcb = Vmcb(vcpu);
    AtomicIncRelaxed(&SvmStatistics.auGuestInterrupt[VEC_NMI]);
    vmcb->Ctrl.uEventInj = Event(VEC_NMI, SVM_EVENT_NMI);
    // While NMIs are blocked, the guest's IRET is what ends the blocking, so that is intercepted.
    // Otherwise a virtual interrupt request is raised. SvmRequestNmiWindow makes the same choice
    // without injecting.
    if (MonState.Emulate.Cpu[vcpu].Interruptibility & INTERRUPTIBILITY_NMI)
        vmcb->Ctrl.uInterceptMisc1 |= SVM_INTERCEPT_IRET;
    else
        RequestVirtualInterrupt(vmcb);
}

// Does not return: the jump drops the caller's frames, so whatever must be finished has to be done
// before the call. The error code is ignored unless hasErrorCode is set.
void SvmInjectException(u32 vector, u32 hasErrorCode, u32 errorCode)
{
    const u32 vcpu = Current();
    AtomicIncRelaxed(&SvmStatistics.auGuestException[vector & 0xFF]);
    u64 e = Event(vector, SVM_EVENT_EXCEPTION);
    if (hasErrorCode)
        e |= SVM_EVENT_ERROR_VALID | (u64)errorCode << 32;
    Vmcb(vcpu)->Ctrl.uEventInj = e;
    RestartLoop(vcpu);
}

// Does not return either, and counts the vector even when an already armed exception is kept in
// its place.
void SvmInjectSoftwareInterrupt(u32 vector)
{
    const u32 vcpu = Current();
    VMCB* vmcb = Vmcb(vcpu);
    AtomicIncRelaxed(&SvmStatistics.auGuestException[vector & 0xFF]);
    const u64 armed = vmcb->Ctrl.uEventInj;
    // A fault raised on the way to the INT n is delivered instead of it.
    if (!((armed & SVM_EVENTINJ_VALID) && SvmEventType(armed) == SVM_EVENT_EXCEPTION))
        vmcb->Ctrl.uEventInj = Event(vector, SVM_EVENT_SOFTWARE_INT);
    RestartLoop(vcpu);
}

u32 SvmTakePendingEvent(u32 vcpu)
{
    VMCB* vmcb = Vmcb(vcpu);
    // EXITINTINFO describes an event whose delivery the exit interrupted; without the valid bit
    // its other fields mean nothing.
    const u64 info = vmcb->Ctrl.uExitIntInfo;
    if (!(info & SVM_EVENTINJ_VALID))
        return EVENT_NONE;
    u32 type;
    switch (SvmEventType(info)) {
    case SVM_EVENT_EXTERNAL: type = EVENT_EXTERNAL_INTERRUPT; break;
    case SVM_EVENT_NMI: type = EVENT_NMI; break;
    case SVM_EVENT_EXCEPTION: type = EVENT_EXCEPTION; break;
    case SVM_EVENT_SOFTWARE_INT: type = EVENT_SOFTWARE_INTERRUPT; break;
    default: type = EVENT_NONE; break;
    }
    // The event now belongs to the caller. Both valid bits are dropped so that it is not also
    // injected by hardware or taken a second time.
    vmcb->Ctrl.uExitIntInfo &= ~SVM_EVENTINJ_VALID;
    vmcb->Ctrl.uEventInj &= ~SVM_EVENTINJ_VALID;
    return PackPendingEvent(type, SvmEventVector(info), 0);
}

void SvmRequestNmiWindow(u32 vcpu)
{
    VMCB* vmcb = Vmcb(vcpu);
    if (MonState.Emulate.Cpu[vcpu].Interruptibility & INTERRUPTIBILITY_NMI)
        vmcb->Ctrl.uInterceptMisc1 |= SVM_INTERCEPT_IRET;
    else
        RequestVirtualInterrupt(vmcb);
}

void SvmRequestInterruptWindow(u32 vcpu) { RequestVirtualInterrupt(Vmcb(vcpu)); }

// --- the TPR in V_TPR ----------------------------------------------------------------

u32 SvmGetTpr(u32 vcpu)
{
    const u32 kept = APICTprRegister(vcpu);
    // The priority class comes from V_TPR, which the guest can change without an exit, and the low
    // four bits from the APIC register. V_TPR 5 with a kept value of 0x23 gives 0x53.
    return (u32)(Vmcb(vcpu)->Ctrl.uVIntr & 0xF) << 4 | (kept & 0xF);
}

void SvmSetTpr(u32 vcpu, u32 value)
{
    u64& word = Vmcb(vcpu)->Ctrl.uVIntr;
    // V_TPR holds only the class, so 0x53 stores 5 here, while the APIC register receives the
    // whole value for SvmGetTpr to take its low bits from.
    word = (word & ~SVM_V_TPR_MASK) | ((value >> 4) & 0xF);
    APICSetTprRegister(vcpu, value);
}

void SvmSetTprThreshold(u32 vcpu, u32 priorityClass)
{
    u64& word = Vmcb(vcpu)->Ctrl.uVIntr;
    // Arms a virtual interrupt that is taken only when its priority exceeds V_TPR: with class 5,
    // once V_TPR falls to 4 or below. V_IGN_TPR must be cleared, since it would make the priority
    // meaningless.
    word = (word & ~(SVM_V_INTR_PRIO_MASK | SVM_V_IGN_TPR)) | SVM_V_IRQ |
           (u64)(priorityClass & 0xF) << SVM_V_INTR_PRIO_SHIFT;
}

// --- control registers ---------------------------------------------------------------

u64 SvmGetGuestCr0(u32 vcpu)
{
    const SVM_VCPU& s = SvmVcpu[vcpu];
    // Bits in the mask are read from the VMCB, the others from the shadow. With mask 0xA, shadow
    // 0x80010033 and VMCB value 0x8001003B, the result is 0x8001003B, so a TS bit set without an
    // exit is seen.
    return (s.uCr0PassMask & Vmcb(vcpu)->Save.uCr0) | (~s.uCr0PassMask & s.uCr0Shadow);
}

void SvmSetGuestCr0(u32 vcpu, u64 value)
{
    SVM_VCPU& s = SvmVcpu[vcpu];
    VMCB* vmcb = Vmcb(vcpu);
    // Caching stays enabled and paging stays on in hardware, whatever the guest asked for.
    u64 hw = (value & ~(CR0_CD | CR0_NW)) | CR0_PG | CR0_ET;
    // With shadow paging, WP makes supervisor writes fault on read-only shadow pages as well;
    // without it the monitor would miss them.
    if (!RviOn(vcpu))
        hw |= CR0_WP;
    vmcb->Save.uCr0 = hw;
    VMCB_CONTROL_AREA& c = vmcb->Ctrl;
    // If hardware can hold the guest's exact value, reads run freely and only writes that change
    // bits other than TS and MP exit. Otherwise each access must exit, or the guest would see the
    // forced bits. For example, 0x11 without RVI becomes 0x80010011. The pass mask has to change
    // together with the intercepts.
    if (hw == value) {
        c.uInterceptMisc1 |= SVM_INTERCEPT_CR0_SEL_WRITE;
        c.uInterceptCrRead &= (u16)~CR0_INTERCEPT;
        c.uInterceptCrWrite &= (u16)~CR0_INTERCEPT;
        s.uCr0PassMask = CR0_PASS_THROUGH;
    } else {
        c.uInterceptMisc1 &= ~SVM_INTERCEPT_CR0_SEL_WRITE;
        c.uInterceptCrRead |= CR0_INTERCEPT;
        c.uInterceptCrWrite |= CR0_INTERCEPT;
        s.uCr0PassMask = 0;
    }
    s.uCr0Shadow = value;
}

// Without RVI the VMCB's CR3 holds the shadow root from LoadShadowCr3, so the guest's value lives
// in the shadow field.
u64 SvmGetGuestCr3(u32 vcpu) { return RviOn(vcpu) ? Vmcb(vcpu)->Save.uCr3 : SvmVcpu[vcpu].uCr3Shadow; }

void SvmSetGuestCr3(u32 vcpu, u64 value)
{
    if (RviOn(vcpu))
        Vmcb(vcpu)->Save.uCr3 = value;
    else
        SvmVcpu[vcpu].uCr3Shadow = value;
}

u64 SvmGetGuestCr4(u32 vcpu) { return SvmVcpu[vcpu].uCr4Shadow; }

void SvmSetGuestCr4(u32 vcpu, u64 value)
{
    SvmVcpu[vcpu].uCr4Shadow = value;
    // The guest reads back the shadow, so the forced bits stay hidden from it. Without RVI a guest
    // value of 0 runs as 0x120, PAE and PCE.
    Vmcb(vcpu)->Save.uCr4 = value | CR4_PCE | (RviOn(vcpu) ? 0 : CR4_PAE);
}

// --- segment attributes ----------------------------------------------------------------

u16 SvmGetSegAttrib(const DESCRIPTOR_INFO* d)
{
    if (!d->bValid)
        return 0;
    u64 raw = d->Descr64[0];
    // Joins descriptor bits 40-47 and 52-55 and leaves out the limit bits between them. The 64-bit
    // code descriptor 0x00AF9B000000FFFF gives 0xA9B.
    return (u16)(((raw >> 40) & 0xFF) | ((raw >> 52) & 0xF) << 8);
}

void SvmSetSegAttrib(DESCRIPTOR_INFO* d, u16 attrib)
{
    // The model's valid flag is zero, so SvmGetSegAttrib returns 0 for it; the base and limit set
    // earlier are replaced too.
    if (!(attrib & VMCB_ATTRIB_PRESENT)) {
        *d = kNullSegmentModel;
        return;
    }
    // The base and byte limit must already be filled in. With G set the limit is stored in 4 KB
    // units: base 0, limit 0xFFFFFFFF and attributes 0xC93 give 0x00CF93000000FFFF.
    u64 limit = (attrib & VMCB_ATTRIB_G) ? d->uLimitInBytes >> 12 : d->uLimitInBytes;
    u64 base = d->uBase;
    d->Descr64[0] = (limit & 0xFFFF) | (base & 0xFFFFFF) << 16 | (u64)(attrib & 0xFF) << 40 |
                    ((limit >> 16) & 0xF) << 48 | (u64)((attrib >> 8) & 0xF) << 52 | ((base >> 24) & 0xFF) << 56;
    d->bValid = 1;
}

void SvmPrintSegAttrib(u32 ar)
{
    // Takes the flags from bits 12-15, the unpacked layout, and not from bits 8-11 where
    // SvmGetSegAttrib puts them. The type includes the S bit: 0xA09B prints type 1b, L=1 and G=1.
    OutputToLog(0, "present=%x type=%x dpl=%x avl=%x L=%x db=%x G=%x", (ar >> 7) & 1, ar & 0x1F, (ar >> 5) & 3,
                (ar >> 12) & 1, (ar >> 13) & 1, (ar >> 14) & 1, (ar >> 15) & 1);
}

// --- an interrupted event delivered by emulation ---------------------------------------

bool SvmEventFromInstruction(u64 info)
{
    const u32 type = SvmEventType(info), vector = SvmEventVector(info);
    return type == SVM_EVENT_SOFTWARE_INT || (type == SVM_EVENT_EXCEPTION && (vector == VEC_BP || vector == VEC_OF));
}

void SvmSkipGuestInstruction(u32 vcpu)
{
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    // RIP is already linear in 64-bit code, where the CS base does not count; in other modes the
    // base must be added.
    const u64 address = GuestIn64BitCode(vcpu) ? rip : SegCacheGet(vcpu, SEG_CS)->uBase + rip;
    DcInstruction* instr = nullptr;
    if (DcDecodeInstruction(address, &instr, 0, DC_FETCH_GUEST, 0) != DC_STATUS_DECODED || !instr->uLength)
        (AbortRaw)(MON_SOURCE_FILE, __LINE__, nullptr);
    HvtSkipInstruction(instr->uLength);
}

// Expects a valid EXITINTINFO and does not test for it. It always returns 0.
u32 SvmEmulateIdtDelivery(u32 vcpu)
{
    if (LogLevelOn(4))
        OutputToLog(4, "EmulateIdtDelivery");
    VMCB* vmcb = Vmcb(vcpu);
    const u64 info = vmcb->Ctrl.uExitIntInfo;
    const u32 type = SvmEventType(info), vector = SvmEventVector(info);
    // Has to come before delivery, which needs RIP past the instruction; otherwise the handler
    // would return to the INT and run it again.
    if (SvmEventFromInstruction(info))
        SvmSkipGuestInstruction(vcpu);
    IntDeliverEvent(vector, type == SVM_EVENT_SOFTWARE_INT ? 1 : 0, (info & SVM_EVENT_ERROR_VALID) ? 1 : 0,
                    (u32)(info >> 32));
    vmcb->Ctrl.uExitIntInfo &= ~SVM_EVENTINJ_VALID;
    vmcb->Ctrl.uEventInj &= ~SVM_EVENTINJ_VALID;
    return 0;
}

} // namespace Mon
