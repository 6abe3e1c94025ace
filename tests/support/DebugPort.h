// The checkpoint port of the test guests: a port-table client that keeps,
// per VCPU, how many writes reached port 0x80, the last one, and all of
// them in order with the guest's EBX at the write (what the step observed).
#pragma once

#include <cstdint>
#include <vector>

namespace DebugPort {

constexpr uint16_t kPort = 0x80;

struct Writes {
    uint32_t count;
    uint32_t size;      // bytes of the last write
    uint32_t value;     // the last value written
};

// Claims the port in the port table (after its reset) and forgets earlier
// writes; Release gives the port back to the default handlers.
void Claim(uint16_t port = kPort);
void Release(uint16_t port = kPort);
const Writes& Of(uint32_t vcpu);

struct Checkpoint {
    uint32_t step, observed;
    bool operator==(const Checkpoint&) const = default;
};
const std::vector<Checkpoint>& Stream(uint32_t vcpu);

} // namespace DebugPort
