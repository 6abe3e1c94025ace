// The types of CheckAsync.h, by value in monitor state: the prototypes stay
// in CheckAsync.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/Time/RealTimeState.h"

namespace Mon {

// ASYNC_MEMORY, as far as this module reaches it.
constexpr u32 ASYNC_EVENT_WORD_OFFSET = 0x11000;         // u64 event word
constexpr u32 ASYNC_MONEV_PENDING_OFFSET = 0x1EDBC;      // u8 per VCPU: bit 0, monitor-device events pending
constexpr u32 ASYNC_MONEV_BITMAP_OFFSET = 0x1EDDC;       // 256 bits per VCPU: the devices with a pending event
constexpr u32 ASYNC_MONEV_BITMAP_BYTES = 32;
constexpr u32 MONEV_BITMAP_WORDS = ASYNC_MONEV_BITMAP_BYTES / 4;

// Bits of the event word: the host's requests and the event processing's
// own work. The devices' bits are theirs (Emulation/Mainboard/Devices.h).
constexpr u64 ASYNC_EVENT_MIGRATE_PAGES = 1ull << 21;
constexpr u64 ASYNC_EVENT_SAVE = 1ull << 26;         // with SUSPEND: save the monitor state now
constexpr u64 ASYNC_EVENT_PROBLEM_REPORT = 1ull << 27;
constexpr u64 ASYNC_EVENT_PAUSE_NO_FLUSH = 1ull << 28;
constexpr u64 ASYNC_EVENT_SAVE_CONTEXTS = 1ull << 29;
constexpr u64 ASYNC_EVENT_STOP = 1ull << 30;
constexpr u64 ASYNC_EVENT_SUSPEND = 1ull << 31;
constexpr u64 ASYNC_EVENT_MON_DEBUGGER = 1ull << 34;
constexpr u64 ASYNC_EVENT_WS_SHRINK = 1ull << 36;
constexpr u64 ASYNC_EVENT_GUEST_DEBUGGER = 1ull << 38;
constexpr u64 ASYNC_EVENT_FREEZE = 1ull << 39;
// Bits the dispatch leaves set for their handlers or the host to clear.
constexpr u64 ASYNC_EVENT_KEPT = 0xC4FC00000Full;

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
constexpr u32 MONEV_MAX_DEVICES = MONEV_BITMAP_WORDS * 32;

struct MonevDevice;
using MonevCallback = void (*)(MonevDevice* device);

// Owned by the device model.
struct MonevDevice {
    MonevDeviceDesc* pDesc;
    MonevCallback pfnCallback;
};

// MonState.AsyncEvents.
struct AsyncEventsState {
    MonevDevice* MonevDevices[MONEV_MAX_DEVICES];
    // Event bits of device indexes that no device registered, skipped.
    u32 auMonevUnregisteredEvents[MAX_VCPUS];
    u32 bStaleVcpuCountLogged;
    u64 HackCountdown;           // seconds left for the zero-page guest workaround
    RTimer CpuUsageTimer;
    u64 CpuUsageLastGuestTsc[MAX_VCPUS];
};

struct Debugger;

} // namespace Mon
