// The guest's MTRRs and MSR block at start, and the memory types they give.
#pragma once

#include "Core/PhysMem/MtrrState.h"

namespace Mon {

// Fills the VCPU's guest MSR block with its power-on values: MTRRs over
// the guest's RAM and PCI hole, PAT, the EFER masks and XCR0 values the
// host/guest switching uses.
void GuestMsrInitVcpu(u32 vcpu);
// The guest MSR block alone back to those values, as a machine reset
// leaves it; the host/guest switching is kept.
void GuestMsrPowerOn(u32 vcpu);

// Programs a free variable-range pair of the VCPU: count pages (a power of
// two, first page aligned to it) of the type. False when none was free.
bool MtrrAddRange(u32 vcpu, u32 firstPage, u32 count, u32 type);

// The type VCPU 0's MTRRs give a guest page: 1 when they determine it, 0
// when the caller chooses by the kind of the page's range (MTRRs off, or
// no range matched; *type is then the default type).
u32 MtrrGetMemType(u32 page, u32* type);

// The effective type of a page of MTRR type mtrr mapped through a PAT
// entry of type pat, by the processor's table.
u32 MemTypeWithPat(u32 mtrr, u32 pat);

// 1 when the 2-MB block around the page lies in the range, whose kind maps
// large, and no page of it is protected.
u32 PhyMemCanMapLargePage(u32 page, const PhyMemRange* range);

} // namespace Mon
