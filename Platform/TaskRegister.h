// Part of the platform stand-in: the hidden part of the task register of
// the calling thread's processor (its selector is SimCpu::tr). The switch
// context and the VM exit load it; VMLOAD and VMSAVE move it.
#pragma once

#include "SimCpu.h"

namespace Plat {

// The attributes are the access byte and the flags nibble at bits 12-15,
// as in SegmentState.
struct TrHidden {
    u64 base = 0;
    u32 limit = 0;
    u16 attributes = 0;
};
TrHidden& CurrentTrHidden();

} // namespace Plat
