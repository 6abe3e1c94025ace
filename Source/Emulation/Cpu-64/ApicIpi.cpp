// Inter-processor interrupts: the ICR turned into target VCPUs (shorthands,
// physical and logical destinations, lowest-priority arbitration), each
// delivery mode, the start of application processors through their MP
// states and the host, and the destination lookups of the IOAPIC and MSIs.
//
// ProcessIPI runs on the sender's thread and writes into the targets'
// state: IRR and the event bits atomically, the MP state and the STARTUP
// vector with plain stores. The targets' IDs, LDR, DFR and APR are read
// without locks.
#include "Emulation/Cpu-64/Apic.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Diag/TestStat.h"
#include "Core/Time/Watchdog.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "AtomicOps.h"
#include "Core/HostLink/Dpc.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\LocalAPIC"

namespace Mon {

u32 StartupSignalMask[MAX_VCPUS];
DpcRecord StartupSignalDpc[MAX_VCPUS];

namespace {

constexpr u32 DFR_MODEL_CLUSTER = 0x0;
constexpr u32 DFR_MODEL_FLAT = 0xF;
constexpr u32 CLUSTER_ALL = 0xF;

const APIC_REGISTERS& RegistersOf(u32 vcpu) { return g_Lapic[vcpu].Registers; }

// A DFR model other than flat and cluster addresses no one.
bool LogicalMatch(u32 vcpu, u32 destination)
{
    const APIC_REGISTERS& r = RegistersOf(vcpu);
    switch (r.DFR >> 28) {
    case DFR_MODEL_FLAT: return (destination & (r.LDR >> 24)) != 0;
    case DFR_MODEL_CLUSTER: {
        // Cluster 0xF is every cluster, for lowest priority as well.
        const u32 cluster = destination >> 4;
        return (cluster == CLUSTER_ALL || cluster == r.LDR >> 28) && (destination & (r.LDR >> 24) & 0xF) != 0;
    }
    default: return false;
    }
}

// The VCPU with the smallest arbitration priority; of equals the lowest
// numbered.
u32 LowestPriorityOf(u32 candidates)
{
    u32 chosen = 0, best = 0;
    for (u32 bits = candidates; bits; bits &= bits - 1) {
        const u32 v = (u32)__builtin_ctz(bits);
        const u32 apr = APICGetArbitrationPriority(v);
        if (!chosen || apr < best) {
            chosen = 1u << v;
            best = apr;
        }
    }
    return chosen;
}

u32 DestinationTargets(u32 sender, u64 icr, u32 count)
{
    const bool x2apic = APICIsX2ApicMode(sender) != 0;
    u32 matches = 0;
    if (!(icr & APIC_ICR_LOGICAL)) {
        const u32 destination = x2apic ? (u32)(icr >> APIC_ICR_X2APIC_DEST_SHIFT) : (u32)(icr >> APIC_ICR_DEST_SHIFT);
        const u32 broadcast = x2apic ? 0xFFFFFFFF : 0xFF;
        for (u32 v = 0; v < count; v++) {
            const u32 word = RegistersOf(v).ID;
            const u32 id = x2apic && APICIsX2ApicMode(v) ? word : word >> 24;
            if (destination == broadcast || id == destination)
                matches |= 1u << v;
        }
    } else if (!x2apic) {
        // Logical destinations from a sender in x2APIC mode address no one.
        const u32 destination = (u32)(icr >> APIC_ICR_DEST_SHIFT);
        for (u32 v = 0; v < count; v++)
            if (LogicalMatch(v, destination))
                matches |= 1u << v;
    }
    return matches;
}

void DeliverFixed(u32 sender, u32 target, u32 vector)
{
    if (target != sender)
        WatchdogStartOnIpi(target);
    if (vector < APIC_FIRST_VALID_VECTOR) {
        APICSetErrorAndRaise(target, APIC_ERROR_ILLEGAL_VECTOR);
    } else {
        LOCALAPIC_STATE* apic = &g_Lapic[target];
        AtomicOr32(&apic->Registers.IRR[vector / 32], 1u << (vector % 32));
        AtomicWrite32(&apic->bIrrPending, 1);
        TestStatExceptionRaised(target, vector, APIC_SOURCE_IPI);
    }
    APICSignalVcpu(target, vector);
}

// A VCPU in the running state takes no STARTUP: it runs, or a STARTUP
// already recorded for it starts it at its first entry, however long its
// host thread takes to get there. The sender does not wait for that entry:
// the recorded vector and request bit are all the start needs, and a
// sender held inside the ICR write for a thread the host has yet to run
// would hold up the guest's boot processor with it.
void DeliverStartup(u32 sender, u32 target, u32 vector)
{
    const u32 bit = 1u << target;
    switch (VcpuMpStateOf(target)) {
    case VCPU_MP_STARTED: break;
    case VCPU_MP_NOT_STARTED:
        MonState.System.Vcpu[target].StartupVector = vector;
        SetVcpuMpState(target, VCPU_MP_STARTED);
        StartupSignalMask[sender] |= bit;
        AtomicOr32(&MonState.System.Vcpu[target].uReqFlags, VCPU_REQ_STARTUP);
        break;
    default: OutputToLog(0, "STARTUP WAS SENT TO VCPU AT STATE 0x%x", VcpuMpStateOf(target)); break;
    }
}

void Deliver(u32 sender, u32 target, u32 mode, u64 icr)
{
    SYSTEM_VCPU* sys = &MonState.System.Vcpu[target];
    switch (mode) {
    case APIC_DELIVERY_FIXED:
    case APIC_DELIVERY_LOWEST: DeliverFixed(sender, target, (u32)(icr & APIC_ICR_VECTOR_MASK)); break;
    case APIC_DELIVERY_SMI: OutputToLog(0, "PANIC@76.12 0x%p", (void*)(uptr)g_pRegsVTable->GetRip(target)); break;
    case APIC_DELIVERY_NMI:
        AtomicOr32(&sys->uReqFlags, VCPU_REQ_NMI);
        if (!VcpuStarted(target)) {
            SetVcpuMpState(target, VCPU_MP_STARTED);
            SendVcpuSignal(VCPU_SIGNAL_STARTUP, 1u << target);
        }
        break;
    case APIC_DELIVERY_INIT:
        // The VCPU performs the reset itself when it sees its INIT event.
        if (!(icr & APIC_ICR_ASSERT))
            break;
        SetVcpuMpState(target, VCPU_MP_NOT_STARTED);
        AtomicAnd32(&MonState.SmpData.uRunningMask, ~(1u << target));
        AtomicOr32(&sys->uReqFlags, VCPU_REQ_INIT);
        break;
    case APIC_DELIVERY_STARTUP: DeliverStartup(sender, target, (u32)(icr & APIC_ICR_VECTOR_MASK)); break;
    default:
        // The reserved mode and ExtINT deliver nothing.
        break;
    }
}

} // namespace

void APICDeliverSystemMessage(u32 target, u32 mode)
{
    if (mode == APIC_DELIVERY_NMI || mode == APIC_DELIVERY_INIT)
        Deliver(GetCurrentVcpuNumber(), target, mode, APIC_ICR_ASSERT);
}

void ProcessIPI(u32 vcpu)
{
    const u32 count = MonState.SmpData.uVcpuCount;
    u64* stored = &g_Lapic[vcpu].Registers.ICR;
    // Delivery status is read-only and the IPI is sent before the write
    // returns: it reads idle, whatever the guest wrote there, so a guest
    // polling it does not wait forever.
    const u64 icr = *stored & ~(u64)XAPIC_ICR_DELIVERY_PENDING;
    *stored = icr;
    const u32 mode = ApicDeliveryModeOf(icr);
    const u32 shorthand = (u32)(icr >> APIC_ICR_SHORTHAND_SHIFT) & 3;
    const u32 all = VcpuCountMask(count);
    u32 targets = 0;
    // Only Fixed IPIs go to self or to all including self; the others of
    // these shorthands deliver nothing and leave the ICR as written.
    if (mode == APIC_DELIVERY_FIXED || shorthand == APIC_SHORTHAND_NONE || shorthand == APIC_SHORTHAND_ALL_BUT_SELF) {
        *stored = icr & ~APIC_ICR_TRIGGER_LEVEL;
        switch (shorthand) {
        case APIC_SHORTHAND_SELF: targets = 1u << vcpu; break;
        case APIC_SHORTHAND_ALL: targets = all; break;
        case APIC_SHORTHAND_ALL_BUT_SELF: targets = all & ~(1u << vcpu); break;
        default: targets = DestinationTargets(vcpu, icr, count); break;
        }
        if (mode == APIC_DELIVERY_LOWEST)
            targets = LowestPriorityOf(targets);
    }
    for (u32 bits = targets; bits; bits &= bits - 1)
        Deliver(vcpu, (u32)__builtin_ctz(bits), mode, icr);
    if (StartupSignalMask[vcpu])
        DpcEnqueueLocal(&StartupSignalDpc[vcpu]);
    WakeFromHlt(targets);
}

u64 APICGetIcr(u32 vcpu) { return g_Lapic[vcpu].Registers.ICR; }
void APICSetIcr(u32 vcpu, u64 value) { g_Lapic[vcpu].Registers.ICR = value; }

u32 APICFindVcpuById(u32 id)
{
    const u32 count = MonState.SmpData.uVcpuCount;
    for (u32 v = 0; v < count; v++) {
        const u32 word = RegistersOf(v).ID;
        if ((APICIsX2ApicMode(v) ? word : word >> 24) == id)
            return v;
    }
    return 0xFFFFFFFF;
}

u32 APICFindVcpusByLogical(u32 vcpu, u32 destination, u32)
{
    if (vcpu >= MonState.SmpData.uVcpuCount)
        return 0;
    return LogicalMatch(vcpu, destination) ? 1 : 0;
}

void APICSignalStartedVcpus(u64 vcpu)
{
    const u32 mask = AtomicXchg32(&StartupSignalMask[vcpu], 0);
    SendVcpuSignal(VCPU_SIGNAL_APIC, mask);
}

u32 APICStartupVcpu(u32 vcpu)
{
    SYSTEM_VCPU* sys = &MonState.System.Vcpu[vcpu];
    SetSegReg(SEG_CS, (u16)(sys->StartupVector << 8));
    g_pRegsVTable->SetRip(vcpu, 0);
    return AtomicAnd32(&sys->uReqFlags, ~VCPU_REQ_STARTUP);
}

} // namespace Mon
