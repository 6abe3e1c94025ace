// VCPU threads (SmpFixture) under the host's simulated clock: the host
// time and the TSC move only when the test advances them, every VCPU's
// time base comes from that clock, and the rate of 2.048 GHz makes the
// conversions between ticks and microseconds exact. The timer list, the
// timer thread's state and the real-time timers start empty, and every
// return to the host is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "TimeBase.h"
#include "support/SmpFixture.h"
#include "support/TestHost.h"

class SimClockFixture : public SmpFixture {
protected:
    static constexpr uint64_t kTscHz = 2048000000;
    static constexpr uint64_t kTicksPerUsec = 2048;
    static constexpr uint64_t kStartUsec = 5000000;
    static constexpr uint64_t kStartTsc = 1ull << 36;

    struct HostRequest {
        uint32_t vcpu, reason, command;
        uint32_t haltTimeout;   // of APP_CMD_HALT
    };

    // StartVcpus(count) under the simulated clock, with the clock one
    // microsecond past the time bases.
    void StartTime(uint32_t count);
    void TearDown() override;

    void Advance(uint64_t usec) { clock->Advance(usec); }
    uint64_t Now() { return clock->NowUsec(); }

    std::vector<HostRequest> Requests();
    std::vector<HostRequest> Requests(uint32_t vcpu, uint32_t reason);
    // Also told of every return to the host, after it is recorded.
    void OnRequest(std::function<void(uint32_t vcpu, uint32_t reason)> fn);

    // Runs fn and catches the monitor's abort on this thread, as a later
    // aborter (the first one's report is not what these tests look at).
    TestHost::AbortResult CatchAbort(const std::function<void()>& fn);

    // The guest registers the time code reads through the register table
    // (CR0 and RFLAGS; protected mode with interrupts on at start), and the
    // guest CPL through the cached SS.
    void SetGuestCr0(uint32_t vcpu, uint64_t cr0);
    void SetGuestRflags(uint32_t vcpu, uint64_t rflags);
    void SetGuestCpl(uint32_t vcpu, uint32_t cpl);

    std::unique_ptr<Host::SimClock> clock;

private:
    std::mutex mutex_;
    std::vector<HostRequest> requests_;
    std::function<void(uint32_t, uint32_t)> onRequest_;
};
