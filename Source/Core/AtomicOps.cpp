/*
 * Logs an unaligned atomic access with its address, size and line, telling apart one that spans
 * two cache lines.
 */
#include "AtomicOps.h"
#include "Diag.h"

namespace Mon {

namespace {
constexpr u32 CACHE_LINE_SIZE = 64;
}

void AtomicWarnUnaligned(const volatile void* p, u32 size, u32 line)
{
    const void* la = const_cast<const void*>(p);
    // Offset 60 with 8 bytes makes 68 and crosses; offset 56 makes 64 and does not.
    if (((uptr)p & (CACHE_LINE_SIZE - 1)) + size > CACHE_LINE_SIZE)
        OutputToLog(0, "Unaligned atomic access cross cache line at la=0x%p (sz=%u), FILE=%s LINE=%u", la, size,
                    "Interfaces/AtomicOps", line);
    else
        OutputToLog(0, "Unaligned atomic access at la=0x%p (sz=%u), FILE=%s LINE=%u", la, size, "Interfaces/AtomicOps",
                    line);
}

} // namespace Mon
