// Code pages against the guest's tables: a record whose linear page no
// longer maps to its physical page, with its global flag and the access it
// was attached for, is unmapped.
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/VcpuState.h"
#include "Re/ReBlock.h"
#include "Re/ReCodePage.h"
#include "Re/ReTranslator.h"

#define MON_SOURCE_FILE "Re\\ReRevalidate"

namespace Mon {

namespace {

const char* const kLockSite = "&g_ReCodePages.Lock @ Re\\ReRevalidate";

bool StillMapped(const ReCodePageAttachment* a)
{
    const ReCodePage* r = a->CodePage;
    u32 page = 0, error = 0, flags = 0;
    if (!ReTranslateLinear(r->LinearPage, a->Access, &page, &error, &flags))
        return false;
    return page == r->PhysPage && ((flags & GPTE_G) != 0) == (r->Global != 0);
}

} // namespace

void ReInvalidateCodePage(ReCodePageAttachment* a)
{
    if (a->CodePage->Kind == RE_WINDOW_PAGE_KIND)
        ReDropWindowAttachment(a);
    else
        ReInvalidateRange(a->CodePage, RE_INVALIDATE_UNMAP);
}

void ReRevalidateCodePageList(ListLink* list)
{
    if (!list || !g_ReTranslator.m_bReInitialized)
        return;
    SpinLockAcquire(&g_ReCodePages.Lock, kLockSite);
    for (ListLink* l = list->pNext, *next; l != list; l = next) {
        next = l->pNext;
        ReCodePageAttachment* a = LIST_ELEMENT(l, ReCodePageAttachment, ContextLink);
        if (!StillMapped(a))
            ReInvalidateCodePage(a);
    }
    SpinLockRelease(&g_ReCodePages.Lock, kLockSite);
}

void ReFlushLinearPage(u64 linear)
{
    // The translator runs VCPU 0 alone; its own INVLPG is the one that
    // concerns translated code.
    const u32 vcpu = GetCurrentVcpuNumber();
    if (vcpu != 0 || (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST) || !g_ReTranslator.m_bReInitialized)
        return;
    const u64 page = linear & ~(u64)(PAGE_SIZE - 1);
    SpinLockAcquire(&g_ReCodePages.Lock, kLockSite);
    for (ReCodePage* r = g_ReCodePages.apHash[(linear >> PAGE_SHIFT) & (RE_CODE_PAGE_HASH - 1)], *next; r; r = next) {
        next = r->HashNext;
        if (r->LinearPage != page || !r->InUse)
            continue;
        if (r->Kind == RE_WINDOW_PAGE_KIND)
            ReUnmapWindowPage(r, 0);
        else
            ReInvalidateRange(r, RE_INVALIDATE_UNMAP);
    }
    SpinLockRelease(&g_ReCodePages.Lock, kLockSite);
}

} // namespace Mon
