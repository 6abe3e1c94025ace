// RVI start-up and its hooks.
//
// Least forms until RVI nested paging: no nested tables exist, so the
// hooks have nothing to follow.
#include "Core/Rvi.h"
#include "Core/Diag.h"
#include "Core/MonitorState.h"

#define MON_SOURCE_FILE "Core\\Rvi"

namespace Mon {

namespace {
void RviPageProtectionChanged(u32, u32) {}
void RviPageDropped(u32) {}
u32 RviCollectDirtyBits(u32, u32, u32) { return 0; }
void RviDropLargePage(u32, u64) {}
void RviFlushAll(u32, u32) {}
} // namespace

const NESTED_PAGING_HOOKS RviNestedPagingHooks = {
    RviPageProtectionChanged, RviPageDropped, RviCollectDirtyBits, RviDropLargePage, RviFlushAll,
};

// No VCPU goes onto RVI: the VCPUs stay on shadow paging, and a nested
// page fault cannot happen.
void RviActivateVcpu(u32) {}
void RviDeactivateVcpu(u32) {}
u32 RviMap(u64, u64) { MON_ABORT("RviMap: RVI nested paging is not built"); }

void RviStartup()
{
    if (MonState.Param.bSvmUsed && MonState.Param.bNestedPagingAllowed)
        NestedPagingHooks = &RviNestedPagingHooks;
}

} // namespace Mon
