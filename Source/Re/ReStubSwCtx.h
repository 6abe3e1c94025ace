// The predicates of the context-switch, hypercall and crash-probe kinds
// (their matchers, ReStubMatch.cpp); their roll handlers are reached
// through ReStubSwCtxOps (ReStubBranch.h).
#pragma once

#include "MonTypes.h"

namespace Mon {

struct DcInstruction;

// LLDT AX at the start of the 50-byte switch sequence, within its page.
u32 ReStubSwCtx1Match(const DcInstruction* instr);
// LLDT AX at the start of the 26- or 27-byte switch sequence.
u32 ReStubSwCtx2Match(const DcInstruction* instr);
// VMCALL while the KVM paravirtual interface is on.
u32 ReStubVmcallMatch(const DcInstruction* instr);
// MOV EAX, CR0 on a crashing guest's report path.
u32 ReStubBsodMatch(const DcInstruction* instr);

} // namespace Mon
