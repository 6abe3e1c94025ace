// The guest local-APIC stubs of the guest types that address the APIC page
// at its usual linear address: tpr.read and tpr.write on the TPR word the
// APIC model keeps in the VCPU's share record, and icr.test, which answers
// the ICR's delivery-status poll as idle.
#pragma once

#include "MonTypes.h"
#include "Re/ReStubBranch.h"

namespace Mon {

struct DcInstruction;

const ReStubKindOps* ReStubApicOps(u32 kind);

// The matcher predicates: the guest type, the register's address as the
// instruction's absolute operand, and that address on the VCPU's APIC page
// through the guest's paging.
u32 ReStubTprReadMatch(const DcInstruction* instr);
u32 ReStubTprWriteMatch(const DcInstruction* instr);
u32 ReStubIcrTestMatch(const DcInstruction* instr);

} // namespace Mon
