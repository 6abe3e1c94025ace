/*
 * Runs one thread that sleeps on the host clock until the next due time, records a tick and calls
 * the kick function for the VCPUs now in guest code. Callers steer it through flags set under the
 * clock's mutex and followed by a notify; Run consumes those flags and publishes m_waiting and
 * m_deadline, which Settle reads. The same mutex guards the tick history and the counters. Start
 * begins the thread, and Stop, which the destructor also calls, ends and joins it.
 */
#include "TimerThread.h"

#include "Platform.h"

namespace Host {

// The count is capped so that KickRunningVcpus stays below index MAX_VCPUS. data and clock are
// held by reference and must outlive this object.
TimerThread::TimerThread(Mon::HypmonData& data, uint32_t vcpuCount, HostClock& clock, KickFn kick)
    : m_data(data), m_vcpuCount(vcpuCount < Mon::MAX_VCPUS ? vcpuCount : Mon::MAX_VCPUS), m_clock(clock),
      m_kick(std::move(kick))
{
}

TimerThread::~TimerThread() { Stop(); }

void TimerThread::Start()
{
    if (m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(m_clock.Mutex());
        m_stop = false;
    }
    m_thread = std::thread([this] { Run(); });
}

void TimerThread::Stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(m_clock.Mutex());
        m_stop = true;
    }
    m_clock.Notify();
    // Joined without the mutex, because Run must take it again to leave its wait and see m_stop.
    m_thread.join();
}

void TimerThread::Wake()
{
    {
        std::lock_guard<std::mutex> g(m_clock.Mutex());
        m_wakeRequested = true;
    }
    m_clock.Notify();
}

void TimerThread::Disable()
{
    {
        std::lock_guard<std::mutex> g(m_clock.Mutex());
        m_disableRequested = true;
    }
    m_clock.Notify();
}

bool TimerThread::OnHostRet(uint32_t reason)
{
    switch (reason) {
    case Mon::HOST_RET_WAKE_TIMER_THREAD: Wake(); return true;
    case Mon::HOST_RET_DISABLE_TIMER_THREAD: Disable(); return true;
    }
    return false;
}

void TimerThread::Settle()
{
    std::unique_lock<std::mutex> lock(m_clock.Mutex());
    m_idle.wait(lock, [this] {
        if (!m_thread.joinable() || m_stop)
            return true;
        bool requests = m_wakeRequested || m_disableRequested;
        // A deadline equal to the present time still counts as due, so Settle goes on waiting
        // until that tick has fired.
        return m_waiting && !requests && (m_disabled || m_deadline > m_clock.NowUsec());
    });
}

std::vector<TimerThread::Tick> TimerThread::Ticks()
{
    std::lock_guard<std::mutex> g(m_clock.Mutex());
    return {m_ticks.begin(), m_ticks.end()};
}

uint64_t TimerThread::TickCount()
{
    std::lock_guard<std::mutex> g(m_clock.Mutex());
    return m_tickCount;
}

uint64_t TimerThread::Wakes()
{
    std::lock_guard<std::mutex> g(m_clock.Mutex());
    return m_wakes;
}

bool TimerThread::Disabled()
{
    std::lock_guard<std::mutex> g(m_clock.Mutex());
    return m_disabled;
}

uint32_t TimerThread::PeriodWord() const
{
    uint32_t period = __atomic_load_n(&m_data.uTimerPeriod, __ATOMIC_ACQUIRE);
    return period ? period : kDefaultPeriodUsec;
}

// Only VCPUs in guest code need the kick: the others look at time before
// they enter it again.
void TimerThread::KickRunningVcpus()
{
    for (uint32_t v = 0; v < m_vcpuCount; v++)
        if (__atomic_load_n(&m_data.Vcpu[v].uRunState, __ATOMIC_ACQUIRE) == Mon::VCPU_RUN_IN_GUEST)
            m_kick(v);
}

void TimerThread::Run()
{
    std::unique_lock<std::mutex> lock(m_clock.Mutex());
    uint32_t period = PeriodWord();
    uint64_t due = m_clock.NowUsec() + period;
    auto requested = [this] { return m_stop || m_wakeRequested || m_disableRequested; };
    for (;;) {
        m_deadline = due;
        m_waiting = true;
        m_idle.notify_all();
        if (m_disabled)
            m_clock.Wait(lock, requested);
        else
            m_clock.WaitUntil(lock, due, requested);
        m_waiting = false;

        // One pass answers one thing: stop first, then disable, then wake, then the tick. A wake
        // pending beside a disable is counted in the next pass but no longer moves the schedule.
        if (m_stop)
            break;
        uint64_t now = m_clock.NowUsec();
        if (m_disableRequested) {
            m_disableRequested = false;
            m_disabled = true;
            continue;
        }
        if (m_wakeRequested) {
            // A shorter period is taken at once, not after the longer one.
            m_wakeRequested = false;
            m_wakes++;
            if (!m_disabled) {
                period = PeriodWord();
                due = now + period;
            }
            continue;
        }
        if (m_disabled)
            continue;

        m_ticks.push_back({due, now, period});
        if (m_ticks.size() > kTickHistory)
            m_ticks.pop_front();
        m_tickCount++;
        // The kick function runs without the mutex, so it may take time or call Wake. m_waiting is
        // false meanwhile, which holds Settle back until the kicks are done.
        lock.unlock();
        KickRunningVcpus();
        lock.lock();
        period = PeriodWord();
        // Counted from the old due time, so lateness does not add up: due 976, fired at 1000, next
        // due 1952. Fired at 5000 instead, 1952 is already past and the next is 5976.
        due += period;
        // Behind by more than a period (the host did not run the thread):
        // one kick covers the missed ones.
        if (due <= now)
            due = now + period;
    }
    m_waiting = false;
    m_idle.notify_all();
}

TimerThread::KickFn KickThroughHostApic(Mon::HypmonData& data, uint8_t vector)
{
    return [&data, vector](uint32_t vcpu) {
        Plat::HostApicRaise(__atomic_load_n(&data.Vcpu[vcpu].uHostApicId, __ATOMIC_ACQUIRE), vector);
    };
}

} // namespace Host
