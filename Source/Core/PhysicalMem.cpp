// Least forms: guest physical memory comes with its subsystem.
#include "Core/PhysicalMem.h"

namespace Mon {

void PhyMemInit() {}
void PhyMemProcessClearPageQueue() {}

} // namespace Mon
