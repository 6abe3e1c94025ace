// Virtual-time timers in the state image: a timer is saved as its words
// without its list links. Loading stops the timer the start-up queued and,
// once the expiry is in, queues it again when it was queued at the save.
#pragma once

#include <stddef.h>
#include "MonTypes.h"
#include "Core/Sare/SareItem.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/RealTimeState.h"

namespace Mon {

// Loader of a timer's Flags: stops the timer, then takes the saved flags.
u32 SareTimerFlagsLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr);
// After the expiry loaded: a timer saved queued joins the list in expiry order.
u32 SareTimerExpiryLoaded(u32 index, void* dest, u32 size);

// The five records of a SysTimer at byte offset off of the record; Flags
// first, the expiry last.
#define SARE_TIMER_AT(name, off)                                                                                   \
    ::Mon::SareClassField(name ".Flags", (off) + offsetof(::Mon::SysTimer, Flags), 4, ::Mon::ClassField,          \
                          ::Mon::SareTimerFlagsLoader),                                                            \
        ::Mon::SareClassField(name ".Vcpu", (off) + offsetof(::Mon::SysTimer, Vcpu), 4),                           \
        ::Mon::SareClassField(name ".InitCounter", (off) + offsetof(::Mon::SysTimer, InitCounter), 8),             \
        ::Mon::SareClassField(name ".NextTimePoint", (off) + offsetof(::Mon::SysTimer, NextTimePoint), 8),         \
        ::Mon::SareClassField(name ".ExpirationTime", (off) + offsetof(::Mon::SysTimer, ExpirationTime), 8,        \
                              ::Mon::ClassField, nullptr, ::Mon::SareTimerExpiryLoaded)
#define SARE_TIMER(Type, member) SARE_TIMER_AT(#Type "::" #member, offsetof(Type, member))
constexpr u32 SARE_TIMER_RECORDS = 5;

// A host-time timer: its period and whether it ran. One that ran at the
// save runs again after the load for a whole period of host time, which
// the image does not carry.
u32 SareRTimerLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr);
#define SARE_RTIMER_AT(name, off)                                                                              \
    ::Mon::SareClassField(name, (off) + offsetof(::Mon::RTimer, uPeriod),                                     \
                          offsetof(::Mon::RTimer, Flags) + sizeof(::Mon::u32) - offsetof(::Mon::RTimer, uPeriod), \
                          ::Mon::ClassField, ::Mon::SareRTimerLoader)
#define SARE_RTIMER(Type, member) SARE_RTIMER_AT(#Type "::" #member, offsetof(Type, member))

// The current virtual time as the image keeps it: the word at 0x900 of the
// monitor's HYPMON_DATA buffer (the index is not used).
void* GetGuestTimePtr(u32);

// Virtual time and the monitor's timers: the table and its record count.
constexpr u32 SARE_SYSTEM_TIMERS_RECORDS = 3;
extern const SareItem g_SystemTimersSys[SARE_SYSTEM_TIMERS_RECORDS + 2];

} // namespace Mon
