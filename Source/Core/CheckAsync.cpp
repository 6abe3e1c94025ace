#include "Core/CheckAsync.h"
#include "Core/MonitorBuffers.h"

namespace Mon {

// Least form: finds the word; its dispatch comes with the asynchronous
// event processing.
volatile u64* AsyncEventWord()
{
    auto* area = static_cast<u8*>(g_MonBufPtrs.pAsync);
    return area ? reinterpret_cast<volatile u64*>(area + ASYNC_EVENT_WORD_OFFSET) : nullptr;
}

// Least form: the monitor devices and their events come with the
// asynchronous event processing.
void MonevRegisterDevice(MonevDevice*) {}

// Least form: the sampling timer comes with the asynchronous event
// processing.
void CpuUsageInit() {}

// Least form: the service's work comes with the asynchronous event
// processing.
void ServiceRTimerTick(u64) {}

} // namespace Mon
