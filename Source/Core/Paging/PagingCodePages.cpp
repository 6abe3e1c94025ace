// The translator's code pages against the guest's tables, at the points
// where the guest's address space may have changed: a CR3 load, a flush of
// the whole TLB, a paging-mode switch and the flush hypercalls.
#include "Ca/CaMode.h"
#include "Core/MonLinSpace.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Re/ReCodePage.h"

namespace Mon {

// Every record of the root's list is checked, not only those under tables
// the guest wrote: correct, if slower than a walk that skips clean tables.
void PagingRevalidateRootCodePages(u32 includeGlobal, ShadowTable* root)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (vcpu != 0 || (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST))
        return;
    if (root && root->pLowMad)
        ReRevalidateCodePageList(&root->pLowMad->CodePages);
    if (includeGlobal)
        if (CaMode* mode = CaCurrentMode())
            ReRevalidateCodePageList(&mode->CodePages);
}

} // namespace Mon
