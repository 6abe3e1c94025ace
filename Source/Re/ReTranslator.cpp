/*
 * Brings the translator's global state up and down and keeps it in step with changes of the
 * guest's code mode. ReInit gets the buffers first, then reads the settings, fills each vCPU's
 * share words, creates the object pools and builds the stub table. ReFlushAllDpc undoes this, but
 * only while m_bReInitialized is set. Blocks and code pages come from pools paired with a list of
 * live objects, so teardown can find those still allocated.
 */
#include "Re/ReTranslator.h"
#include "Ca/CaMode.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Paging/SystemFlags.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"
#include "Re/ReFrames.h"
#include "Re/ReShare.h"
#include "Re/ReStubHiMem.h"
#include "Re/ReStubMatch.h"
#include "Re/ReStubSeg.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Pool/Dmm.h"
#include "Core/Pool/Lookaside.h"

#define MON_SOURCE_FILE "Re\\ReTranslator"

namespace Mon {

RE_TRANSLATOR g_ReTranslator;

namespace {

constexpr i32 OS_TYPE_ALL_STUBS = 0x807;
constexpr u32 OS_FAMILY_ALL_STUBS = 9;
constexpr u32 LIST_ALIGNMENT = 8;

// Bits 8 to 15 of the type: 0x807 gives family 8, and 0x900 to 0x9FF give 9.
u32 OsFamily(i32 osType) { return ((u32)osType >> 8) & 0xFF; }

void InitTracked(ReTrackedList* list, u32 size, u8 id)
{
    LookasideInit(&list->List, size, id, nullptr, 0, LOOKASIDE_ZERO_OBJECTS, DMM_POOL_GENERAL, LIST_ALIGNMENT);
    ListInit(&list->Live);
}

void DestroyTracked(ReTrackedList* list)
{
    // ReTrackedFree unlinks the head, so each pass sees the next object and the loop ends. The
    // pool may go only after its last live object is back.
    while (!ListIsEmpty(&list->Live))
        ReTrackedFree(list, list->Live.pNext);
    LookasideDestroy(&list->List);
}

} // namespace

void ReReadSettings()
{
    RE_TRANSLATOR& t = g_ReTranslator;
    const MonParamData& p = MonState.Param;
    // Family 9 qualifies with any low byte, family 8 only as exactly 0x807; 0x806 gets the default
    // mask.
    const bool allStubs = p.iOsType == OS_TYPE_ALL_STUBS || OsFamily(p.iOsType) == OS_FAMILY_ALL_STUBS;
    t.m_uStubsMask = SystemFlagGetU64("kernel.re.stubs_mask", allStubs ? ~0ull : RE_STUBS_MASK_DEFAULT);
    t.m_uPwn = SystemFlagGetU32("kernel.re.pwn", 0x200);
    t.m_bDebug = SystemFlagGetU32("kernel.re.debug", 0);
    // The flag is consulted only when m_uReOptMode is 1; any other mode forces the option off.
    t.m_bOpt = t.m_uReOptMode == 1 ? SystemFlagGetU32("kernel.re.opt", p.bReEnable) : 0;
}

void ReCreateLists()
{
    RE_TRANSLATOR& t = g_ReTranslator;
    InitTracked(&t.m_Blocks, sizeof(ReBlock), RE_LIST_BLOCKS);
    InitTracked(&t.m_CodePages, sizeof(ReCodePage), RE_LIST_CODE_PAGES);
    // This pool and the next two have no live list, so ReDestroyLists destroys them without
    // walking their objects.
    LookasideInit(&t.m_RecovEntries, sizeof(ReRecovEntry), RE_LIST_RECOV, nullptr, 0, LOOKASIDE_ZERO_OBJECTS,
                  DMM_POOL_GENERAL, LIST_ALIGNMENT);
    LookasideInit(&t.m_Attachments, sizeof(ReCodePageAttachment), RE_LIST_ATTACH, nullptr, 0,
                  LOOKASIDE_ZERO_OBJECTS, DMM_POOL_GENERAL, LIST_ALIGNMENT);
    LookasideInit(&t.m_WindowPages, RE_CODE_PAGE_HEADER_SIZE, RE_LIST_WINDOW, nullptr, 0, LOOKASIDE_ZERO_OBJECTS,
                  DMM_POOL_GENERAL, LIST_ALIGNMENT);
    ListInit(&t.m_WindowRecords);
    // Until this has run the site list's head is null, and ReGdtWriteSiteFind reports no match
    // while ReGdtWriteSiteAdd drops the site.
    ReGdtWriteSitesInit();
}

void ReDestroyLists()
{
    RE_TRANSLATOR& t = g_ReTranslator;
    DestroyTracked(&t.m_Blocks);
    DestroyTracked(&t.m_CodePages);
    LookasideDestroy(&t.m_RecovEntries);
    LookasideDestroy(&t.m_Attachments);
    LookasideDestroy(&t.m_WindowPages);
    ReGdtWriteSitesFree();
}

void* ReTrackedAlloc(ReTrackedList* list)
{
    void* object = LookasideAlloc(&list->List);
    // The link must be the object's first member, because the object's own address is used as its
    // list link.
    ListInsertHead(&list->Live, (ListLink*)object);
    return object;
}

void ReTrackedFree(ReTrackedList* list, void* object)
{
    (void)list;
    // The link lies inside the object, so it has to leave the list before the memory is given
    // back.
    ListRemove((ListLink*)object);
    LookasideFree(object);
}

// 0 when the translator's buffers or its stub table cannot be had.
u32 ReInit()
{
    RE_TRANSLATOR& t = g_ReTranslator;
    // Without its cache the translator stays off; the monitor runs on.
    if (!ReGetBuffers())
        return 0;
    t.m_iOsType = MonState.Param.iOsType;
    CaInit();
    CaSelectMode();
    ReReadSettings();
    t.m_uFastSysState = 0;
    t.m_uLastSysTarget = 0xFFFFFFFF;
    t.m_uIbCodeBase = 0;
    t.m_uIbSegMask = 0;
    // With no current mode ReOnModeChange computes key 0, which differs from this 1, so even then
    // the first switch to 32-bit code stores its values.
    t.m_uIbPagingKey = 1;
    t.m_u16CodeBase = ~0ull;
    t.m_pSysSegStubs = t.m_pFmcStub = t.m_pIbMissStub = nullptr;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        const u32 self = MonStateShare[v].uMonLinearSelf;
        MonState.Vcpu[v].bReActive = 0;
        ReShareSetExitRef(v, RE_EXIT_REF_NONE);
        // Kept as a 32-bit distance from this vCPU's own share address, hence computed per vCPU: a
        // cache at 0x5000 and a share at 0x2000 give 0x3000. A target below the share wraps, and
        // adding the base wraps back.
        ReShareSetWord(v, RE_GS_IBCACHE_OFF, (u32)ReFrameIbCache() - self);
        ReShareSetWord(v, RE_GS_STAT_OFF, (u32)ReFrameStatPage() - self);
        // The GS stubs compare with the null template and with the GS
        // record as it stands.
        MonStateShare[v].NullSegDescr = NullSegmentModel.Descr64[0];
        MonStateShare[v].AltGsDescr = MonStateShare[v].aSegRegDescrs[SEG_GS];
    }
    ReCodePagesInit();
    ReCreateLists();
    ReHiMemSitesInit();
    ReMapFrames();
    ReMapFramesData();
    if (t.m_pRecovTable)
        t.m_pRecovTable->uHead = 0;
    t.m_uIbPendingTarget = 0;
    if (!ReStubTableInit())
        return 0;
    ReStatInit();
    t.m_bUsed = 0;
    t.m_bReInitialized = 1;
    ListInit(&t.m_LargeGroups);
    ListInit(&t.m_InvalPages);
    return 1;
}

void ReOnModeChange(u32 oldMode, u32 newMode)
{
    RE_TRANSLATOR& t = g_ReTranslator;
    // Nonzero only if both modes have the 16-bit bit. A switch from 32-bit to 32-bit code counts
    // in neither statistic.
    const u32 both16 = oldMode & newMode & RE_MODE_CODE16;
    if (both16)
        ReStatIncEnv(RE_ENV_SWITCH_16_16);
    else if ((oldMode ^ newMode) & RE_MODE_CODE16)
        ReStatIncEnv(RE_ENV_SWITCH_16_32);
    if (newMode & RE_MODE_CODE32) {
        const CaMode* mode = CaCurrentMode();
        const u32 vcpu = GetCurrentVcpuNumber();
        const u64 base = mode ? mode->Key.uCodeBase : 0;
        const u32 segMask = MonState.Vcpu[vcpu].SregMod.uNativeMask;
        // Bit 2 of the paging key is ignored, so keys 1 and 5 count as the same address space
        // here.
        const u32 key = (mode ? mode->Key.uPagingKey : 0) & ~4u;
        if (base != t.m_uIbCodeBase || segMask != t.m_uIbSegMask || key != (t.m_uIbPagingKey & ~4u)) {
            // The indirect-branch cache itself is cleared with the frames window.
            t.m_uIbCodeBase = base;
            t.m_uIbSegMask = segMask;
            t.m_uIbPagingKey = key;
        }
    }
    // A target noted under the old mode is dropped on every change, including one to 16-bit code.
    t.m_uIbPendingTarget = 0;
}

void ReFlushAllDpc(u64)
{
    RE_TRANSLATOR& t = g_ReTranslator;
    if (!t.m_bReInitialized)
        return;
    // Code pages are released while the pools behind them still exist; ReDestroyLists below takes
    // those away.
    ReFreeAllCodePages();
    if (t.m_pRecovTable)
        t.m_pRecovTable->uHead = 0;
    if (t.Cache.uSize)
        ReCacheReset();
    ReHiMemSitesFree();
    ReDestroyLists();
    CaReleaseAllModes();
    t.Cache.uGuestBase = 0xFFFFFFFF;
    t.m_pSysSegStubs = t.m_pFmcStub = t.m_pIbMissStub = nullptr;
    ReFreeBuffers();
    // Cleared last, so a repeated call returns at once until ReInit has succeeded again.
    t.m_bReInitialized = 0;
}

void CneTimerCallback(u64) {}

} // namespace Mon
