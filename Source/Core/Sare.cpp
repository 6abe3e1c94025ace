// Least forms until the serialisation engine exists: there is no state
// image to restore or write, and a VCPU's context counts as saved at once.
#include "Core/Sare.h"

namespace Mon {

u32 SareRestorePending = 1;

void SareRestoreMonitorState() {}
u32 CheckConditionForSave() { return 1; }
void SareSaveMonitorState() {}
u32 SareIsInvalidStatePossible() { return 0; }

} // namespace Mon
