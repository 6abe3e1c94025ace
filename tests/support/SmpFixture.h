// A monitor with several VCPUs for tests: each VCPU is a thread with its
// own simulated processor and host APIC id, HypmonData is a test object,
// and the monitor IPI vector reaches ProcessMonIPI as the monitor's
// interrupt dispatch would deliver it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "support/Saved.h"
#include "support/TestHost.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/Time/VirtTimeState.h"

class SmpFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kIpiVector = 0xE1;
    static constexpr uint64_t kTscHz = 3000000000ull;
    static uint32_t ApicIdOf(uint32_t vcpu) { return 0x20 + vcpu; }

    Mon::HypmonData& hyp = TestHost::Hypmon();   // the test host's shared record

    // VCPUs 0 .. count-1 started, in the monitor and in the running mask;
    // IPIs go through the x2APIC. The calling thread becomes VCPU 0.
    void StartVcpus(uint32_t count);
    void TearDown() override;

    // The calling thread becomes VCPU v, on host CPU v with its APIC id.
    void BecomeVcpu(uint32_t v);
    // Runs fn on a new thread that is VCPU v; TearDown joins it.
    void SpawnVcpu(uint32_t v, std::function<void()> fn);
    void JoinVcpus();

    // Pauses executed so far by the thread that is VCPU v.
    uint64_t PausesOf(uint32_t v) const { return __atomic_load_n(pauseCounts_[v].load(), __ATOMIC_RELAXED); }
    // Waits until VCPU v has paused `count` more times than `from`.
    void WaitForPauses(uint32_t v, uint64_t from, uint64_t count) const;

private:
    // The TSC rate and the timers the test sets up or starts are the next
    // test's as it found them when tests share a process.
    Saved<Mon::TscRateInfo> tscRate_{Mon::MonState.TscRate};
    Saved<Mon::SystemTimersState> timers_{Mon::MonState.SystemTimers};
    std::vector<std::thread> threads_;
    std::atomic<uint64_t*> pauseCounts_[Mon::MAX_VCPUS] = {};
};
