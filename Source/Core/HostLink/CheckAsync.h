// Asynchronous event processing: the event word in which the host's device
// workers and the host itself post completions and requests, the monitor
// devices' per-VCPU event bitmaps, the halt loop, the once-a-second service
// tick and the CPU-usage sampling.
#pragma once

#include "Core/HostLink/CheckAsyncState.h"

namespace Mon {

// The asynchronous-event step of each run-loop pass; 0.
u32 CheckAsyncEvents(u32 vcpu);
// Takes the event word and runs the handlers of its bits; 1 when it was
// not zero, else 0.
u32 AsyncEventDispatch();
// Runs the current VCPU's signalled monitor devices; 1 when it ran.
u32 IrqProcessPerCpu(u32 vcpu);
// The halt loop of the current VCPU.
void VcpuHaltWait();
// Halt bits of uDebugFlags (halt until an event, halt for one pass).
void SetHaltRequest(u32 vcpu, u32 bits);
void ClearHaltRequest(u32 vcpu);

// Makes the device's events run its callback: 0, or -1 when its index is
// beyond the monitor-device bitmaps.
i32 MonevRegisterDevice(MonevDevice* device, MonevCallback callback);
// Posts an event of a monitor device to the VCPU its interrupt targets.
void MonevSignal(MonevDeviceDesc* desc);

// The once-a-second service, run by the real-time timer "ServiceRTimer".
void ServiceRTimerTick(u64 argument);
// The CPU-usage sampling (first start) and its timer's callback.
void CpuUsageInit();
void CpuUsageTick(u64 argument);

// The event word, or null while ASYNC_MEMORY has no address.
volatile u64* AsyncEventWord();
// A VCPU's monitor-device pending byte and bitmap, or null likewise.
volatile u8* MonevPendingByte(u32 vcpu);
volatile u32* MonevBitmap(u32 vcpu);

} // namespace Mon
