// The guest's real-time clock as the host keeps it: the monitor's time
// requests are answered from the host's real clock, in local time for
// API_GET_LOCAL_TIME and in UTC for API_GET_SYSTEM_TIME; a set request
// becomes an offset from the host's clock that later reads keep, so the
// guest's clock runs on from the time it set.
#pragma once

#include <cstdint>
#include <mutex>

namespace Host {

class GuestClock {
public:
    // Seconds since the epoch.
    using NowFunc = int64_t (*)();
    static int64_t RealNow();

    explicit GuestClock(NowFunc now = RealNow) : m_now(now) {}

    // Serves an API request on its payload (reply written over it); false
    // when it is not a clock request or its payload is too short.
    bool Serve(uint32_t api, uint8_t* payload, uint32_t bytes);
    // Seconds the guest's clock of that request runs ahead of the host's.
    int64_t Offset(uint32_t api) const;

private:
    NowFunc m_now;
    mutable std::mutex m_mutex;
    int64_t m_localOffset = 0;
    int64_t m_systemOffset = 0;
};

} // namespace Host
