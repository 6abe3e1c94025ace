// The NPT_PAGETABLE buffer as the host provides it: memory-file pages, so
// that the simulated processor's nested walks read the tables the monitor
// builds, with their host frames in the monitor's frame list. Sized for the
// guest-physical space of the monitor's settings when it is created, or for
// that of a larger RAM the guest may grow to.
#pragma once

#include <cstdint>

namespace TestHost {

class NestedTableBuffer {
public:
    explicit NestedTableBuffer(uint32_t growRamPages = 0);
    ~NestedTableBuffer();
    NestedTableBuffer(const NestedTableBuffer&) = delete;
    NestedTableBuffer& operator=(const NestedTableBuffer&) = delete;

    uint64_t FirstPage() const { return first_; }
    uint32_t Pages() const { return pages_; }

private:
    uint64_t first_ = 0;
    uint32_t pages_ = 0;
};

} // namespace TestHost
