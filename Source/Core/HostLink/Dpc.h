// Deferred procedure calls: a routine run later by a chosen VCPU at a safe
// point of its run loop, or by exactly one VCPU while every other running
// VCPU waits at the host (a blocking DPC).
#pragma once

#include "Core/HostLink/DpcState.h"

namespace Mon {

extern DpcQueue vcpu_dpcq[MAX_VCPUS];
extern DpcQueue blocking_dpcq;
// Held by the VCPU that runs the blocking DPCs.
extern SpinLock blocking_dpc_lock;
// Bit n: VCPU n has still to acknowledge the blocking rendezvous.
extern volatile u32 g_uDpcRendezvousMask;
// Microseconds each VCPU spent in blocking rendezvous.
extern u64 g_DpcWaitUsec[MAX_VCPUS];

void DpcInit(DpcRecord* dpc, DpcRoutine routine, u64 argument);
void DpcInitQueues();
void DpcEnqueueToVcpu(DpcRecord* dpc, u32 vcpu);
void DpcEnqueueLocal(DpcRecord* dpc);
void DpcEnqueueBlocking(DpcRecord* dpc);
void DpcProcessQueue();
void DpcProcessBlocking();
// Expects every started VCPU but the current one at the next rendezvous.
void DpcSetRendezvousMask();

} // namespace Mon
