// Least form: CPUID emulation comes with the instruction emulation.
#include "Emulation/Cpu-64/Cpu.h"

namespace Mon {

void CpuidInit() {}

} // namespace Mon
