// The translator's statistics: per stub kind how often a stub was placed,
// ran and was taken over by the monitor, and its environment counters. The
// page is also mapped into the frames window, where the stub bodies count
// their own runs at fixed positions.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 RE_STAT_ROWS = 55;
constexpr u32 RE_STAT_SUM_ROW = 54;
constexpr u32 RE_STAT_COLUMNS = 7;
constexpr u32 RE_STAT_ENV_COUNTERS = 20;
constexpr u32 RE_STAT_ENV_NAMED = 19;      // the last is counted but never printed

// Columns.
constexpr u32 RE_STAT_PLACED = 0;
constexpr u32 RE_STAT_EXEC = 1;
constexpr u32 RE_STAT_ROLL = 2;

// Environment counters.
enum ReStatEnv : u32 {
    RE_ENV_CR_PG_EMUL = 0,
    RE_ENV_BLOCKS_CREATED = 1,
    RE_ENV_BLOCKS_DELETED = 2,
    RE_ENV_BLOCKS_MAPPED = 3,
    RE_ENV_BLOCKS_UNMAPPED = 4,
    RE_ENV_G_PAGES_CREATED = 5,
    RE_ENV_L_PAGES_CREATED = 6,
    RE_ENV_PAGES_DELETED = 7,
    RE_ENV_PAGES_MAPPED = 8,
    RE_ENV_PAGES_UNMAPPED = 9,
    RE_ENV_WRITES = 10,
    RE_ENV_INV_TOTAL = 11,
    RE_ENV_CACHE_OVERFLOW = 13,
    RE_ENV_16BIT_OVERFLOW = 14,
    RE_ENV_PAGE_FAULTS = 15,
    RE_ENV_FAST_RESTART = 16,
    RE_ENV_SWITCH_16_16 = 17,
    RE_ENV_SWITCH_16_32 = 18,
};

struct alignas(PAGE_SIZE) ReStatPageLayout {
    u32 aStub[RE_STAT_ROWS][RE_STAT_COLUMNS];
    u8 _rsv604[0x6C0 - RE_STAT_ROWS * RE_STAT_COLUMNS * 4];
    u32 aEnv[RE_STAT_ENV_COUNTERS];
    u8 _rsv710[PAGE_SIZE - 0x710];
};
static_assert(sizeof(ReStatPageLayout) == PAGE_SIZE, "one page");
extern ReStatPageLayout ReStatPage;

void ReStatIncStub(u32 kind, u32 counter);
void ReStatIncEnv(u32 index);
void ReStatInit();
const char* ReStatKindName(u32 kind);
void ReStatDump();

} // namespace Mon
