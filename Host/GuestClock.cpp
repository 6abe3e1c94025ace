#include "GuestClock.h"

#include <cstring>
#include <ctime>

#include "Core/HostLink/AppCall.h"

namespace Host {

int64_t GuestClock::RealNow() { return static_cast<int64_t>(std::time(nullptr)); }

bool GuestClock::Serve(uint32_t api, uint8_t* payload, uint32_t bytes)
{
    const bool local = api == Mon::API_GET_LOCAL_TIME;
    if ((!local && api != Mon::API_GET_SYSTEM_TIME) || bytes < sizeof(Mon::RtcHostTime))
        return false;
    Mon::RtcHostTime t;
    std::memcpy(&t, payload, sizeof t);
    std::lock_guard<std::mutex> g(m_mutex);
    int64_t& offset = local ? m_localOffset : m_systemOffset;
    const int64_t now = m_now();
    if (t.uSet == Mon::RTC_HOST_TIME_SET) {
        std::tm set{};
        set.tm_sec = t.iSecond;
        set.tm_min = t.iMinute;
        set.tm_hour = t.iHour;
        set.tm_mday = t.iDayOfMonth;
        set.tm_mon = t.iMonth;
        set.tm_year = t.iYear;
        set.tm_isdst = -1;
        const std::time_t wanted = local ? std::mktime(&set) : timegm(&set);
        // A date the C library cannot place leaves the clock as it was.
        if (wanted != static_cast<std::time_t>(-1))
            offset = static_cast<int64_t>(wanted) - now;
        return true;
    }
    const std::time_t shown = static_cast<std::time_t>(now + offset);
    std::tm tm{};
    if (!(local ? localtime_r(&shown, &tm) : gmtime_r(&shown, &tm)))
        return true;
    std::memset(&t, 0, sizeof t);
    t.uTimeStamp = static_cast<uint32_t>(now);
    t.iSecond = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    t.iMinute = tm.tm_min;
    t.iHour = tm.tm_hour;
    t.iDayOfMonth = tm.tm_mday;
    t.iMonth = tm.tm_mon;
    t.iYear = tm.tm_year;
    t.iDayOfWeek = tm.tm_wday;
    std::memcpy(payload, &t, sizeof t);
    return true;
}

int64_t GuestClock::Offset(uint32_t api) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return api == Mon::API_GET_LOCAL_TIME ? m_localOffset : m_systemOffset;
}

} // namespace Host
