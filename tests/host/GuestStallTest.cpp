// A run whose time ended tells a stalled guest from one that ran its time:
// every started VCPU halted with interrupts off, or no guest entry for the
// limit where guest code runs; the monitor's last PANIC line is named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuestStall.h"

namespace {

using Host::GuestStall;
using namespace std::chrono_literals;

TEST(HostGuestStall, NamesTheStateTheRunEndedIn)
{
    const GuestStall::Clock::time_point t0{};
    const GuestStall::VcpuEnd halted{true, true}, live{true, false}, unstarted{false, false};
    struct Case {
        const char* name;
        std::vector<GuestStall::VcpuEnd> vcpus;
        bool runsGuestCode;
        std::chrono::seconds sinceEntry;
        const char* log;
        std::string why;
    };
    const Case cases[] = {
        {"live", {live, live}, true, 1s, "", ""},
        {"one halted, one live", {halted, live}, true, 1s, "", ""},
        {"one halted", {halted}, true, 0s, "", "the VCPU halted with interrupts off"},
        {"an AP never started", {halted, unstarted}, true, 0s, "", "every VCPU halted with interrupts off"},
        {"none started", {unstarted, unstarted}, true, 1s, "", ""},
        {"no entry, just under", {live, live}, true, GuestStall::kNoEntryLimit - 1s, "", ""},
        {"no entry", {live, live}, true, GuestStall::kNoEntryLimit + 2s, "", "no VCPU entered the guest in the last 12 s"},
        {"the scripted machine idles", {live}, false, GuestStall::kNoEntryLimit + 2s, "", ""},
        {"a PANIC named", {halted}, false, 0s, "a\nPANIC@41.20(0x1,0x2)\nPANIC@41.21(0x3,0x4)\nb\n",
         "the VCPU halted with interrupts off (the monitor's last PANIC: PANIC@41.21(0x3,0x4))"},
        {"a PANIC without a stall", {live}, true, 0s, "PANIC@97.2 (0x0)\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestStall stall(t0);
        // Entries that stop changing count from their last change.
        stall.Sample(5, t0 + 1s);
        stall.Sample(5, t0 + 1s + c.sinceEntry / 2);
        EXPECT_EQ(stall.Why(c.vcpus, c.runsGuestCode, t0 + 1s + c.sinceEntry, c.log), c.why);
    }
}

} // namespace
