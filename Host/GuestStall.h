// Whether a machine whose run time ended was stalled rather than running
// its time: a run that ends by --run-ms reports a stalled guest, since a
// boot that never got anywhere is not a success.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Host {

class GuestStall {
public:
    using Clock = std::chrono::steady_clock;
    // No guest entry on any VCPU for this long: a live guest takes at least
    // its timer's interrupts far more often.
    static constexpr std::chrono::seconds kNoEntryLimit{10};

    explicit GuestStall(Clock::time_point start) : m_lastEntry(start) {}
    // One look at the machine: the guest entries of all its VCPUs so far.
    void Sample(uint64_t entries, Clock::time_point now);

    struct VcpuEnd {
        bool started;
        bool cliHalted;   // waiting at the host in a halt with interrupts off
    };
    // Why the machine is stalled at now, or "" when it is not: every started
    // VCPU halted with interrupts off (nothing but another VCPU could wake
    // it), or, where guest code runs, no guest entry for kNoEntryLimit. The
    // monitor's last PANIC line in log, if any, is named with it.
    std::string Why(const std::vector<VcpuEnd>& vcpus, bool runsGuestCode, Clock::time_point now,
                    const std::string& log) const;

private:
    uint64_t m_entries = 0;
    Clock::time_point m_lastEntry;
};

} // namespace Host
