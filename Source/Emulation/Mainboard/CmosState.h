// The types of Cmos.h, by value in monitor state: the prototypes stay
// in Cmos.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/Time/VirtTimeState.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

constexpr u32 CMOS_REGISTERS = 128;
constexpr u32 CMOS_INDEX_MASK = CMOS_REGISTERS - 1;

constexpr u16 CMOS_PORT_INDEX = 0x70;
constexpr u16 CMOS_PORT_DATA = 0x71;
constexpr u16 CMOS_PORT_ASL_INDEX = 0x3070;
constexpr u16 CMOS_PORT_ASL_DATA = 0x3071;

// Register indices.
enum CmosIndex : u8 {
    CMOS_SECONDS = 0x00,
    CMOS_SECONDS_ALARM = 0x01,
    CMOS_MINUTES = 0x02,
    CMOS_MINUTES_ALARM = 0x03,
    CMOS_HOURS = 0x04,
    CMOS_HOURS_ALARM = 0x05,
    CMOS_DAY_OF_WEEK = 0x06,
    CMOS_DAY_OF_MONTH = 0x07,
    CMOS_MONTH = 0x08,
    CMOS_YEAR = 0x09,
    CMOS_REG_A = 0x0A,
    CMOS_REG_B = 0x0B,
    CMOS_REG_C = 0x0C,
    CMOS_REG_D = 0x0D,
    CMOS_SHUTDOWN_STATUS = 0x0F,
    CMOS_CHECKSUM_FIRST = 0x10,
    CMOS_EQUIPMENT = 0x14,
    CMOS_BASE_MEMORY = 0x15,
    CMOS_RAM_KB = 0x17,
    CMOS_CHECKSUM_LAST = 0x2D,
    CMOS_CHECKSUM_HIGH = 0x2E,
    CMOS_CHECKSUM_LOW = 0x2F,
    CMOS_RAM_KB_COPY = 0x30,
    CMOS_CENTURY = 0x32,
    CMOS_RAM_16M = 0x34,
    CMOS_RAM_16M_COPY = 0x36,
    CMOS_VM_CONFIG = 0x3D,
    CMOS_PROCESSORS_MINUS_ONE = 0x5F,
    CMOS_OS_FAMILY = 0x60,
    CMOS_OS_VERSION = 0x61,
    CMOS_BIOS_FLAGS = 0x62,
    CMOS_BATTERY = 0x63,
    CMOS_RAM_4G = 0x64,
};

// Register 0x0A.
constexpr u8 CMOS_A_UIP = 0x80;
constexpr u8 CMOS_A_RATE = 0x0F;
constexpr u8 CMOS_A_AT_START = 0x26;
// Register 0x0B.
constexpr u8 CMOS_B_SET = 0x80;
constexpr u8 CMOS_B_PIE = 0x40;
constexpr u8 CMOS_B_AIE = 0x20;
constexpr u8 CMOS_B_UIE = 0x10;
constexpr u8 CMOS_B_SQWE = 0x08;
constexpr u8 CMOS_B_BINARY = 0x04;
constexpr u8 CMOS_B_24_HOUR = 0x02;
constexpr u8 CMOS_B_AT_START = CMOS_B_24_HOUR;
// Register 0x0C; each event flag sits at its enable bit's position in 0x0B.
constexpr u8 CMOS_C_IRQF = 0x80;
constexpr u8 CMOS_C_PF = 0x40;
constexpr u8 CMOS_C_AF = 0x20;
constexpr u8 CMOS_C_UF = 0x10;
constexpr u8 CMOS_C_EVENTS = CMOS_C_PF | CMOS_C_AF | CMOS_C_UF;
// Register 0x0D.
constexpr u8 CMOS_D_VRT = 0x80;

constexpr u8 CMOS_SHUTDOWN_STATUS_MAX = 12;

// The power-management event of a clock interrupt.
constexpr u32 CMOS_POWER_EVENT_RTC = 0x5001;

// g_CmosState.
struct CMOS_STATE {
    SysTimer CmosTimer;                 // periodic interrupt
    u32 uCmosTimerPeriod;               // microseconds; all ones for rate 0
    SysTimer AlarmTimer;                // the one-second update
    SysTimer ClearTimer;                // opens the update-in-progress window
    u64 uTimeInSecond;                  // host time stamp, advanced by the update
    u8 cCurReg;                         // index written to port 0x70
    u8 AslReg;                          // index written to port 0x3070
    u8 aRegisters[CMOS_REGISTERS];
    u32 bEnhancedRtc;                   // every event raises IRQ 8, acknowledged or not
    u32 uTimeScheme;                    // "kernel.time.default_scheme": nonzero, the host keeps the time
};

extern CMOS_STATE g_CmosState;

} // namespace Mon
