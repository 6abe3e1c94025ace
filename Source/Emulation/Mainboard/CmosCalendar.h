// The clock's calendar on its stored registers (BCD, 24-hour): the
// one-second advance when the monitor keeps the time, the alarm match and
// distance, and the guest's view of a time byte in the data mode and hour
// form register 0x0B selects.
//
// Every byte may hold whatever the guest wrote; none of these reaches past
// a table for it.
#pragma once

#include "MonTypes.h"

namespace Mon {

// 10 x high digit + low digit, whatever the digits hold.
inline u32 CmosFromBcd(u8 value) { return (value >> 4) * 10u + (value & 0xF); }
// value below 100.
inline u8 CmosToBcd(u32 value) { return (u8)(((value / 10) << 4) | (value % 10)); }

// An alarm byte with bits 7 and 6 set matches any value.
constexpr u8 CMOS_ALARM_ANY = 0xC0;

// One second on: seconds, minutes, hours, then the date with the month's
// length (Gregorian leap years), the year and the century.
void CmosCalendarAdvanceSecond(u8* regs);
// Whether seconds, minutes and hours each equal their alarm byte or the
// alarm byte is "any".
bool CmosCalendarAlarmMatches(const u8* regs);
// (alarm - time) in seconds, modulo one day.
u32 CmosCalendarSecondsToAlarm(const u8* regs);

// Whether the index holds a time, date or alarm byte, which the guest sees
// in the form register 0x0B selects.
bool CmosIsTimeByte(u32 index);
// The stored byte as the guest reads it, and the guest's byte as stored.
u8 CmosToGuestForm(u32 index, u8 stored, u8 regB);
u8 CmosFromGuestForm(u32 index, u8 written, u8 regB);

} // namespace Mon
