// Sequence lock for read-mostly data: writers serialise on a spin lock and
// keep the sequence odd while they change the data; readers take no lock and
// read again when the sequence was odd or moved during their read:
//
//     u32 s;
//     do {
//         s = SeqLockReadBegin(sl);
//         ... read the data ...
//     } while (SeqLockReadRetry(sl, s));
#pragma once

#include "MonTypes.h"
#include "AtomicOps.h"
#include "SpinLock.h"

namespace Mon {

struct SeqLock {
    volatile u32 uSequence;
    SpinLock lock;
};

inline void SeqLockInit(SeqLock* sl)
{
    sl->uSequence = 0;
    SpinLockInit(&sl->lock, "&sl->lock @ Interfaces/SeqLock:29");
}

inline void SeqLockWriteBegin(SeqLock* sl)
{
    if (!SpinLocksActive())
        return;
    SpinLockAcquireAlways(&sl->lock, "&sl->lock @ Interfaces/SeqLock:34");
    __atomic_store_n(&sl->uSequence, sl->uSequence + 1, __ATOMIC_RELAXED);
    StoreFence();
}

// The even sequence is published by a release store and read by acquire
// loads: a reader that sees it sees the data written before it.
inline void SeqLockWriteEnd(SeqLock* sl)
{
    if (!SpinLocksActive())
        return;
    __atomic_store_n(&sl->uSequence, sl->uSequence + 1, __ATOMIC_RELEASE);
    SpinLockReleaseAlways(&sl->lock, "&sl->lock @ Interfaces/SeqLock:41");
}

inline u32 SeqLockReadBegin(const SeqLock* sl)
{
    u32 s = __atomic_load_n(&sl->uSequence, __ATOMIC_ACQUIRE);
    while (s & 1) {
        HwPause();
        s = __atomic_load_n(&sl->uSequence, __ATOMIC_ACQUIRE);
    }
    return s;
}

inline bool SeqLockReadRetry(const SeqLock* sl, u32 s)
{
    LoadFence();
    return __atomic_load_n(&sl->uSequence, __ATOMIC_RELAXED) != s;
}

} // namespace Mon
