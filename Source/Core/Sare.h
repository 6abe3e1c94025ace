// State save and restore: what the run loop and the asynchronous event
// processing call of the serialisation engine.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The restore-in-progress flag, tested by each VCPU's first entry.
extern u32 SareRestorePending;
// Restores the monitor state from the host's state image at a VCPU's
// first entry while a restore is in progress.
void SareRestoreMonitorState();
// Non-zero when the current VCPU's context has been saved for a suspend.
u32 CheckConditionForSave();
// Saves the whole monitor state into the state image.
void SareSaveMonitorState();
// Non-zero when the restored state may come from an image of an older
// layout (whose VMCALL numbers 4 and 5 were the other way round).
u32 SareIsInvalidStatePossible();

} // namespace Mon
