// The types of PowerMan.h, by value in monitor state: the prototypes stay
// in PowerMan.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/Time/VirtTimeState.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

struct PCIDevice_t;

// PM1_STS.
constexpr u16 PM1_STS_TMR = 0x1;
constexpr u16 PM1_STS_GBL = 0x20;
constexpr u16 PM1_STS_PWRBTN = 0x100;
constexpr u16 PM1_STS_SLPBTN = 0x200;
constexpr u16 PM1_STS_RTC = 0x400;
constexpr u16 PM1_STS_WAK = 0x8000;
// PM1_EN.
constexpr u16 PM1_EN_TMR = 0x1;
constexpr u16 PM1_EN_PWRBTN = 0x100;
constexpr u16 PM1_EN_SLPBTN = 0x200;
constexpr u16 PM1_EN_RTC = 0x400;
// PM1_CNT.
constexpr u32 PM1_CNT_SCI_EN = 0x1;
constexpr u32 PM1_CNT_SLP_TYP_SHIFT = 10;
constexpr u32 PM1_CNT_SLP_TYP = 0x1C00;
constexpr u32 PM1_CNT_SLP_EN = 0x2000;
// SMI_EN and SMI_STS.
constexpr u32 SMI_SLP = 0x10;
constexpr u32 SMI_APMC_EN = 0x20;
// GPE0 bits with a fixed use.
constexpr u16 GPE0_EC = 1u << 10;
constexpr u16 GPE0_CPU_COUNT = 1u << 12;
constexpr u16 GPE0_MEMORY_MAP = 1u << 13;
constexpr u16 GPE0_GENERATION_ID = 1u << 14;

// Block sizes and offsets.
constexpr u32 ACPI_BLOCK_PORTS = 0x80;
constexpr u32 ACPI_PM_PORTS = 0x60;             // then the TCO block
constexpr u32 GPIO_BLOCK_PORTS = 64;
constexpr u32 ACPI_PM1_TMR = 0x08;
constexpr u32 ACPI_LV2 = 0x14;
// The APM control (SMI command) and status ports.
constexpr u16 APM_CNT_PORT = 0xB2;
constexpr u16 APM_STS_PORT = 0xB3;

// The PM I/O block's image, little-endian at the block's offsets.
struct ACPI_STATE {
    u16 PM1_STS;                // 0x00
    u16 PM1_EN;                 // 0x02
    u32 PM1_CNT;                // 0x04
    u32 PM1_TMR;                // 0x08
    u32 Reserved_1;             // 0x0C
    u32 PROC_CNT;               // 0x10
    u8 LV2;                     // 0x14
    u8 LV3;                     // 0x15
    u16 Reserved_1_5;           // 0x16
    u8 Reserved_2[16];          // 0x18
    u16 GPE0_STS;               // 0x28
    u16 GPE0_EN;                // 0x2A
    u16 GPIO_STS;               // 0x2C
    u16 GPIO_EN;                // 0x2E
    u32 SMI_EN;                 // 0x30
    u32 SMI_STS;                // 0x34
    u8 Reserved_3[8];           // 0x38
    u16 MON_SMI;                // 0x40
    u16 Reserved_4;             // 0x42
    u32 DEVACT_STS;             // 0x44
    u32 DEVTRAP_EN;             // 0x48
    u16 BUS_ADDR_TRACK;         // 0x4C
    u16 BUS_CYC_TRACK;          // 0x4E
    u8 Reserved_5[40];          // 0x50
};
MON_CHECK_OFFSET(ACPI_STATE, GPE0_STS, 0x28);
MON_CHECK_OFFSET(ACPI_STATE, SMI_EN, 0x30);
MON_CHECK_OFFSET(ACPI_STATE, DEVTRAP_EN, 0x48);
MON_CHECK_OFFSET(ACPI_STATE, Reserved_5, 0x50);
MON_CHECK_SIZE(ACPI_STATE, 0x78);

// The GPIO block's image: ten 32-bit registers.
struct GPIO_STATE {
    u32 GPIO_USE_SEL;           // 0x00
    u32 GP_IO_SEL;              // 0x04
    u32 Reserved_1;
    u32 GP_LVL;                 // 0x0C
    u32 Reserved_2;
    u32 GPO_TTL;                // 0x14
    u32 GPO_BLINK;              // 0x18
    u32 Reserved_3;
    u32 Reserved_4;
    u32 GPI_INV;                // 0x24
};
MON_CHECK_SIZE(GPIO_STATE, 40);

// g_PowerManState.
struct PowerManState {
    u32 uiACPIBase;
    u32 bACPIEnabled;
    u32 bTCOIRQEnabled;
    DevIrqInfo SCIIrq;
    DevIrqInfo TCOIrq;
    u32 uiGPIOBase;
    u32 bGPIOEnabled;
    u32 uiRouting;
    u32 uiAPM_CNT;
    u32 uiAPM_STS;
    ACPI_STATE ACPIState;
    GPIO_STATE GPIOState;
    u32 State;                  // APM BIOS connection
    u32 PState;
    u32 bAPMEnabled;
    u32 bAPMEngaged;
    u32 APMEntry16;
    u32 APMEntry32;
    SysTimer PMTimer;
    u32 uiPMTimerCounterBase;   // 0 or 0x800000, toggled at each overflow
    u32 uiCurrentTimer;
    u32 uiStoredTimer;
    u32 uiFirmwareWakingVector;
    u32 uSleepingState;         // 1 or 3 while a sleep request is served
    u32 uPrevSleepingState;
};

// PowerManChanged item codes: the LPC register whose value each carries.
enum PowerManItem : u32 {
    PM_ITEM_PMBASE = 0x123,
    PM_ITEM_ACPI_CNTL = 0x124,
    PM_ITEM_GEN_PMCON_1 = 0x125,
    PM_ITEM_GEN_PMCON_2 = 0x126,
    PM_ITEM_GEN_PMCON_3 = 0x127,
    PM_ITEM_GPI_ROUT = 0x128,
    PM_ITEM_TRP_FWD_EN = 0x129,
    PM_ITEM_MON_TRP_RNG = 0x12A,     // 0x12A-0x12D, then the mask 0x12E
    PM_ITEM_MON_TRP_MSK = 0x12E,
    PM_ITEM_GPIO_BASE = 0x12F,
    PM_ITEM_GPIO_CNTL = 0x130,
    PM_ITEM_TCO_CNTL = 0x131,
};

// Power events of the devices.
constexpr u32 POWER_EVENT_DEVICE_LIMIT = 0x5000;     // below: DEVACT_STS bits
constexpr u32 POWER_EVENT_RTC = 0x5001;
constexpr u32 POWER_EVENT_POWER_BUTTON = 0x5002;
constexpr u32 POWER_EVENT_SLEEP_BUTTON = 0x5003;

// The power management's state, its row's state record.
extern PowerManState g_PowerManState;

} // namespace Mon
