// Guest time under the simulated clock: the time state as the start-up
// leaves it (with the settings a test gives), virtual time accounted from
// now on, and a one-second periodic timer that keeps the list from running
// empty, as the CMOS clock's alarm does. Timers of the tests record when
// they fire.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/VirtTime.h"
#include "support/SimClockFixture.h"

struct TestTimer {
    Mon::SysTimer t;
    uint32_t mask = 0;                 // the VCPUs its callback interrupts
    std::function<void()> onFire;      // runs inside the callback
};

struct FiredTimer {
    std::string name;
    uint64_t at;                       // virtual time of the callback
    bool operator==(const FiredTimer&) const = default;
};

class GuestTimeFixture : public SimClockFixture {
protected:
    static constexpr const char* kBaseSettings =
        "kernel.time.update_period=1000;kernel.time.rate_mode=0;kernel.time.coalescing.enabled=0;"
        "kernel.watchdog.enable=0;";
    static constexpr uint64_t kKeepAlivePeriod = 1000000;

    // settings come after the base settings; the first record of a key wins.
    void StartGuestTime(uint32_t vcpus, const std::string& settings = "");
    void TearDown() override;

    void Init(TestTimer& timer, const char* name, uint32_t mask = 0);
    // Virtual time reaches vt by one step of 10 us on VCPU 0; the due
    // timers run.
    void StepTo(uint64_t vt);
    // Virtual time reaches vt through every earlier expiry, each reached by
    // a step of at most 10 us, as guest execution would bring it; the due
    // timers run. The VCPU has taken its earlier timer interrupts into the
    // guest.
    void StepThroughTimers(uint64_t vt);
    void Start(TestTimer& timer, uint64_t period, bool periodic = false);

    Mon::SystemTimersState& Timers() { return Mon::MonState.SystemTimers; }
    uint64_t Vt() { return hyp.uVirtTime; }
    uint32_t Backlog() { return Timers().RemainingTime; }
    std::vector<FiredTimer> Fired() { return fired_; }
    void ClearFired() { fired_.clear(); }

    TestTimer keepAlive;
    // The time counters, registered for the test.
    Mon::PerfCounter advancedCounter{}, backlogCounter{}, rateCounter{};

private:
    static uint32_t Callback(uint64_t now, uint64_t argument);
    static std::vector<FiredTimer> fired_;
};
