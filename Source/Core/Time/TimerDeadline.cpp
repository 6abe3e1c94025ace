#include "Core/Time/TimerDeadline.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Time/TimeAdvance.h"
#include "AtomicOps.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"

namespace Mon {

namespace {

// What differs between the two deadlines.
struct DeadlineKind {
    TimerDeadlineCache SYSTIMERLIST_VCPU::*pCache;
    u32 uTimeLeftRetries;       // reads of the first timer's time left
    u32 uAttempts;              // snapshots
    bool bPreempt;              // the preemption timer; else a halt
};

constexpr DeadlineKind kPreempt = {&SYSTIMERLIST_VCPU::PreemptDeadline, 30, 10, true};
constexpr DeadlineKind kHalt = {&SYSTIMERLIST_VCPU::HaltDeadline, 60, 30, false};

u64 Min(u64 a, u64 b) { return a < b ? a : b; }
u64 Max(u64 a, u64 b) { return a > b ? a : b; }

// What the update rules read, taken at one moment.
struct TimeSnapshot {
    u32 uSeq;
    const SysTimer* pHead;
    u32 uHeadVcpu;
    u64 uNextTimePoint;
    u64 uHeadExpiry;
    u64 uGuestTicks;            // of the head timer's VCPU
    u64 uBacklog;
    u64 uLastSysTime;
    u64 uTimeLeft;              // of the head timer
};

// The first timer's time left under the timer sequence word; after too
// many changes a value beyond its period is not believed.
u64 HeadTimeLeft(const SysTimer* t, u32 retries)
{
    volatile u32* seqWord = &MonState.SystemTimers.uTimerSeq;
    u64 value = 0;
    for (u32 i = 0; i < retries; i++) {
        u32 seq = AtomicRead32(seqWord);
        u64 expiry = AtomicRead64(&t->ExpirationTime);
        value = expiry;
        if (TimerIsQueued(t)) {
            u64 now = GetVirtTime();
            value = expiry > now ? expiry - now : 0;
        }
        LoadFence();
        if (!(seq & 1) && AtomicRead32(seqWord) == seq)
            return value;
    }
    return value > AtomicRead64(&t->InitCounter) ? 0 : value;
}

void TakeSnapshot(TimeSnapshot* snap, u32 retries)
{
    SystemTimersState& s = MonState.SystemTimers;
    snap->uSeq = AtomicRead32(&s.uUpdateSeq);
    const SysTimer* head = TimerListFirst();
    snap->pHead = head;
    // A timer that never interrupted a VCPU may hold any number there.
    u32 v = head ? AtomicRead32(&head->Vcpu) : 0;
    bool known = v < MAX_VCPUS;
    snap->uHeadVcpu = known ? v : 0;
    snap->uNextTimePoint = head && known ? AtomicRead64(&head->NextTimePoint) : 0;
    snap->uHeadExpiry = head ? TimerExpiration(head) : 0;
    snap->uGuestTicks = AtomicRead64(&MonState.Tsc.Vcpu[snap->uHeadVcpu].u64GuestSysTimeTicks);
    snap->uBacklog = AtomicRead32(&s.RemainingTime);
    snap->uLastSysTime = AtomicRead64(&s.LastSysTime);
    snap->uTimeLeft = head ? HeadTimeLeft(head, retries) : ~0ull;
}

bool SnapshotStillHolds(const TimeSnapshot& snap)
{
    u32 seq = AtomicRead32(&MonState.SystemTimers.uUpdateSeq);
    return !(snap.uSeq & 1) && seq == snap.uSeq && TimerListFirst() == snap.pHead;
}

// The system time until the update rules move virtual time to the first
// expiry: behind is the time not yet accounted, remaining the first
// timer's time left.
u64 DeadlineFromRates(const DeadlineKind& kind, u64 behind, u64 remaining, u64 backlog, u64 now)
{
    SystemTimersState& s = MonState.SystemTimers;
    u64 rate = AtomicReadRelaxed(&s.uRate);
    if (behind >= remaining)
        return 1;
    if (s.uRateMode == 0 || rate <= 1 || backlog == 0)
        return remaining - behind;
    u64 caughtUp = (rate - 1) * behind;
    if (caughtUp >= backlog && behind + backlog < remaining)
        return kind.bPreempt ? remaining - behind - backlog : remaining - backlog;
    if (caughtUp < backlog && behind + caughtUp < remaining) {
        u64 r = remaining - behind;
        u64 paid = Min(backlog, r) - caughtUp;
        return (paid + rate - 1) / rate + (backlog < r ? r - backlog : 0);
    }
    // The catch-up would reach the timer already: the window's budget
    // decides.
    u64 window = now / TIME_BUDGET_WINDOW_USEC;
    u64 windowLeft = (window + 1) * TIME_BUDGET_WINDOW_USEC - now;
    if (AtomicReadRelaxed(&s.BudgetWindowStart) / TIME_BUDGET_WINDOW_USEC == window &&
        AtomicReadRelaxed(&s.uBudgetUsed) + (remaining - behind) > s.uBacklogLimit)
        return Min(remaining - behind, windowLeft);
    return 1;
}

u64 ComputeDeadline(u32 vcpu, u64 now, const DeadlineKind& kind)
{
    SystemTimersState& s = MonState.SystemTimers;
    TimerDeadlineCache& cache = s.Vcpu[vcpu].*kind.pCache;
    u64 floor = s.MinTimerIntDelayUsec;
    if (!kind.bPreempt)
        floor = Max(floor, (u64)s.uHaltMicrosecIgnore + 1);

    const SysTimer* head = TimerListFirst();
    if (head && cache.uHeadExpiry && AtomicRead64(&head->ExpirationTime) == cache.uHeadExpiry && now > cache.uSysTime &&
        now - cache.uSysTime < cache.uResult)
        return cache.uResult - (now - cache.uSysTime);

    bool ignoreBacklog =
        kind.bPreempt && AtomicRead32(&s.bLimitTimePeriod) && (g_pRegsVTable->GetCr0(vcpu) & CR0_PE);
    bool progressFloor = kind.bPreempt || MonState.SmpData.uVcpuCount > 1;
    // Time that only another VCPU moves is not behind for this one.
    const bool defers = !kind.bPreempt && HaltedVcpuDefersTime(vcpu);
    TimeSnapshot snap;
    u64 t = 1, behind = 0;
    bool uncachable = false;
    for (u32 attempt = 0; attempt < kind.uAttempts; attempt++) {
        TakeSnapshot(&snap, kind.uTimeLeftRetries);
        behind = now > snap.uLastSysTime && !defers ? now - snap.uLastSysTime : 0;
        t = Max(1, DeadlineFromRates(kind, behind, snap.uTimeLeft, ignoreBacklog ? 0 : snap.uBacklog, now));
        uncachable = false;
        if (progressFloor && t < floor) {
            // After a timer interrupt virtual time waits for guest work.
            if (AtomicRead32(&s.DisableTimeUpdate)) {
                t = floor;
                uncachable = true;
            } else if (snap.uNextTimePoint > snap.uGuestTicks) {
                if (snap.uHeadVcpu == vcpu) {
                    t = Max(t, TscToUsec(snap.uNextTimePoint - snap.uGuestTicks) + 1);
                } else {
                    t = floor;
                    uncachable = true;
                }
            }
        }
        if (!SnapshotStillHolds(snap))
            continue;
        cache.uResult = t;
        if (!uncachable && behind != 0 && snap.pHead) {
            cache.uSysTime = now;
            cache.uHeadExpiry = snap.uHeadExpiry;
        } else {
            cache.uHeadExpiry = 0;
        }
        return t;
    }
    // No consistent snapshot: a bound that neither oversleeps the shortest
    // period nor undercuts the floor.
    t = Max(floor, Min(AtomicRead64(&s.MinTimer), t));
    cache.uResult = t;
    cache.uHeadExpiry = 0;
    return t;
}

} // namespace

u64 TimerNextDeadline(u32 vcpu, u64 now) { return ComputeDeadline(vcpu, now, kPreempt); }

u64 HaltSleepDeadline(u32 vcpu, u64 now) { return ComputeDeadline(vcpu, now, kHalt); }

} // namespace Mon
