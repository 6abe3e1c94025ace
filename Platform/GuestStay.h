// Part of the platform stand-in: a stay in the guest on the guest
// processor (GuestCpu.h), the loop the simulated VMX and SVM share in their
// execution mode. The back end's differences (what ends a stay before a
// slice, how long a slice may be, what a stop becomes) are its table of
// functions, one constant table per back end.
#pragma once

#include "GuestCpu.h"

namespace Plat {

struct GuestStayOps {
    // Before each slice: false when the stay ends there (halted until an
    // exit, the preemption timer); it may deliver an event into the state.
    bool (*beforeSlice)(void* context);
    // The most instructions the next slice may run.
    u64 (*sliceLength)(void* context);
    // At each block boundary (GuestRunLimits::poll).
    GuestPoll poll;
    // After each run, with the instructions it ran; null: nothing.
    void (*ran)(void* context, const GuestStop& stop);
    // The stops: an instruction stopped in front of, an exception, an
    // access the nested translation refused.
    void (*instruction)(void* context, const GuestStop& stop);
    void (*exception)(void* context, const GuestStop& stop);
    void (*nested)(void* context, const GuestStop& stop);
    // The stay has its exit.
    bool (*exited)(void* context);
};

// Runs the guest from *state until the back end has its exit; *state is
// the guest's at the end. The processor's FPU registers are the guest's
// meanwhile.
void GuestStayRun(const GuestStayOps& ops, void* context, GuestCpuState* state);

} // namespace Plat
