// The guest of the host program's default machine. Guest code does not run
// yet: the guest is a script of the stand-in's guest executor (Platform's
// GuestExecutor.h). The steps play the guest's stores to its local APIC
// page, which reach the monitor's local APIC, and the HLT instruction,
// whose emulation is not built yet; each such step ends at the next host
// interrupt rather than at the trap the instruction would cause, so that
// the monitor's instruction emulation never runs on guest memory that
// holds no program.
#pragma once

#include <cstdint>

#include "GuestExecutor.h"

namespace Host {

// A step's work done as the emulation of a guest instruction does it: the
// guest goes on in guest code afterwards, so a request to the host on the
// way, which leaves the VCPU's run state at "in the monitor", does not
// hide the VCPU from the host's timer.
Plat::GuestRun AsEmulation(Plat::GuestRun work);

// Scripts the guest of a machine of vcpus VCPUs: VCPU 0 starts the
// application processors with INIT and STARTUP IPIs, passes the run loop
// on the host's timer interrupts a number of times, and halts. The
// application processors start at the STARTUP vector and, without a guest
// of their own, each halts at once.
void ScriptDefaultMachine(uint32_t vcpus);

// The guest's stores to its local APIC's interrupt command register, from
// a step of the calling VCPU: the high half, then the low half, which sends
// the IPI.
void GuestSendIpi(uint64_t icr);

// The STARTUP vector: the application processors start at 0x9F00:0000.
constexpr uint8_t kDefaultStartupVector = 0x9F;
// Run-loop passes of VCPU 0 before it halts.
constexpr uint32_t kDefaultPassesBeforeHalt = 20;

} // namespace Host
