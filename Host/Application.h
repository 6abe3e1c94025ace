// The host application: runs a thread per VCPU through the host driver,
// gives the VCPUs their time bases and the timer thread, and answers their
// requests to the host (the exchange-area commands and the API requests):
// log flushes, buffer allocations, halts and wake-ups, VCPU signals, the
// timer thread's wake-ups, stops, and the abort report.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Driver.h"
#include "PhysMemWorker.h"
#include "TimeBase.h"
#include "TimerThread.h"

namespace Host {

class Application {
public:
    explicit Application(Driver& driver);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // One thread per VCPU of the open, each entering the monitor; false,
    // with Error(), when one cannot enter.
    bool StartVcpus();
    // Asks every VCPU to stop (the stop bit of the event word), wakes those
    // waiting at the host and waits for every thread to leave the monitor.
    void StopVcpus();
    // Ends the wait of VCPU vcpu at the host (a halt or a cli-halt).
    void Wake(uint32_t vcpu);

    const std::string& Error() const { return m_error; }
    // Requests of VCPU vcpu by exchange command, API requests by code.
    uint32_t Count(uint32_t vcpu, uint32_t command) const;
    uint32_t ApiCount(uint32_t api) const;
    // Whether the thread of VCPU vcpu is still inside the monitor.
    bool Running(uint32_t vcpu) const;
    // The monitor's abort: the VCPU that reported it, its message and the
    // abort copy of the log.
    bool Aborted() const { return m_aborted; }
    uint32_t AbortVcpu() const { return m_abortVcpu; }
    std::string AbortMessage() const;
    std::string AbortCopy() const;

    // A return to the host of VCPU vcpu, on its thread; false leaves the
    // VCPU for good.
    bool OnRequest(uint32_t vcpu, uint32_t reason);

    // The memory-manager worker that backs guest memory; StartVcpus attaches
    // it and gives it limits that hold all guest memory (min = max when
    // guest memory is locked).
    PhysMemWorker& PhysMem() { return m_physMem; }

private:
    struct Vcpu {
        std::thread thread;
        std::atomic<bool> wake{false};
        std::atomic<bool> running{false};
        uint32_t cpuId = 0;          // the stand-in's processor number of the thread
    };

    void RunVcpu(uint32_t vcpu);
    void AttachPhysMem();
    void SignalClearPages();
    bool Halt(uint32_t vcpu, uint64_t timeoutUsec, bool untilWoken);
    void ApiRequest(uint32_t vcpu, Mon::AppMessage* m);
    void DynBufAlloc(const uint8_t* payload);
    void DynBufFree(const uint8_t* payload, uint32_t bytes);
    void AsyncDeviceActivation(const Mon::AppMessage* m);
    void ReadAbortCopy();
    void Record(uint32_t vcpu, uint32_t command);

    Driver& m_driver;
    Mon::HypmonData* m_hypmon = nullptr;   // the host's view
    RealClock m_clock;
    std::unique_ptr<TimerThread> m_timerThread;
    PhysMemWorker m_physMem;
    std::string m_error;
    std::unique_ptr<Vcpu[]> m_vcpus;
    uint32_t m_vcpuCount = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_aborted{false};
    uint32_t m_abortVcpu = 0;
    mutable std::mutex m_mutex;                      // guards what follows
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> m_counts;
    std::map<uint32_t, uint32_t> m_apiCounts;
    std::string m_abortCopy;
};

} // namespace Host
