// The local APIC of each VCPU.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Provisional: only what interrupt delivery reads, the software enable,
// the request and in-service vectors and the task priority; the register
// interface, the timer and the local vector table come with the device.
struct LOCALAPIC_STATE {
    u32 bSoftwareEnabled;
    volatile u32 uRequestPending;   // non-zero while a vector is requested
    u32 uTpr;
    u32 uTprThreshold;              // a TPR drop below this class exits
    u32 auIrr[8];                   // bit n of word n / 32: vector n requested
    u32 auIsr[8];                   // and in service
};
extern LOCALAPIC_STATE g_LocalApic[MAX_VCPUS];

// Starts an application processor that received a STARTUP IPI; returns the
// previous IPI state word.
u32 APICStartupVcpu(u32 vcpu);

// The highest deliverable vector (above the task and in-service priority)
// moved into service, or -1.
i32 APICAcknowledgeInterrupt(u32 vcpu);
// The highest deliverable vector without acknowledging it, or -1.
i32 APICPeekInterrupt(u32 vcpu);
// The highest requested vector above the in-service class, the TPR not
// considered, while the APIC is software-enabled; else -1.
i32 APICGetPendingVector(u32 vcpu);
u32 APICGetTpr(u32 vcpu);
void APICSetTprThreshold(u32 vcpu, u32 priorityClass);

} // namespace Mon
