#include "Core/Svm.h"

namespace Mon {

VMCB* g_apVmcb[MAX_VCPUS];
volatile u32 g_abSvmIntrExit[MAX_VCPUS];

} // namespace Mon
