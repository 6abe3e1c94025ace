// Host memory requests: inside a host call by call-out, outside one through
// the VCPU's exchange area and HostRet.
#include "Core/PhysMem/HostMem.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/HostCall.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/PhysMem/Ws.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

// Asks the host to lock, allocate, free and map memory, and to tell the page numbers behind it.
// Most requests share one frame: HostMemBegin picks the data area and turns interrupts off, Put
// stores the arguments at fixed offsets, HostMemSend goes to the host, Get fetches the reply and
// HostMemEnd closes. Replies have to be taken before HostMemEnd, after which the area may serve
// another request. Requests that exist only inside a host call use HpcClaim and clear the busy
// word themselves.
constexpr u32 HPC_BUSY_OFFSET = 0x10;
constexpr u32 HPC_DATA_OFFSET = 0x14;
// Follows the four 8-byte arguments at offsets 0 to 31.
constexpr u32 HPC_PHY_IDX_OFFSET = 32;   // page numbers of a call-out reply, in the data area

// The data areas are not 8-byte aligned.
void Put(u8* area, u32 offset, u64 value) { memcpy(area + offset, &value, sizeof value); }
u64 Get(const u8* area, u32 offset)
{
    u64 value;
    memcpy(&value, area + offset, sizeof value);
    return value;
}

volatile u32* HpcBusyFlag() { return (volatile u32*)(HpcParamsBlock() + HPC_BUSY_OFFSET); }

// One request of the common frame: the area chosen, interrupts off and,
// inside a host call, the request block claimed.
struct HostMemRequest {
    u8* pArea;
    // Decided once in HostMemBegin; sending and ending go by it, so a request releases just what
    // it claimed.
    bool bHpc;
    IrqOffRegion Region;
};

// On false the interrupts-off region is already closed and nothing is claimed, so the caller must
// not call HostMemEnd. On true it must.
bool HostMemBegin(HostMemRequest* r, const char* name, u32 line)
{
    r->bHpc = HpcIsActive();
    r->pArea = r->bHpc ? HpcParamsBlock() + HPC_DATA_OFFSET : AppMessageOf(GetCurrentVcpuNumber())->Data;
    IrqOffRegionBegin(&r->Region, name, line);
    if (r->bHpc) {
        // Interrupts are already off here, so no handler on this processor can get between the
        // test and the claim. A busy block is refused, not waited for, because its arguments and
        // reply belong to another request.
        if (*HpcBusyFlag()) {
            OutputToLog(0, "[%s] sync is used", name);
            IrqOffRegionEnd(&r->Region);
            return false;
        }
        *HpcBusyFlag() = 1;
    }
    return true;
}

// After a request through HostRet: the monitor's page level as the memory
// manager keeps it, and the page moved in or out.
void HostMemCount(u32 reason)
{
    // Asking for page numbers moves no page.
    if (reason == HOST_RET_GET_PHY_IDX)
        return;
    if (auto* h = (PmmSharedHeader*)g_MonBufPtrs.pPhyMemMan)
        PerfCountSet(g_PerfCounters.pMonitorPages, (u64)PmmUsedVmm(h));
    bool in = reason == HOST_RET_LOCK_MEM || reason == HOST_RET_ALLOC_MEM;
    PerfCountAtomicInc(in ? g_PerfCounters.pMonitorPagein : g_PerfCounters.pMonitorPageout);
}

// A request through the exchange area has no result word: the reply tells.
u32 HostMemSend(HostMemRequest* r, u32 callOut, u32 reason)
{
    // The call-out path returns the host's status and leaves the counters alone; only the HostRet
    // path below counts.
    if (r->bHpc)
        return HpcCallHost(callOut);
    HostRet(reason);
    HostMemCount(reason);
    return 0;
}

void HostMemEnd(HostMemRequest* r)
{
    IrqOffRegionEnd(&r->Region);
    if (r->bHpc)
        *HpcBusyFlag() = 0;
}

// The host only lends more pages when the manager's limit leaves room.
bool PmmOverLimit(u32 pages)
{
    // Reaching the limit exactly is still allowed: with a limit of 1000 and 980 pages used, 20
    // more pass and 21 do not. Without a manager header the answer is false.
    auto* h = (PmmSharedHeader*)g_MonBufPtrs.pPhyMemMan;
    return h && PmmUsedGuest(h) + PmmUsedVmm(h) + (i64)pages > PmmLimit(h);
}

// The requests that only exist inside a host call claim the request block
// directly, without an interrupts-off region: 0 with the data area, or the
// failure to return.
i32 HpcClaim(const char* busyMessage, u8** area)
{
    // After a return of 0 the caller owns the block and has to clear the busy word itself; after a
    // failure there is nothing to release.
    if (!HpcIsActive())
        return (i32)HPC_STATUS_BAD_COMMAND;
    if (*HpcBusyFlag()) {
        OutputToLog(0, "%s", busyMessage);
        return -1;
    }
    *HpcBusyFlag() = 1;
    *area = HpcParamsBlock() + HPC_DATA_OFFSET;
    return 0;
}

} // namespace

// Success takes both a zero result and a non-zero descriptor, since the HostRet path reports 0
// even when the host locked nothing.
i32 HostLockMem(u64 hostAddr, u32 pages, u64* lockDesc)
{
    for (u32 attempt = 1;; attempt++) {
        HostMemRequest r;
        if (!HostMemBegin(&r, "HostLockMem", __LINE__))
            return -1;
        Put(r.pArea, 0, hostAddr);
        Put(r.pArea, 8, (u32)(pages * PAGE_SIZE));
        // Cleared so that a leftover from an earlier request cannot pass for a descriptor.
        Put(r.pArea, 16, 0);
        u32 result = HostMemSend(&r, HPC_CALLOUT_LOCK_MEM, HOST_RET_LOCK_MEM);
        u64 desc = Get(r.pArea, 16);
        HostMemEnd(&r);
        // A failed call-out leaves the caller's descriptor untouched, while the HostRet path
        // stores whatever came back, 0 included.
        if (!r.bHpc || result == 0)
            *lockDesc = desc;
        if (result == 0 && desc != 0)
            return 0;
        OutputToLog(0, "[LockMem] failed %x (%I64x, %u, %I64x)", result, hostAddr, pages, desc);
        // Another try is made only outside a host call and while the manager is over its limit.
        // Attempts count from 1, so HOST_LOCK_ATTEMPTS includes the first.
        if (r.bHpc || attempt == HOST_LOCK_ATTEMPTS || !PmmOverLimit(pages))
            return -1;
        OutputToLog(0, "[LockMem] One more try allocating %u", pages);
        WsFreeBatch();
    }
}

// A kernel address is queried directly and *lockDesc is not written. An application address is
// locked first, and on success the caller owns that lock and must release it with HostUnlockMem.
i32 GatherPhyPages(u64 kernelAddr, u64 appAddr, u32 pages, u64* lockDesc, u64* pageArray, MAD* space,
                   u64 monOffset, u32 mapFlags)
{
    if (kernelAddr) {
        i32 r = HostGetMapPhyIdx(kernelAddr, 0, pages, pageArray, space, monOffset, mapFlags);
        if (r)
            OutputToLog(0, "[GatherPhyPages] failed to get phy idx (ker=%llx, app=%llx, sz=%u",
                        (unsigned long long)kernelAddr, (unsigned long long)appAddr, pages);
        return r;
    }
    if (HostLockMem(appAddr, pages, lockDesc))
        return -1;
    i32 r = HostGetMapPhyIdx(*lockDesc, 0, pages, pageArray, space, monOffset, mapFlags);
    if (r) {
        // Undoes the lock taken above, so a failed call leaves the caller nothing to release.
        HostUnlockMem(*lockDesc);
        *lockDesc = 0;
        OutputToLog(0, "[GatherPhyPages] failed to get phy idx (ker=%llx, app=%llx, sz=%u",
                    (unsigned long long)kernelAddr, (unsigned long long)appAddr, pages);
    }
    return r;
}

// A failure ends the loop at that package; packages before it stay copied and mapped.
i32 HostGetMapPhyIdx(u64 handle, u64 value, u32 pages, u64* pageArray, MAD* space, u64 monOffset, u32 mapFlags)
{
    bool hpc = HpcIsActive();
    u32 package = hpc ? HOST_PHY_IDX_PACKAGE_HPC : HOST_PHY_IDX_PACKAGE;
    u32 packages = 1;
    // With a package of 512, a request for 1200 pages becomes (1200 + 511) / 512 = 3 packages,
    // starting at 0, 512 and 1024, the last holding 176. Zero pages still send one request.
    if (pages > package) {
        packages = (pages + package - 1) / package;
        OutputToLog(0, "Splitting GatherPhyPages request into %u pckg", packages);
    }
    u64* indexBuffer = nullptr;
    // Outside a host call the page numbers arrive in this per-VCPU buffer, not in the request's
    // data area.
    if (!hpc) {
        indexBuffer = (u64*)MonBufGetAddr(MON_DYN_PHY_IDX_BUF, GetCurrentVcpuNumber());
        if (!indexBuffer)
            return -1;
    }

    i32 result = 0;
    u32 k = 0, first = 0, count = 0;
    for (; k < packages; k++) {
        first = k * package;
        count = pages - first < package ? pages - first : package;
        HostMemRequest r;
        if (!HostMemBegin(&r, "HostGetMapPhyIdx", __LINE__)) {
            result = -1;
            break;
        }
        Put(r.pArea, 0, handle);
        Put(r.pArea, 8, value);
        Put(r.pArea, 16, first);
        Put(r.pArea, 24, count);
        result = (i32)HostMemSend(&r, HPC_CALLOUT_GET_PHY_IDX, HOST_RET_GET_PHY_IDX);
        // Copied before HostMemEnd, because a call-out reply lies in the block that is released
        // there.
        if (result == 0 && pageArray)
            memcpy(pageArray + first, hpc ? r.pArea + HPC_PHY_IDX_OFFSET : (u8*)indexBuffer, count * sizeof(u64));
        HostMemEnd(&r);
        if (result == 0 && space) {
            // Mapping runs after the request has ended. Inside a host call without pageArray no
            // copy of the numbers is left, so there is nothing to map from.
            const u64* frames = pageArray ? pageArray + first : indexBuffer;
            if (!frames) {
                OutputToLog(0, "Impossible to map w/o phy_pages_array on HPC");
                result = -1;
            } else if (MadMapPages(space, monOffset + (u64)first * PAGE_SIZE, frames, count, mapFlags) ==
                       MAD_MAP_FAILED) {
                result = -1;
            }
        }
        if (result != 0)
            break;
    }
    if (result != 0)
        OutputToLog(0, "[GetPhyIdx] iter#%i failed: %llx, offs=0x%x, sz=0x%x (total_sz=0x%x, pckg_cnt=%u)", (i32)k,
                    (unsigned long long)handle, first, count, pages, packages);
    return result;
}

i32 HostUnlockMem(u64 lockDesc)
{
    // A zero descriptor counts as success.
    if (!lockDesc) {
        OutputToLog(0, "[HostUnlockMem] Trying to free NULL mem");
        return 0;
    }
    HostMemRequest r;
    if (!HostMemBegin(&r, "HostUnlockMem", __LINE__))
        return -1;
    Put(r.pArea, 0, lockDesc);
    u32 result = HostMemSend(&r, HPC_CALLOUT_UNLOCK_MEM, HOST_RET_UNLOCK_MEM);
    HostMemEnd(&r);
    if (result)
        OutputToLog(0, "Failed to free mon pages %llx", (unsigned long long)lockDesc);
    return (i32)result;
}

// Works only inside a host call. Both outputs are written even when the host reports failure, but
// not when the claim fails; the host's page count is turned into bytes.
i32 HostAllocContMem(u32 size, u64* address, u64* sizeOut)
{
    u8* area;
    if (i32 r = HpcClaim("[HostAllocContMem]Couldn't use shared buffer", &area))
        return r;
    Put(area, 0, size);
    u32 result = HpcCallHost(HPC_CALLOUT_ALLOC_CONT_MEM);
    if (result)
        OutputToLog(0, "[HostAllocContMem] failed %u (%u)", result, size);
    *address = Get(area, 8);
    *sizeOut = Get(area, 16) * PAGE_SIZE;
    *HpcBusyFlag() = 0;
    return (i32)result;
}

i32 HostFreeContinMem(u64 address, u32 size)
{
    u8* area;
    if (i32 r = HpcClaim("[HostFreeContinMemo]Couldn't use shared buffer", &area))
        return r;
    Put(area, 0, size);
    Put(area, 8, address);
    u32 result = HpcCallHost(HPC_CALLOUT_FREE_CONT_MEM);
    if (result)
        OutputToLog(0, "[HostFreeContinMem] failed %x (%I64x,%u)", result, address, size);
    *HpcBusyFlag() = 0;
    return (i32)result;
}

// Outside a host call the return value is 0 whatever the host did, so the caller has to judge by
// the two outputs, which stay 0 if the host wrote nothing.
i32 HostAllocMem(u32 size, u64 value, u64* first, u64* second)
{
    HostMemRequest r;
    if (!HostMemBegin(&r, "HostAllocMem", __LINE__))
        return -1;
    Put(r.pArea, 0, size);
    Put(r.pArea, 8, value);
    Put(r.pArea, 16, 0);
    Put(r.pArea, 24, 0);
    u32 result = HostMemSend(&r, HPC_CALLOUT_ALLOC_MEM, HOST_RET_ALLOC_MEM);
    *first = Get(r.pArea, 16);
    *second = Get(r.pArea, 24);
    HostMemEnd(&r);
    if (result)
        OutputToLog(0, "[AllocMem] failed %x (%u)", result, size);
    return (i32)result;
}

// Takes the same size and value slots as HostAllocMem, with the two values it returned in the
// slots they came from.
i32 HostFreeMem(u32 size, u64 value, u64 first, u64 second)
{
    HostMemRequest r;
    if (!HostMemBegin(&r, "HostFreeMem", __LINE__))
        return -1;
    Put(r.pArea, 0, size);
    Put(r.pArea, 8, value);
    Put(r.pArea, 16, first);
    Put(r.pArea, 24, second);
    u32 result = HostMemSend(&r, HPC_CALLOUT_FREE_MEM, HOST_RET_FREE_MEM);
    HostMemEnd(&r);
    if (result)
        OutputToLog(0, "[FreeMem] failed %x (%I64x,%llx)", result, first, (unsigned long long)second);
    return (i32)result;
}

// Inside a host call only; the result word is the whole reply.
i32 MapPagesToMonHpcContext(u64 lockDesc, u64 kernelAddr, u32 pages, u64 monAddr)
{
    u8* area;
    if (i32 r = HpcClaim("[MapPagesToMonHpcContext]Couldn't use shared buffer", &area))
        return r;
    Put(area, 0, lockDesc);
    Put(area, 8, kernelAddr);
    Put(area, 16, pages);
    Put(area, 24, monAddr);
    u32 result = HpcCallHost(HPC_CALLOUT_MAP_TO_HPC);
    if (result)
        OutputToLog(0, "Failed to map to HPC %llx, %llx", (unsigned long long)lockDesc, (unsigned long long)monAddr);
    *HpcBusyFlag() = 0;
    return (i32)result;
}

} // namespace Mon
