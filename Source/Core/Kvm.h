// The KVM paravirtual interface offered to guests.
#pragma once

#include "MonTypes.h"

namespace Mon {

// First start.
void KvmInit();

} // namespace Mon
