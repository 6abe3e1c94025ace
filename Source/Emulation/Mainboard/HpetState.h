// The types of Hpet.h, by value in monitor state: the prototypes stay
// in Hpet.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/Time/VirtTimeState.h"
#include "Emulation/Mainboard/DevIrqState.h"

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

// g_HpetState.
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

// The HPET's state, its row's state record.
extern HpetState g_HpetState;

} // namespace Mon
