#include "HostTick.h"

#include <chrono>

#include "Cpu.h"

namespace Host {

HostTick::HostTick(uint32_t vcpuCount, CpuOf cpuOf) : m_vcpuCount(vcpuCount), m_cpuOf(std::move(cpuOf))
{
    m_thread = std::thread([this] { Run(); });
}

HostTick::~HostTick()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = true;
    }
    m_stop.notify_all();
    m_thread.join();
}

// Ticks keep their period from the start, so a late one does not move the
// ones after it.
void HostTick::Run()
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / kHostTickHz);
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lk(m_lock);
    while (!m_stop.wait_until(lk, next, [this] { return m_stopping; })) {
        for (uint32_t v = 0; v < m_vcpuCount; v++)
            if (const uint32_t cpu = m_cpuOf(v))
                Plat::PostInterrupt(cpu, kHostTimerVector);
        next += period;
        if (next < Clock::now())
            next = Clock::now() + period;
    }
}

} // namespace Host
