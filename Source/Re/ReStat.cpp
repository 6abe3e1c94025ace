/*
 * Counts what happens to each stub kind and to the translator as a whole, and writes the totals to
 * the log. The two increment functions add to plain counters in ReStatPage, and a row or index
 * outside its array aborts the monitor. ReStatDump derives the remaining columns in that same
 * page, prints it and clears it, so each dump covers the time since the last clearing.
 */
#include "Re/ReStat.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Re/ReRecov.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStat"

namespace Mon {

ReStatPageLayout ReStatPage;

namespace {

// Lets several calls build one log line; line ends are then written explicitly in the formats.
constexpr u32 LOG_BARE = LOG_NO_LINE_END | LOG_NO_VCPU_PREFIX;

// The dump pairs name i with aEnv[i], so the order must follow ReStatEnv. Entry 12 has a name but
// no enumerator.
const char* const kEnvNames[RE_STAT_ENV_NAMED] = {
    "cr.pg. inst emul",    "blocks   created",    "blocks   deleted",    "blocks    mapped",
    "blocks  unmapped",    "g.pages  created",    "l.pages  created",    "pages    deleted",
    "pages     mapped",    "pages   unmapped",    "writes to pages ",    "buf inv total      ",
    "buf inv by gp thsld", "buf inv by ovfl    ", "16-bit dyn buf ovfl", "re page faults     ",
    "re fast restart    ", "16 <--> 16 switch  ", "16 <--> 32 switch  ",
};

// Columns 0 to 2 are counted; 3 to 6 are computed by the dump.
const char* const kColumnNames[RE_STAT_COLUMNS] = {"placed", "exec", "roll", "nat", "weight", "nat %", "roll %"};

const char* const kFastSysNames[4] = {"sysenter", "sysexit", "iretd", "stub"};

void PrintValue(u32 v)
{
    // Each form fills 11 characters, to line up with the headings. Scaling truncates: 12345678
    // prints as 12 m, 9999999 as 9999 k.
    if (v >= 10000000)
        OutputToLog(LOG_BARE, "%9u m", v / 1000000);
    else if (v >= 10000)
        OutputToLog(LOG_BARE, "%9u k", v / 1000);
    else if (v)
        OutputToLog(LOG_BARE, "%11u", v);
    else
        OutputToLog(LOG_BARE, "%11s", "-");
}

} // namespace

void ReStatIncStub(u32 kind, u32 counter)
{
    if (!MonState.Param.bReEnable)
        return;
    // The sum row is accepted as a kind: rolls without a known recovery entry are counted there.
    if (kind > RE_STAT_SUM_ROW)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "RE_PANIC@8.3(%u,%u)", kind, RE_STAT_SUM_ROW);
    if (counter >= RE_STAT_COLUMNS)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "RE_PANIC@8.4(%u,%u)", counter, RE_STAT_COLUMNS);
    ReStatPage.aStub[kind][counter]++;
}

void ReStatIncEnv(u32 index)
{
    if (index >= RE_STAT_ENV_COUNTERS)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "RE_PANIC@8.5(%u,%u)", index, RE_STAT_ENV_COUNTERS - 1);
    ReStatPage.aEnv[index]++;
}

// The page reaches the frames window with the window's layout.
void ReStatInit()
{
    memset(ReStatPage.aStub, 0, sizeof ReStatPage.aStub);
    memset(ReStatPage.aEnv, 0, RE_STAT_ENV_NAMED * sizeof(u32));
}

const char* ReStatKindName(u32 kind)
{
    if (!g_ReTranslator.m_bReInitialized)
        return "undefined";
    if (kind == RE_KIND_GUEST_CODE)
        return "undef";
    if (kind == RE_STAT_SUM_ROW)
        return "sum";
    const ReRecovTable* table = g_ReTranslator.m_pRecovTable;
    // The bound keeps a kind without a table slot from reading past apStubs.
    const ReStubType* type = table && kind < RE_STUB_KINDS ? table->apStubs[kind] : nullptr;
    return type ? type->szName : "disabled";
}

void ReStatDump()
{
    if (!g_ReTranslator.m_bReInitialized)
        return;
    u32(*rows)[RE_STAT_COLUMNS] = ReStatPage.aStub;
    for (u32 k = 0; k < RE_STAT_ROWS; k++) {
        u32* r = rows[k];
        // With 200 runs and 50 rolls, nat is 150, nat % 75 and roll % 25. More rolls than runs
        // give nat 0 instead of wrapping. The 64-bit products keep counts above 42949672 from
        // overflowing.
        r[3] = r[1] > r[2] ? r[1] - r[2] : 0;
        r[5] = r[1] ? (u32)((u64)r[3] * 100 / r[1]) : 0;
        r[6] = r[1] ? (u32)((u64)r[2] * 100 / r[1]) : 0;
        // The sum row comes last, so its own nat and percentages are recomputed from finished
        // totals, replacing the added-up ones.
        if (k < RE_STAT_SUM_ROW)
            for (u32 c = 0; c < RE_STAT_COLUMNS; c++)
                rows[RE_STAT_SUM_ROW][c] += r[c];
    }
    // Weight needs the total of all runs, hence a second pass.
    const u32 total = rows[RE_STAT_SUM_ROW][1];
    for (u32 k = 0; k < RE_STAT_SUM_ROW; k++)
        rows[k][4] = total ? (u32)((u64)rows[k][1] * 100 / total) : 0;

    OutputToLog(0, "<restubstat>");
    OutputToLog(LOG_BARE, "%-11s", "* CURRENT");
    for (const char* name : kColumnNames)
        OutputToLog(LOG_BARE, "%11s", name);
    for (u32 k = 0; k < RE_STAT_ROWS; k++) {
        OutputToLog(LOG_BARE, "\n%-11s", ReStatKindName(k));
        for (u32 c = 0; c < RE_STAT_COLUMNS; c++)
            PrintValue(rows[k][c]);
    }
    OutputToLog(LOG_BARE, "\n\n");
    OutputToLog(0, "Retranslator env stat:");
    for (u32 i = 0; i < RE_STAT_ENV_NAMED; i++)
        OutputToLog(LOG_BARE, "    %20s = %10u \n", kEnvNames[i], ReStatPage.aEnv[i]);
    if (g_ReTranslator.m_bOpt) {
        OutputToLog(0, "Fast sysctl:");
        for (u32 i = 0; i < 4; i++)
            OutputToLog(LOG_BARE, "    %20s = %10u \n", kFastSysNames[i], g_ReTranslator.m_aFastSysCount[i]);
    }
    OutputToLog(0, "</restubstat>");

    // The derived columns and the sum row must go too, since the next dump adds onto the sum row.
    memset(ReStatPage.aStub, 0, sizeof ReStatPage.aStub);
    memset(ReStatPage.aEnv, 0, RE_STAT_ENV_NAMED * sizeof(u32));
    if (g_ReTranslator.m_bOpt)
        memset(g_ReTranslator.m_aFastSysCount, 0, sizeof g_ReTranslator.m_aFastSysCount);
}

} // namespace Mon
