// The types of Dpc.h, by value in monitor state: the prototypes stay
// in Dpc.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

struct DpcListEntry {
    DpcListEntry* pNext;
    DpcListEntry* pPrev;
};

using DpcRoutine = void (*)(u64 argument);

// Belongs to its user; the queues only link it. Self-linked while idle.
struct DpcRecord {
    DpcRoutine pfnRoutine;
    u64 uArgument;
    DpcListEntry Entry;
};

struct DpcQueue {
    DpcListEntry Head;
    SpinLock lock;
};

inline bool DpcIsQueued(const DpcRecord* dpc) { return dpc->Entry.pNext != &dpc->Entry; }

} // namespace Mon
