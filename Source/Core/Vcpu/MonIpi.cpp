// Monitor IPIs. The sender ORs the kinds into the target's pending word in
// HypmonData and interrupts the target's host CPU only when a kind became
// pending; the target handles its kinds in the interrupt or at its next
// world switch and clears each with an atomic AND.
#include "Core/Vcpu/MonIpi.h"
#include "ApicDefs.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Hvt/Ept.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Diag/TestStat.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "AtomicOps.h"
#include "Hw.h"

namespace Mon {

namespace {

// A target stuck at the host must not hang the sender of a flush for good.
constexpr u32 IPI_WAIT_SECONDS = 1;
constexpr u32 CPUID_1_EDX_MSR = 1u << 5;
constexpr u32 CPUID_1_EDX_APIC = 1u << 9;
// Vectors below this are exceptions.
constexpr u32 IPI_VECTOR_MIN = 32;
constexpr u32 IPI_VECTOR_MAX = 0xFF;

volatile u32* XApicReg(u32 offset)
{
    return reinterpret_cast<volatile u32*>(MonState.Ipi.pXApicPage + offset);
}

// Fixed delivery, physical destination.
void HostApicSendIpi(u32 apicId, u32 vector)
{
    const MonIpiState& ipi = MonState.Ipi;
    if (ipi.bX2Apic) {
        HwWriteMsr(MSR_X2APIC_ICR, ((u64)apicId << 32) | vector);
        return;
    }
    // Without a mapped APIC the target finds the kinds at its next switch.
    if (!ipi.pXApicPage)
        return;
    while (HwMmioRead32(XApicReg(XAPIC_ICR_LOW)) & XAPIC_ICR_DELIVERY_PENDING)
        HwPause();
    HwMmioWrite32(XApicReg(XAPIC_ICR_HIGH), (apicId & 0xFF) << 24);
    HwMmioWrite32(XApicReg(XAPIC_ICR_LOW), vector);
}

// A vector shared with the host is the host's to acknowledge.
void IpiEndOfInterrupt(const HypmonData* h)
{
    const MonIpiState& ipi = MonState.Ipi;
    if (h->uIpiShared)
        SendIrqRedirect(h->uIpiVector);
    else if (ipi.bX2Apic)
        HwWriteMsr(MSR_X2APIC_EOI, 0);
    else if (ipi.pXApicPage)
        HwMmioWrite32(XApicReg(XAPIC_EOI), 0);
}

void HandlePendingKinds(u32 context, bool fromInterrupt)
{
    u32 vcpu = GetCurrentVcpuNumber();
    HypmonData* h = MonState.pHypmonData;
    volatile u32* pending = &h->Vcpu[vcpu].uPendingIpiKinds;
    u32 kinds = AtomicRead32(pending);
    TestStatIpiTypesReceived(vcpu, kinds, context);

    if (kinds & MON_IPI_GLOBAL_TLB_FLUSH) {
        IpiFlushGlobalTlb(context);
        AtomicAnd32(pending, ~MON_IPI_GLOBAL_TLB_FLUSH);
    }
    if (kinds & MON_IPI_TLB_FLUSH) {
        IpiFlushTlb(context);
        AtomicAnd32(pending, ~MON_IPI_TLB_FLUSH);
    }
    if (kinds & MON_IPI_EPT_FLUSH) {
        IpiFlushEpt(context);
        AtomicAnd32(pending, ~MON_IPI_EPT_FLUSH);
    }
    // Before the kinds that leave for the host, which may take long.
    if (fromInterrupt)
        IpiEndOfInterrupt(h);
    if (kinds & MON_IPI_DEBUGGER_STOP) {
        AtomicAnd32(pending, ~MON_IPI_DEBUGGER_STOP);
        SendCliHaltFromIpi();
    }
    if (kinds & MON_IPI_ABORT_PARK) {
        AtomicAnd32(pending, ~MON_IPI_ABORT_PARK);
        while (AtomicRead32(&h->uAbortInProgress))
            SendHaltMessage(vcpu, 1);
    }
    if (kinds & MON_IPI_KICK)
        AtomicAnd32(pending, ~MON_IPI_KICK);
}

// Waits until each signalled VCPU has handled the kinds or left the
// accepted run states; one second in all, timed from the first pause.
void IpiAwaitHandled(HypmonData* h, u32 signalled, u32 kinds, u32 states)
{
    u64 bound = IPI_WAIT_SECONDS * GetTscFrequency();
    bool timing = false;
    u64 start = 0;
    for (u32 left = signalled; left; left &= left - 1) {
        u32 i = (u32)__builtin_ctz(left);
        HypmonVcpu* t = &h->Vcpu[i];
        while ((AtomicRead32(&t->uPendingIpiKinds) & kinds) && (AtomicRead32(&t->uRunState) & states)) {
            u64 now = HwReadTsc();
            if (!timing) {
                timing = true;
                start = now;
            } else if (now - start > bound) {
                OutputToLog(0, "IPI mask 0x%x delivery timeout on VCPU %u", kinds, i);
                break;
            }
            HwPause();
        }
    }
}

} // namespace

u32 SendMonIPI(u32 vcpuMask, u32 kinds, u32 acceptedRunStates)
{
    HypmonData* h = MonState.pHypmonData;
    u32 self = GetCurrentVcpuNumber();
    // Before init (an abort at open) there is nobody to signal.
    if (VcpuCountHot <= 1 || vcpuMask == 0 || vcpuMask == (1u << self) || kinds == 0 || !h)
        return 0;
    TestStatIpiCast(vcpuMask);

    u32 vector = AtomicRead32(&h->uIpiVector);
    u32 signalled = 0;
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "SendMonIPI", __LINE__);
    for (u32 targets = vcpuMask & ~(1u << self); targets; targets &= targets - 1) {
        u32 i = (u32)__builtin_ctz(targets);
        if (!VcpuStarted(i))
            continue;
        HypmonVcpu* t = &h->Vcpu[i];
        if (!(AtomicRead32(&t->uRunState) & acceptedRunStates))
            continue;
        signalled |= 1u << i;
        u32 before = AtomicOr32(&t->uPendingIpiKinds, kinds);
        if ((before & kinds) == kinds) {
            TestStatIpiMergedOnSend(i);
            continue;
        }
        // Handled meanwhile: no interrupt needed.
        if (!(AtomicRead32(&t->uPendingIpiKinds) & kinds))
            continue;
        TestStatIpiTypesSent(kinds, i);
        if (vector)
            HostApicSendIpi(AtomicRead32(&t->uHostApicId), vector);
    }
    IrqOffRegionEnd(&region);

    if ((kinds & MON_IPI_SYNCHRONOUS) && signalled)
        IpiAwaitHandled(h, signalled, kinds, acceptedRunStates);
    return signalled;
}

void SendMonIPIEptFlushAll() { SendMonIPI(~0u, MON_IPI_EPT_FLUSH, RUN_STATES_MONITOR_OR_GUEST); }

void SendMonIPIDebuggerStopAll() { SendMonIPI(~0u, MON_IPI_DEBUGGER_STOP, RUN_STATES_ALL); }

void KickVcpu(u32 vcpu, u32 reason)
{
    if (GetVcpuRunState(vcpu) == VCPU_RUN_IN_GUEST) {
        TestStatExceptionByIpi(vcpu, reason);
        SendMonIPI(1u << vcpu, MON_IPI_KICK, VCPU_RUN_IN_GUEST);
    } else {
        TestStatExceptionNoIpi(vcpu, reason);
    }
}

void SendMonIPIAbortAll()
{
    if (HypmonData* h = MonState.pHypmonData)
        AtomicWrite32(&h->uAbortInProgress, 1);
    SendMonIPI(~0u, MON_IPI_ABORT_PARK, RUN_STATES_ALL);
}

void ClearMonIPIAbort()
{
    if (HypmonData* h = MonState.pHypmonData)
        AtomicWrite32(&h->uAbortInProgress, 0);
}

void ProcessMonIPIOnSwitch(u32 context)
{
    TestStatIpiLost(context);
    HandlePendingKinds(context, false);
}

void ProcessMonIPI(u32 context) { HandlePendingKinds(context, true); }

void IpiFlushGlobalTlb(u32 doFlush)
{
    if (doFlush)
        MonFlushLocalTlbGlobal();
}

void IpiFlushTlb(u32 doFlush)
{
    if (!doFlush)
        return;
    if (GuestTlbFlushOps && GuestTlbFlushOps->FlushAll)
        GuestTlbFlushOps->FlushAll();
    // Under nested paging the guest's mappings are not in the monitor's tables.
    if (!(VcpuExecFlags[GetCurrentVcpuNumber()].uFlags & VCPU_EXEC_NESTED_PAGING))
        MonFlushLocalTlbGlobal();
}

void IpiFlushEpt(u32 doFlush)
{
    if (doFlush)
        EptFlushCurrentCpu();
}

u32 IpiInit(u32 defaultVector, u32 defaultShared)
{
    HypmonData* h = MonState.pHypmonData;
    u32 vector = SystemFlagGetU32("kernel.ipi_vector", defaultVector);
    h->uIpiVector = vector;
    h->uIpiShared = SystemFlagGetU32("kernel.ipi_shared", defaultShared);
    // The vector goes into the ICR's vector byte; anything wider would
    // change the delivery mode.
    if (vector != 0 && (vector < IPI_VECTOR_MIN || vector > IPI_VECTOR_MAX)) {
        OutputToLog(0, "Invalid IPI vector 0x%x", vector);
        return 0;
    }
    MonState.Ipi.bFastGuestIpi = SystemFlagGetU32("kernel.fast_guest_ipi", 1);
    return 1;
}

void IpiDetectHostApic()
{
    MonIpiState& ipi = MonState.Ipi;
    ipi.bX2Apic = 0;
    ipi.uXApicBasePage = 0;
    u32 r[4];
    HwCpuid(1, 0, r);
    if (!(r[3] & CPUID_1_EDX_MSR) || !(r[3] & CPUID_1_EDX_APIC))
        return;
    u64 base = HwReadMsr(MSR_IA32_APIC_BASE);
    if (!(base & APIC_BASE_ENABLE))
        return;
    if (base & APIC_BASE_X2APIC)
        ipi.bX2Apic = 1;
    else
        ipi.uXApicBasePage = base >> PAGE_SHIFT;
}

void IpiMapHostApic()
{
    MonIpiState& ipi = MonState.Ipi;
    if (!ipi.uXApicBasePage)
        return;
    auto* page = static_cast<volatile u8*>(MonBufGetAddr(HOST_APIC_MEM, 0));
    if (!page)
        return;
    if (MonLayout.pMonitorMad)
        MadSetCacheDisable(MonLayout.pMonitorMad, (uptr)page - MonBase(), PAGE_SIZE, 1);
    ipi.pXApicPage = page;
}

} // namespace Mon
