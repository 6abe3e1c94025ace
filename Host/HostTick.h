// The host's own periodic timer interrupt, as the stand-in presents it: a
// thread posts the host timer vector to every VCPU's processor at the
// host's tick rate, wherever the VCPU is (monitor code, guest code, or
// waiting at the host).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace Host {

// A Linux host's local timer vector and a common tick rate of its kernels.
constexpr uint8_t kHostTimerVector = 0xDF;
constexpr uint32_t kHostTickHz = 250;

class HostTick {
public:
    // The stand-in's processor number of each VCPU's thread, 0 when none.
    using CpuOf = std::function<uint32_t(uint32_t vcpu)>;

    HostTick(uint32_t vcpuCount, CpuOf cpuOf);
    ~HostTick();
    HostTick(const HostTick&) = delete;
    HostTick& operator=(const HostTick&) = delete;

private:
    void Run();

    uint32_t m_vcpuCount;
    CpuOf m_cpuOf;
    std::mutex m_lock;
    std::condition_variable m_stop;
    bool m_stopping = false;   // under m_lock
    std::thread m_thread;
};

} // namespace Host
