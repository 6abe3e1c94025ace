// The high-precision event timer: one register page with a 64-bit main
// counter at 16 MHz derived from virtual time, and eight comparators, each
// a virtual-time timer, interrupting through the shared IRQ sources (with
// legacy replacement onto IRQ 0 and 8) or by FSB messages. It exists on a
// platform whose flags say HPET present.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/PhyMemTypes.h"
#include "Core/VirtTime.h"
#include "Emulation/Mainboard/DevIrq.h"

namespace Mon {

constexpr u32 HPET_TIMERS = 8;
constexpr u64 HPET_BASE = 0xFED00000;
constexpr u32 HPET_FIRST_PAGE = 0xFED00;
constexpr u64 HPET_TICKS_PER_USEC = 16;

// Register offsets.
constexpr u32 HPET_REG_CAPS = 0x000;
constexpr u32 HPET_REG_CONF = 0x010;
constexpr u32 HPET_REG_STATUS = 0x020;
constexpr u32 HPET_REG_COUNTER = 0x0F0;
constexpr u32 HPET_REG_TIMER0 = 0x100;
constexpr u32 HPET_TIMER_STRIDE = 0x20;
constexpr u32 HPET_TIMER_CONF = 0x00;
constexpr u32 HPET_TIMER_COMPARATOR = 0x08;
constexpr u32 HPET_TIMER_FSB = 0x10;

// Conf.
constexpr u64 HPET_CONF_ENABLE = 0x1;
constexpr u64 HPET_CONF_LEGACY = 0x2;

// HPET_TIMER::ConfCaps.
constexpr u64 HPET_TN_LEVEL = 0x2;
constexpr u64 HPET_TN_INT_ENABLE = 0x4;
constexpr u64 HPET_TN_PERIODIC = 0x8;
constexpr u64 HPET_TN_PERIODIC_CAP = 0x10;
constexpr u64 HPET_TN_64BIT_CAP = 0x20;
constexpr u64 HPET_TN_VALUE_SET = 0x40;
constexpr u64 HPET_TN_32BIT = 0x100;
constexpr u32 HPET_TN_ROUTE_SHIFT = 9;
constexpr u64 HPET_TN_ROUTE_MASK = 0x1F << HPET_TN_ROUTE_SHIFT;
constexpr u64 HPET_TN_FSB = 0x4000;
constexpr u64 HPET_TN_FSB_CAP = 0x8000;
constexpr u32 HPET_TN_ROUTE_CAP_SHIFT = 32;

struct HPET_TIMER {
    u64 ConfCaps;
    u64 Comparator;
    u64 FsbIntRoute;            // data in bits 0-31, address in bits 32-63
    u64 Period;                 // the periodic increment
    DevIrqInfo IrqInf;
    SysTimer CmpTimer;
    u64 LastFireTime;           // the last expiry that was not re-armed
};

// MonState.Emulate.Hpet.
struct HpetState {
    u64 CapsId;
    u64 Conf;
    volatile u64 IntSts;
    u64 MainCnt;                // as of CntStartTime
    HPET_TIMER HpetTimers[HPET_TIMERS];
    PhyPageInfo PageInfo;
    u32 Hptc;                   // the HPTC value the mapping follows
    u64 CntStartTime;
    SpinLock Lock;
    u32 LazyTimers;             // periodic timers without interrupt, not re-armed
};

// The chipset's HPTC register (enable bit 7, page select bits 0-1), in the
// LPC bridge's root-complex window; its writer calls HpetRemap.
u32& ChipsetHptc();

void HpetInit();
// Applies a changed HPTC to the page's mapping.
void HpetRemap();
u32 HpetReadWriteFunc(u32 page, u32 offset, void* data, u32 size, u32 operation, void* registration);
u32 HpetTimerHandler(u64 now, u64 timer);

// Bits 0-1 (enable, legacy replacement) of the general configuration:
// while nonzero, neither the PIT raises IRQ 0 nor the real-time clock
// IRQ 8.
u64 HpetGeneralConfigActive();

} // namespace Mon
