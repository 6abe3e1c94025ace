// State save and restore: what the run loop and the asynchronous event
// processing call of the serialisation dialogue.
#pragma once

#include "MonTypes.h"

namespace Mon {

// While non-zero, VCPUs passing their first entry wait for the restore.
extern u32 SareVcpuWaitFlag;
// One flag per VCPU: its state was restored.
extern u32 SareVcpuRestored[MAX_VCPUS];

// Every VCPU's first entry while SareVcpuWaitFlag is set: on a resume,
// VCPU 0 loads the image and all meet before the guest starts.
void SareRestoreMonitorState();
// 1 when the current VCPU's context is parked for a save, 0 to wait.
u32 CheckConditionForSave();
// The save dialogue; the host's flags land in hostFlags. 1 when the image
// was written.
u32 SareSaveMonitorState(u32* hostFlags);
// Lets the VCPUs waiting for a restore go: when all running ones are
// restored, or at once with releaseAll.
void SareRendezvousRelease(bool releaseAll);
// Non-zero when the restored state may come from an image of an older
// layout (whose VMCALL numbers 4 and 5 were the other way round).
u32 SareIsInvalidStatePossible();

} // namespace Mon
