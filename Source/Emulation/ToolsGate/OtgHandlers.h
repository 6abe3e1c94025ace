// The tools-gate requests the monitor answers itself: the request codes of
// the block, the generic commands and the monitor time of the RDPMC
// sub-command gate, and the suspend/resume polling words.
#pragma once

#include "MonTypes.h"

namespace Mon {

// A handler gets the payload, the guest buffer's capacity, the input size
// and the place of the output size; it returns an OtgStatus, 3 when the
// host is to finish the request.
using OtgHandler = i32 (*)(u8* payload, u32 capacity, u32 inSize, u32* outSize);

// The local answer of a request code: -666 for code 0, -5 for codes the
// host serves. cpl is the requester's: the codes that change the guest's
// kernel or memory answer -1 above 0.
i32 OtgDispatch(u32 code, u8* payload, u32 capacity, u32 inSize, u32* outSize, u32 cpl);

i32 SlidingMouseHandler(u8* payload, u32 capacity, u32 inSize, u32* outSize);
i32 SlidingMouseCopyEvents(u8* payload, u32 capacity, u32* outSize);
i32 DynamicResolutionHandler(u8* payload, u32 capacity, u32 inSize, u32* outSize);
i32 TimeSyncHandler(u8* payload, u32 capacity, u32 inSize, u32* outSize);
i32 SuspendResumePollingHandler(u8* payload, u32 capacity, u32 inSize, u32* outSize);
i32 OtgFreePagesRequest(u8* payload, u32 capacity, u32 inSize, u32* outSize);
i32 OtgPvRegister(u8* payload, u32 capacity, u32 inSize, u32* outSize);

// RDPMC sub-commands 7 and 25 of the requesting VCPU.
void OtgGenericHandler(u32 vcpu);
void OtgMonitorTimeNs(u32 vcpu);
// The EFI variable request of generic command 9 (the request at DS:ESI).
void OtgEfiVarRequest(u32 vcpu);

// Around a state save and after a resume: the monitor's copies of the
// polling words.
void SuspendResumePollingInit();
void SuspendResumePollingSave();
void SuspendResumePollingRestore();

} // namespace Mon
