// The firmware's debug port (0x402): the host claims it in the monitor's
// port table once the devices have started (at the first entry into guest
// code, whichever engine runs it, on the VCPU's thread), answers reads with
// 0xE9 (what the firmware reads back before it uses the port) and gathers
// the bytes written into lines, which go to the monitor's log and, when
// asked, to the terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Host {

class Driver;

constexpr uint16_t kDebugPort = 0x402;
constexpr uint8_t kDebugPortAnswer = 0xE9;

// From the next entry into guest code on; terminal may be null (the log only).
void DebugPortAttach(Driver* driver, FILE* terminal);
// Ends a line left open and stops taking lines (the port stays claimed
// until the monitor closes).
void DebugPortDetach();
// The lines written since the attach.
std::vector<std::string> DebugPortLines();

} // namespace Host
