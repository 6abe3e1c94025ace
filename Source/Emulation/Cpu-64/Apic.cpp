#include "Emulation/Cpu-64/Apic.h"
#include "Core/AppCall.h"
#include "Core/Diag.h"
#include "Core/Dpc.h"
#include "Core/MonitorState.h"
#include "Core/RegsVTable.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "AtomicOps.h"

namespace Mon {

LOCALAPIC_STATE g_LocalApic[MAX_VCPUS];

namespace {

constexpr u32 PRIORITY_CLASS_MASK = 0xF0;

i32 HighestVector(const u32* bitmap)
{
    for (i32 word = 7; word >= 0; word--)
        if (bitmap[word])
            return word * 32 + 31 - __builtin_clz(bitmap[word]);
    return -1;
}

u32 InServiceClass(const LOCALAPIC_STATE* apic)
{
    i32 isr = HighestVector(apic->auIsr);
    return isr < 0 ? 0 : (u32)isr & PRIORITY_CLASS_MASK;
}

} // namespace

// STARTUP IPIs a sender sent and the host has still to hear of.
u32 g_auStartupSignalMask[MAX_VCPUS];
DpcRecord g_aStartupSignalDpc[MAX_VCPUS];

void APICInitAll()
{
    for (u32 v = 0; v < MAX_VCPUS; v++) {
        g_auStartupSignalMask[v] = 0;
        DpcInit(&g_aStartupSignalDpc[v], APICSignalStartedVcpus, v);
    }
    for (u32 v = 0; v < MAX_VCPUS; v++)
        g_LocalApic[v].uLint0 = APIC_DELIVERY_EXTINT << APIC_LVT_MODE_SHIFT;
    MonStateShare[0].uVcpuMpState = VCPU_MP_STARTED;
}

// Least form of the IPI: physical destinations (the APIC id is the VCPU
// number) and the all-but-self shorthand; Fixed, NMI, INIT and STARTUP.
void ProcessIPI(u32 sender)
{
    const u32 count = MonState.SmpData.uVcpuCount;
    LOCALAPIC_STATE* apic = &g_LocalApic[sender];
    u64 icr = apic->uIcr;
    const u32 mode = (u32)(icr >> APIC_ICR_MODE_SHIFT) & 7;
    const u32 shorthand = (u32)(icr >> APIC_ICR_SHORTHAND_SHIFT) & 3;
    u32 targets = 0;
    if (shorthand == 3) {
        targets = VcpuCountMask(count) & ~(1u << sender);
    } else if (shorthand == 0 && !(icr & APIC_ICR_LOGICAL)) {
        u32 dest = (u32)(icr >> APIC_ICR_DEST_SHIFT);
        targets = dest == 0xFF ? VcpuCountMask(count) : dest < count ? 1u << dest : 0;
    } else if (shorthand == 1 && mode == APIC_DELIVERY_FIXED) {
        targets = 1u << sender;
    }
    apic->uIcr = icr & ~APIC_ICR_TRIGGER_LEVEL;

    for (u32 bits = targets; bits; bits &= bits - 1) {
        const u32 t = (u32)__builtin_ctz(bits);
        SYSTEM_VCPU* sys = &MonState.System.Vcpu[t];
        MON_STATE_SHARE* share = &MonStateShare[t];
        switch (mode) {
        case APIC_DELIVERY_FIXED: {
            u32 vector = (u32)(icr & APIC_ICR_VECTOR_MASK);
            if (vector < 16)
                break;
            AtomicOr32(&g_LocalApic[t].auIrr[vector / 32], 1u << (vector % 32));
            g_LocalApic[t].uRequestPending = 1;
            SetVcpuPendingBits(1, t);
            break;
        }
        case APIC_DELIVERY_NMI:
            AtomicOr32(&sys->uReqFlags, VCPU_REQ_NMI);
            if (share->uVcpuMpState != VCPU_MP_STARTED) {
                share->uVcpuMpState = VCPU_MP_STARTED;
                SendVcpuSignal(VCPU_SIGNAL_STARTUP, 1u << t);
            }
            break;
        case APIC_DELIVERY_INIT:
            if (!(icr & APIC_ICR_ASSERT))
                break;
            share->uVcpuMpState = VCPU_MP_NOT_STARTED;
            AtomicAnd32(&MonState.SmpData.uRunningMask, ~(1u << t));
            AtomicOr32(&sys->uReqFlags, VCPU_REQ_INIT);
            break;
        case APIC_DELIVERY_STARTUP:
            if (share->uVcpuMpState == VCPU_MP_STARTED) {
                while (!(AtomicRead32(&MonState.SmpData.uRunningMask) & (1u << t)))
                    DelayVcpuExecution(1000);
            } else if (share->uVcpuMpState == VCPU_MP_NOT_STARTED) {
                sys->StartupVector = (u32)(icr & APIC_ICR_VECTOR_MASK);
                share->uVcpuMpState = VCPU_MP_STARTED;
                g_auStartupSignalMask[sender] |= 1u << t;
                AtomicOr32(&sys->uReqFlags, VCPU_REQ_STARTUP);
            } else {
                OutputToLog(0, "STARTUP WAS SENT TO VCPU AT STATE 0x%x", share->uVcpuMpState);
            }
            break;
        default:
            break;
        }
    }
    if (g_auStartupSignalMask[sender])
        DpcEnqueueLocal(&g_aStartupSignalDpc[sender]);
    WakeFromHlt(targets);
}

void APICSignalStartedVcpus(u64 sender)
{
    u32 mask = g_auStartupSignalMask[sender];
    g_auStartupSignalMask[sender] = 0;
    SendVcpuSignal(VCPU_SIGNAL_APIC, mask);
}

u32 APICStartupVcpu(u32 vcpu)
{
    SYSTEM_VCPU* sys = &MonState.System.Vcpu[vcpu];
    SetSegReg(SEG_CS, (u16)(sys->StartupVector << 8));
    g_pRegsVTable->SetRip(vcpu, 0);
    return AtomicAnd32(&sys->uReqFlags, ~VCPU_REQ_STARTUP);
}

// Least forms: the registers and the end-of-interrupt broadcast come with
// the device; an INIT leaves nothing requested or in service.
void APICReset(u32 vcpu)
{
    LOCALAPIC_STATE* apic = &g_LocalApic[vcpu];
    for (u32 i = 0; i < 8; i++)
        apic->auIrr[i] = apic->auIsr[i] = 0;
    apic->uRequestPending = 0;
    apic->uTpr = 0;
}

void APICVcpuReset(u32 vcpu)
{
    StopTimer(&g_LocalApic[vcpu].Timer);
    APICReset(vcpu);
}

void APICEoi(u32 vcpu)
{
    LOCALAPIC_STATE* apic = &g_LocalApic[vcpu];
    i32 isr = HighestVector(apic->auIsr);
    if (isr >= 0)
        apic->auIsr[isr / 32] &= ~(1u << (isr % 32));
}

i32 APICGetPendingVector(u32 vcpu)
{
    const LOCALAPIC_STATE* apic = &g_LocalApic[vcpu];
    if (!apic->bSoftwareEnabled)
        return -1;
    i32 irr = HighestVector(apic->auIrr);
    if (irr < 0 || ((u32)irr & PRIORITY_CLASS_MASK) <= InServiceClass(apic))
        return -1;
    return irr;
}

i32 APICPeekInterrupt(u32 vcpu)
{
    i32 vector = APICGetPendingVector(vcpu);
    if (vector < 0 || ((u32)vector & PRIORITY_CLASS_MASK) <= (g_LocalApic[vcpu].uTpr & PRIORITY_CLASS_MASK))
        return -1;
    return vector;
}

i32 APICAcknowledgeInterrupt(u32 vcpu)
{
    i32 vector = APICPeekInterrupt(vcpu);
    if (vector < 0)
        return -1;
    LOCALAPIC_STATE* apic = &g_LocalApic[vcpu];
    apic->auIrr[vector / 32] &= ~(1u << (vector % 32));
    apic->auIsr[vector / 32] |= 1u << (vector % 32);
    apic->uRequestPending = HighestVector(apic->auIrr) >= 0;
    return vector;
}

u32 APICGetTpr(u32 vcpu) { return g_LocalApic[vcpu].uTpr; }

// Least forms until the local APIC lands: the APIC id is the VCPU number and
// no logical destination matches.
void APICAcceptInterrupt(u32 vcpu, u32 vector, u32, u32)
{
    if (vector < 16)
        return;
    AtomicOr32(&g_LocalApic[vcpu].auIrr[vector / 32], 1u << (vector % 32));
    g_LocalApic[vcpu].uRequestPending = 1;
    SetVcpuPendingBits(1, vcpu);
}

u32 APICFindVcpuById(u32 id) { return id < MonState.SmpData.uVcpuCount ? id : 0xFFFFFFFF; }

u32 APICFindVcpusByLogical(u32, u32, u32) { return 0; }

void APICSetTprThreshold(u32 vcpu, u32 priorityClass) { g_LocalApic[vcpu].uTprThreshold = priorityClass; }

// Least forms until the TPR access modes and the APIC page protection: the
// TPR stays in the local APIC record and every APIC page access traps.
void APICSelectTprAccess(u32, u32) {}
void APICSetMmioProtection(u32, u32) {}

} // namespace Mon
