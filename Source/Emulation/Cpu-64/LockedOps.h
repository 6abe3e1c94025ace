// The last step of a locked read-modify-write (and of XCHG with memory):
// the result is installed by a compare-exchange against the value read with
// ReadSegMemForWrite, and the whole read, compute and install starts again
// when another agent changed the operand in between.
#pragma once

#include "MonTypes.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Std/Runtime.h"

namespace Mon {

// A compare-exchange that keeps failing while memory still holds the value
// read cannot be lost to another agent: it is memory that takes no
// compare-exchange (an address outside guest RAM, for one). After this many
// such failures the result is written plainly, as the processor's locked
// cycle would complete, instead of retrying forever.
constexpr u32 LOCKED_UNCHANGED_FAILURES = 3;

struct LockedRmw {
    u32 uUnchangedFailures = 0;
};

// True when the result is in place; false when the caller starts again
// from the read. old and result hold size bytes (at most 16).
inline bool LockedCommit(LockedRmw* rmw, const void* old, u32 size, const void* result)
{
    u8 seen[16];
    memcpy(seen, old, size);
    if (CmpXchgSegMemRmw(seen, size, result))
        return true;
    if (memcmp(seen, old, size) != 0) {
        rmw->uUnchangedFailures = 0;
        return false;
    }
    if (++rmw->uUnchangedFailures < LOCKED_UNCHANGED_FAILURES)
        return false;
    WriteSegMemRmw(result, size);
    return true;
}

} // namespace Mon
