#include "Core/Svm.h"

namespace Mon {

VMCB* g_apVmcb[MAX_VCPUS];

} // namespace Mon
