/*
 * Keeps a fixed pool of records, each for one combination of the CPU state that translated code
 * depends on, and tracks which is current. Selection builds a key from a VCPU's cached segments
 * and paging state and looks for an equal key among the live records. On a miss it takes a free
 * record, or evicts the one at the front of the list. The list, the stack of free handles and the
 * current pointer are shared, and CaLock guards their changes once CaInit has run. CaInit must
 * come first, because it fills the free stack and sets up the lock.
 */
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/ModeControl.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Re/ReCodePage.h"
#include "Re/ReShare.h"

#define MON_SOURCE_FILE "Ca\\CaModes"

namespace Mon {

CaStateRecord CaState;
CaMode CaModeHandle[CA_MODE_COUNT];

namespace {


bool SameState(const CaModeKey& a, const CaModeKey& b)
{
    // uHandle takes no part, since a key being looked up has no valid handle yet.
    return a.bCode32 == b.bCode32 && a.bStack32 == b.bStack32 && a.bAltGdt == b.bAltGdt &&
           a.uSegMask == b.uSegMask && a.uCodeBase == b.uCodeBase && a.uCodeLimit == b.uCodeLimit &&
           a.uCpuMode == b.uCpuMode && a.uPagingKey == b.uPagingKey;
}

CaMode* TakeFree()
{
    CaGlobModes& g = CaState.GlobModesState;
    return g.uFreeCount ? &CaModeHandle[g.auFree[--g.uFreeCount]] : nullptr;
}

void GiveBack(CaMode* mode)
{
    CaGlobModes& g = CaState.GlobModesState;
    // The handle is read from the record's own key, so Key must stay intact until here.
    g.auFree[g.uFreeCount++] = mode->Key.uHandle;
}

// Drops a record with everything translated in it; the lock is held.
void DropMode(CaMode* mode)
{
    CaGlobModes& g = CaState.GlobModesState;
    if (g.CurrentMode == mode) {
        g.CurrentMode = nullptr;
        ReShareModeHandle(GetCurrentVcpuNumber()) = CA_NO_HANDLE;
    }
    ReDropModePages(mode);
    // The record is about to be reused, and the ListInit at its next use would orphan any page
    // still attached, so a non-empty list aborts.
    if (!ListIsEmpty(&mode->CodePages))
        AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@6.4");
    ListRemove(&mode->Link);
    GiveBack(mode);
}

void FindRecord(CaModeKey* key)
{
    // Resetting first discards whatever handle the caller's key carried, so a miss can be told
    // from a match.
    key->uHandle = CA_NO_HANDLE;
    ListLink* head = &CaState.GlobModesState.Modes;
    for (ListLink* l = head->pNext; l != head; l = l->pNext) {
        CaMode* m = LIST_ELEMENT(l, CaMode, Link);
        if (SameState(m->Key, *key)) {
            key->uHandle = m->Key.uHandle;
            return;
        }
    }
}

} // namespace

void CaInit()
{
    CaGlobModes& g = CaState.GlobModesState;
    g.CurrentMode = nullptr;
    SpinLockInit(&g.CaLock, "&CaState.GlobModesState.CaLock @ Ca\\CaModes:32");
    ListInit(&g.Modes);
    g.uFreeCount = 0;
    // Runs from 31 down to 0, which leaves handle 0 on top of the stack: the first records taken
    // are 0, 1, 2 and so on.
    for (u32 i = CA_MODE_COUNT; i-- > 0;)
        g.auFree[g.uFreeCount++] = i;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        ReShareModeHandle(v) = CA_NO_HANDLE;
}

void CaBuildKey(u32 vcpu, CaModeKey* key)
{
    const DESCRIPTOR_INFO* cs = SegCacheGet(vcpu, SEG_CS);
    const DESCRIPTOR_INFO* ss = SegCacheGet(vcpu, SEG_SS);
    const VCPU_MONITOR_STATE& vs = MonState.Vcpu[vcpu];
    key->bCode32 = (cs->Descr64[0] & DESCR_DB_BIT) != 0;
    key->bStack32 = (ss->Descr64[0] & DESCR_DB_BIT) != 0;
    key->bAltGdt = vs.uMonGdtIndex != 0;
    key->uSegMask = vs.SregMod.uNativeMask;
    key->uCpuMode = vs.uGuestCodeExecMode & CPU_MODE_MASK;
    // With base and limit fixed here, keys that differ in nothing but the CS base or limit compare
    // equal and share one record.
    if (GuestIn64BitCode(vcpu) || key->uCpuMode >= 12) {
        key->uCodeBase = 0;
        key->uCodeLimit = 0xFFFFFFFF;
    } else {
        key->uCodeBase = (u32)cs->uBase;
        key->uCodeLimit = (u32)cs->uLimitInBytes;
    }
    key->uPagingKey = PagingGetModeKey(vcpu);
}

namespace {

// CaLock held; released on return.
u32 SelectLocked(u32 vcpu, CaModeKey key)
{
    CaGlobModes& g = CaState.GlobModesState;
    FindRecord(&key);
    CaMode* current = g.CurrentMode;
    // Both handles are also equal when the search missed and the current record has lost its own
    // handle; that broken state aborts below.
    if (current && current->Key.uHandle == key.uHandle) {
        if (current->Key.uHandle == CA_NO_HANDLE) {
            const CaModeKey& c = current->Key;
            SpinLockRelease(&g.CaLock, "&CaState.GlobModesState.CaLock @ Ca\\CaModes:220");
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@6.2 (%x %x %x(%u) %x %x %x)", c.bCode32, c.bStack32,
                     c.bAltGdt, c.uSegMask, c.uCodeBase, c.uCodeLimit, c.uCpuMode);
        }
        SpinLockRelease(&g.CaLock, "&CaState.GlobModesState.CaLock @ Ca\\CaModes:220");
        return 0;
    }
    CaMode* mode;
    if (key.uHandle == CA_NO_HANDLE) {
        mode = TakeFree();
        if (!mode) {
            g.uHandlesDisplaced++;
            if (ListIsEmpty(&g.Modes))
                AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@6.3");
            // The front of the list is the record selected longest ago. Dropping it pushes its
            // handle, so the second TakeFree must succeed.
            DropMode(LIST_ELEMENT(g.Modes.pNext, CaMode, Link));
            mode = TakeFree();
            if (!mode)
                AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@6.1");
        }
        const u32 handle = (u32)(mode - CaModeHandle);
        mode->Key = key;
        // The key just copied still holds CA_NO_HANDLE from the failed search, so the record's own
        // index has to be put back.
        mode->Key.uHandle = handle;
        ListInit(&mode->CodePages);
        ListInsertTail(&g.Modes, &mode->Link);
        g.uHandlesAllocated++;
    } else {
        mode = CaModeGet(key.uHandle);
        // Moving the record to the tail keeps the list in order of selection, which eviction
        // relies on.
        ListRemove(&mode->Link);
        ListInsertTail(&g.Modes, &mode->Link);
    }
    g.CurrentMode = mode;
    ReShareModeHandle(vcpu) = mode->Key.uHandle;
    SpinLockRelease(&g.CaLock, "&CaState.GlobModesState.CaLock @ Ca\\CaModes:233");
    return 1;
}

} // namespace

u32 CaSelectKey(u32 vcpu, CaModeKey key)
{
    SpinLockAcquire(&CaState.GlobModesState.CaLock, "&CaState.GlobModesState.CaLock @ Ca\\CaModes:197");
    return SelectLocked(vcpu, key);
}

u32 CaSelectMode()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    SpinLockAcquire(&CaState.GlobModesState.CaLock, "&CaState.GlobModesState.CaLock @ Ca\\CaModes:197");
    CaModeKey key;
    CaBuildKey(vcpu, &key);
    return SelectLocked(vcpu, key);
}

u32 CaReleaseAllModes()
{
    CaGlobModes& g = CaState.GlobModesState;
    SpinLockAcquire(&g.CaLock, "&CaState.GlobModesState.CaLock @ Ca\\CaModes:52");
    while (!ListIsEmpty(&g.Modes))
        DropMode(LIST_ELEMENT(g.Modes.pNext, CaMode, Link));
    SpinLockRelease(&g.CaLock, "&CaState.GlobModesState.CaLock @ Ca\\CaModes:59");
    return 1;
}

u32 CaModeGetHandle(const CaMode* mode)
{
    const u32 handle = mode->Key.uHandle;
    // CA_NO_HANDLE, being 0xFFFFFFFF, fails this check too.
    if (handle >= CA_MODE_COUNT)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@5.2 invalid mode id %d >= %d", handle, CA_MODE_COUNT);
    return handle;
}

CaMode* CaModeGet(u32 handle)
{
    if (handle >= CA_MODE_COUNT)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@5.3 invalid mode id %d >= %d", handle, CA_MODE_COUNT);
    return &CaModeHandle[handle];
}

u32 ReGetModeCode(const CaMode* mode)
{
    if (!mode)
        return 0;
    const CaModeKey& k = mode->Key;
    // One bit from each pair is set, so a real mode never yields the 0 that null gives. 32-bit
    // code and stack in a kernel mode give 0x2 | 0x8 | 0x10 = 0x1A.
    return (k.bCode32 ? RE_MODE_CODE32 : RE_MODE_CODE16) | (k.bStack32 ? RE_MODE_STACK32 : RE_MODE_STACK16) |
           (k.uCpuMode == CPU_MODE_PM3 || k.uCpuMode == CPU_MODE_V86 ? RE_MODE_USER : RE_MODE_KERNEL);
}

} // namespace Mon
