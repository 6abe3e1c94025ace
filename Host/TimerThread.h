// The host application's timer thread: it kicks the VCPUs that run guest
// code at the period the monitor writes into HypmonData, so that their run
// loops look at time. A wake-up request makes it take a changed period at
// once; the disable request stops it for good (the VCPUs then leave guest
// code by themselves).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "Core/HostLink/HostRetState.h"
#include "TimeBase.h"

namespace Host {

class TimerThread {
public:
    // Makes VCPU vcpu leave guest code.
    using KickFn = std::function<void(uint32_t vcpu)>;

    // A period word of 0 (the monitor has chosen none yet) runs at high
    // resolution.
    static constexpr uint32_t kDefaultPeriodUsec = 976;

    TimerThread(Mon::HypmonData& data, uint32_t vcpuCount, HostClock& clock, KickFn kick);
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    void Start();
    void Stop();

    // APP_CMD_WAKEUP_TIMER_THREAD and APP_CMD_DISABLE_TIMER_THREAD.
    void Wake();
    void Disable();
    // Answers the two requests by their HostRet reasons; false for any
    // other reason.
    bool OnHostRet(uint32_t reason);

    // Returns once the thread has done everything due at the clock's
    // present time and answered every request (tests, with a SimClock).
    void Settle();

    struct Tick {
        uint64_t dueUsec;      // when the tick was due
        uint64_t firedUsec;    // the clock when it fired
        uint32_t periodUsec;   // the period that scheduled it
    };
    // The last kTickHistory ticks, oldest first, and the count of all.
    static constexpr size_t kTickHistory = 4096;
    std::vector<Tick> Ticks();
    uint64_t TickCount();
    uint64_t Wakes();
    bool Disabled();

private:
    void Run();
    uint32_t PeriodWord() const;
    void KickRunningVcpus();

    Mon::HypmonData& m_data;
    const uint32_t m_vcpuCount;
    HostClock& m_clock;
    KickFn m_kick;
    std::thread m_thread;

    // Guarded by the clock's mutex.
    bool m_stop = false;
    bool m_wakeRequested = false;
    bool m_disableRequested = false;
    bool m_disabled = false;
    bool m_waiting = false;
    uint64_t m_deadline = 0;
    uint64_t m_wakes = 0;
    uint64_t m_tickCount = 0;
    std::deque<Tick> m_ticks;
    std::condition_variable m_idle;
};

// Kicks through the host's local APICs: the host raises vector on the CPU
// whose APIC id the VCPU's HypmonData record names.
TimerThread::KickFn KickThroughHostApic(Mon::HypmonData& data, uint8_t vector);

} // namespace Host
