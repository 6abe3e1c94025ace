// CPUID of the hosted build: this machine's answers unless a test installs
// a profile.
#include "Platform.h"

#include <cpuid.h>

#include "Hw.h"

namespace Mon {

void HwCpuid(u32 leaf, u32 subleaf, u32 regs[4])
{
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

} // namespace Mon
