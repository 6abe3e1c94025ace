// Values of items that older monitors saved and this one no longer keeps:
// they land in one record, cleared before each load, and the devices'
// after-resume steps convert them for images of those versions.
#pragma once

#include "MonTypes.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

// The soft versions below which an image holds the older forms.
constexpr u32 SARE_SOFT_PIT_INPUT_COUNT = 0x3003d;   // a stopped channel's count only in its timer
constexpr u32 SARE_SOFT_PIT_STATE_WORD = 0x3003e;    // the channel's state as nine words
constexpr u32 SARE_SOFT_HPET = 0x3005d;              // the HPET of the obsolete block
// Images of exactly this version carry the 64-bit patch window's deadline
// unset; it resumes at this many ticks.
constexpr u32 SARE_SOFT_WIN64_DEADLINE = 0x30017;
constexpr u32 SARE_WIN64_RESUMED_DEADLINE = 500;

// A PIT channel of an older image, in the order it saved them.
struct SareObsoletePit {
    u32 uPeriod;
    u32 uCounter;
    u32 uInWait;
    u32 uOutWait;
    u32 uChLatched;
    u32 uStLatched;
    u32 uModeBcd;
    u32 uGate;
    u32 uOut;
    u32 uActiveTimer;
    u32 uCntZeroed;
};
constexpr u32 SARE_OBSOLETE_PIT_CHANNELS = 3;
constexpr u32 SARE_OBSOLETE_HPET_TIMERS = 8;

struct SareObsoleteHpetTimer {
    u64 uConf;
    u64 uComparator;
};

struct SareObsoleteStuff {
    SareObsoletePit Pit[SARE_OBSOLETE_PIT_CHANNELS];
    u64 uHpetConf;
    u64 uHpetIntSts;
    u64 uHpetCounter;                // in the older 10 MHz ticks
    SareObsoleteHpetTimer HpetTimers[SARE_OBSOLETE_HPET_TIMERS];
    u64 uHpetPeriodic[SARE_OBSOLETE_HPET_TIMERS];
};
extern SareObsoleteStuff SaReObsoleteStuff;

// The record's table, a subsystem of the main table.
constexpr u32 SARE_OBSOLETE_RECORDS = 7;
extern const SareItem g_SaReObsoleteStuff[SARE_OBSOLETE_RECORDS + 2];

} // namespace Mon
