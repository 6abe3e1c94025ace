// The read/write lock's type, which monitor state holds by value; its
// operations are in Locks.h.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

struct RWLock {
    SpinLock WriteLock;
    volatile u32 uReaders;
};

} // namespace Mon
