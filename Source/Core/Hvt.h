// Hardware-assisted virtualisation: the back ends' table of operations.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Least form of the operations table: the slots the return to the host
// calls. The VT-x or AMD-V back end fills it at initialisation.
struct HvtOpsTable {
    void (*Deactivate)();   // release VT-x or AMD-V on this processor
    void (*Activate)();     // enable it again and load the VCPU's VMCS or VMCB
};

extern HvtOpsTable HvtOps;

} // namespace Mon
