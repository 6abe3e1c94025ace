// EPT nested paging: the one table set all VCPUs share, mapped lazily from
// the guest-physical range table when a VCPU's access faults, reduced by
// the paging code's hooks, and the per-VCPU switch between EPT and shadow
// paging.
#include "Core/Hvt/Ept.h"
#include "Ca/Ziva.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/PhysMem/Mtrr.h"
#include "Core/Hvt/NestedTables.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/DeviceCalls.h"
#include "Vanderpool/VmxAccess.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Locks.h"

#define MON_SOURCE_FILE "Core\\Ept"

namespace Mon {

namespace {

// Capability-word bits that allow tagged TLB entries under VT-x.
constexpr u64 HVT_CAP_TAGGED_TLB = 0x4 | 0x40;

constexpr u64 EPT_READ = 0x1;
constexpr u64 EPT_WRITE = 0x2;
constexpr u64 EPT_EXEC = 0x4;
constexpr u64 EPT_RWX = 0x7;
constexpr u64 EPT_TYPE_SHIFT = 3;
constexpr u64 EPT_IGNORE_PAT = 0x40;
constexpr u64 EPT_LARGE = 0x80;
constexpr u64 EPT_FRAME_MASK = 0xFFFFFFFFFFull;     // 40 bits of host frame
constexpr u64 EPT_LEAF_LOW_BITS = 0x7F;             // rights, type, ignore-PAT
constexpr u64 EPT_REDUCE_BITS = 0x7D;               // the same without write
// Write-back memory, a four-level walk, no accessed and dirty flags.
constexpr u64 EPTP_WB_WALK4 = 0x1E;

constexpr u32 MEM_TYPE_UC = 0;
constexpr u32 MEM_TYPE_WB = 6;

// Page flags that shape an entry beyond the protection bits.
constexpr u32 PHY_PAGE_VIDEO_TRACKED = 0x40;
constexpr u32 PHY_PAGE_UNCACHED = 0x80;
constexpr u32 PHY_PAGE_FORCE_WB = 0x100;

// Exit qualification of an EPT violation.
constexpr u64 EPTQ_WRITE = 0x2;
// Bit 7: the guest-linear-address field holds the access's address.
constexpr u64 EPTQ_LINEAR_VALID = 0x80;
constexpr u64 EPTQ_FETCH = 0x4;
constexpr u64 EPTQ_LINEAR_TRANSLATION = 0x180;     // linear address valid, access to its translation

// Access bits of the linear-to-physical cache.
constexpr u32 LIN_PHYS_WRITE = 0x2;
constexpr u32 LIN_PHYS_USER = 0x4;
constexpr u32 LIN_PHYS_FETCH = 0x10;

// Instruction-emulation reasons of the violation handler.
constexpr u32 EMUL_EPT_NO_PAGE = 3665;
constexpr u32 EMUL_EPT_TRAPPED = 3666;
constexpr u32 EMUL_EPT_NO_HOST_PAGE = 3668;

constexpr u32 PAGES_PER_BLOCK = 512;

// The mapping callback's mode and access for a page and for a 2-MB block.
constexpr u32 HOST_PAGE_ACCESS_MAP = 2;
constexpr u32 HOST_PAGE_ACCESS_PROBE = 4;

struct EPT_STATE {
    NESTED_TABLES Tables;
    u64 uEptp;
    // Held while EptMap, OpenVideoBatch, EptCollectDirtyBits and EptFlushAll change table entries.
    // EptMap takes it inside the range's read lock, so waiting for a range lock with this held
    // would reverse the order.
    SpinLock eptLock;
};

EPT_STATE EptState;

bool A20On() { return AtomicReadRelaxed(&MonState.System.bLineA20) != 0; }
// Ranges are looked up by the masked number, table entries by the unmasked one. With a mask that
// clears page bit 8 (address bit 20), page 0x100 gives 0x0, so both reach the same memory.
u32 A20Page(u32 page) { return page & AtomicReadRelaxed(&MonState.System.uLineA20PhyPageIndexMask); }
bool UsesEpt(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_EPT) != 0; }

// Memory type and ignore-PAT bits of a leaf.
u64 MemTypeBits(u32 page, u32 flags, const PhyMemRange* range)
{
    const MonParamData& p = MonState.Param;
    // The forced flag wins over PHY_PAGE_UNCACHED because it is tested first. Write-back with
    // ignore-PAT comes to 0x30 | 0x40 = 0x70.
    if (!p.uVtdParam || (flags & PHY_PAGE_FORCE_WB))
        return (u64)MEM_TYPE_WB << EPT_TYPE_SHIFT | EPT_IGNORE_PAT;
    if (flags & PHY_PAGE_UNCACHED)
        return (u64)MEM_TYPE_UC << EPT_TYPE_SHIFT;
    if (p.uEptParam)
        return (u64)MEM_TYPE_WB << EPT_TYPE_SHIFT | EPT_IGNORE_PAT;
    u32 type = MEM_TYPE_UC;
    // When the MTRR lookup returns 0, pages of middle and high ranges are taken as write-back.
    // Ignore-PAT stays clear on this path, so the guest's PAT still combines with the type.
    if (!MtrrGetMemType(A20Page(page), &type) &&
        (range->uType == GUEST_PHY_MEM_TYPE_MIDDLE || range->uType == GUEST_PHY_MEM_TYPE_HIGH))
        type = MEM_TYPE_WB;
    return (u64)(type & 7) << EPT_TYPE_SHIFT;
}

// Page flags go in as 0, so the parameters, the MTRRs and the range decide the type. Host frame
// 0x200 with type bits 0x70 gives 0x200000 | 0x7 | 0x70 | 0x80 = 0x2000F7.
u64 LargeEntry(u64 hostFrame, u32 firstPage, const PhyMemRange* range)
{
    return (hostFrame & EPT_FRAME_MASK) << PAGE_SHIFT | EPT_RWX | MemTypeBits(firstPage, 0, range) | EPT_LARGE;
}

void Invept()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    g_HvtVcpuStatistics[vcpu].uEptInvalidations++;
    // INVEPT acts on the executing processor alone. Without single-context support the all-context
    // form is used, which drops more than this EPTP's mappings but includes them.
    const u32 type = (g_Vtx.uEptVpidCap & VMX_CAP_INVEPT_SINGLE_CONTEXT) ? VMX_INV_SINGLE_CONTEXT : VMX_INV_ALL_CONTEXT;
    HwInvept(type, EptState.uEptp);
}

// After a change other VCPUs may have cached.
void FlushEverywhere()
{
    if (UsesEpt(GetCurrentVcpuNumber()))
        Invept();
    SendMonIPIEptFlushAll();
}

// The leaf of a page by the permission rule; -1 when the flags refuse it.
i32 EptSetLeafEntry(PhyMemRange* range, u32 page, u32 leafPage, u64 hostFrame, u32 flags, u32 write)
{
    // EptMap tested the same flags earlier, but they may have changed since; -1 makes it start
    // over with fresh ones.
    if ((flags & PHY_PAGE_NO_ACCESS) || (write && (flags & PHY_PAGE_WP_MASK)))
        return -1;
    bool writable;
    // Write-protected pages get this far on reads only. Tracked pages stay read-only even on a
    // write, and OpenVideoBatch may then add the write right.
    if (flags & (PHY_PAGE_WP_MASK | PHY_PAGE_VIDEO_TRACKED)) {
        writable = false;
    } else if (write) {
        writable = true;
    } else {
        // A read leaves the page read-only until the first write is seen,
        // unless its swap page is dirty already.
        const u32 swap = PhyMemGetSwapIdx(page, range);
        // Without a swap page there is no dirty state to keep, so write is granted at once.
        writable = swap == PHY_NO_PAGE || PpIsSwapPageDirty(swap);
    }
    const u64 leaf = (hostFrame & EPT_FRAME_MASK) << PAGE_SHIFT | EPT_READ | EPT_EXEC | (writable ? EPT_WRITE : 0) |
                     MemTypeBits(page, flags, range);
    NestedLeafWrite(&EptState.Tables, leafPage, leaf);
    return 0;
}

// Pre-maps guest RAM at build time: the first middle and high ranges.
void PreMap()
{
    const bool large = PmmLargePages != 0;
    u64* pd = EptState.Tables.pPd;
    static const u32 kRamTypes[] = {GUEST_PHY_MEM_TYPE_MIDDLE, GUEST_PHY_MEM_TYPE_HIGH};
    for (u32 type : kRamTypes) {
        PhyMemRange* range = PhyMemFindRangeByType(type);
        if (!range || range == &OutPhyMemRange)
            continue;
        u32 page = range->uFirstPage;
        while (page <= range->uLastPage && page < EptState.Tables.uPageLimit) {
            const u32 block = page / PAGES_PER_BLOCK;
            u32 blockEnd = (block + 1) * PAGES_PER_BLOCK - 1;
            if (large) {
                if (pd[block] & EPT_LARGE) {
                    page = blockEnd + 1;
                    continue;
                }
                if (!pd[block]) {
                    // A large entry maps the whole block from its first page, even when the walk
                    // enters mid-block, hence the host frame of first and not of page.
                    if (A20On() && PhyMemCanMapLargePage(page, range)) {
                        const u32 first = block * PAGES_PER_BLOCK;
                        const u64 host = PhyMemGetHostPage(first, 0, HOST_PAGE_ACCESS_PROBE);
                        if (host == PHY_NO_HOST_PAGE)
                            MON_ABORT("PANIC@42.100(0x%X, 0x%X)", first, block);
                        AtomicWrite64(&pd[block], LargeEntry(host, first, range));
                        page = blockEnd + 1;
                        continue;
                    }
                    AtomicWrite64(&pd[block], NestedPdToPt(&EptState.Tables, block, EPT_RWX));
                }
            }
            if (blockEnd > range->uLastPage)
                blockEnd = range->uLastPage;
            for (; page <= blockEnd && page < EptState.Tables.uPageLimit; page++) {
                const PhyPageInfo* info = PhyRangePageInfo(range, page);
                const u32 flags = info ? PhyPageFlags(info) : 0;
                // Restricted pages stay unmapped here, so their first access faults into EptMap,
                // which chooses between mapping and emulation.
                if (!info || (flags & (PHY_PAGE_NO_ACCESS | PHY_PAGE_WP_MASK)))
                    continue;
                const u64 host = PhyMemRangeGetHostPage(range, page, 0, HOST_PAGE_ACCESS_PROBE);
                if (host == PHY_NO_HOST_PAGE)
                    continue;
                // Unlike EptSetLeafEntry this grants write without waiting for a first write.
                // Tracked video pages are the exception, so that their writes still fault.
                const u64 leaf = (host & EPT_FRAME_MASK) << PAGE_SHIFT | EPT_READ | EPT_EXEC |
                                 (flags & PHY_PAGE_VIDEO_TRACKED ? 0 : EPT_WRITE) | MemTypeBits(page, flags, range);
                NestedLeafWrite(&EptState.Tables, page, leaf);
            }
        }
    }
}

// PreMap uses the unmasked page number for both the range lookup and the leaf slot, which fits
// only while A20 is on.
bool PreMapWanted() { return MonState.Param.uLockWholeMem && MonState.Param.bUnrestrictedGuest && A20On(); }

// A leaf of 0x1234077 becomes 0x1234075. One without the write bit, an empty one included, comes
// back unchanged.
u64 EptReadOnly(u64 leaf)
{
    return (leaf & EPT_WRITE) ? (leaf & (EPT_FRAME_MASK << PAGE_SHIFT)) | (leaf & EPT_REDUCE_BITS) : leaf;
}

u64 EptMoved(u64 leaf, u64 hostFrame) { return (hostFrame & EPT_FRAME_MASK) << PAGE_SHIFT | (leaf & EPT_LEAF_LOW_BITS); }

// Gives the shared nested-table routines what is particular to EPT: the tables and their lock, the
// large-page bit, and the functions that reduce or move a leaf. The page hooks below pass it on.
const NESTED_FORMAT kEptFormat = {&EptState.Tables, &EptState.eptLock, EPT_LARGE, EptReadOnly, EptMoved};

// A trapped page: the access is emulated, or the event whose delivery
// touched it is delivered by emulation.
void EmulateTrapped(u32 vcpu, u32 page, u64 qualification)
{
    // Bit 8 has meaning only with bit 7 set; clear, it says that the access was to a
    // paging-structure entry. The linear address then does not translate to this page, so nothing
    // may go into the cache.
    if ((qualification & EPTQ_LINEAR_TRANSLATION) == EPTQ_LINEAR_TRANSLATION) {
        u32 access = GetGuestCpl(vcpu) == 3 ? LIN_PHYS_USER : 0;
        if (qualification & EPTQ_WRITE)
            access |= LIN_PHYS_WRITE;
        else if (qualification & EPTQ_FETCH)
            access |= LIN_PHYS_FETCH;
        LinPhysCacheInsert(VmcsRead(VMCS_GUEST_LINEAR_ADDR), page, access);
    }
    if (VtxVcpuControls[vcpu].uPendingIntInfo & VMX_INT_INFO_VALID)
        VtxEmulateIdtDelivery(vcpu);
    else
        EmulateInstruction(EMUL_EPT_TRAPPED, VtxEmulationFlags());
}

// A write fault on a tracked video page opens up to "video.ept_batch"
// pages of the same span at once, each marked written for the scan, so a
// frame-buffer fill costs one exit per batch instead of one per page.
void OpenVideoBatch(u32 page)
{
    const u32 batch = VgaEptBatch();
    u32 bit;
    u32 left;
    if (!batch || !VgaDirtyBitOfPage(page, &bit, &left))
        return;
    // With a batch of 16 and 5 pages left in the span, 5 are opened. The second clamp keeps pPt in
    // bounds; EptMap has already tested page against the limit, so the subtraction does not wrap.
    u32 count = batch < left ? batch : left;
    if (count > EptState.Tables.uPageLimit - page)
        count = EptState.Tables.uPageLimit - page;
    bool changed = false;
    SpinLockAcquire(&EptState.eptLock, "&eptLock @ Core\\Ept:640");
    for (u32 i = 0; i < count; i++) {
        volatile u64* leaf = &EptState.Tables.pPt[page + i];
        const u64 v = *leaf;
        // Empty leaves stay empty, so that their first access still passes the permission checks
        // in EptMap.
        if (v && !(v & EPT_WRITE)) {
            AtomicWrite64(leaf, v | EPT_WRITE);
            // Later writes to an opened page cause no exit, so it is marked now, under the lock
            // EptCollectDirtyBits also takes, whether or not the guest goes on to write it.
            VgaMarkDirtyPage(bit + i);
            changed = true;
        }
    }
    SpinLockRelease(&EptState.eptLock, "&eptLock @ Core\\Ept:640");
    if (changed)
        FlushEverywhere();
}

} // namespace

void EptViolationTrace(u64 page, u64)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "VM-exit: Ept fault at phy=%p", (void*)(uptr)(page << PAGE_SHIFT));
}

void EptBuildTables()
{
    NESTED_TABLES* t = &EptState.Tables;
    NestedTablesBuild(t, EPT_RWX, EPT_RWX, PmmLargePages);
    // Root frame 0x1234 gives an EPTP of 0x123401E. EptFlushAll calls this function with eptLock
    // held, so the lock must not be taken in here.
    EptState.uEptp = t->uRootFrame << PAGE_SHIFT | EPTP_WB_WALK4;
    if (PreMapWanted())
        PreMap();
}

void EptStartup()
{
    const MonParamData& p = MonState.Param;
    if (!p.bNestedPagingAllowed) {
        OutputToLog(0, "[ept] Forcibly turning EPT off");
        return;
    }
    NestedPagingHooks = &VtxNestedPagingOps.Hooks;
    SpinLockInit(&EptState.eptLock, "&eptLock @ Core\\Ept:1015");
    SpinLockCheckAlign(&EptState.eptLock, "&eptLock @ Core\\Ept:1015");
    EptBuildTables();
    OutputToLog(0, "[ept] EPT started up (EPTP is %x)", EptState.uEptp);
    // The capability MSR itself is read at VT-x init with the same test.
    if ((p.uHvtCapabilityWord & HVT_CAP_TAGGED_TLB) && p.uVpidParam)
        GuestTlbFlushOps = &VtxNestedPagingOps.Flush;
}

i32 EptActivateVcpu(u32 vcpu)
{
    if (!NestedPagingHooks || !GuestTlbFlushOps)
        return -1;
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    k.uProc2Controls |= VMX_PROC2_EPT;
    if (MonState.Param.bUnrestrictedGuest) {
        k.uProc2Controls |= VMX_PROC2_UNRESTRICTED_GUEST;
        OutputToLog(0, "Activating Unrestricted Guest on VCPU %x\n", vcpu);
    }
    VmcsWrite(VMCS_PROC_BASED_CONTROLS2, k.uProc2Controls);
    // These exits and the page-fault exit below serve shadow paging. Under EPT the guest runs on
    // its own page tables, so its CR3 loads, INVLPG and page faults need no exit.
    k.uProcControls &= ~(VMX_PROC_INVLPG | VMX_PROC_CR3_LOAD | VMX_PROC_CR3_STORE);
    VmcsWrite(VMCS_PROC_BASED_CONTROLS, k.uProcControls);
    k.uExceptionBitmap &= ~(1u << VEC_PF);
    VmcsWrite(VMCS_EXCEPTION_BITMAP, k.uExceptionBitmap);
    VmcsWrite(VMCS_EPT_POINTER, EptState.uEptp);

    // Read before the EPT flag is set and written back after it, so the values come from the old
    // mode and the setters run in the new one.
    const u64 cr3 = r->GetCr3(vcpu);
    const u64 cr4 = r->GetCr4(vcpu);
    // A clear bit in the guest/host mask lets the guest change that CR4 bit without an exit; the
    // other bits stay with the monitor.
    k.uCr4GuestOwned = CR4_PVI | CR4_PSE | CR4_PGE;
    VmcsWrite(VMCS_CR4_GUEST_HOST_MASK, ~k.uCr4GuestOwned);

    AtomicOr32(&VcpuExecFlags[vcpu].uFlags, VCPU_EXEC_EPT);
    Invept();
    AtomicOr32(&NestedPagingVcpuMask, 1u << vcpu);

    r->SetCr0(vcpu, r->GetCr0(vcpu));
    r->SetCr3(vcpu, cr3);
    r->SetCr4(vcpu, cr4);
    return 0;
}

void EptDeactivateVcpu(u32 vcpu)
{
    if (!UsesEpt(vcpu))
        return;
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    k.uProc2Controls &= ~(VMX_PROC2_EPT | VMX_PROC2_UNRESTRICTED_GUEST);
    VmcsWrite(VMCS_PROC_BASED_CONTROLS2, k.uProc2Controls);
    // Shadow paging must see guest CR3 changes, INVLPG and page faults again, as they keep the
    // shadow tables in step with the guest's own.
    k.uProcControls |= VMX_PROC_INVLPG | VMX_PROC_CR3_LOAD | VMX_PROC_CR3_STORE;
    VmcsWrite(VMCS_PROC_BASED_CONTROLS, k.uProcControls);
    k.uExceptionBitmap |= 1u << VEC_PF;
    VmcsWrite(VMCS_EXCEPTION_BITMAP, k.uExceptionBitmap);

    const u64 cr3 = r->GetCr3(vcpu);
    const u64 cr4 = r->GetCr4(vcpu);
    k.uCr4GuestOwned = 0;
    VmcsWrite(VMCS_CR4_GUEST_HOST_MASK, ~0ull);
    AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_EPT);
    AtomicAnd32(&NestedPagingVcpuMask, ~(1u << vcpu));

    r->SetCr0(vcpu, r->GetCr0(vcpu));
    r->SetCr3(vcpu, cr3);
    r->SetCr4(vcpu, cr4);
}

void EptLoadPdptes(u32 vcpu)
{
    if (LogLevelOn(3))
        OutputToLog(0, "[ept] Loading PDPTEs on VCPU %x", vcpu);
    u64 pdptes[4];
    // A PAE directory-pointer table is 32-byte aligned, so the low five CR3 bits are not address:
    // 0x1234567F gives 0x12345660. With EPT on, VM entry takes the PDPTEs from the VMCS fields and
    // not from guest memory.
    PhyMemRead(g_pRegsVTable->GetCr3(vcpu) & ~0x1Full, sizeof pdptes, pdptes);
    VmcsWrite(VMCS_GUEST_PDPTE0, pdptes[0]);
    VmcsWrite(VMCS_GUEST_PDPTE1, pdptes[1]);
    VmcsWrite(VMCS_GUEST_PDPTE2, pdptes[2]);
    VmcsWrite(VMCS_GUEST_PDPTE3, pdptes[3]);
}

u64 EptPointer() { return EptState.uEptp; }

// Goes from range lookup and permission check to an optional 2-MB mapping, then to a single leaf
// written under the locks. After a mapping the guest repeats the access; otherwise the access is
// emulated.
u32 EptMap()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 address = VmcsRead(VMCS_GUEST_PHYSICAL_ADDR);
    const u64 qualification = VmcsRead(VMCS_EXIT_QUALIFICATION);
    const u32 write = (qualification & EPTQ_WRITE) ? 1 : 0;
    EventTraceAdd(vcpu, EptViolationTrace, address >> PAGE_SHIFT, 0);
    g_HvtVcpuStatistics[vcpu].uNestedFaults++;
    if (qualification & EPTQ_LINEAR_VALID)
        ZivaNoteWin64KernelAddress(VmcsRead(VMCS_GUEST_LINEAR_ADDR));

    // Compared in 64 bits before the cast: page 0x100000001 would otherwise shrink to 1 and select
    // a wrong table slot.
    if ((address >> PAGE_SHIFT) >= EptState.Tables.uPageLimit) {
        EmulateInstruction(EMUL_EPT_NO_PAGE, VtxEmulationFlags());
        return 0;
    }
    const u32 page = (u32)(address >> PAGE_SHIFT);
    const u32 masked = A20Page(page);
    PhyMemRange* range = PhyMemFindRange(masked);
    PhyPageInfo* info = range == &OutPhyMemRange ? nullptr : PhyRangePageInfo(range, masked);
    if (!info) {
        EmulateInstruction(EMUL_EPT_NO_PAGE, VtxEmulationFlags());
        return 0;
    }

    for (;;) {
        const u32 flags = PhyPageFlags(info);
        if (((flags & PHY_PAGE_NO_ACCESS) || (write && (flags & PHY_PAGE_WP_MASK))) &&
            !PhyMemPrepareGuestAccess(masked, range, info, write)) {
            EmulateTrapped(vcpu, masked, qualification);
            return 0;
        }
        if (PmmLargePages) {
            SpinLockAcquire(&EptState.eptLock, "&eptLock @ Core\\Ept:213");
            u64* pde = &EptState.Tables.pPd[page / PAGES_PER_BLOCK];
            // Tested under eptLock, as another VCPU may have filled the entry since this one
            // faulted; an existing entry is kept.
            if (!*pde) {
                if (A20On() && PhyMemCanMapLargePage(page, range)) {
                    const u32 first = page & ~(PAGES_PER_BLOCK - 1);
                    const u64 host = PhyMemGetHostPage(first, 0, HOST_PAGE_ACCESS_PROBE);
                    if (host == PHY_NO_HOST_PAGE) {
                        SpinLockRelease(&EptState.eptLock, "&eptLock @ Core\\Ept:213");
                        MON_ABORT("PANIC@42.100(0x%X, 0x%X)", first, page / PAGES_PER_BLOCK);
                    }
                    AtomicWrite64(pde, LargeEntry(host, first, range));
                } else {
                    AtomicWrite64(pde, NestedPdToPt(&EptState.Tables, page / PAGES_PER_BLOCK, EPT_RWX));
                }
            }
            const bool large = (*pde & EPT_LARGE) != 0;
            SpinLockRelease(&EptState.eptLock, "&eptLock @ Core\\Ept:213");
            if (large) {
                FlushEverywhere();
                return 0;
            }
        }
        const u64 host = PhyMemRangeGetHostPage(range, masked, 0, HOST_PAGE_ACCESS_MAP);
        if (host == PHY_NO_HOST_PAGE) {
            EmulateInstruction(EMUL_EPT_NO_HOST_PAGE, VtxEmulationFlags());
            if (write && (PhyPageFlags(info) & PHY_PAGE_VIDEO_TRACKED))
                OpenVideoBatch(page);
            return 0;
        }
        RWLockReadLock(&range->Lock);
        // The flags tested above may be stale by now. This second reading, taken under the range
        // lock, is the one that shapes the leaf.
        const u32 mapFlags = PhyPageFlags(info);
        SpinLockAcquire(&EptState.eptLock, "&eptLock @ Core\\Ept:561");
        const i32 result = EptSetLeafEntry(range, masked, page, host, mapFlags, write);
        SpinLockRelease(&EptState.eptLock, "&eptLock @ Core\\Ept:561");
        RWLockReadUnlock(&range->Lock);
        const u32 writeAllowed = (mapFlags & PHY_PAGE_NO_ACCESS) || !(mapFlags & PHY_PAGE_WP_MASK);
        const u32 swap = PhyMemGetSwapIdx(masked, range);
        // Done on success and refusal alike, so that a retry does not ask for the host page with
        // the swap page still locked from this round.
        if (swap != PHY_NO_PAGE)
            PpUnlockSwapPage(swap, writeAllowed);
        if (result == 0) {
            if (write && (mapFlags & PHY_PAGE_VIDEO_TRACKED))
                OpenVideoBatch(page);
            return 0;
        }
        if (result != -1)
            MON_ABORT("EptMap(pfn=%x) => %d", page, result);
    }
}

void EptFlushCurrentCpu()
{
    if (UsesEpt(GetCurrentVcpuNumber()))
        Invept();
}

void EptInvalidate() { Invept(); }

void EptPageProtectionChanged(u32 page, u32 pageInfoFlags)
{
    NestedPageProtectionChanged(&kEptFormat, page, pageInfoFlags, "&eptLock @ Core\\Ept:1201");
}

void EptPageDropped(u32 page) { NestedPageDropped(&kEptFormat, page, "&eptLock @ Core\\Ept:1181"); }

void EptDropLargePage(u32 page, u64 hostPage)
{
    NestedDropLargePage(&kEptFormat, page, hostPage, "&eptLock @ Core\\Ept:1231");
}

// Written video pages are the writable leaves: each one not yet marked is
// marked and made read-only again, so that its next write is seen.
u32 EptCollectDirtyBits(u32 firstPage, u32 firstBit, u32 pageCount)
{
    const u32 limit = EptState.Tables.uPageLimit;
    if (firstPage >= limit)
        return 0;
    // With batching off, single pages are not told apart: the whole span is reported as written
    // and the leaves stay untouched.
    if (!VgaEptBatch()) {
        for (u32 i = 0; i < pageCount; i++)
            VgaMarkDirtyPage(firstBit + i);
        return 1;
    }
    // With limit 0x1000 and firstPage 0xFF0, a count of 0x40 is cut to 0x10. Subtracting avoids
    // the overflow that firstPage + pageCount could have.
    if (pageCount > limit - firstPage)
        pageCount = limit - firstPage;
    bool changed = false;
    SpinLockAcquire(&EptState.eptLock, "&eptLock @ Core\\Ept:1211");
    for (u32 i = 0; i < pageCount; i++) {
        volatile u64* leaf = &EptState.Tables.pPt[firstPage + i];
        const u64 v = *leaf;
        // Pages opened by OpenVideoBatch carry a mark already and so stay writable. Once the mark
        // has been cleared, the next scan marks and closes them.
        if ((v & EPT_WRITE) && VgaMarkDirtyPage(firstBit + i)) {
            AtomicWrite64(leaf, v & ~EPT_WRITE);
            changed = true;
        }
    }
    SpinLockRelease(&EptState.eptLock, "&eptLock @ Core\\Ept:1211");
    // Without the flush a processor could go on writing through a cached writable entry, and those
    // writes would go unseen.
    if (changed)
        FlushEverywhere();
    return changed;
}

// EptBuildTables decides on pre-mapping by itself, so preMap matters only when the tables are
// cleared and not rebuilt. Pages left out are mapped again by EptMap as they fault.
void EptFlushAll(u32 rebuild, u32 preMap)
{
    // Held across the clearing and the pre-mapping, so that EptMap cannot write entries into
    // half-cleared tables.
    SpinLockAcquire(&EptState.eptLock, "&eptLock @ Core\\Ept:1261");
    if (rebuild) {
        EptBuildTables();
    } else {
        NestedTablesClear(&EptState.Tables, PmmLargePages);
        if (preMap && PreMapWanted())
            PreMap();
    }
    SpinLockRelease(&EptState.eptLock, "&eptLock @ Core\\Ept:1261");
    FlushEverywhere();
}

} // namespace Mon
