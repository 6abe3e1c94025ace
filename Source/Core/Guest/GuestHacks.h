// Guest-specific workarounds consulted by exception handling and injection.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The flag that corrects the processor signature CPUID leaf 1 reports.
constexpr u32 HACK_PARAM_CPU_SIGNATURE = 0x8;

// Workaround flags above bit 7: the control-stack wait count, whose watch
// the run loop and the shadow fill serve.
constexpr u32 HACK_PARAM_WORKAROUND_BITS = ~0xFFu;

// Sets the workaround flags by guest OS type (first start); non-zero on
// success.
u32 GuestHacksInit();

// Guest-specific handling before an exception or software interrupt with
// this vector is injected.
void GuestHacksOnInjectException(u32 vector);
// Non-zero when the guest's known descriptor-store sequence at the fault
// address was performed here.
u32 GuestHacksTebDescriptorWrite(u64 faultAddress);
// Non-zero when the zero-page workaround handled the fault; it may change
// the address.
u32 GuestHacksZptPageFault(u64* faultAddress, u32 flags);
// 0 for guests of OS type 0xBxx, else 1.
u32 GuestHacksCheckOsFamily();
// Adds the guest kernel stack page to the watched pages.
void GuestHacksControlStackScan();
// The shadow fill mapped the guest page of this linear page number: a
// watched kernel-stack page becomes the one kept mapped.
void GuestHacksControlStackSelectPageEmu(u64 linearPage);
// Non-zero when a workaround loaded a usable data segment in place of the
// null selector the access met (segment index in the low 16 bits).
u32 GuestHacksFixDsSegment(u32 segWord);
// CPUID leaf 1: with the signature correction on, a family-6 processor
// of a model these guests do not know reports one they do.
void GuestHacksCpuidSignature(u32* signature);
// After every write of a VCPU's LVT Timer entry.
void GuestHacksOnApicWrite(u32 vcpu, u32 value);

} // namespace Mon
