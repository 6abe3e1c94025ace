// The instruction table, generated from the instruction list with its
// consistency checks, and the condition test of Jcc, SETcc, CMOVcc and
// LOOPcc.
#include "Dc/InstrTable.h"
#include "Diag.h"
#include "Hw.h"
#include "Emulation/Cpu-64/EmHandlers.h"

namespace Mon {

constexpr DcInstrIdEntry g_DcInstrIdTable[DC_INSTR_COUNT] = {
#define DC_INSTR_ENTRY(id, name, handler, mnemonic, attributes, checks, feature, cost, state) \
    {id, handler, mnemonic, attributes, checks, cost, feature},
    DC_INSTR_LIST(DC_INSTR_ENTRY)
#undef DC_INSTR_ENTRY
};

// In DcFeature order.
constexpr DcFeatureBit g_DcFeatureBits[DC_FEAT_COUNT] = {
    {DC_CPUID_1_EDX, 0, nullptr},
    {DC_CPUID_1_EDX, 1u << 15,
     [](u32 value, u32 mask) { OutputToLog(1, "cmov is not supported by CPU (%#x:%#x)", value, mask); }},
    {DC_CPUID_1_ECX, 1u << 23,
     [](u32 value, u32 mask) { OutputToLog(1, "[Em_POPCNT_func] POPCNT not supported -> #UD(%x,%x)", value, mask); }},
    {DC_CPUID_1_ECX, 1u << 30, [](u32, u32) { OutputToLog(1, "[Rdrand] Not supported by CPU -> #UD"); }},
    {DC_CPUID_X1_EDX, 1u << 31,
     [](u32 value, u32 mask) {
         OutputToLog(1, "[AmdCheckException]\t\tAMD 3DNow! not supported! (%x,%x)", value, mask);
     }},
    {DC_CPUID_1_EDX, 1u << 19,
     [](u32, u32) { OutputToLog(1, "[CLFLUSH] Generated #UD because command is not supported"); }},
};

namespace {

enum HandlerState : u8 { BUILT, NOT_BUILT, SHARED };

struct HandlerRow {
    const char* pszName;
    HandlerState eState;
};

constexpr HandlerRow kHandlerRows[DC_INSTR_COUNT] = {
#define DC_INSTR_HANDLER(id, name, handler, mnemonic, attributes, checks, feature, cost, state) {#handler, state},
    DC_INSTR_LIST(DC_INSTR_HANDLER)
#undef DC_INSTR_HANDLER
};

constexpr bool SameName(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// The rows in identifier order with no gap, so that an identifier indexes
// its row.
constexpr bool IdentifiersAreIndexes()
{
    for (u32 i = 0; i < DC_INSTR_COUNT; i++)
        if (g_DcInstrIdTable[i].uId != i)
            return false;
    return true;
}

// Only the bits the checks know, and attributes within the 16 bits that
// DcGetInstrFlags hands out.
constexpr bool FlagsAreKnown()
{
    for (const DcInstrIdEntry& e : g_DcInstrIdTable)
        if ((e.uCheckFlags & ~DC_CHK_ALL) || e.uAttributes > 0xFFFF)
            return false;
    return true;
}

// A handler belongs to its first row; a later row with the same handler is
// marked SHARED, so that EmNotBuilt.cpp defines each stub once.
constexpr bool HandlersAreOwned()
{
    for (u32 i = 0; i < DC_INSTR_COUNT; i++) {
        bool earlier = false;
        for (u32 j = 0; j < i; j++)
            earlier = earlier || SameName(kHandlerRows[j].pszName, kHandlerRows[i].pszName);
        if (earlier != (kHandlerRows[i].eState == SHARED))
            return false;
    }
    return true;
}

static_assert(IdentifiersAreIndexes(), "the instruction list is in identifier order without gaps");
static_assert(FlagsAreKnown(), "a row has a check flag that nothing tests or an attribute above 16 bits");
static_assert(HandlersAreOwned(), "a handler of two rows is marked SHARED in the later row only");

// Every feature has its bit; the decoder checks features on the
// path of a single execution, so a repeated string row has none.
constexpr bool FeaturesAreKnown()
{
    for (u32 i = 1; i < DC_FEAT_COUNT; i++)
        if (!g_DcFeatureBits[i].uBit)
            return false;
    for (const DcInstrIdEntry& e : g_DcInstrIdTable)
        if (e.uFeature >= DC_FEAT_COUNT || (e.uFeature && (e.uCheckFlags & DC_CHK_REPEATABLE)))
            return false;
    return true;
}

static_assert(FeaturesAreKnown(), "a feature without its bit, or a repeated string row with a feature");

} // namespace

} // namespace Mon
