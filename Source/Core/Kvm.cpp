// Least form: the interface comes with guest paravirtualisation.
#include "Core/Kvm.h"

namespace Mon {

void KvmInit() {}

} // namespace Mon
