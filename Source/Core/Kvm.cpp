// Least form: the interface comes with guest paravirtualisation.
#include "Core/Kvm.h"

namespace Mon {

KvmState g_Kvm;

void KvmInit() {}
void KvmClockUpdateAll(u64) {}
void KvmHypercall() {}

} // namespace Mon
