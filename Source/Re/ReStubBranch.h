// The operations of the stub kinds whose bodies are built: the reference
// patcher, the exit patchers and one roll handler per roll point.
#pragma once

#include "MonTypes.h"
#include "Re/ReStub.h"

namespace Mon {

constexpr u32 RE_MAX_ROLL_POINTS = 10;

struct ReStubKindOps {
    u32 uKind;
    ReStubInitRefFn pfnInitRef;
    ReStubLinkFn pfnLink;
    ReStubLinkFn pfnUnlink;
    ReStubRollFn apRolls[RE_MAX_ROLL_POINTS];
};

// Null for a kind this file does not hold.
const ReStubKindOps* ReStubBranchOps(u32 kind);
// The other families of kinds, each in a file of its own.
const ReStubKindOps* ReStubIndirectOps(u32 kind);
const ReStubKindOps* ReStubFlagsOps(u32 kind);
const ReStubKindOps* ReStubInOps(u32 kind);
const ReStubKindOps* ReStubCrOps(u32 kind);
const ReStubKindOps* ReStubCrossPageOps(u32 kind);
// The kinds that hand a whole guest operation to the monitor.
const ReStubKindOps* ReStubSwCtxOps(u32 kind);
// The high-memory access stubs.
const ReStubKindOps* ReStubHiMemOps(u32 kind);

// The row of a kind in a family's table; null when it has none.
template <u32 N> const ReStubKindOps* ReStubFindOps(const ReStubKindOps (&ops)[N], u32 kind)
{
    for (const ReStubKindOps& o : ops)
        if (o.uKind == kind)
            return &o;
    return nullptr;
}

// The handlers of the standard prologue's three stretches (the EAX and the
// EAX-and-ECX forms alike) and the restores they make.
u32 ReStubRollPrologueSave();
u32 ReStubRollPrologueFlags();
u32 ReStubRollPrologueCount();
void ReStubRestoreSavedEax();
void ReStubRestoreSavedFlags();
// The code base of the current translation mode; the guest RIP's low half.
u64 ReStubCodeBase();
void ReStubSetRipLow(u64 low);

} // namespace Mon
