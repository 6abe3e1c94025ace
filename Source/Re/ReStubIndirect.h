// The indirect-branch stubs (call.ind, jmp.ind, ret), the jmp.idest entry
// of a block reached through the indirect-branch cache, and the cache's
// per-target maintenance.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct ReBlock;

// Points the block's jmp.idest at its translation.
void ReStubIbDestSetTarget(ReBlock* block);
// Resets the entries of a target's slot whose jmp.idest carries another
// address space than the current one.
void ReValidateIbSlot(u32* cache, u64 guestLinear);
// The CR3 stamp of the current address space, as jmp.idest compares it.
u32 ReIbCr3Stamp();
// After a CR3 mismatch on the target at `eip`: every stamped jmp.idest of
// its code page takes the current stamp.
void ReIbRefreshCr3Stamps(u64 eip);

} // namespace Mon
