// The tools gate's RDPMC form: a guest's RDPMC with a gate command in EAX
// reaches the monitor's services instead of the counters.
#pragma once

#include "MonTypes.h"

namespace Mon {

// EAX of the commands that carry a sub-command in EBX.
constexpr u32 OTG_RDPMC_SUBCOMMAND = 0x7B6AF8E;
constexpr u32 OTG_SUBCOMMAND_GENERIC = 7;

// Generic commands (EDX) of the BIOS disk service.
enum OtgGenericCommand : u32 {
    OTG_GENERIC_INT13 = 12,         // DS:ESI -> {u16 frame segment, u16 frame offset, u16 drive}
    OTG_GENERIC_INT13_MAC = 21,     // DS:ESI -> int13_generic_request; EAX := the sectors moved
};

// Called by the RDPMC emulation first, unless "tools.rdpmc_tg.disable" is
// set: nonzero when EAX held a gate command and the instruction is
// complete; 0 lets RDPMC proceed. A VCPU that fails the gate's admission
// check gets #GP(0).
u32 OtgRdpmcCommand();

} // namespace Mon
