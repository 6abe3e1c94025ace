// The operations of the stub kinds whose bodies are built: the reference
// patcher, the exit patchers and one roll handler per roll point.
#pragma once

#include "MonTypes.h"
#include "Re/ReStub.h"

namespace Mon {

constexpr u32 RE_MAX_ROLL_POINTS = 8;

struct ReStubKindOps {
    u32 uKind;
    ReStubInitRefFn pfnInitRef;
    ReStubLinkFn pfnLink;
    ReStubLinkFn pfnUnlink;
    ReStubRollFn apRolls[RE_MAX_ROLL_POINTS];
};

// Null for a kind this file does not hold.
const ReStubKindOps* ReStubBranchOps(u32 kind);
// The handlers of the standard EAX prologue's three stretches, for the
// kinds of other files.
u32 ReStubRollPrologueSave();
u32 ReStubRollPrologueFlags();
u32 ReStubRollPrologueCount();
// The kinds that hand a whole guest operation to the monitor
// (ReStubSwCtx.cpp); null for others.
const ReStubKindOps* ReStubSwCtxOps(u32 kind);

} // namespace Mon
