/*
 * Supplies real or simulated time with a matching TSC value and publishes it to the VCPUs. Waits
 * sleep on the base class's condition variable; SimClock wakes them from Advance, RealClock also
 * by its deadline.
 */
#include "TimeBase.h"

#include <chrono>

#include "Platform.h"

namespace Host {

// Taking the lock for a moment lets a waiter that has just tested its condition fall asleep before
// the notify, so it is not missed. The caller must not hold the mutex.
void HostClock::Notify()
{
    { std::lock_guard<std::mutex> g(m_mutex); }
    m_changed.notify_all();
}

ClockReading RealClock::Read()
{
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    uint64_t usec = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return {usec, Plat::TscRead()};
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineUsec,
                          const std::function<bool()>& woken)
{
    std::chrono::steady_clock::time_point deadline{std::chrono::microseconds(deadlineUsec)};
    return m_changed.wait_until(lock, deadline, woken);
}

SimClock::SimClock(uint64_t startUsec, uint64_t tscHz, uint64_t startTsc)
    : m_startUsec(startUsec), m_tscHz(tscHz), m_startTsc(startTsc), m_usec(startUsec)
{
    Plat::TscSetVirtual(startTsc);
}

uint64_t SimClock::TscAt(uint64_t usec) const
{
    // At 3 GHz a 64-bit product would overflow after about 1.7 hours.
    return m_startTsc + static_cast<uint64_t>((unsigned __int128)(usec - m_startUsec) * m_tscHz / 1000000);
}

ClockReading SimClock::Read()
{
    // One load serves both values, so they belong to the same moment.
    uint64_t usec = m_usec;
    return {usec, TscAt(usec)};
}

bool SimClock::WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadlineUsec,
                         const std::function<bool()>& woken)
{
    m_changed.wait(lock, [&] { return woken() || m_usec >= deadlineUsec; });
    return woken();
}

void SimClock::Advance(uint64_t usec)
{
    {
        // The clock moves before the TSC, so that whoever reads both sees
        // no TSC time the clock has not reached.
        std::lock_guard<std::mutex> g(m_mutex);
        uint64_t now = m_usec;
        m_usec = now + usec;
        // Subtracting absolute values keeps rounding from adding up: at 1.5 ticks per microsecond,
        // single steps advance 1, then 2.
        Plat::TscAdvance(TscAt(now + usec) - TscAt(now));
    }
    m_changed.notify_all();
}

void SimClock::AdvanceTo(uint64_t usec)
{
    uint64_t now = NowUsec();
    if (usec > now)
        Advance(usec - now);
}

void PublishTimeBase(Mon::HypmonVcpu& vcpu, const ClockReading& at, uint64_t correctionTicks)
{
    uint32_t seq = __atomic_load_n(&vcpu.uSequence, __ATOMIC_RELAXED);
    // From 4 the sequence goes to 5, then 6. The fence keeps the fields from showing before the
    // odd value; the last store releases them. Only one writer at a time may run.
    __atomic_store_n(&vcpu.uSequence, seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&vcpu.uBaseTime, at.usec, __ATOMIC_RELAXED);
    __atomic_store_n(&vcpu.uBaseTsc, at.tsc, __ATOMIC_RELAXED);
    __atomic_store_n(&vcpu.uCorrection, correctionTicks, __ATOMIC_RELAXED);
    __atomic_store_n(&vcpu.uSequence, seq + 2, __ATOMIC_RELEASE);
}

void PublishTimeBases(Mon::HypmonData& data, uint32_t vcpuCount, HostClock& clock)
{
    ClockReading at = clock.Read();
    for (uint32_t v = 0; v < vcpuCount && v < Mon::MAX_VCPUS; v++)
        PublishTimeBase(data.Vcpu[v], at);
}

} // namespace Host
