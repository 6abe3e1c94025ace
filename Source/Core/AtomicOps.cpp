#include "AtomicOps.h"

namespace Mon {

// Provisional: the warning lines come with the lock module.
void AtomicWarnUnaligned(const volatile void*, u32, u32) {}

} // namespace Mon
