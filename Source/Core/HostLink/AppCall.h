// The host exchange area and the requests to the host application.
#pragma once

#include "Core/HostLink/AppCallState.h"

namespace Mon {

// Points every configured VCPU at its exchange area and marks it idle.
void AppMessageInit();
// Looks up the host's async-device table.
void AsyncDevTableInit();
AppMessage* AppMessageOf(u32 vcpu);

// Names as the statistics print them.
const char* AppCmdName(u32 command);
const char* ApiCodeName(u32 apiCode);
// The kind name of an async-device type; null for an unknown type.
const char* AsyncDevKindName(u32 type);

// Sends the request bytes of buffer to the host application and copies the
// reply back into it; sizes are at most API_REQUEST_MAX_SIZE bytes.
void SendApiRequest(u32 apiCode, void* buffer, u32 requestSize, u32 replySize);
// Whether the current VCPU's last request was refused for its arguments
// and the abort that follows is under way.
bool AppRequestRefused();
void SendGuiMessage(u32 code, u32 parameter, u32 count, const u32* values);

void SendResetRequest(const char* reason);
void SendPauseRequest();
void SendStopGuestExec(u32 reason);     // StopGuestReason
// The guest's abort call: the stop, with the guest's two words (u64 each)
// in its data, so that the host can tell it from a power-off, which carries
// no data.
void SendGuestAbort(u64 first, u64 second);
constexpr u32 APP_DATA_GUEST_ABORT_WORDS = 0;
constexpr u32 APP_DATA_GUEST_ABORT_BYTES = 16;
void SendSerializeRequest();
void SendGuestCtx();
void SendLogFlush();
void SendFreezeRequest(u32 vcpu);
void SendWakeupTimerThreadRequest(u32 vcpu);
void SendDisableTimerThreadRequest();
void SendWaitLock();
void SendMonData(u32 command);
void SendVcpuSignal(u8 code, u32 vcpuMask);
// Wakes the VCPUs of vcpuMask that are halted at the host.
void WakeFromHlt(u32 vcpuMask);
void SendDebuggerRequest(u8 a, u8 b, u8 c);
// The VCPU stops until the host restarts it; after an INIT it re-enters
// the run loop instead of returning.
void SendCliHaltRequest();
void SendCliHaltFromIpi();
void SendHaltRequest(u32 timeoutUsec);
void SendHaltMessage(u32 vcpu, u32 timeoutUsec);
void DelayVcpuExecution(u32 timeoutUsec);
void SendIrqRedirect(u32 vector);
void SendAbortMsg();

// Index of the async device of that type and instance, or -1.
i32 AsyncDevGetIndex(u16 type, u16 instance);
// The entry's activation-pending bit; 1 for an index outside the table.
u32 AsyncDevIsActivationPending(i32 index);
// Asks the host to serve the device; at most one activation is outstanding.
void SendAsyncProcessActivate3(i32 index);

// The monitor address of MONEVENT_SHAREDINFO_BUFFER, or null.
void* GetMonEventSharedInfo();

} // namespace Mon
