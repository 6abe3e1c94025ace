// Guest pages in lent pages of the translation cache's window: where the
// guest uses those linear addresses itself, its own page is mapped there in
// the shadow context that faulted, and the record (kind 2) remembers where,
// so that the mapping goes when the page, the paging or the translations
// change.
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Core/HostCpu.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/PagingCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/MonStateShare.h"
#include "Hw.h"
#include "Re/ReCodePage.h"
#include "Re/ReTranslator.h"
#include "Core/Pool/Lookaside.h"

#define MON_SOURCE_FILE "Re\\ReWindow"

namespace Mon {

namespace {

constexpr u64 PTE_NX = 1ull << 63;
// The guest entry's bits the mapping keeps: PAT/PS and G, only G without
// ring compression.
constexpr u64 KEPT_BITS_RINGCOMP = 0x180;
constexpr u64 KEPT_BITS = 0x100;

const char* const kMapSite = "&(&MonState.PagingCache.PagingCacheLock)->slock @ Re\\ReTools:756";
const char* const kMapDone = "&(&MonState.PagingCache.PagingCacheLock)->slock @ Re\\ReTools:775";
const char* const kUnmapSite = "&(&MonState.PagingCache.PagingCacheLock)->slock @ Re\\ReTools:543";
const char* const kRecordsSite = "&g_ReCodePages.Lock @ Re\\ReWindow";
const char* const kUnmapDone = "&(&MonState.PagingCache.PagingCacheLock)->slock @ Re\\ReTools:554";

ShadowTable* CurrentRoot() { return MonState.PagingCache.Vcpu[GetCurrentVcpuNumber()].pCurrentRoot; }

volatile u64* WindowPte(const ShadowTable* root, u64 linear)
{
    if (!root || !root->pLowMad || linear < MonLayout.uLowMadBase)
        return nullptr;
    return MadGetPte(root->pLowMad, (linear & ~(u64)(PAGE_SIZE - 1)) - MonLayout.uLowMadBase);
}

void ClearIn(const ShadowTable* root, u64 linear)
{
    if (volatile u64* pte = WindowPte(root, linear))
        AtomicWrite64(pte, 0);
}

u64 EntryValue(u64 host, u32 error, u32 guestFlags)
{
    const bool ringComp = MonState.Param.uReRingComp != 0;
    u64 e = MON_PTE_P | host << PAGE_SHIFT | (guestFlags & (ringComp ? KEPT_BITS_RINGCOMP : KEPT_BITS));
    if (error & PF_ERR_WRITE)
        e |= MON_PTE_RW;
    if ((error & PF_ERR_USER) || ringComp)
        e |= MON_PTE_US;
    if (!(error & PF_ERR_FETCH) && HostHasNx())
        e |= PTE_NX;
    return e;
}

// Frees the record once nothing maps it.
void FreeWindowRecord(ReCodePage* r)
{
    if (!r->InUse && !ListIsEmpty(&r->Attachments))
        MON_ABORT("PANIC@5.17(%#p)", (void*)(uptr)r->LinearPage);
    ReFreeCodePage(r);
}

} // namespace

u32 ReMapWindowPage(u64 linear, u32 error)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const bool paging = (g_pRegsVTable->GetCr0(vcpu) & CR0_PG) != 0;
    const u64 linearPage = linear & ~(u64)(PAGE_SIZE - 1);
    u32 page = 0, flags = 0;
    if (!paging) {
        page = (u32)(linear >> PAGE_SHIFT) & AtomicReadRelaxed(&MonState.System.uLineA20PhyPageIndexMask);
    } else {
        // The window is monitor space for the shadow walk: the guest's own
        // tables say which page the guest means.
        u32 guestError = 0;
        if (!ReTranslateLinear(linearPage, error & PF_ACCESS_REQUEST_MASK, &page, &guestError, &flags))
            return 0;
    }
    PhyMemRange* range = PhyMemFindRange(page);
    const PhyPageInfo* info = range == &OutPhyMemRange ? nullptr : GetPhyPageInfo(page);
    if (!info)
        return 0;
    const u32 pageFlags = AtomicRead32(&info->uFlags);
    if ((pageFlags & PHY_PAGE_NO_ACCESS) || ((error & PF_ERR_WRITE) && (pageFlags & PHY_PAGE_WP_MASK)))
        return 0;
    volatile u64* pte = WindowPte(CurrentRoot(), linear);
    if (!pte)
        return 0;
    // Held in memory until its entry is written.
    const u64 host = PhyMemGetHostPage(page, 0, PP_FETCH_LOCK | ((error & PF_ERR_WRITE) ? PP_FETCH_DIRTY : 0));
    if (host == PHY_NO_HOST_PAGE)
        return 0;

    // Any VCPU may fault here while others look code pages up. The paging
    // lock comes first, as where revalidation takes the records' lock.
    PagingCacheLockAcquire(kMapSite);
    SpinLockAcquire(&g_ReCodePages.Lock, kRecordsSite);
    ReCodePage* r = ReFindPageRecord(RE_WINDOW_PAGE_KIND, linearPage, page);
    if (!r)
        r = ReNewPageRecord(RE_WINDOW_PAGE_KIND, linearPage, page, flags, 0);
    if (paging)
        ReAttachCodePage(r, error);
    if (ListIsEmpty(&r->WatchLink))
        RePageProtect(r);
    AtomicWrite64(pte, EntryValue(host, error, flags));
    r->AccessFlags |= error;
    r->InUse = 1;
    SpinLockRelease(&g_ReCodePages.Lock, kRecordsSite);
    PagingCacheLockRelease(kMapDone);

    const u32 swap = PhyMemGetSwapIdx(page, range);
    if (swap != PHY_NO_PAGE)
        PpUnlockSwapPage(swap, 0);
    return 1;
}

void ReUnmapWindowPage(ReCodePage* r, u32 mask)
{
    if (mask && !(mask & r->AccessFlags))
        return;
    if (r->Global) {
        PagingCacheLockAcquire(kUnmapSite);
        PagingCacheState& pc = MonState.PagingCache;
        for (ListLink* l = pc.Roots.pNext; l && l != &pc.Roots; l = l->pNext) {
            const ShadowTable* root = LIST_ELEMENT(l, ShadowTable, Link);
            if (!(root->uFlags & SHADOW_DEAD))
                ClearIn(root, r->LinearPage);
        }
        ClearIn(CurrentRoot(), r->LinearPage);
        PagingCacheLockRelease(kUnmapDone);
    } else {
        for (ListLink* l = r->Attachments.pNext; l != &r->Attachments; l = l->pNext)
            ClearIn(static_cast<const ShadowTable*>(LIST_ELEMENT(l, ReCodePageAttachment, PageLink)->Context),
                    r->LinearPage);
    }
    HwInvlpg(r->LinearPage);
    FreeWindowRecord(r);
}

void ReDropWindowAttachment(ReCodePageAttachment* a)
{
    ReCodePage* r = a->CodePage;
    if (!a->Context) {
        ReUnmapWindowPage(r, 0);
        return;
    }
    // The attachment's own context: the one whose tables go may not be the
    // current one.
    ClearIn(static_cast<const ShadowTable*>(a->Context), r->LinearPage);
    ListRemove(&a->ContextLink);
    ListRemove(&a->PageLink);
    LookasideFree(a);
    HwInvlpg(r->LinearPage);
    if (ListIsEmpty(&r->Attachments))
        FreeWindowRecord(r);
}

void ReUnmapAllWindowPages()
{
    ListLink* windows = &g_ReTranslator.m_WindowRecords;
    while (windows->pNext && !ListIsEmpty(windows))
        ReUnmapWindowPage(LIST_ELEMENT(windows->pNext, ReCodePage, PoolLink), 0);
}

} // namespace Mon
