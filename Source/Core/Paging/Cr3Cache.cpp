// The CR3 cache. The records the monitor decides by live in the monitor's
// state; the paravirtualisation area gets a copy after every change, so
// that nothing the guest writes there reaches the VMCS CR3-target list.
#include "Core/Paging/Cr3Cache.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonSmp.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Vanderpool/Vmcs.h"
#include "Vanderpool/VmxAccess.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\Cr3Cache"

namespace Mon {

namespace {

Cr3CacheState& Cc() { return MonState.PagingCache.Cr3Cache; }

Cr3CacheRecord* SharedCopy(u32 vcpu)
{
    auto* area = (u8*)MonBufGetAddr(PV_SHARE_MEMORY, 0);
    if (!area || CR3_CACHE_SHARE_BASE + CR3_CACHE_SHARE_STRIDE * (vcpu + 1) > MonBufGetSize(PV_SHARE_MEMORY, 0))
        return nullptr;
    return (Cr3CacheRecord*)(area + CR3_CACHE_SHARE_BASE + CR3_CACHE_SHARE_STRIDE * vcpu);
}

// The driver reads the entries; its locked word is the only thing the
// monitor takes from the copy, and only as a yes or no.
void Publish(u32 vcpu)
{
    Cr3CacheRecord* copy = SharedCopy(vcpu);
    if (!copy)
        return;
    const Cr3CacheRecord& r = Cc().Records[vcpu];
    copy->uNextVictim = r.uNextVictim;
    copy->uChanged = r.uChanged;
    copy->uCount = r.uCount;
    for (u32 i = 0; i < CR3_CACHE_MAX_ENTRIES; i++)
        copy->aEntries[i] = r.aEntries[i];
}

bool LockedByDriver(u32 vcpu)
{
    if (Cc().Records[vcpu].uLocked)
        return true;
    const Cr3CacheRecord* copy = SharedCopy(vcpu);
    return copy && AtomicRead32(&copy->uLocked) != 0;
}

void EmptyAll(Cr3CacheRecord& r)
{
    for (Cr3CacheEntry& e : r.aEntries)
        e = {CR3_CACHE_ENTRY_EMPTY, ~0ull};
    r.uChanged = 1;
}

} // namespace

u32 Cr3CacheInit(u32 targets)
{
    Cr3CacheState& c = Cc();
    c.bEnabled = 0;
    if (NestedPagingHooks || SystemFlagGetU32("kernel.cr3cache.enable", 1) == 0) {
        c.bAvailable = 0;
        c.uEntries = 0;
        return 0;
    }
    c.bAvailable = 1;
    c.uEntries = targets < CR3_CACHE_MAX_ENTRIES ? targets : CR3_CACHE_MAX_ENTRIES;
    for (DpcRecord& dpc : c.ClearTargetsDpc)
        DpcInit(&dpc, Cr3CacheClearTargetsDpc, 0);
    return 1;
}

void Cr3CacheEnable()
{
    Cr3CacheState& c = Cc();
    if (!c.bAvailable || c.bEnabled)
        return;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        Cr3CacheRecord& r = c.Records[v];
        r.uCount = c.uEntries;
        r.uNextVictim = 0;
        r.uLocked = 0;
        EmptyAll(r);
        if (Cr3CacheRecord* copy = SharedCopy(v))
            copy->uLocked = 0;
        Publish(v);
    }
    c.bEnabled = 1;
}

void Cr3CacheDisable()
{
    Cr3CacheState& c = Cc();
    if (!c.bEnabled)
        return;
    c.bEnabled = 0;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        if (VcpuStarted(v))
            DpcEnqueueToVcpu(&c.ClearTargetsDpc[v], v);
}

void Cr3CacheClearTargetsDpc(u64)
{
    if (VcpuExecFlags[GetCurrentVcpuNumber()].uFlags & VCPU_EXEC_VTX)
        VtxSetCr3TargetCount(0);
}

u32 Cr3CacheEntries() { return Cc().bAvailable ? Cc().uEntries : 0; }

Cr3CacheRecord* Cr3CacheRecordOf(u32 vcpu)
{
    return Cc().bEnabled && vcpu < MAX_VCPUS ? &Cc().Records[vcpu] : nullptr;
}

void Cr3CacheInsert(ShadowTable* root)
{
    u32 vcpu = GetCurrentVcpuNumber();
    Cr3CacheState& c = Cc();
    if (!c.bEnabled || LockedByDriver(vcpu) || c.uEntries == 0)
        return;
    Cr3CacheRecord& r = c.Records[vcpu];
    u64 key = root->uGuestAddr;
    for (u32 i = 0; i < c.uEntries; i++)
        if (r.aEntries[i].uGuestCr3 == key)
            return;
    u32 slot = c.uEntries;
    for (u32 i = c.uEntries; i-- > 0;)
        if (r.aEntries[i].uGuestCr3 & CR3_CACHE_ENTRY_EMPTY) {
            slot = i;
            break;
        }
    if (slot == c.uEntries) {
        // The victim index is the monitor's own, kept below the entry count.
        r.uNextVictim = r.uNextVictim + 1 < c.uEntries ? r.uNextVictim + 1 : 0;
        slot = r.uNextVictim;
    }
    r.aEntries[slot] = {key, MonitorContextGetCr3(ShadowTreeContext(root->pNodes), 0)};
    r.uChanged = 1;
    Publish(vcpu);
}

void Cr3CacheFlush()
{
    u32 vcpu = GetCurrentVcpuNumber();
    if (!Cc().bEnabled)
        return;
    EmptyAll(Cc().Records[vcpu]);
    Publish(vcpu);
}

u32 Cr3CacheIsCached(u64 guestCr3)
{
    Cr3CacheState& c = Cc();
    if (!c.bEnabled)
        return 0;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        if (!VcpuStarted(v))
            continue;
        for (u32 i = 0; i < c.uEntries; i++)
            if ((c.Records[v].aEntries[i].uGuestCr3 & ~CR3_CACHE_ENTRY_EMPTY) == guestCr3)
                return 1;
    }
    return 0;
}

u64 Cr3CacheGetGuestCr3(u32 vcpu, u64 shadowCr3)
{
    Cr3CacheState& c = Cc();
    if (vcpu >= MAX_VCPUS)
        return CR3_CACHE_MISS;
    const Cr3CacheRecord& r = c.Records[vcpu];
    u32 n = c.uEntries < CR3_CACHE_MAX_ENTRIES ? c.uEntries : CR3_CACHE_MAX_ENTRIES;
    for (u32 i = 0; i < n; i++) {
        if (r.aEntries[i].uShadowCr3 != shadowCr3)
            continue;
        u64 guestCr3 = r.aEntries[i].uGuestCr3 & ~CR3_CACHE_ENTRY_EMPTY;
        // The shadow page cache must still hold this root for the CR3.
        PagingCacheLockAcquire(PAGING_CACHE_LOCK_SITE(3900));
        ShadowTable* root = PagingFindShadowRootByCr3(guestCr3);
        bool same = root && !(root->uFlags & SHADOW_DEAD) && root->uGuestAddr == guestCr3 &&
                    MonitorContextGetCr3(ShadowTreeContext(root->pNodes), 0) == shadowCr3;
        PagingCacheLockRelease(PAGING_CACHE_LOCK_SITE(3906));
        return same ? guestCr3 : CR3_CACHE_MISS;
    }
    return CR3_CACHE_MISS;
}

void Cr3CacheInvalidateRoot(ShadowTable* root)
{
    Cr3CacheState& c = Cc();
    if (!c.bEnabled)
        return;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        if (!VcpuStarted(v))
            continue;
        for (u32 i = 0; i < c.uEntries; i++) {
            Cr3CacheEntry& e = c.Records[v].aEntries[i];
            if (e.uGuestCr3 == root->uGuestAddr) {
                e.uGuestCr3 |= CR3_CACHE_ENTRY_EMPTY;
                Publish(v);
                break;
            }
        }
    }
}

void Cr3CacheDump(u32 vcpu)
{
    Cr3CacheState& c = Cc();
    if (!c.bEnabled || vcpu >= MAX_VCPUS)
        return;
    const Cr3CacheRecord& r = c.Records[vcpu];
    OutputToLog(0, "[Cr3CacheDump] CR3-cache: CPU #%u, locked %x", vcpu, LockedByDriver(vcpu) ? 1 : 0);
    OutputToLog(0, "[Cr3CacheDump]            guest           shadow");
    for (u32 i = 0; i < c.uEntries; i++)
        OutputToLog(0, "[Cr3CacheDump] %16p %16p", (void*)r.aEntries[i].uGuestCr3, (void*)r.aEntries[i].uShadowCr3);
    if (vcpu == GetCurrentVcpuNumber() && (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX))
        OutputToLog(0, "[Cr3CacheDump] VMCS CR3 targets: %p %p %p %p", (void*)VmcsRead(VmcsCr3TargetValue(0)),
                    (void*)VmcsRead(VmcsCr3TargetValue(1)), (void*)VmcsRead(VmcsCr3TargetValue(2)),
                    (void*)VmcsRead(VmcsCr3TargetValue(3)));
}

} // namespace Mon
