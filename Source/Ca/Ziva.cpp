// Ziva registration, the share area and its time fields, unregistration.
#include "Ca/ZivaInternal.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonLinSpace.h"
#include "Core/Paging/Cr3Cache.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Time/RealTime.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Emulation/Cpu-64/ApicState.h"
#include "Emulation/Mainboard/Power/PowerManState.h"
#include "Std/Runtime.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/MonParam.h"

#define MON_SOURCE_FILE "Ca\\CaParavirt"

namespace Mon {

ZivaState g_ZivaState;

namespace {

// Room for one full-size thunk per patch entry.
constexpr u32 ZIVA_EXEC_PROPOSED = ZIVA_ENTRIES * ZIVA_THUNK_SIZE;
constexpr u32 ZIVA_OS_FAMILY_WINDOWS = 8;
constexpr u32 ZIVA_OS_LAST_PATCHED = 0x80C;    // Windows types below this one
constexpr u32 ZIVA_ARCH_64 = 2;
constexpr u32 ZIVA_UNREGISTER_LIMIT = 0x100000;
constexpr u32 ZIVA_BLOCK_SIZE = sizeof(ZivaPvBlock);
constexpr u32 ZIVA_BLOCK_MIN = 88;

ZivaState& Z() { return g_ZivaState; }

// Rounds up, so a partly used last page is counted as well.
u32 SharePages() { return (ZivaShareSize() + PAGE_SIZE - 1) / PAGE_SIZE; }

void SetStatus(u8* payload, u32 status) { memcpy(payload + ZIVA_PAYLOAD_STATUS, &status, 4); }

// Undoes the locks on the first count pages of PvShareGuestIdxs. The swap index is looked up again
// from the guest page, and a page without one is skipped.
void ReleasePages(u32 count)
{
    for (u32 i = count; i-- > 0;) {
        const u32 page = (u32)Z().PvShareGuestIdxs[i];
        const u32 swap = PhyMemGetSwapIdx(page, PhyMemFindRange(page));
        if (swap != PHY_NO_PAGE)
            PpUnlockSwapPage(swap, 0);
    }
}

void UnmapShare()
{
    // pSharedArea doubles as the mapped flag, which makes a repeated call do nothing.
    if (!Z().pSharedArea)
        return;
    const u32 pages = SharePages();
    // The mapping and its cached translations go before the locks: once unlocked, a page may be
    // reused, and the window must no longer reach it.
    MadUnmapPages(MonLayout.pMonitorMad, (u64)(uptr)Z().pShareWindow - MonBase(), pages);
    for (u32 i = 0; i < pages; i++)
        HwInvlpg((u64)(uptr)Z().pShareWindow + (u64)i * PAGE_SIZE);
    ReleasePages(pages);
    Z().pSharedArea = nullptr;
}

// The kinds the driver's version and the guest type can have.
u32 OfferedKinds(u32 version, u32 os)
{
    const ZivaPvBlock& pv = Z().Pv;
    const bool windows = ZivaIsWindowsType(os);
    u32 offered;
    // Drivers up to 3.3 get a fixed answer based on two guest types, without a look at the
    // architecture field.
    if (version <= ZivaVersion(3, 3))
        return os == 0x806 || os == 0x807 ? ZIVA_FEATURE_TPR | ZIVA_FEATURE_ICR : 0;
    if (pv.uGuestOsArch == ZIVA_ARCH_64) {
        offered = windows ? ZIVA_FEATURE_PMT : 0;
    } else {
        offered = os == 0x806 ? 1 : os == 0x807 ? 5 : os == 0x808 ? 4 : 0;
        if (windows)
            offered |= ZIVA_FEATURE_ICR | ZIVA_FEATURE_PMT;
    }
    if (os >= 0x809 && os <= 0x80B)
        offered |= ZIVA_FEATURE_HPV;
    return offered;
}

u32 AllowedKinds(u32 version)
{
    // The configured mask is narrowed by driver version. Below 4.5 just TPR and ICR can remain;
    // 4.5 to 4.8 lose CR3, PMT and HPV; later ones lose PMT alone, except 4.10 with a non-zero
    // RDTSC mode, which keeps the whole mask.
    const u32 mask = Z().uFeaturesMask;
    if (version < ZivaVersion(4, 5))
        return mask & (ZIVA_FEATURE_TPR | ZIVA_FEATURE_ICR);
    if (version == ZivaVersion(4, 10) && MonState.Tsc.uRdtscMode != 0)
        return mask;
    if (version <= ZivaVersion(4, 8))
        return mask & ~(ZIVA_FEATURE_CR3 | ZIVA_FEATURE_PMT | ZIVA_FEATURE_HPV);
    return mask & ~ZIVA_FEATURE_PMT;
}

void QueueTprReselect()
{
    for (u32 v = 0; v < ZivaVcpuCount(); v++)
        DpcEnqueueToVcpu(&g_Lapic[v].TprReselectDpc, v);
}

} // namespace

// The family is the type without its low byte: 0x80B >> 8 is 8, so it counts as Windows. 0x80C
// does too, though ZivaInit leaves patching disabled from that type on.
bool ZivaIsWindowsType(u32 osType) { return (osType >> 8) == ZIVA_OS_FAMILY_WINDOWS; }

// One stride for the header slot plus one per VCPU, so three VCPUs need four strides.
u32 ZivaShareSize() { return ZIVA_SHARED_VCPU_STRIDE * ZivaVcpuCount() + ZIVA_SHARED_VCPU_STRIDE; }

// Rebuilds the three lists from nothing, so the old bytes of a site still patched would be
// forgotten. ZivaUnpatchDpc therefore calls it after the done list has emptied.
void ZivaResetEntries()
{
    ListInit(&Z().FreeList);
    ListInit(&Z().PendingList);
    ListInit(&Z().DoneList);
    for (u32 i = 0; i < ZIVA_ENTRIES; i++) {
        ZivaParavirtEntry& e = Z().aEntries[i];
        // This wipes the link as well, so the entry can join the free list only afterwards.
        e = {};
        e.uIndex = i;
        e.iSitePage = -1;
        ListInsertTail(&Z().FreeList, &e.Link);
    }
}

u32 ZivaInit()
{
    const i32 os = MonState.Param.iOsType;
    const bool windows = ZivaIsWindowsType((u32)os);
    Z().bEnabled = 0;
    // Patching needs a Windows type below 0x80C and the RDPMC parameter clear; the system flag is
    // consulted after both hold and defaults to on.
    if (windows && os < (i32)ZIVA_OS_LAST_PATCHED && !MonState.Param.bRdpmcTgDisable)
        Z().bEnabled = SystemFlagGetU32("kernel.paravirt.enable", 1) != 0;
    Z().uFeaturesMask = SystemFlagGetU32("kernel.paravirt.features", 0xFFFFFFFF);
    Z().uFeatures = 0;
    Z().Pv.uGuestExecBufLinAddr = 0;
    Z().Pv.uGuestExecBufSize = 0;
    Z().Pv.uGuestParaStackBufLinAddr = 0;
    Z().Pv.uGuestParaStackBufSize = 0;
    ZivaResetEntries();
    for (u32& count : Z().auPatchCount)
        count = 0;
    DpcInit(&Z().PatchDpc, ZivaPatchDpc, 0);
    DpcInit(&Z().UnpatchDpc, ZivaUnpatchDpc, 0);
    RTimerInit(&Z().PatchDelay, ZivaPatchDelayCallback, 0, 0, "ZivaPatchDelay");
    Z().pShareWindow = (u8*)MonBufGetAddr(PV_SHARE_MEMORY, 0);
    Z().pSharedArea = nullptr;
    Z().uHypercallPage = 0;
    Z().uState = ZIVA_STATE_NONE;
    Z().uUnregisterTries = 0;
    Z().CaWin64_uPatchDeadline = 0;
    ZivaWin64Reset();
    if (Z().Win64.uWin64Mode == 0 || !Z().bEnabled || !windows)
        CaWin64EndPatchWindow();
    return 1;
}

// Accepts versions 4.0 to 4.10 and any 3.x. A share size of 0 passes because registration answers
// it with a proposal. The needed size follows the present VCPU count, so a block accepted earlier
// can fail after a resume with more VCPUs.
bool ZivaBlockAcceptable(const ZivaPvBlock* pv)
{
    const u32 major = pv->uParavirtVerMajor;
    const u32 minor = pv->uParavirtVerMinor;
    const bool version = (major == ZIVA_VERSION_MAJOR && minor <= ZIVA_VERSION_MINOR) || major == 3;
    const u32 share = pv->uGuestReservedBufSize;
    const u32 needed = SharePages() * PAGE_SIZE;
    const bool sized = share == 0 || (share >= needed && share <= ZIVA_SHARE_MAX_SIZE);
    // The block is copied into the monitor's own: a driver cannot send more.
    return version && sized && pv->uStateStructSize <= ZIVA_BLOCK_SIZE;
}

void ZivaLogOutdated(const ZivaPvBlock* pv)
{
    OutputToLog(0,
                "Ziva: outdated version: Ver mon(%u.%u) <-> pv(%u.%u); State (%X <-> %X); Comm (%X(%X) <-> %X); "
                "Vcpu (%X(%X) <-> %X); Share (%X <-> %X)",
                ZIVA_VERSION_MAJOR, ZIVA_VERSION_MINOR, pv->uParavirtVerMajor, pv->uParavirtVerMinor, ZIVA_BLOCK_SIZE,
                pv->uStateStructSize, ZIVA_SHARE_HEADER_SIZE, ZIVA_SHARED_VCPU_STRIDE, pv->PvShareCommSize,
                ZIVA_SHARED_VCPU_RECORD, ZIVA_SHARED_VCPU_STRIDE, pv->PvShareVcpuSize, ZivaShareSize(),
                pv->uGuestReservedBufSize);
}

// Copies and checks the driver's block, then activates the share area. A negative return means a
// refused request with the payload untouched; once the block is well formed the return is 0 and
// the outcome is in the payload's status word.
i32 ZivaRegister(u8* payload, u32 inputSize, u32* answerLength)
{
    // The driver hands over routine addresses that kernel code will call.
    if (GetGuestCpl(GetCurrentVcpuNumber()) != 0)
        return ZIVA_NOT_PRIVILEGED;
    // The first test keeps the unsigned subtraction from wrapping. With the block at 0x10 and a
    // minimum of 88 bytes, the smallest request accepted is 104 bytes.
    if (inputSize < ZIVA_PAYLOAD_BLOCK || inputSize - ZIVA_PAYLOAD_BLOCK < ZIVA_BLOCK_MIN)
        return ZIVA_BAD_REQUEST;
    ZivaPvBlock block = {};
    const u32 given = inputSize - ZIVA_PAYLOAD_BLOCK;
    // A shorter block leaves its missing tail fields zero. A longer one is cut here and then
    // turned down by ZivaBlockAcceptable, as its declared size exceeds the monitor's.
    memcpy(&block, payload + ZIVA_PAYLOAD_BLOCK, given < ZIVA_BLOCK_SIZE ? given : ZIVA_BLOCK_SIZE);
    // The declared size must equal the bytes sent, so later checks can rely on uStateStructSize.
    if (given != block.uStateStructSize)
        return ZIVA_BAD_REQUEST;
    *answerLength = inputSize;
    if (!Z().bEnabled) {
        OutputToLog(3, "Ziva: registeration failed - module was disabled");
        SetStatus(payload, ZIVA_STATUS_DISABLED);
        return 0;
    }
    if (Z().uState != ZIVA_STATE_NONE) {
        OutputToLog(0, "Ziva: registeration failed - already active %x", Z().uState);
        SetStatus(payload, ZIVA_STATUS_ACTIVE_OR_FAILED);
        return 0;
    }
    if (!ZivaBlockAcceptable(&block)) {
        ZivaLogOutdated(&block);
        SetStatus(payload, ZIVA_STATUS_MISMATCH);
        return 0;
    }
    // A zero size asks the monitor for a proposal. The answer goes into the payload and no state
    // changes, so the driver has to register again with real sizes.
    if (block.uGuestExecBufSize == 0 || block.uGuestReservedBufSize == 0) {
        auto* sent = (ZivaPvBlock*)(payload + ZIVA_PAYLOAD_BLOCK);
        if (block.uGuestExecBufSize == 0) {
            const u32 exec = ZIVA_EXEC_PROPOSED;
            memcpy(&sent->uGuestExecBufSize, &exec, 4);
        }
        // Written even when the exec size alone was zero. For 20 VCPUs it gives 20 / 16 + 1 = 2
        // pages.
        const u32 share = (ZivaVcpuCount() / 16 + 1) * PAGE_SIZE;
        memcpy(&sent->uGuestReservedBufSize, &share, 4);
        SetStatus(payload, ZIVA_STATUS_SIZES_PROPOSED);
        return 0;
    }
    // ZivaActivate reads the buffer address, sizes and version from Z().Pv, so the block is stored
    // first and cleared again on failure.
    Z().Pv = block;
    if (!ZivaActivate(0)) {
        Z().Pv = {};
        SetStatus(payload, ZIVA_STATUS_ACTIVE_OR_FAILED);
        return 0;
    }
    const ZivaPvBlock& pv = Z().Pv;
    OutputToLog(0,
                "Ziva: Registered (exec:%llx(%x) rsvd:%llx(%x) stack:%llx(%x)) hlpr:%llx size1:%x size2:%x 64stub=%llx",
                pv.uGuestExecBufLinAddr, pv.uGuestExecBufSize, pv.uGuestReservedBufLinAddr, pv.uGuestReservedBufSize,
                pv.uGuestParaStackBufLinAddr, pv.uGuestParaStackBufSize, pv.uGuestHelper_CurrentVcpu,
                pv.uStateStructSize, ZIVA_BLOCK_SIZE, pv.uGuestHelper_64Stub);
    SetStatus(payload, ZIVA_STATUS_REGISTERED);
    return 0;
}

// Locks the share pages, maps them into the monitor's window, writes a fresh header and works out
// the features. With relock set, the page numbers already in PvShareGuestIdxs are used and the
// guest's page tables are not consulted.
u32 ZivaActivate(u32 relock)
{
    ZivaState& z = Z();
    const u32 pages = SharePages();
    if (!relock) {
        const u32 listed = z.Pv.uGuestReservedBufSize / PAGE_SIZE;
        // Translates the whole buffer the driver listed, up to the array's capacity; the locking
        // loop below uses just the pages the VCPU count needs.
        for (u32 i = 0; i < listed && i < ZIVA_SHARE_MAX_PAGES; i++) {
            const u64 page = LinearToPhysPage(z.Pv.uGuestReservedBufLinAddr + (u64)i * PAGE_SIZE, 0);
            if (page == LIN_PHYS_NO_PAGE) {
                OutputToLog(1, "Ziva: can't get phy indexes (%p %x)", (void*)z.Pv.uGuestReservedBufLinAddr, listed);
                return 0;
            }
            z.PvShareGuestIdxs[i] = page;
        }
    }
    if (!z.pShareWindow)
        return 0;
    u64 frames[ZIVA_SHARE_MAX_PAGES];
    for (u32 i = 0; i < pages; i++) {
        const u32 page = (u32)z.PvShareGuestIdxs[i];
        // Guest-chosen pages: only RAM is ever mapped into the monitor.
        const bool ram = PhyMemIsGuestRam((u64)page << PAGE_SHIFT, PAGE_SIZE);
        frames[i] = ram ? PhyMemGetHostPage(page, 0, PP_FETCH_DIRTY | PP_FETCH_LOCK) : PHY_NO_HOST_PAGE;
        if (frames[i] == PHY_NO_HOST_PAGE || frames[i] >= MON_PTE_FRAME_LIMIT) {
            OutputToLog(1, "Ziva: can't lock phy page %x", page);
            // A failed fetch holds no lock on page i, so pages 0 to i - 1 are released. A frame
            // beyond the limit was already locked, so page i is released too.
            ReleasePages(frames[i] == PHY_NO_HOST_PAGE ? i : i + 1);
            z.pSharedArea = nullptr;
            return 0;
        }
    }
    MadMapPages(MonLayout.pMonitorMad, (u64)(uptr)z.pShareWindow - MonBase(), frames, pages, MAD_MAP_WRITABLE);
    for (u32 i = 0; i < pages; i++)
        HwInvlpg((u64)(uptr)z.pShareWindow + (u64)i * PAGE_SIZE);
    z.pSharedArea = z.pShareWindow;
    // Must follow the mapping and the invalidation. It clears the nesting count and time fields
    // along with the header, also on a relock.
    memset(z.pSharedArea, 0, (u64)pages * PAGE_SIZE);
    ZivaShareHeader* h = ZivaShare();
    memcpy(h->abMagic, "VNPV", 4);
    h->uVersion = ZIVA_VERSION_MAJOR << 16 | ZIVA_VERSION_MINOR;
    // A guest linear address, not the monitor's window: the per-VCPU slots start one stride in,
    // after the header slot.
    h->uVcpuArray = z.Pv.uGuestReservedBufLinAddr + ZIVA_SHARED_VCPU_STRIDE;
    h->uVcpuStride = ZIVA_SHARED_VCPU_STRIDE;

    const u32 version = ZivaDriverVersion();
    // For drivers up to 3.3 the configured guest type is used in place of the one in the block.
    const u32 os = version > ZivaVersion(3, 3) ? z.Pv.uGuestOsType : (u32)MonState.Param.iOsType;
    const bool windows = ZivaIsWindowsType(os);
    if (version < ZivaVersion(4, 4) && windows)
        z.Pv.uGetCpuNumberFuncType = 1;
    const u32 offered = OfferedKinds(version, os);
    const u32 allowed = AllowedKinds(version);
    // Set on a relock as well, so a caller that needs another state must restore it afterwards.
    z.uState = ZIVA_STATE_REGISTERED;
    z.uFeatures = offered & allowed;
    if (z.uFeatures & ZIVA_FEATURE_TPR)
        QueueTprReselect();
    return 1;
}

// Unregistration takes repeated calls. Each one made while registered queues the unpatch DPC and
// answers in progress; after the DPC has finished and set the state to none, the next call answers
// not registered.
i32 ZivaUnregister(u8* payload, u32 inputSize, u32* answerLength)
{
    if (GetGuestCpl(GetCurrentVcpuNumber()) != 0)
        return ZIVA_NOT_PRIVILEGED;
    if (inputSize < ZIVA_PAYLOAD_BLOCK)
        return ZIVA_BAD_REQUEST;
    *answerLength = inputSize;
    ZivaState& z = Z();
    if (z.uState == ZIVA_STATE_NONE || z.uState == ZIVA_STATE_OUTDATED) {
        OutputToLog(0, "Ziva: unregistered");
        z.uState = ZIVA_STATE_NONE;
        z.uUnregisterTries = 0;
        SetStatus(payload, ZIVA_STATUS_NOT_REGISTERED);
        return 0;
    }
    const u32 nesting = ZivaShare() ? AtomicRead32(&ZivaShare()->uNesting) : 0;
    if (LogLevelOn(2))
        OutputToLog(2, "Ziva: unregitration request: try #%u, lock %u, state %u", z.uUnregisterTries, nesting,
                    z.uState);
    if (z.uState == ZIVA_STATE_REGISTERED)
        z.uState = ZIVA_STATE_UNREGISTERING;
    // Logs one try in 1024: the first, then those numbered 1024, 2048 and so on.
    if ((z.uUnregisterTries & 0x3FF) == 0)
        OutputToLog(0, "Ziva: unregistration try #%u, lock %u", z.uUnregisterTries, nesting);
    // A driver whose nesting count never drops keeps being told to call
    // again; the count stops short of wrapping.
    if (z.uUnregisterTries < ZIVA_UNREGISTER_LIMIT)
        z.uUnregisterTries++;
    DpcEnqueueBlocking(&z.UnpatchDpc);
    SetStatus(payload, ZIVA_STATUS_IN_PROGRESS);
    return 0;
}

// Does as much of the unpatching as the VCPUs' positions allow. An early return leaves the state
// at unregistering, and the driver's next unregister request queues another attempt.
void ZivaUnpatchDpc(u64)
{
    ZivaState& z = Z();
    if (z.uState != ZIVA_STATE_UNREGISTERING)
        return;
    // A non-zero count means driver or thunk code is still in use, so nothing may be taken away
    // yet.
    if (ZivaShare() && AtomicRead32(&ZivaShare()->uNesting) != 0)
        return;
    // A VCPU stopped inside a thunk would resume in bytes that undoing overwrites with 0xCC, so
    // one such VCPU postpones the whole pass.
    for (u32 v = 0; v < ZivaVcpuCount(); v++) {
        const u64 rip = ZivaLinearRip(v);
        if (ZivaInExecArea(rip) || ZivaInHypercallWindow(rip))
            return;
    }
    Cr3CacheDisable();
    for (ListLink* l = z.DoneList.pNext; l != &z.DoneList;) {
        ZivaParavirtEntry* e = LIST_ELEMENT(l, ZivaParavirtEntry, Link);
        // The successor is fetched before the entry can be unlinked and undone.
        l = l->pNext;
        if (ZivaAnyVcpuIn(e->uSite, e->uSiteLength) || ZivaInStubPage(e->uSite))
            continue;
        ListRemove(&e->Link);
        ZivaUndoEntry(e);
    }
    // Entries undone so far stay undone; the share area and the block are kept until the list is
    // empty, because remaining thunks still use them.
    if (!ListIsEmpty(&z.DoneList))
        return;
    const bool tpr = (z.uFeatures & ZIVA_FEATURE_TPR) != 0;
    z.uState = ZIVA_STATE_NONE;
    if (tpr) {
        for (u32 v = 0; v < ZivaVcpuCount(); v++)
            APICSelectTprAccess(v, TPR_ACCESS_SHARED_RECORD);
        QueueTprReselect();
    }
    UnmapShare();
    ZivaResetEntries();
    z.Pv = {};
    z.uFeatures = 0;
    z.uUnregisterTries = 0;
}

// Moves the published PM-timer count forwards and never back. While there are no PMT patches, or
// no share area, it does nothing.
void ZivaAdvanceSharedTime()
{
    ZivaShareHeader* h = ZivaShare();
    if (!h || Z().auPatchCount[ZIVA_KIND_PMT] == 0)
        return;
    const u32 counter = AtomicReadRelaxed(&g_PowerManState.ACPIState.PM1_TMR);
    u32 published = AtomicRead32(&h->uPmCounter);
    if (counter <= published)
        return;
    // The sequence is raised before and after the update, from 0 to 1 to 2 for a lone writer, so a
    // reader that sees it change can tell that the fields may be mixed.
    AtomicAdd32(&h->uTimeSequence, 1);
    while (published < counter) {
        // Several VCPUs may publish at once. With counter 500 and published 480, the exchange
        // succeeds if 480 is still there. If another VCPU stored 490, the loop retries from 490;
        // if it stored 510, the loop ends and the newer value stands.
        const u32 seen = AtomicCmpXchg32(&h->uPmCounter, published, counter);
        if (seen == published) {
            AtomicWrite32(&h->uPmInPeriod, counter - AtomicRead32(&h->uPmBase));
            AtomicWrite32(&h->uTscRequest, 0xFFFFFFFF);
            break;
        }
        published = seen;
    }
    AtomicAdd32(&h->uTimeSequence, 1);
}

// Unlike ZivaAdvanceSharedTime, this stores the counter without comparing, together with the base,
// so the published value may also go down.
void ZivaSetSharedTime()
{
    ZivaShareHeader* h = ZivaShare();
    if (!h || Z().auPatchCount[ZIVA_KIND_PMT] == 0)
        return;
    const u32 counter = AtomicReadRelaxed(&g_PowerManState.ACPIState.PM1_TMR);
    const u32 base = g_PowerManState.uiPMTimerCounterBase;
    AtomicAdd32(&h->uTimeSequence, 1);
    AtomicWrite32(&h->uPmCounter, counter);
    AtomicWrite32(&h->uPmBase, base);
    // Ticks since the base: a counter of 500 with a base of 300 gives 200.
    AtomicWrite32(&h->uPmInPeriod, counter - base);
    AtomicWrite32(&h->uTscRequest, 0xFFFFFFFF);
    AtomicAdd32(&h->uTimeSequence, 1);
}

// The nesting count is shared by the whole guest, so while it is non-zero the answer is 0 for
// every VCPU, wherever its RIP is. During unregistration the answer is 0 as well, since sites may
// be half restored.
u32 ZivaIsVcpuOutsidePvCode(u32 vcpu)
{
    const u32 state = Z().uState;
    if (state == ZIVA_STATE_NONE || state == ZIVA_STATE_OUTDATED)
        return 1;
    if (state == ZIVA_STATE_UNREGISTERING)
        return 0;
    if (ZivaShare() && AtomicRead32(&ZivaShare()->uNesting) != 0)
        return 0;
    const u64 rip = ZivaLinearRip(vcpu);
    if (ZivaInExecArea(rip) || ZivaInHypercallWindow(rip) || ZivaDoneEntryAt(rip))
        return 0;
    return 1;
}

u32 ZivaCheckAfterResume()
{
    ZivaState& z = Z();
    if (z.uState == ZIVA_STATE_NONE)
        return 0;
    // Checks the block against this monitor's version and the present VCPU count. A misfit becomes
    // outdated, which ZivaUnregister treats as already unregistered.
    if (!ZivaBlockAcceptable(&z.Pv)) {
        ZivaLogOutdated(&z.Pv);
        z.uState = ZIVA_STATE_OUTDATED;
        return 0;
    }
    // For drivers before 4.6 just the first page number is used and the rest are taken as
    // consecutive: 0x1200 is followed by 0x1201, 0x1202 and so on.
    if (ZivaDriverVersion() < ZivaVersion(4, 6))
        for (u32 i = 1; i < ZIVA_SHARE_MAX_PAGES; i++)
            z.PvShareGuestIdxs[i] = z.PvShareGuestIdxs[0] + i;
    // ZivaActivate sets the state to registered, so the old one is kept here and put back; an
    // unregistration under way then carries on.
    const u32 state = z.uState;
    // A resume into a running monitor still holds the pages.
    UnmapShare();
    if (!ZivaActivate(1))
        MON_ABORT("PANIC@7.19");
    z.uState = state;
    return 0;
}

void ZivaPrintInfo()
{
    const ZivaState& z = Z();
    OutputToLog(0, "mon.info.paravirt state=%u m_ver=%u.%u comm=%x(%x) vcpu=%x(%x) share=%x", z.uState,
                ZIVA_VERSION_MAJOR, ZIVA_VERSION_MINOR, ZIVA_SHARE_HEADER_SIZE, ZIVA_SHARED_VCPU_STRIDE,
                ZIVA_SHARED_VCPU_RECORD, ZIVA_SHARED_VCPU_STRIDE, ZivaShareSize());
    // The driver's line is printed only in the two states in which its block is in use.
    if (z.uState != ZIVA_STATE_REGISTERED && z.uState != ZIVA_STATE_UNREGISTERING)
        return;
    const ZivaPvBlock& pv = z.Pv;
    OutputToLog(0,
                "mon.info.paravirt d_ver=%u.%u(b%u) comm=%x vcpu=%x share=%x features=0x%x patches: tpr(%u) icr(%u) "
                "cr3(%u) pmt(%u) hpv(%u).",
                pv.uParavirtVerMajor, pv.uParavirtVerMinor, pv.uBuildVerMajor, pv.PvShareCommSize, pv.PvShareVcpuSize,
                pv.uGuestReservedBufSize, z.uFeatures, z.auPatchCount[1], z.auPatchCount[2], z.auPatchCount[3],
                z.auPatchCount[4], z.auPatchCount[5]);
}

} // namespace Mon
