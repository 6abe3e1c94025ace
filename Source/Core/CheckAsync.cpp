#include "Core/CheckAsync.h"
#include "AtomicOps.h"
#include "Core/Migrate.h"
#include "Core/MonitorBuffers.h"
#include "Core/RealTime.h"
#include "Core/Ws.h"

namespace Mon {

// Least form: the real-time timers, and the guest-memory events of the
// word (page migration and the host's shrink request, both cleared when
// taken) with the working-set scan; the device events and the delivery of
// the VCPU's own pending work come with the asynchronous event processing.
void CheckAsyncEvents()
{
    ServiceRTimers();
    if (volatile u64* events = AsyncEventWord()) {
        constexpr u64 memoryEvents = ASYNC_EVENT_MIGRATE_PAGES | ASYNC_EVENT_WS_SHRINK;
        u64 taken = AtomicRead64(events) & memoryEvents ? AtomicAnd64(events, ~memoryEvents) & memoryEvents : 0;
        if (taken & ASYNC_EVENT_MIGRATE_PAGES)
            MigratePages();
        if (taken & ASYNC_EVENT_WS_SHRINK)
            WsCheckForChanges();
    }
    WsProcessScanRequest();
}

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
