// Read/write lock: readers only count themselves in under the write lock, so
// a writer that holds it keeps new readers out and waits for the ones inside.
#pragma once

#include "AtomicOps.h"
#include "Core/LocksState.h"
#include "Core/HostLink/AppCall.h"

namespace Mon {

inline void RWLockInit(RWLock* pRWL)
{
    SpinLockInit(&pRWL->WriteLock, "&pRWL->WriteLock @ Source/Core/Locks:29");
    pRWL->uReaders = 0;
}

inline void RWLockReadLock(RWLock* pRWL)
{
    if (!SpinLocksActive())
        return;
    SpinLockAcquireAlways(&pRWL->WriteLock, "&pRWL->WriteLock @ Source/Core/Locks:39");
    AtomicAdd32(&pRWL->uReaders, 1);
    SpinLockReleaseAlways(&pRWL->WriteLock, "&pRWL->WriteLock @ Source/Core/Locks:41");
}

inline void RWLockReadUnlock(RWLock* pRWL)
{
    if (!SpinLocksActive())
        return;
    AtomicAdd32(&pRWL->uReaders, (u32)-1);
}

// Readers inside may be at the host, so after a full spin the writer lets
// the host run them.
inline void RWLockWriteLock(RWLock* pRWL)
{
    if (!SpinLocksActive())
        return;
    SpinLockAcquireAlways(&pRWL->WriteLock, "&pRWL->WriteLock @ Source/Core/Locks:68");
    u32 spinLimit = SpinLockMutexLoop();
    while (AtomicRead32(&pRWL->uReaders) != 0) {
        u32 spins = 0;
        while (spins < spinLimit && AtomicRead32(&pRWL->uReaders) != 0) {
            HwPause();
            spins++;
        }
        if (spins == spinLimit && AtomicRead32(&pRWL->uReaders) != 0)
            SendWaitLock();
    }
}

inline void RWLockWriteUnlock(RWLock* pRWL)
{
    if (!SpinLocksActive())
        return;
    SpinLockReleaseAlways(&pRWL->WriteLock, "&pRWL->WriteLock @ Source/Core/Locks:91");
}

} // namespace Mon
