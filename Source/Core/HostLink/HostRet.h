// The return to the host and the host-shared HypmonData record.
#pragma once

#include "Core/HostLink/HostRetState.h"

namespace Mon {

// Reads the settings of the return to the host (monitor initialisation).
void HostRetInit();

// Leaves the monitor for the host with a reason and returns when the host
// resumes the VCPU. Interrupts must be disabled; the request is already in
// the exchange area.
void HostRet(u32 reason);

} // namespace Mon
