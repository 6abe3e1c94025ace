// The MMIO dispatcher: a device claims a guest-physical range with the
// access sizes its handlers take; the accesses that reach the range are cut
// into those sizes (split into halves, or a narrower read answered from the
// wider element around it) before its handlers see them. A claim over
// another owner's bytes is refused with both owners named.
#pragma once

#include "Emulation/MmioState.h"

namespace Mon {

// Forgets every claim (platform start-up, before any device claims).
void MmioTableReset();

// Claims the range for owner (a device row's name): its pages' handlers
// are registered, so the pages must be in a guest-physical range already.
// Refused, with a log line naming both owners, when a byte of it is another
// owner's; the owner's own claims it meets are replaced.
bool MmioClaimRange(const char* owner, const MmioClaim& claim);
// Gives back every claim of the owner that meets [base, base + size).
void MmioReleaseRange(const char* owner, u64 base, u64 size);
void MmioReleaseOwner(const char* owner);
// The owner of a claimed byte, or null.
const char* MmioOwnerOf(u64 address);
// A claim moves from oldBase (0: it had none) to newBase (0: it goes);
// refused as a claim is when the new place is taken.
bool MmioMoveClaim(const char* owner, const MmioClaim& claim, u64 oldBase, u64 newBase);
// Whether the guest's own accesses to the owner's claim at base trap. Off,
// they reach the page behind the claim (where the processor virtualises the
// device), while the monitor's emulated accesses still reach the claim.
// false when the owner has no claim at base.
bool MmioSetTrapping(const char* owner, u64 base, bool trapped);

} // namespace Mon
