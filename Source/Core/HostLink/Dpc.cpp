// Deferred procedure calls. The queue locks are taken whatever the VCPU
// count and are never held while a routine runs, so a routine may queue
// itself or others again.
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/Diag/TestStat.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/HostLink/HostRetState.h"

namespace Mon {

DpcQueue vcpu_dpcq[MAX_VCPUS];
DpcQueue blocking_dpcq;
SpinLock blocking_dpc_lock;
volatile u32 g_uDpcRendezvousMask;
u64 g_DpcWaitUsec[MAX_VCPUS];

namespace {

// A VCPU parked by a blocking rendezvous sleeps at the host in steps this long.
constexpr u32 DPC_PARK_STEP_USEC = 1000;
// The runner gives up on VCPUs that do not join within this time (a VCPU
// kept at the host by a long request would otherwise hang it).
constexpr u32 DPC_RENDEZVOUS_SECONDS = 1;

void ListInit(DpcListEntry* e) { e->pNext = e->pPrev = e; }

// A VCPU looks at its own queue without the lock after it took its DPC
// bit: the forward links change whole under the lock.
bool ListEmpty(const DpcListEntry* head) { return __atomic_load_n(&head->pNext, __ATOMIC_ACQUIRE) == head; }

void ListAppend(DpcListEntry* head, DpcListEntry* e)
{
    e->pPrev = head->pPrev;
    e->pNext = head;
    __atomic_store_n(&head->pPrev->pNext, e, __ATOMIC_RELEASE);
    head->pPrev = e;
}

// Unlinks the first entry and leaves it self-linked (idle).
DpcRecord* ListTakeFirst(DpcListEntry* head)
{
    DpcListEntry* e = head->pNext;
    __atomic_store_n(&head->pNext, e->pNext, __ATOMIC_RELEASE);
    e->pNext->pPrev = head;
    ListInit(e);
    return reinterpret_cast<DpcRecord*>(reinterpret_cast<u8*>(e) - offsetof(DpcRecord, Entry));
}

void DpcQueueInit(DpcQueue* q, const char* site)
{
    ListInit(&q->Head);
    SpinLockInit(&q->lock, site);
}

// Runs every DPC of the queue, those queued meanwhile included. The bit
// of *pDoneWord is cleared while the lock still shows the queue empty: an
// enqueuer sets it under the same lock, so its DPC cannot be stranded.
void DpcRunQueue(DpcQueue* dpcq, volatile u32* pDoneWord, u32 doneBit)
{
    SpinLockAcquireAlways(&dpcq->lock, "&dpcq->lock @ Core\\Dpc:112");
    while (!ListEmpty(&dpcq->Head)) {
        DpcRecord* dpc = ListTakeFirst(&dpcq->Head);
        DpcRoutine routine = dpc->pfnRoutine;
        u64 argument = dpc->uArgument;
        SpinLockReleaseAlways(&dpcq->lock, "&dpcq->lock @ Core\\Dpc:117");
        routine(argument);
        SpinLockAcquireAlways(&dpcq->lock, "&dpcq->lock @ Core\\Dpc:121");
    }
    if (pDoneWord)
        AtomicAnd32(pDoneWord, ~doneBit);
    SpinLockReleaseAlways(&dpcq->lock, "&dpcq->lock @ Core\\Dpc:123");
}

u32 StartedVcpusMask()
{
    u32 mask = 0;
    for (u32 i = 0; i < MAX_VCPUS; i++)
        if (VcpuStarted(i))
            mask |= 1u << i;
    return mask;
}

// Spins until every other running, non-paused VCPU has acknowledged, or
// the time bound has passed; the late ones are named in the log.
void DpcAwaitRendezvous()
{
    u64 start = HwReadTsc();
    u64 bound = DPC_RENDEZVOUS_SECONDS * GetTscFrequency();
    for (;;) {
        u32 late = AtomicRead32(&g_uDpcRendezvousMask) & ~AtomicRead32(&MonState.InterVcpuSignal.uPausedMask) &
                   AtomicRead32(&MonState.SmpData.uRunningMask);
        if (late == 0)
            return;
        if (HwReadTsc() - start > bound) {
            for (u32 i = 0; i < MAX_VCPUS; i++)
                if (late & (1u << i))
                    OutputToLog(0, "Blocking DPC rendezvous timeout on VCPU %u", i);
            return;
        }
        HwPause();
    }
}

} // namespace

void DpcInit(DpcRecord* dpc, DpcRoutine routine, u64 argument)
{
    dpc->pfnRoutine = routine;
    dpc->uArgument = argument;
    ListInit(&dpc->Entry);
}

void DpcInitQueues()
{
    DpcQueueInit(&blocking_dpcq, "&blocking_dpcq.lock @ Core\\Dpc:67");
    SpinLockInit(&blocking_dpc_lock, "&blocking_dpc_lock @ Core\\Dpc:68");
    for (u32 i = 0; i < MonState.SmpData.uVcpuCount && i < MAX_VCPUS; i++)
        DpcQueueInit(&vcpu_dpcq[i], "&vcpu_dpcq[i].lock @ Core\\Dpc:73");
    AtomicWrite32(&g_uDpcRendezvousMask, 0);
}

void DpcEnqueueToVcpu(DpcRecord* dpc, u32 vcpu)
{
    if (!VcpuStarted(vcpu))
        return;
    DpcQueue* q = &vcpu_dpcq[vcpu];
    SpinLockAcquireAlways(&q->lock, "&vcpu_dpcq[cpu].lock @ Core\\Dpc:99");
    if (!DpcIsQueued(dpc))
        ListAppend(&q->Head, &dpc->Entry);
    SpinLockReleaseAlways(&q->lock, "&vcpu_dpcq[cpu].lock @ Core\\Dpc:102");
    AtomicOr32(&VcpuExecFlags[vcpu].uAsyncWork, VCPU_ASYNC_DPC);
}

void DpcEnqueueLocal(DpcRecord* dpc) { DpcEnqueueToVcpu(dpc, GetCurrentVcpuNumber()); }

void DpcEnqueueBlocking(DpcRecord* dpc)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "DpcEnqueueBlocking", __LINE__);
    SpinLockAcquireAlways(&blocking_dpcq.lock, "&blocking_dpcq.lock @ Core\\Dpc:150");
    if (!DpcIsQueued(dpc)) {
        ListAppend(&blocking_dpcq.Head, &dpc->Entry);
        AtomicOr32(&MonState.MonPendingWork, MON_WORK_BLOCKING_DPC);
    }
    SpinLockReleaseAlways(&blocking_dpcq.lock, "&blocking_dpcq.lock @ Core\\Dpc:157");
    IrqOffRegionEnd(&region);
}

void DpcProcessQueue()
{
    u32 vcpu = GetCurrentVcpuNumber();
    AtomicAnd32(&VcpuExecFlags[vcpu].uAsyncWork, ~VCPU_ASYNC_DPC);
    DpcQueue* q = &vcpu_dpcq[vcpu];
    if (ListEmpty(&q->Head))
        return;
    DpcRunQueue(q, nullptr, 0);
}

void DpcSetRendezvousMask()
{
    AtomicWrite32(&g_uDpcRendezvousMask, StartedVcpusMask() & ~(1u << GetCurrentVcpuNumber()));
}

void DpcProcessBlocking()
{
    if (!(AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC))
        return;
    u32 vcpu = GetCurrentVcpuNumber();
    u64 start = HwReadTsc();

    // Another VCPU runs the blocking DPCs: acknowledge and wait at the host.
    while (!SpinLockTryTake(&blocking_dpc_lock)) {
        AtomicAnd32(&g_uDpcRendezvousMask, ~(1u << vcpu));
        DelayVcpuExecution(DPC_PARK_STEP_USEC);
    }

    if (!(AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)) {
        SpinLockReleaseAlways(&blocking_dpc_lock, "&blocking_dpc_lock @ Core\\Dpc:224");
        g_DpcWaitUsec[vcpu] += TscToUsec(HwReadTsc() - start);
        return;
    }

    TestStatDpcStart();
    DpcSetRendezvousMask();
    const u32 others = AtomicRead32(&g_uDpcRendezvousMask);
    // A VCPU in guest code would join only at its next exit, which may be a
    // host timer tick away: kick it out of the guest.
    if (others && MonState.Ipi.bFastGuestIpi)
        SendMonIPI(others, MON_IPI_KICK, VCPU_RUN_IN_GUEST);
    WakeFromHlt(others);
    DpcAwaitRendezvous();
    g_DpcWaitUsec[vcpu] += TscToUsec(HwReadTsc() - start);
    TestStatDpcStop(0);
    TestStatDpcStart();

    DpcRunQueue(&blocking_dpcq, &MonState.MonPendingWork, MON_WORK_BLOCKING_DPC);

    TestStatDpcStop(1);
    SpinLockReleaseAlways(&blocking_dpc_lock, "&blocking_dpc_lock @ Core\\Dpc:251");
}

} // namespace Mon
