// The host's side of the guest's real-time clock: reads answered from the
// host's clock in UTC or local time, set requests kept as an offset that
// later reads follow, and requests that are not the clock's left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "Core/HostLink/AppCall.h"
#include "GuestClock.h"

namespace {

using Mon::RtcHostTime;

// 2023-11-14 22:13:20 UTC, a Tuesday.
constexpr int64_t kEpochSeconds = 1700000000;
int64_t g_now = kEpochSeconds;
int64_t FakeNow() { return g_now; }

RtcHostTime Request(uint32_t set)
{
    RtcHostTime t;
    std::memset(&t, 0, sizeof t);
    t.uSet = set;
    return t;
}

RtcHostTime Serve(Host::GuestClock& clock, uint32_t api, RtcHostTime t)
{
    EXPECT_TRUE(clock.Serve(api, reinterpret_cast<uint8_t*>(&t), sizeof t));
    return t;
}

class GuestClock : public ::testing::Test {
protected:
    void SetUp() override { g_now = kEpochSeconds; }
    Host::GuestClock clock{FakeNow};
};

TEST_F(GuestClock, ASystemTimeReadGivesTheHostsUtcCalendar)
{
    const RtcHostTime t = Serve(clock, Mon::API_GET_SYSTEM_TIME, Request(Mon::RTC_HOST_TIME_READ));
    EXPECT_EQ(t.uTimeStamp, (uint32_t)kEpochSeconds);
    EXPECT_EQ(t.uSet, 0u);
    EXPECT_EQ(t.iSecond, 20);
    EXPECT_EQ(t.iMinute, 13);
    EXPECT_EQ(t.iHour, 22);
    EXPECT_EQ(t.iDayOfMonth, 14);
    EXPECT_EQ(t.iMonth, 10);
    EXPECT_EQ(t.iYear, 123);
    EXPECT_EQ(t.iDayOfWeek, 2);
}

// The set time runs on with the host's clock; each kind of clock keeps
// its own offset.
TEST_F(GuestClock, ASetTimeIsWhatLaterReadsShowAsTheHostsClockMoves)
{
    RtcHostTime set = Request(Mon::RTC_HOST_TIME_SET);
    set.iSecond = 58;
    set.iMinute = 59;
    set.iHour = 23;
    set.iDayOfMonth = 31;
    set.iMonth = 11;
    set.iYear = 99;
    Serve(clock, Mon::API_GET_SYSTEM_TIME, set);
    g_now += 3;
    const RtcHostTime t = Serve(clock, Mon::API_GET_SYSTEM_TIME, Request(Mon::RTC_HOST_TIME_READ));
    EXPECT_EQ(t.iSecond, 1);
    EXPECT_EQ(t.iMinute, 0);
    EXPECT_EQ(t.iHour, 0);
    EXPECT_EQ(t.iDayOfMonth, 1);
    EXPECT_EQ(t.iMonth, 0);
    EXPECT_EQ(t.iYear, 100);
    EXPECT_EQ(t.iDayOfWeek, 6);
    EXPECT_EQ(clock.Offset(Mon::API_GET_LOCAL_TIME), 0);

    // Local time: what was set is read back, whatever the host's zone.
    RtcHostTime local = Request(Mon::RTC_HOST_TIME_SET);
    local.iHour = 12;
    local.iDayOfMonth = 15;
    local.iMonth = 0;
    local.iYear = 110;
    Serve(clock, Mon::API_GET_LOCAL_TIME, local);
    const RtcHostTime back = Serve(clock, Mon::API_GET_LOCAL_TIME, Request(Mon::RTC_HOST_TIME_READ));
    EXPECT_EQ(back.iHour, 12);
    EXPECT_EQ(back.iDayOfMonth, 15);
    EXPECT_EQ(back.iMonth, 0);
    EXPECT_EQ(back.iYear, 110);
}

TEST_F(GuestClock, OtherRequestsAndShortPayloadsAreNotServed)
{
    RtcHostTime t = Request(Mon::RTC_HOST_TIME_READ);
    auto* bytes = reinterpret_cast<uint8_t*>(&t);
    EXPECT_FALSE(clock.Serve(Mon::API_GET_TIME_SETTINGS, bytes, sizeof t));
    EXPECT_FALSE(clock.Serve(Mon::API_GET_SYSTEM_TIME, bytes, sizeof t - 1));
    EXPECT_EQ(t.uTimeStamp, 0u);
}

} // namespace
