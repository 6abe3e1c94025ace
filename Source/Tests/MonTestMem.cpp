// Run-time self-tests of guest memory, switched on by settings: the
// corruption test writes a pattern over guest RAM through the page cache
// and checks it back; the locking test brings every swap page in from the
// host and gives it back, region by region, for a number of iterations.
// Both end the virtual machine when they are done: they are tools for test
// runs.
#include "Tests/MonTestMem.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Paging/SystemFlags.h"

#define MON_SOURCE_FILE "Tests\\MonTestMem"

namespace Mon {

namespace {

constexpr u32 TEST_WORD = 0x200000;
constexpr u32 TEST_PAGE_SUM = 0x80000000;     // 1024 words of TEST_WORD
constexpr u32 WORDS_PER_PAGE = PAGE_SIZE / 4;
constexpr u32 COUNT_LOG_STEP = 1000;

// The locking test. Regions are swap indices; both cursors move forward,
// so the locked regions are always the uLockedRegionCount regions that
// follow the unlock cursor. They are kept as that window rather than on a
// list through the swap records, whose links belong to the working set.
struct MonTestMemState {
    u32 uRegionCount;
    u32 uLockedRegionCount;
    u32 uUnlockCursor;
    u32 uLockCursor;
} s_TestState;

// The page's monitor mapping, or null for a page with nothing to test.
u32* TestPageMap(u32 page)
{
    if (PhyMemFindRange(page) == &OutPhyMemRange)
        return nullptr;
    return (u32*)PhyPageCacheMapPage(page, 0);
}

u32 NextRegion(u32 cursor) { return (cursor + 1) % s_TestState.uRegionCount; }
u32 PrevRegion(u32 cursor) { return (cursor + s_TestState.uRegionCount - 1) % s_TestState.uRegionCount; }

// Gives the region after the unlock cursor back to the host; false when
// it is not locked (the cursor stays).
bool UnlockNext()
{
    MonTestMemState& t = s_TestState;
    t.uUnlockCursor = NextRegion(t.uUnlockCursor);
    if (t.uLockedRegionCount == 0) {
        t.uUnlockCursor = PrevRegion(t.uUnlockCursor);
        return false;
    }
    SwapPageInfo* record = &PpRecords()[t.uUnlockCursor];
    PpUnlockPagesToHost(&record, 1, 0);
    t.uLockedRegionCount--;
    return true;
}

void MonTestMemInit()
{
    OutputToLog(0, "MonTestMem: MonTestMem_Init");
    s_TestState = {};
}

void MonTestMemExecute()
{
    MonTestMemState& t = s_TestState;
    OutputToLog(0, "MonTestMem: MonTestMem_Execute --> lock");
    for (u32 k = 0; k < t.uRegionCount; k++) {
        if (t.uLockedRegionCount % COUNT_LOG_STEP == 0)
            OutputToLog(0, "MonTestMem: s_TestState.uLockedRegionCount=%u", t.uLockedRegionCount);
        bool locked = false;
        if (t.uLockedRegionCount < t.uRegionCount) {
            t.uLockCursor = NextRegion(t.uLockCursor);
            // A host page is a locked region; all ones is a refusal.
            locked = PpLockSwapPageForAccess(t.uLockCursor, PP_FETCH_DIRTY) != PHY_NO_HOST_PAGE;
            if (locked)
                t.uLockedRegionCount++;
            else
                t.uLockCursor = PrevRegion(t.uLockCursor);
        }
        if (!locked) {
            OutputToLog(0, "MonTestMem: Lock Failed (!)");
            if (t.uLockedRegionCount)
                UnlockNext();
        }
    }
    OutputToLog(0, "MonTestMem: MonTestMem_Execute --> unlock");
    while (t.uLockedRegionCount) {
        if (t.uLockedRegionCount % COUNT_LOG_STEP == 0)
            OutputToLog(0, "MonTestMem: s_TestState.uLockedRegionCount=%u", t.uLockedRegionCount);
        if (!UnlockNext())
            break;
    }
}

MON_NORETURN void MonTestMemDeinit()
{
    OutputToLog(0, "MonTestMem: MonTestMem_Deinit");
    while (s_TestState.uLockedRegionCount && UnlockNext()) {
    }
    s_TestState = {};
    MON_ABORT("PANIC@110.1");
}

} // namespace

void MonTestMemCorruption()
{
    if (!SystemFlagGetU32("kernel.test.mem_curruption", 0))
        return;
    u32 pages = MonState.Param.uGuestMemPages;
    if (pages > LOW_RAM_END)
        MON_ABORT("PANIC@110.2");
    for (u32 page = 0; page < pages; page++) {
        u32* words = TestPageMap(page);
        for (u32 k = 0; words && k < WORDS_PER_PAGE; k++)
            words[k] = TEST_WORD;
    }
    for (u32 page = 0; page < pages; page++) {
        const u32* words = TestPageMap(page);
        if (!words)
            continue;
        u32 sum = 0;
        for (u32 k = 0; k < WORDS_PER_PAGE; k++)
            sum += words[k];
        if (sum != TEST_PAGE_SUM)
            MON_ABORT("PANIC@110.3(0x%x,0x%x,0x%x)", page, sum, TEST_PAGE_SUM);
    }
    MON_ABORT("PANIC@110.4");
}

void MonTestMem()
{
    u32 iterations = SystemFlagGetU32("kernel.test.mem_locking", 0);
    if (!iterations)
        return;
    MonTestMemInit();
    for (u32 k = iterations; k-- > 0;) {
        OutputToLog(0, "MonTestMem: Iteration %u", k);
        s_TestState.uRegionCount = MonState.Param.uGuestMemTotalPages;
        if (s_TestState.uRegionCount)
            MonTestMemExecute();
    }
    MonTestMemDeinit();
}

void MonTestMemRun()
{
    MonTestMemCorruption();
    MonTestMem();
}

} // namespace Mon
