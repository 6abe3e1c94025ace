// EPT start-up: which of the VT-x nested-paging and tagged-TLB tables the
// host allows.
//
// Least forms until EPT nested paging: no EPT tables exist, so no VCPU
// activates EPT and the hooks have nothing to follow.
#include "Core/Ept.h"
#include "Core/MonitorState.h"
#include "Core/Vtx.h"

namespace Mon {

namespace {
// Capability-word bits that allow tagged TLB entries under VT-x.
constexpr u64 HVT_CAP_TAGGED_TLB = 0x4 | 0x40;
} // namespace

void EptStartup()
{
    const MonParamData& p = MonState.Param;
    if (!p.bNestedPagingAllowed)
        return;
    NestedPagingHooks = &VtxNestedPagingOps.Hooks;
    if ((p.uHvtCapabilityWord & HVT_CAP_TAGGED_TLB) && p.uVpidParam)
        GuestTlbFlushOps = &VtxNestedPagingOps.Flush;
}

// No EPT tables exist yet: every VCPU stays on shadow paging.
i32 EptActivateVcpu(u32) { return -1; }

void EptDeactivateVcpu(u32) {}
void EptLoadPdptes(u32) {}
u64 EptPointer() { return 0; }
void EptFlushCurrentCpu() {}

void EptPageProtectionChanged(u32, u32) {}
void EptPageDropped(u32) {}
u32 EptCollectDirtyBits(u32, u32, u32) { return 0; }
void EptDropLargePage(u32, u64) {}
void EptFlushAll(u32, u32) {}

} // namespace Mon
