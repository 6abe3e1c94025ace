// The phase callbacks of the tree's main table: the monitor brought into a
// savable state before a save, and what cannot be saved as bytes rebuilt
// after a load. Each returns 0 for success.
#pragma once

#include "MonTypes.h"

namespace Mon {

u32 TuneMonitorBeforeSuspend();
u32 TuneMonitorBeforeResume();
u32 TuneMonitorAfterResume();

// The machine-wide words a resume must find equal (VCPU count, guest RAM),
// the guest workarounds and the fast system-call cells; the table and its
// record count.
constexpr u32 SARE_MONSTATE_SYS_RECORDS = 10;
struct SareItem;
extern const SareItem g_MonState_Sys[SARE_MONSTATE_SYS_RECORDS + 2];

} // namespace Mon
