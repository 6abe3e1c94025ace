// The SMC in the state image: its key table, the transfer in progress and
// the current entry, which the image holds as its index.
#include "Emulation/Mainboard/SmcRow.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

// The current entry's index in the table, or all ones for none.
u32 g_SmcCurrEntryIndex;

u32 SmcBeforeSuspend()
{
    const SmcRecord& s = g_SmcState;
    g_SmcCurrEntryIndex = s.CurrEntry ? (u32)(s.CurrEntry - s.Entry) : ~0u;
    return 0;
}

// Lengths and positions index the entries' bytes and the table.
u32 SmcLoaded(u32, void*, u32)
{
    SmcRecord& s = g_SmcState;
    if (s.MaxEntry > SMC_MAX_ENTRIES || s.CurrOffs >= sizeof s.CurrKey)
        return 0;
    for (const SMC_ENTRY& e : s.Entry)
        if (e.ValLen > SMC_VALUE_BYTES)
            return 0;
    if (g_SmcCurrEntryIndex == ~0u) {
        s.CurrEntry = nullptr;
        return 1;
    }
    if (g_SmcCurrEntryIndex >= s.MaxEntry)
        return 0;
    s.CurrEntry = &s.Entry[g_SmcCurrEntryIndex];
    return 1;
}

} // namespace

const SareItem g_Emulate_SmcState[] = {
    SARE_START_CHECKED(g_Emulate_SmcState, &g_SmcState, fSubSysBase, SmcLoaded),
    SareCallbackItem("SmcBeforeSuspend", SmcBeforeSuspend, SARE_PHASE_BEFORE_SUSPEND),
    SARE_MEMBER(SmcRecord, Entry),
    SARE_MEMBER(SmcRecord, CurrKey),
    SARE_MEMBER(SmcRecord, CurrOffs),
    SARE_MEMBER(SmcRecord, MaxEntry),
    SARE_MEMBER(SmcRecord, State),
    SARE_MEMBER(SmcRecord, Cmd),
    SARE_MEMBER(SmcRecord, Status),
    SareField("g_i_SmcState_CurrEntry_Index", &g_SmcCurrEntryIndex, 4),
    SARE_END(g_Emulate_SmcState),
};
static_assert(SareRecordCount(g_Emulate_SmcState) == SMC_SARE_RECORDS);

} // namespace Mon
