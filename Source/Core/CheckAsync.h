// Asynchronous event processing: the event word the host's device workers
// post completions into.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The u64 event word lies at this offset of ASYNC_MEMORY.
constexpr u32 ASYNC_EVENT_WORD_OFFSET = 0x11000;
// Per VCPU: a byte whose bit 0 says monitor-device events are pending, and
// 256 bits of the devices with one (bit n = device index n).
constexpr u32 ASYNC_MONEV_PENDING_OFFSET = 0x1EDBC;
constexpr u32 ASYNC_MONEV_BITMAP_OFFSET = 0x1EDDC;
constexpr u32 ASYNC_MONEV_BITMAP_BYTES = 32;

// The host asks the VCPUs to stop guest execution (a kept bit).
constexpr u64 ASYNC_EVENT_STOP = 1ull << 30;
// The host lists pages to migrate, and asks for working-set pages back.
constexpr u64 ASYNC_EVENT_MIGRATE_PAGES = 1ull << 21;
constexpr u64 ASYNC_EVENT_WS_SHRINK = 1ull << 36;

// Monitor devices: an entry of the host's monitor-event information
// (MONEVENT_SHAREDINFO_BUFFER, entries from MONEV_SHARED_ENTRIES_OFFSET
// after a u16 count), or a record of the same layout.
struct MonevDeviceDesc {
    u16 uAffinityIndex;     // into the IRQ affinity table
    u16 uKind;
    u16 uSubKind;
    u16 uId;
    u16 monev_index;
    u16 _rsv0A;
};
MON_CHECK_OFFSET(MonevDeviceDesc, uKind, 2);
MON_CHECK_OFFSET(MonevDeviceDesc, uId, 6);
MON_CHECK_OFFSET(MonevDeviceDesc, monev_index, 8);
MON_CHECK_SIZE(MonevDeviceDesc, 12);

constexpr u32 MONEV_SHARED_ENTRIES_OFFSET = 8;
constexpr u32 MONEV_MAX_DEVICES = 256;

struct MonevDevice;
using MonevCallback = void (*)(MonevDevice* device);

// Owned by the device model.
struct MonevDevice {
    MonevDeviceDesc* pDesc;
    MonevCallback pfnCallback;
};

// Makes the device's events run its callback.
void MonevRegisterDevice(MonevDevice* device);
// Starts the CPU-usage sampling (first start).
void CpuUsageInit();

// The asynchronous-work check of each run-loop pass before a guest entry.
void CheckAsyncEvents();

// The event word, or null while ASYNC_MEMORY has no address.
volatile u64* AsyncEventWord();

// The once-a-second service, run by the real-time timer "ServiceRTimer".
void ServiceRTimerTick(u64 argument);

} // namespace Mon
