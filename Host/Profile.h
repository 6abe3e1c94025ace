// The host end of the sampling profiler: it takes the sample records out
// of the monitor's ring while the VCPUs run and writes the profile, monitor
// samples counted by function (the function interrupted, and every function
// on its stack) and guest samples by address space and address.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace Mon {
struct PrflMemory;
}

namespace Host {

class ProfileReader {
public:
    // The host's view of PRFL_MEMORY.
    explicit ProfileReader(uint8_t* prflMemory);

    // Moves the committed records out of the ring and counts them.
    void Drain();
    // The profile as text.
    std::string Text() const;

    // Counts by function name, without the offset.
    struct FunctionCount {
        uint64_t self = 0;    // the interrupted function
        uint64_t total = 0;   // on the stack
    };
    const std::map<std::string, FunctionCount>& Functions() const { return m_functions; }
    uint64_t MonitorSamples() const { return m_monitorSamples; }
    uint64_t GuestSamples() const { return m_guestSamples; }

private:
    void Count(const uint8_t* record, uint32_t values);
    const std::string& FunctionOf(uint64_t address);

    Mon::PrflMemory* m_memory;
    std::vector<uint8_t> m_pending;   // an incomplete record's bytes
    uint64_t m_monitorSamples = 0;
    uint64_t m_guestSamples = 0;
    uint64_t m_uncalibrated = 0;
    std::map<std::string, FunctionCount> m_functions;
    // (context id, selector, RIP) -> samples
    std::map<std::tuple<uint16_t, uint16_t, uint64_t>, uint64_t> m_guest;
    std::unordered_map<uint64_t, std::string> m_names;
};

} // namespace Host
