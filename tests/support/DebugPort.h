// The checkpoint port of the test guests: a port-table client that keeps,
// per VCPU, how many writes reached port 0x80 and the last one.
#pragma once

#include <cstdint>

namespace DebugPort {

constexpr uint16_t kPort = 0x80;

struct Writes {
    uint32_t count;
    uint32_t size;      // bytes of the last write
    uint32_t value;     // the last value written
};

// Claims the port in the port table (after its reset) and forgets earlier
// writes; Release gives the port back to the default handlers.
void Claim();
void Release();
const Writes& Of(uint32_t vcpu);

} // namespace DebugPort
