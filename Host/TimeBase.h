// The host's clock and the time base it gives each VCPU: the monitor turns
// base time + (TSC - base TSC + correction) into its system time, reading
// the base under the record's sequence word, which is odd while the host
// writes it.
//
// Every VCPU's base comes from one clock, so that the VCPUs agree on the
// time. Two clocks exist: the real one (the monotonic clock of the system
// beside the processor's TSC as the stand-in reads it) and a simulated one
// that only moves when it is told to, for runs that must be exact to the
// microsecond.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Core/HostLink/HostRetState.h"

namespace Host {

// The clock's time in microseconds and the TSC of the same moment.
struct ClockReading {
    uint64_t usec;
    uint64_t tsc;
};

class HostClock {
public:
    virtual ~HostClock() = default;

    virtual ClockReading Read() = 0;
    uint64_t NowUsec() { return Read().usec; }

    // Waits with lock (held on Mutex()) until the clock reaches deadline
    // microseconds or woken() holds; woken() is evaluated under the lock
    // after each Notify(). Returns woken().
    virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineUsec,
                           const std::function<bool()>& woken) = 0;

    // Waits with lock until woken() holds, however long that takes.
    void Wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& woken) { m_changed.wait(lock, woken); }

    // The lock of the waits, and the call that makes waiters look at their
    // conditions again; whoever changes a condition takes the lock first.
    std::mutex& Mutex() { return m_mutex; }
    void Notify();

protected:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// The system's monotonic clock and the stand-in's TSC.
class RealClock : public HostClock {
public:
    ClockReading Read() override;
    bool WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineUsec,
                   const std::function<bool()>& woken) override;
};

// A clock that stands still until Advance. It drives the stand-in's TSC
// (virtual from construction on) so that TSC and time stay in step:
// tsc = startTsc + usec elapsed x tscHz / 10^6.
class SimClock : public HostClock {
public:
    SimClock(uint64_t startUsec, uint64_t tscHz, uint64_t startTsc);

    ClockReading Read() override;
    bool WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineUsec,
                   const std::function<bool()>& woken) override;

    void Advance(uint64_t usec);
    // Moves the clock to usec (never back).
    void AdvanceTo(uint64_t usec);

private:
    uint64_t TscAt(uint64_t usec) const;

    const uint64_t m_startUsec;
    const uint64_t m_tscHz;
    const uint64_t m_startTsc;
    std::atomic<uint64_t> m_usec;   // written under the lock, read without
};

// Writes one VCPU's time base under its sequence word. correctionTicks is
// added to the TSC distance by the monitor: a host whose clock and TSC
// disagree keeps the two in step with it.
void PublishTimeBase(Mon::HypmonVcpu& vcpu, const ClockReading& at, uint64_t correctionTicks = 0);

// The time bases of VCPUs 0 .. vcpuCount-1, all from one reading of clock.
void PublishTimeBases(Mon::HypmonData& data, uint32_t vcpuCount, HostClock& clock);

} // namespace Host
