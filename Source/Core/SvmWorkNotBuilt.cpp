// Least forms of the parts of the AMD-V back end that are not built yet:
// the emulated delivery of an interrupted event. Nothing reaches it until
// the AMD-V exit dispatch exists.
#include "Core/Svm.h"
#include "Core/Diag.h"

#define MON_SOURCE_FILE "Core\\SvmWork"

namespace Mon {

void SvmEmulateIdtDelivery(u32 vcpu) { MON_ABORT("SvmEmulateIdtDelivery(%u): not built", vcpu); }

} // namespace Mon
