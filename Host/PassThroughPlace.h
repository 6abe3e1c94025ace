// Where the host program's pass-through device sits on the host's buses and
// what it offers, as the command line gives it.
#pragma once

#include <cstdint>

namespace Host {

struct PassThroughPlace {
    uint32_t bus = 2;
    uint32_t device = 0;
    uint32_t function = 0;
    bool msi = true;                // false: the guest is not offered MSI
    bool pcie = true;               // a PCI Express capability, with function-level reset
    uint32_t classCode = 0x118000;  // 0x030000: a VGA-compatible display controller
    uint8_t pin = 1;                // INTA; 0: no interrupt pin
};

// The most devices the shared pass-through records hold.
constexpr uint32_t kMaxPassThroughDevices = 10;

} // namespace Host
