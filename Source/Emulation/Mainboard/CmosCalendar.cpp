#include "Emulation/Mainboard/CmosCalendar.h"
#include "Emulation/Mainboard/Cmos.h"

namespace Mon {

namespace {

constexpr u32 SECONDS_PER_DAY = 86400;
constexpr u32 MONTHS = 12;
constexpr u8 DAYS_IN_MONTH[MONTHS] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// A month byte the table does not know still has a length.
constexpr u32 DAYS_IN_UNKNOWN_MONTH = 31;
constexpr u8 HOUR_PM = 0x80;

bool IsBcd(u8 value) { return (value & 0xF) <= 9 && (value >> 4) <= 9; }

bool IsLeapYear(u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Counts the byte up while below last; otherwise it becomes first and the
// count carries.
bool CountUp(u8* regs, u32 index, u32 last, u8 first)
{
    const u32 value = CmosFromBcd(regs[index]);
    if (value < last) {
        regs[index] = CmosToBcd(value + 1);
        return false;
    }
    regs[index] = first;
    return true;
}

// The month byte as 1-12, or 0 when it is none of them.
u32 MonthOf(u8 value)
{
    const u32 month = CmosFromBcd(value);
    return IsBcd(value) && month >= 1 && month <= MONTHS ? month : 0;
}

u32 DaysInMonth(u32 month, u32 year)
{
    if (month == 0)
        return DAYS_IN_UNKNOWN_MONTH;
    return DAYS_IN_MONTH[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

void AdvanceDate(u8* regs)
{
    const u32 dayOfWeek = CmosFromBcd(regs[CMOS_DAY_OF_WEEK]);
    regs[CMOS_DAY_OF_WEEK] = dayOfWeek < 7 ? CmosToBcd(dayOfWeek + 1) : 1;

    const u32 year = CmosFromBcd(regs[CMOS_YEAR]) + 100 * CmosFromBcd(regs[CMOS_CENTURY]);
    const u32 month = MonthOf(regs[CMOS_MONTH]);
    if (!CountUp(regs, CMOS_DAY_OF_MONTH, DaysInMonth(month, year), 1))
        return;
    if (month == 0 || month < MONTHS) {
        regs[CMOS_MONTH] = CmosToBcd(month + 1);
        return;
    }
    regs[CMOS_MONTH] = 1;
    if (CountUp(regs, CMOS_YEAR, 99, 0))
        CountUp(regs, CMOS_CENTURY, 99, 0);
}

i32 SignedDifference(const u8* regs, u32 alarm, u32 time)
{
    return (i32)CmosFromBcd(regs[alarm]) - (i32)CmosFromBcd(regs[time]);
}

bool IsAlarm(u32 index)
{
    return index == CMOS_SECONDS_ALARM || index == CMOS_MINUTES_ALARM || index == CMOS_HOURS_ALARM;
}

bool IsHours(u32 index) { return index == CMOS_HOURS || index == CMOS_HOURS_ALARM; }

bool AlarmAny(u8 value) { return (value & CMOS_ALARM_ANY) == CMOS_ALARM_ANY; }

} // namespace

void CmosCalendarAdvanceSecond(u8* regs)
{
    if (CountUp(regs, CMOS_SECONDS, 59, 0) && CountUp(regs, CMOS_MINUTES, 59, 0) && CountUp(regs, CMOS_HOURS, 23, 0))
        AdvanceDate(regs);
}

bool CmosCalendarAlarmMatches(const u8* regs)
{
    constexpr u32 PAIRS[3][2] = {
        {CMOS_SECONDS_ALARM, CMOS_SECONDS}, {CMOS_MINUTES_ALARM, CMOS_MINUTES}, {CMOS_HOURS_ALARM, CMOS_HOURS}};
    for (const auto& pair : PAIRS) {
        const u8 alarm = regs[pair[0]];
        if (!AlarmAny(alarm) && alarm != regs[pair[1]])
            return false;
    }
    return true;
}

u32 CmosCalendarSecondsToAlarm(const u8* regs)
{
    const i64 seconds = 3600 * (i64)SignedDifference(regs, CMOS_HOURS_ALARM, CMOS_HOURS) +
                        60 * (i64)SignedDifference(regs, CMOS_MINUTES_ALARM, CMOS_MINUTES) +
                        SignedDifference(regs, CMOS_SECONDS_ALARM, CMOS_SECONDS);
    return (u32)(((seconds % SECONDS_PER_DAY) + SECONDS_PER_DAY) % SECONDS_PER_DAY);
}

bool CmosIsTimeByte(u32 index) { return index <= CMOS_YEAR || index == CMOS_CENTURY; }

u8 CmosToGuestForm(u32 index, u8 stored, u8 regB)
{
    if (IsAlarm(index) && AlarmAny(stored))
        return stored;
    const bool binary = regB & CMOS_B_BINARY;
    if (IsHours(index) && !(regB & CMOS_B_24_HOUR)) {
        const u32 hour = CmosFromBcd(stored);
        const u32 hour12 = hour % 12 == 0 ? 12 : hour % 12;
        return (u8)((binary ? hour12 : CmosToBcd(hour12)) | (hour % 24 >= 12 ? HOUR_PM : 0));
    }
    return binary ? (u8)CmosFromBcd(stored) : stored;
}

u8 CmosFromGuestForm(u32 index, u8 written, u8 regB)
{
    if (IsAlarm(index) && AlarmAny(written))
        return written;
    const bool binary = regB & CMOS_B_BINARY;
    if (IsHours(index) && !(regB & CMOS_B_24_HOUR)) {
        const u8 hour12 = written & (u8)~HOUR_PM;
        const u32 hour = (binary ? hour12 : CmosFromBcd(hour12)) % 12 + ((written & HOUR_PM) ? 12 : 0);
        return CmosToBcd(hour);
    }
    return binary ? CmosToBcd(written % 100) : written;
}

} // namespace Mon
