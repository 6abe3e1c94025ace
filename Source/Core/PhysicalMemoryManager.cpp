// Least forms: the physical memory manager comes with guest physical memory.
#include "Core/PhysicalMemoryManager.h"

namespace Mon {

void PpLockGuestMem() {}
void PhyMemManShutdown() {}

} // namespace Mon
