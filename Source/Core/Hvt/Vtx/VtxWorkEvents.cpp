// VT-x event injection and the guest state the back end keeps in the VMCS:
// events wait in the pending-injection fields until VtxStart writes them
// just before the entry; CR0, CR3 and CR4 with their masks and read
// shadows; segments read back from the VMCS; and whether the guest's
// segment state can be entered under VT-x.
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Diag.h"
#include "Core/Hvt/Ept.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Vanderpool/VmxAccess.h"
#include "Core/Vcpu/VcpuState.h"

// Keeps a working copy of each VCPU's injection and control fields beside the VMCS and moves
// values between the two. The inject functions fill one pending-event slot, which
// VtxReadExitEventState refills when an exit interrupts a delivery; VtxTakePendingEvent and
// VtxEmulateIdtDelivery empty it. The VMCS accessors name no VCPU, so these functions must run
// where the given VCPU's VMCS is current. Segments are read on demand into MonStateShare, and the
// entry checks work on that cached copy.
#define MON_SOURCE_FILE "Core\\VtxWork"

namespace Mon {

namespace {


// Values of g_VtxSwitch, by which VtxCheckSegmentsForEntry picks its test for protected mode
// outside long mode.
constexpr u32 VTX_SWITCH_TR = 1;
constexpr u32 VTX_SWITCH_TS_NE = 0;
constexpr u32 VTX_SWITCH_PRIVILEGES = 2;

u32 Vcpu() { return GetCurrentVcpuNumber(); }
bool UsesEpt(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_EPT) != 0; }

// Sets control bits of the primary word, writing the VMCS only when one
// was clear.
void SetProcControls(u32 vcpu, u32 bits)
{
    // uProcControls mirrors the VMCS field, which saves a VMCS read; a write that bypassed the
    // copy would make the early return wrong.
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    if ((k.uProcControls & bits) == bits)
        return;
    k.uProcControls |= bits;
    VmcsWrite(VMCS_PROC_BASED_CONTROLS, k.uProcControls);
}

// Writes the VMCS even when the bit does not change; VtxClearProcControl tests the copy first to
// avoid that.
void ChangeProcControl(u32 vcpu, u32 bit, u32 on)
{
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    k.uProcControls = on ? k.uProcControls | bit : k.uProcControls & ~bit;
    VmcsWrite(VMCS_PROC_BASED_CONTROLS, k.uProcControls);
}

// The instruction being emulated, whose length the processor needs for
// the events that push the address after it.
const DcInstruction* CurrentInstruction(u32 vcpu) { return g_DcContext[vcpu].pCurInstr; }

// Reads the stored selector without loading it, so callers go through SegCacheGet for the segment
// first.
u32 SelectorRpl(u32 vcpu, u32 seg) { return MonStateShare[vcpu].aSegRegSels[seg] & 3; }

// Logs and raises to the RPL the DPL of every usable segment below it;
// true when there was one.
bool RepairDplBelowRpl(u32 vcpu)
{
    bool found = false;
    for (u32 seg = 0; seg < SEG_COUNT; seg++) {
        DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
        const u32 rpl = SelectorRpl(vcpu, seg), dpl = DescrDpl(d->Descr64[0]);
        if (!d->bValid || dpl >= rpl)
            continue;
        OutputToLog(0, "PANIC@56.18(%u,0x%x,%u,%u)", seg, MonStateShare[vcpu].aSegRegSels[seg], rpl, dpl);
        // A selector with RPL 3 over a descriptor with DPL 0 ends up with DPL 3. The VMCS is not
        // written here.
        d->Descr64[0] = DescrWithDpl(d->Descr64[0], rpl);
        found = true;
    }
    return found;
}

bool AnyDplBelowRpl(u32 vcpu)
{
    for (u32 seg = 0; seg < SEG_COUNT; seg++) {
        const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
        if (d->bValid && DescrDpl(d->Descr64[0]) < SelectorRpl(vcpu, seg))
            return true;
    }
    return false;
}

// CS.RPL, SS.RPL and SS.DPL agree, as VM entry requires.
bool StackPrivilegesAgree(u32 vcpu)
{
    const u32 ssDpl = DescrDpl(SegCacheGet(vcpu, SEG_SS)->Descr64[0]);
    // The result is not needed: the call comes before SelectorRpl reads the stored CS selector.
    SegCacheGet(vcpu, SEG_CS);
    return SelectorRpl(vcpu, SEG_CS) == SelectorRpl(vcpu, SEG_SS) && SelectorRpl(vcpu, SEG_SS) == ssDpl;
}

} // namespace

u32 VtxGetSegAccessRights(const DESCRIPTOR_INFO* d)
{
    // The shift brings type, DPL and present bit to bits 0-7 and the flags to bits 12-15, where
    // the VMX access-rights format has them. Limit bits 16-19 land in bits 8-11, which that format
    // reserves.
    u32 ar = (u32)(d->Descr64[0] >> 40) & VMX_AR_DESCRIPTOR_BITS;
    return d->bValid ? ar : ar | VMX_AR_UNUSABLE;
}

void VtxSetSegAccessRights(u32 accessRights, DESCRIPTOR_INFO* d)
{
    constexpr u64 bytes56 = 0xFFFFull << 40;
    d->Descr64[0] = (d->Descr64[0] & ~bytes56) | (u64)(accessRights & VMX_AR_DESCRIPTOR_BITS) << 40;
    d->bValid = (accessRights & VMX_AR_UNUSABLE) ? 0 : 1;
}

// Fills the slot and returns without entering the guest, replacing whatever was pending. An
// external interrupt has type 0, so vector 0x30 simply gives 0x80000030.
void VtxInjectInterrupt(u32 vector)
{
    const u32 vcpu = Vcpu();
    g_HvtVcpuStatistics[vcpu].auGuestInterrupt[vector & 0xFF]++;
    VtxVcpuControls[vcpu].uPendingIntInfo = VMX_INT_INFO_VALID | (vector & VMX_INT_INFO_VECTOR);
}

void VtxInjectNmi()
{
    const u32 vcpu = Vcpu();
    g_HvtVcpuStatistics[vcpu].auGuestInterrupt[VEC_NMI]++;
    VtxVcpuControls[vcpu].uPendingIntInfo = VMX_INT_INFO_VALID | VMX_INT_TYPE_NMI << VMX_INT_INFO_TYPE_SHIFT | VEC_NMI;
    // The window exit shows that the guest can take another NMI; its handler then clears
    // INTERRUPTIBILITY_NMI.
    VtxRequestNmiWindow(vcpu);
}

void VtxRequestNmiWindow(u32 vcpu)
{
    // Without virtual NMIs the processor has no NMI window: the interrupt
    // window stands in for it.
    SetProcControls(vcpu, (g_Vtx.uPinControls & VMX_PIN_VIRTUAL_NMI) ? VMX_PROC_NMI_WINDOW : VMX_PROC_INTERRUPT_WINDOW);
}

void VtxRequestInterruptWindow(u32 vcpu) { SetProcControls(vcpu, VMX_PROC_INTERRUPT_WINDOW); }

void VtxClearProcControl(u32 vcpu, u32 bit)
{
    if (VtxVcpuControls[vcpu].uProcControls & bit)
        ChangeProcControl(vcpu, bit, 0);
}

// Unlike VtxInjectInterrupt, this goes straight on to the entry. A #GP with an error code becomes
// 0x80000B0D: valid bit, error-code bit 11, type 3, vector 13.
void VtxInjectException(u32 vector, u32 hasErrorCode, u32 errorCode)
{
    const u32 vcpu = Vcpu();
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    g_HvtVcpuStatistics[vcpu].auGuestException[vector % HVT_STAT_EXCEPTIONS]++;
    u32 info = VMX_INT_INFO_VALID | (vector & VMX_INT_INFO_VECTOR);
    if (hasErrorCode) {
        k.uPendingErrorCode = errorCode;
        info |= VMX_INT_INFO_ERROR_CODE;
    }
    // INT3 and INTO push the address after themselves, which the processor works out from the
    // instruction length. Without a decoded instruction there is no length to give it.
    if (vector == VEC_BP || vector == VEC_OF) {
        info |= VMX_INT_TYPE_SOFTWARE_EXCEPTION << VMX_INT_INFO_TYPE_SHIFT;
        const DcInstruction* instr = CurrentInstruction(vcpu);
        if (!instr)
            MON_ABORT("PANIC@56.235");
        k.uPendingInstrLength = instr->uLength;
    } else {
        info |= VMX_INT_TYPE_HARDWARE_EXCEPTION << VMX_INT_INFO_TYPE_SHIFT;
    }
    k.uPendingIntInfo = info;
    VtxStart();
}

void VtxInjectSoftwareInterrupt(u32 vector)
{
    const u32 vcpu = Vcpu();
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    // A fault raised on the way to the INT n is delivered instead of it.
    if ((k.uPendingIntInfo & VMX_INT_INFO_VALID) &&
        VmxIntInfoType(k.uPendingIntInfo) == VMX_INT_TYPE_HARDWARE_EXCEPTION)
        VtxStart();
    // VtxStart above must not return, or this assignment would replace the pending fault.
    k.uPendingIntInfo =
        VMX_INT_INFO_VALID | VMX_INT_TYPE_SOFTWARE_INTERRUPT << VMX_INT_INFO_TYPE_SHIFT | (vector & VMX_INT_INFO_VECTOR);
    const DcInstruction* instr = CurrentInstruction(vcpu);
    if (!instr)
        MON_ABORT("PANIC@56.236");
    k.uPendingInstrLength = instr->uLength;
    VtxStart();
}

// Empties the slot and returns the event type with the vector in bits 8-15: external interrupt
// 0x30 gives EVENT_EXTERNAL_INTERRUPT | 0x3000.
u32 VtxTakePendingEvent(u32 vcpu)
{
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    const u32 info = k.uPendingIntInfo;
    if (!(info & VMX_INT_INFO_VALID))
        return EVENT_NONE;
    u32 type;
    switch (VmxIntInfoType(info)) {
    case VMX_INT_TYPE_EXTERNAL:
        type = EVENT_EXTERNAL_INTERRUPT;
        break;
    case VMX_INT_TYPE_NMI:
        type = EVENT_NMI;
        break;
    case VMX_INT_TYPE_HARDWARE_EXCEPTION:
        type = EVENT_EXCEPTION;
        break;
    // Software exceptions such as #BP are reported as software interrupts too.
    default:
        type = EVENT_SOFTWARE_INTERRUPT;
        break;
    }
    // Only the valid bit is dropped; the pending error code and instruction length keep their
    // values.
    k.uPendingIntInfo = info & ~VMX_INT_INFO_VALID;
    return type | (info & VMX_INT_INFO_VECTOR) << 8;
}

void VtxSetRdtscExiting(u32 vcpu, u32 on) { ChangeProcControl(vcpu, VMX_PROC_RDTSC, on); }
void VtxSetDrAccessExiting(u32 vcpu, u32 on) { ChangeProcControl(vcpu, VMX_PROC_MOV_DR, on); }

// The mask has one bit per vector, so 1 << VEC_DE selects #DE.
void VtxSetExceptionIntercepts(u32 vcpu, u32 set, u32 mask)
{
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    k.uExceptionBitmap = set ? k.uExceptionBitmap | mask : k.uExceptionBitmap & ~mask;
    VmcsWrite(VMCS_EXCEPTION_BITMAP, k.uExceptionBitmap);
}

// VM entry needs this control to agree with the guest's LMA. No other EFER bit is acted on here.
void VtxSetGuestEfer(u32, u64 efer)
{
    u32 entry = (u32)VmcsRead(VMCS_ENTRY_CONTROLS);
    entry = (efer & EFER_LMA) ? entry | VMX_ENTRY_IA32E_GUEST : entry & ~(u32)VMX_ENTRY_IA32E_GUEST;
    VmcsWrite(VMCS_ENTRY_CONTROLS, entry);
}

void VtxSetTscOffset(u32, u64 offset) { VmcsWrite(VMCS_TSC_OFFSET, offset); }

// Fetches a segment at most once per full exit: VtxReadExitEventState clears both masks, and the
// first use sets the bit again. Selector and descriptor are tracked apart, so either can be
// current without the other.
void VtxLoadGuestSegment(u32 vcpu, u32 seg)
{
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    MON_STATE_SHARE& share = MonStateShare[vcpu];
    HvtVcpuStatistics& st = g_HvtVcpuStatistics[vcpu];
    const u32 bit = 1u << seg;
    if (!(cpu->uSegSelLoadedMask & bit)) {
        st.auSelSync[seg]++;
        share.aSegRegSels[seg] = (u16)VmcsRead(VmcsGuestSegSel(seg));
        cpu->uSegSelLoadedMask |= bit;
    }
    if (!(cpu->uSegDescrLoadedMask & bit)) {
        st.auDescSync[seg]++;
        DESCRIPTOR_INFO* d = &share.aSegRegDescrs[seg];
        d->uBase = VmcsRead(VmcsGuestSegBase(seg));
        d->uLimitInBytes = (u32)VmcsRead(VmcsGuestSegLimit(seg));
        VtxSetSegAccessRights((u32)VmcsRead(VmcsGuestSegAr(seg)), d);
        // Packing comes last because it needs base, limit and access rights in place.
        PackDescriptorInfo(d);
        cpu->uSegDescrLoadedMask |= bit;
    }
}

// Delivers the pending event in software instead of leaving it to the next entry.
void VtxEmulateIdtDelivery(u32 vcpu)
{
    if (LogLevelOn(4))
        OutputToLog(4, "EmulateIdtDelivery");
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    const u32 info = k.uPendingIntInfo;
    const u32 type = VmxIntInfoType(info);
    // Software interrupts and software exceptions return to the next instruction, so RIP moves
    // past the current one first. Outside 64-bit code it wraps: 0xFFFFFFFE plus 2 gives 0.
    if (type >= VMX_INT_TYPE_SOFTWARE_INTERRUPT) {
        const RegsVTable* r = g_pRegsVTable;
        const u64 next = r->GetRip(vcpu) + k.uPendingInstrLength;
        r->SetRip(vcpu, GuestIn64BitCode(vcpu) ? next : (u32)next);
    }
    // Emptied before the delivery, so that the next entry does not inject the same event again;
    // info keeps the copy used below.
    k.uPendingIntInfo = 0;
    IntDeliverEvent(info & VMX_INT_INFO_VECTOR, type == VMX_INT_TYPE_SOFTWARE_INTERRUPT ? 1 : 0,
                    (info & VMX_INT_INFO_ERROR_CODE) ? 1 : 0, k.uPendingErrorCode);
}

// Guest-owned bits come from the real register, the others from the shadow. With only TS (0x8)
// owned, hardware 0x80010039 and shadow 0x80000031 give 0x80000039, which hides a forced WP.
u64 VtxGetGuestCr0(u32 vcpu)
{
    const u64 owned = VtxVcpuControls[vcpu].uCr0GuestOwned;
    return (VmcsRead(VMCS_GUEST_CR0) & owned) | (VmcsRead(VMCS_CR0_READ_SHADOW) & ~owned);
}

void VtxSetGuestCr0(u32 vcpu, u64 value)
{
    // Fixed0 holds the bits VMX operation needs set; unrestricted guest lifts that demand for PE
    // and PG alone.
    u64 fixed0 = g_Vtx.uCr0Fixed0;
    if (MonState.Param.bUnrestrictedGuest)
        fixed0 &= ~(CR0_PE | CR0_PG);
    u64 hw = value | CR0_ET | fixed0;
    // Shadow pages are write-protected against the guest's kernel too.
    if (!UsesEpt(vcpu))
        hw |= CR0_WP;
    // NW and CD never reach the hardware register, but the shadow keeps them, so the guest reads
    // back what it wrote.
    hw &= g_Vtx.uCr0Fixed1 & ~(CR0_NW | CR0_CD);
    VmcsWrite(VMCS_GUEST_CR0, hw);
    VmcsWrite(VMCS_CR0_READ_SHADOW, value);
}

u64 VtxGetGuestCr4(u32 vcpu)
{
    const u64 owned = VtxVcpuControls[vcpu].uCr4GuestOwned;
    return (VmcsRead(VMCS_GUEST_CR4) & owned) | (VmcsRead(VMCS_CR4_READ_SHADOW) & ~owned);
}

void VtxSetGuestCr4(u32 vcpu, u64 value)
{
    // PCE is set whatever the guest asked for; the shadow still shows the guest's own value.
    u64 hw = value | g_Vtx.uCr4Fixed0 | CR4_PCE;
    if (!UsesEpt(vcpu)) {
        // The shadow tables are in PAE format; SMEP of a guest without
        // paging would apply to them.
        hw |= CR4_PAE;
        // Paging is judged at the time of this call, so a later change of CR0.PG needs CR4 set
        // again.
        if (!(g_pRegsVTable->GetCr0(vcpu) & CR0_PG))
            hw &= ~CR4_SMEP;
    }
    VmcsWrite(VMCS_GUEST_CR4, hw & g_Vtx.uCr4Fixed1);
    VmcsWrite(VMCS_CR4_READ_SHADOW, value);
}

u64 VtxGetGuestCr3(u32 vcpu) { return UsesEpt(vcpu) ? VmcsRead(VMCS_GUEST_CR3) : VtxVcpuControls[vcpu].uGuestCr3; }

// Without EPT the hardware CR3 holds a shadow root, so the guest's value is only remembered.
void VtxSetGuestCr3(u32 vcpu, u64 value)
{
    if (!UsesEpt(vcpu)) {
        VtxVcpuControls[vcpu].uGuestCr3 = value;
        return;
    }
    VmcsWrite(VMCS_GUEST_CR3, value);
    // Under EPT, PAE paging outside long mode takes its four PDPTEs from the VMCS, so they must
    // follow each new CR3.
    if ((g_pRegsVTable->GetCr4(vcpu) & CR4_PAE) && !(MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA))
        EptLoadPdptes(vcpu);
}

// A MOV to CR3 with one of the first count target values causes no exit; VtxSaveGuest catches up
// with such switches later.
void VtxSetCr3TargetCount(u32 count) { VmcsWrite(VMCS_CR3_TARGET_COUNT, count); }

// Returns 1 when the guest can be entered under VT-x. In long mode a privilege mismatch between CS
// and SS aborts, while a DPL below its RPL is repaired and accepted.
u32 VtxCheckSegmentsForEntry(u32 vcpu)
{
    if (!MonState.Param.bVtxUsed)
        return 0;
    if (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) {
        if (!StackPrivilegesAgree(vcpu))
            MON_ABORT("PANIC@56.91");
        RepairDplBelowRpl(vcpu);
        return 1;
    }
    if (MonState.Param.bUnrestrictedGuest)
        return 1;
    const u64 cr0 = g_pRegsVTable->GetCr0(vcpu);
    if (!(cr0 & CR0_PE))
        return 0;
    // Without unrestricted guest the processor enters only with paging on:
    // protected-mode code without paging stays with the translator.
    if (!(cr0 & CR0_PG) && MonState.Vcpu[vcpu].bReActive)
        return 0;
    // A null TR selector falls through to the TS/NE test; an unknown switch value refuses the
    // entry.
    switch (g_VtxSwitch) {
    case VTX_SWITCH_TR:
        if (g_pRegsVTable->GetTrSel(vcpu))
            return 1;
        [[fallthrough]];
    case VTX_SWITCH_TS_NE:
        return (cr0 & (CR0_TS | CR0_NE)) ? 1 : 0;
    case VTX_SWITCH_PRIVILEGES:
        return StackPrivilegesAgree(vcpu) && !AnyDplBelowRpl(vcpu) ? 1 : 0;
    default:
        return 0;
    }
}

// Unlike VtxCheckSegmentsForEntry, this reports a CS/SS mismatch as 0 even in long mode and does
// not consult g_VtxSwitch.
u32 VtxCheckSegmentsOnModeChange()
{
    const u32 vcpu = Vcpu();
    if (!StackPrivilegesAgree(vcpu))
        return 0;
    if (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) {
        RepairDplBelowRpl(vcpu);
        return 1;
    }
    return AnyDplBelowRpl(vcpu) ? 0 : 1;
}

} // namespace Mon
