// The guest processor's stays run on a stack of their own, one per thread.
// The simulated VMRUN and VMLAUNCH are called on the monitor's stack, which
// is small and has the neighbouring VCPU's stack, and at its top that
// VCPU's register frame, right below it: the processor library, its hooks
// and a sanitizer's frames do not fit there.
#pragma once

namespace Plat {

// Calls fn(arg) on the calling thread's guest stack (in place when already
// on it).
void RunOnGuestStack(void (*fn)(void*), void* arg);

// Whether an address lies on the calling thread's guest stack.
bool OnGuestStack(const void* address);

} // namespace Plat
