// The types of HotPlug.h, by value in monitor state: the prototypes stay
// in HotPlug.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/DpcState.h"
#include "Emulation/IoPortsState.h"
#include "SpinLock.h"

namespace Mon {

// Offset of the power block in the async request area.
constexpr u32 ASYNC_ACPI_REQ_OFFSET = 0xE000;
constexpr u32 BATTERY_RECORD_SIZE = 172;

// Power event bits the host sets before it posts the hot-plug event.
constexpr u32 POWER_REQ_POWER_BUTTON = 0x1;
constexpr u32 POWER_REQ_SLEEP_BUTTON = 0x2;
constexpr u32 POWER_REQ_BATTERY = 0x4;
constexpr u32 POWER_REQ_CPU_COUNT = 0x8;
constexpr u32 POWER_REQ_MEMORY_SIZE = 0x10;
constexpr u32 POWER_REQ_GENERATION_ID = 0x20;

// AcpiReq, a host-shared format.
struct AcpiReqBlock {
    SpinLock SmartBatteryAccess;          // 0x00 the battery record's lock, shared with the host
    u8 BatteryRecord[BATTERY_RECORD_SIZE]; // 0x10
    u32 uBatteryCount;                    // 0xBC
    u32 uOnlineCpus;                      // 0xC0
    u32 uMemorySizeMb;                    // 0xC4
    volatile u32 uPowerEvents;            // 0xC8
    u32 auGenerationId[4];                // 0xCC
};
MON_CHECK_OFFSET(AcpiReqBlock, BatteryRecord, 0x10);
MON_CHECK_SIZE(SpinLock, 0x10);
MON_CHECK_OFFSET(AcpiReqBlock, uBatteryCount, 0xBC);
MON_CHECK_OFFSET(AcpiReqBlock, uPowerEvents, 0xC8);
MON_CHECK_OFFSET(AcpiReqBlock, auGenerationId, 0xCC);

// The guest's ACPI memory devices.
constexpr u32 MEM_DEV_RECORDS = 32;
struct MEM_DEV_CONF {
    u32 state;                  // low four bits clear: free
    u32 start;                  // 64 KB units
    u32 end;
};
MON_CHECK_SIZE(MEM_DEV_CONF, 12);

struct HotPlugState {
    u32 uOnlineCpuCount;
    u32 uCpuHotPlugAck;
    MEM_DEV_CONF Guest[MEM_DEV_RECORDS];   // g_MemHotPlugStatus_0: what the guest reads and writes
    MEM_DEV_CONF Added[MEM_DEV_RECORDS];   // the devices the monitor added, as it added them
    DpcRecord MemoryChangeDpc;             // grows the memory map behind the added devices
};

// The ports.
constexpr u16 CPU_HOTPLUG_ACK_PORT = 0x800;
constexpr u16 CPU_HOTPLUG_COUNT_PORT = 0x802;
constexpr u16 CPU_HOTPLUG_ACK_PORT_2 = 0x810;
constexpr u16 CPU_HOTPLUG_COUNT_PORT_2 = 0x818;
constexpr u16 MEM_HOTPLUG_PORT = 0x820;
constexpr u32 MEM_HOTPLUG_BYTES = MEM_DEV_RECORDS * sizeof(MEM_DEV_CONF);

// The hot-plug controller's state, its row's state record.
extern HotPlugState g_HotPlugState;

} // namespace Mon
