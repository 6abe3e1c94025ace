// The segment-register stubs: mov.from.sr, push.sreg, mov.sreg, pop.sreg,
// update.fs and write.gdt, and the list of guest GDT-store sites that
// write.gdt replaces.
#pragma once

#include "MonTypes.h"
#include "Re/ReStubBranch.h"

namespace Mon {

struct DcInstruction;

const ReStubKindOps* ReStubSegOps(u32 kind);

// Matcher predicates.
u32 ReStubMovFromSrAccepts(const DcInstruction* instr);
u32 ReStubMovSregAccepts(const DcInstruction* instr);
u32 ReStubUpdateFsAccepts(const DcInstruction* instr);

// The GDT-write sites: stores into the guest's GDT that the guest
// workaround emulated. Only added to while the translator lives.
void ReGdtWriteSitesInit();
void ReGdtWriteSitesFree();
u32 ReGdtWriteSiteFind(const DcInstruction* instr);
void ReGdtWriteSiteAdd(const DcInstruction* instr);

} // namespace Mon
