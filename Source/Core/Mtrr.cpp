// Least form: the emulated MTRRs come with the guest MSR state.
#include "Core/Mtrr.h"

namespace Mon {

void MtrrAddRange(u32 vcpu) {}

} // namespace Mon
