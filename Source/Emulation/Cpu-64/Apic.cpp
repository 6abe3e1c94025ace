#include "Emulation/Cpu-64/Apic.h"
#include "Core/MonitorState.h"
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

// Least form: consumes the STARTUP request; the start at the vector comes
// with the local APIC.
u32 APICStartupVcpu(u32 vcpu)
{
    AtomicAnd32(&MonState.System.Vcpu[vcpu].uReqFlags, ~VCPU_REQ_STARTUP);
    return 0;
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

void APICSetTprThreshold(u32 vcpu, u32 priorityClass) { g_LocalApic[vcpu].uTprThreshold = priorityClass; }

} // namespace Mon
