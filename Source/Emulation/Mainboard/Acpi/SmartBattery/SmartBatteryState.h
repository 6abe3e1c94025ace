// The types of SmartBattery.h, by value in monitor state: the prototypes stay
// in SmartBattery.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Battery record offsets.
constexpr u32 BATTERY_STATE_FLAG = 0x08;
constexpr u32 BATTERY_WORDS = 0x0C;               // + 2 * command
constexpr u32 BATTERY_STRINGS = 0x48;             // + 33 * (command - 0x20)
constexpr u32 BATTERY_STRING_SIZE = 33;
constexpr u8 SBD_FIRST_WORD = 1;
constexpr u8 SBD_LAST_WORD = 0x1C;
constexpr u8 SBD_BATTERY_STATUS = 0x16;
constexpr u16 SBD_FULLY_CHARGED = 0x20;
constexpr u8 SBD_MANUFACTURER_NAME = 0x20;
constexpr u8 SBD_DEVICE_CHEMISTRY = 0x22;
// Manager commands.
constexpr u8 SBSM_SYSTEM_STATE = 0x01;
constexpr u8 SBSM_SYSTEM_STATE_CONT = 0x02;
constexpr u8 SBSM_SYSTEM_INFO = 0x04;

// g_SmartBatteryState.
struct SmartBatteryRecord {
    u16 SystemStateRaw;
    u16 SystemInfoRaw;
};
// One SMBus transaction each (data: the 32 SMB_DATA bytes, count: SMB_BCNT);
// called with the embedded controller's lock held.
namespace SmartBattery {
namespace Manager {
void ProtocolHandler(u8 protocol, u8 command, u8* data, u8* count);
} // namespace Manager
namespace Battery {
void ProtocolHandler(u8 protocol, u8 command, u8* data, u8* count);
} // namespace Battery
} // namespace SmartBattery

extern SmartBatteryRecord g_SmartBatteryState;

} // namespace Mon
