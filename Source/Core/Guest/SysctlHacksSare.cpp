// The fast system-call cells and the guest workarounds in the state image,
// inside the main table.
#include <stddef.h>
#include "Core/Guest/FastSysctl.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Guest/GuestSare.h"
#include "Core/MonStateRecord.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

// Adapts GuestHacksControlStackAfterLoad to the callback form the checked table start takes; its
// arguments are ignored and its result is passed on unchanged.
u32 WatchPagesLoaded(u32, void*, u32) { return GuestHacksControlStackAfterLoad(); }

const SareItem g_MonState_GuestHacks_ControlStack[] = {
    SARE_START_CHECKED(g_MonState_GuestHacks_ControlStack, &g_GuestHacks.ControlStack, fSubSysBase,
                       WatchPagesLoaded),
    SARE_MEMBER(GuestHacksControlStack, uWatchPagesCounter),
    SARE_MEMBER(GuestHacksControlStack, uWait),
    SARE_MEMBER(GuestHacksControlStack, uMappedWatchPgInd),
    SARE_MEMBER(GuestHacksControlStack, bNeedUnmap),
    SARE_MEMBER(GuestHacksControlStack, WatchPagesListElem),
    SARE_END(g_MonState_GuestHacks_ControlStack),
};

// The start address is null because the members are offsets within one cell, not places in a fixed
// object; GetFastSysPatched supplies the cell for an index.
const SareItem g_FastSysPatched_Element[] = {
    SARE_START(g_FastSysPatched_Element, nullptr, 0),
    SARE_MEMBER(SYSCTL_PATCHED, lin_addr),
    SARE_MEMBER(SYSCTL_PATCHED, cpl),
    SARE_MEMBER(SYSCTL_PATCHED, emu_op1),
    SARE_MEMBER(SYSCTL_PATCHED, patch_op1),
    SARE_END(g_FastSysPatched_Element),
};

} // namespace

SARE_ARRAY_ELEMENT_TABLE(g_FastSysPatched_Element);

// No common base is needed, since each field gives its own address. The countdown's record name
// and its storage differ: the value lives in MonState.AsyncEvents.
const SareItem g_MonState_GuestHacks[] = {
    SARE_START(g_MonState_GuestHacks, nullptr, 0),
    SareSubSystem("g_MonState_GuestHacks_ControlStack", g_MonState_GuestHacks_ControlStack),
    SarePlaceholder(),
    SareField("MonState.GuestHacks.SolarisRdtsc.ulRdtsc_guest_value", &g_GuestHacks.SolarisRdtsc.ulRdtsc_guest_value,
              8),
    SareField("MonState.GuestHacks.uZeroPageHackCountdown", &MonState.AsyncEvents.HackCountdown, 8),
    SARE_END(g_MonState_GuestHacks),
};
// Adding or removing a record needs GUEST_HACKS_SARE_RECORDS changed with it, or the build stops
// here.
static_assert(SareRecordCount(g_MonState_GuestHacks) == GUEST_HACKS_SARE_RECORDS);

// Null marks the end of the cells: FAST_SYSCTL_CELLS itself is already out of range.
void* GetFastSysPatched(u32 index) { return index < FAST_SYSCTL_CELLS ? &g_FastSysPatched[index] : nullptr; }

} // namespace Mon
