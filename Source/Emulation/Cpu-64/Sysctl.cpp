// Least forms: the instructions and their fast paths come with the
// instruction emulation and guest paravirtualisation.
#include "Emulation/Cpu-64/Sysctl.h"

namespace Mon {

void InitSysctlDescriptors() {}
void FastSysctlInit() {}

} // namespace Mon
