// RVI nested paging: the one nested table set of the AMD-V back end, in the
// long-mode page-table format, mapped lazily from the guest-physical range
// table on nested page faults and reduced by the paging code's hooks; the
// per-VCPU switch between RVI and shadow paging.
//
// Unlike EPT: no memory types (the guest PAT is reset to its power-on
// value), dirty tracking by the processor's D bit, no A20 masking, and no
// TLB flush from the hooks (the SVM run loop flushes through TLB_CONTROL).
#include "Core/Hvt/Rvi.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Hvt/NestedTables.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Hvt/Svm/Vmcb.h"
#include "Core/DeviceCalls.h"
#include "Core/Locks.h"
#include "Core/PhysMem/Mtrr.h"

#define MON_SOURCE_FILE "Core\\Rvi"

namespace Mon {

namespace {

constexpr u64 NPT_P = 0x1;
constexpr u64 NPT_RW = 0x2;
constexpr u64 NPT_D = 0x40;
constexpr u64 NPT_PS = 0x80;
constexpr u64 NPT_FRAME_MASK = 0x000FFFFFFFFFF000ull;
constexpr u64 NPT_READ_ONLY_LEAF = 0x25;     // P, US, A
constexpr u64 NPT_WRITE_BITS = NPT_RW | NPT_D;
constexpr u64 NPT_LARGE_LEAF = 0xE7;         // P, RW, US, A, D, PS
constexpr u64 NPT_TABLE_BITS = 0x7;          // PML4 and PDPT entries
constexpr u64 NPT_PD_TO_PT = 0x67;

constexpr u64 NPF_WRITE = 0x2;

// The power-on PAT.
constexpr u64 GUEST_PAT_RESET = 0x0007040600070406ull;

// Intercept bits RVI turns off.
constexpr u16 INTERCEPT_CR3 = 1u << 3;
constexpr u32 INTERCEPT_EXCEPTION_PF = 1u << 14;
constexpr u32 INTERCEPT_INVLPG = 1u << 25;
constexpr u32 INTERCEPT_TASK_SWITCH = 1u << 29;

constexpr u64 EXITINTINFO_VALID = 1ull << 31;

// Instruction-emulation reasons of the nested-fault handler.
constexpr u32 EMUL_RVI_NO_PAGE = 4681;
constexpr u32 EMUL_RVI_NO_HOST_PAGE = 4682;
constexpr u32 EMUL_RVI_TRAPPED = 4683;

constexpr u32 PAGES_PER_BLOCK = 512;
constexpr u32 HOST_PAGE_ACCESS_MAP = 2;
constexpr u32 HOST_PAGE_ACCESS_PROBE = 4;

struct RVI_STATE {
    NESTED_TABLES Tables;
    SpinLock rviLock;
};

RVI_STATE RviState;

void RviPageProtectionChanged(u32 page, u32 pageInfoFlags);
void RviPageDropped(u32 page);
u32 RviCollectDirtyBits(u32 firstPage, u32 firstBit, u32 pageCount);
void RviDropLargePage(u32 page, u64 hostPage);
void RviFlushAll(u32 rebuild, u32 preMap);

// Read-only leaves are clean as well.
u64 RviReadOnly(u64 leaf)
{
    return (leaf & NPT_P) && (leaf & NPT_RW) ? (leaf & NPT_FRAME_MASK) | NPT_READ_ONLY_LEAF : leaf;
}

u64 RviMoved(u64 leaf, u64 hostFrame)
{
    if (!(leaf & NPT_P))
        return 0;
    const u64 bits = (leaf & NPT_RW) ? NPT_READ_ONLY_LEAF | NPT_WRITE_BITS : NPT_READ_ONLY_LEAF;
    return (hostFrame << PAGE_SHIFT & NPT_FRAME_MASK) | bits;
}

const NESTED_FORMAT kRviFormat = {&RviState.Tables, &RviState.rviLock, NPT_PS, RviReadOnly, RviMoved};

// The leaf by the permission rule; -1 when the flags refuse the access.
i32 RviSetLeafEntry(PhyMemRange* range, u32 page, u64 hostFrame, u32 flags, u32 write)
{
    if ((flags & PHY_PAGE_NO_ACCESS) || (write && (flags & PHY_PAGE_WP_MASK)))
        return -1;
    bool writable = true;
    if (!write) {
        const u32 swap = PhyMemGetSwapIdx(page, range);
        writable = !(flags & PHY_PAGE_WP_MASK) && (swap == PHY_NO_PAGE || PpIsSwapPageDirty(swap));
    }
    const u64 leaf = (hostFrame << PAGE_SHIFT & NPT_FRAME_MASK) | NPT_READ_ONLY_LEAF | (writable ? NPT_WRITE_BITS : 0);
    NestedLeafWrite(&RviState.Tables, page, leaf);
    return 0;
}

void ReapplyControlRegisters(u32 vcpu, u64 cr3)
{
    SvmSetGuestCr0(vcpu, SvmGetGuestCr0(vcpu));
    g_pRegsVTable->SetCr3(vcpu, cr3);
    SvmSetGuestCr4(vcpu, SvmGetGuestCr4(vcpu));
}

} // namespace

const NESTED_PAGING_HOOKS RviNestedPagingHooks = {
    RviPageProtectionChanged, RviPageDropped, RviCollectDirtyBits, RviDropLargePage, RviFlushAll,
};

void RviBuildTables()
{
    OutputToLog(0, "Using em64t nested tables layout");
    NestedTablesBuild(&RviState.Tables, NPT_TABLE_BITS, NPT_PD_TO_PT, PmmLargePages);
}

void RviStartup()
{
    const MonParamData& p = MonState.Param;
    if (!p.bSvmUsed || !p.bNestedPagingAllowed) {
        OutputToLog(0, "[rvi] Forcibly turning RVI off");
        return;
    }
    SpinLockInit(&RviState.rviLock, "&rviLock @ Core\\Rvi:401");
    SpinLockCheckAlign(&RviState.rviLock, "&rviLock @ Core\\Rvi:401");
    RviBuildTables();
    NestedPagingHooks = &RviNestedPagingHooks;
    OutputToLog(0, "[rvi] RVI started up");
}

u64 RviNestedCr3() { return RviState.Tables.uRootFrame << PAGE_SHIFT; }

void RviActivateVcpu(u32 vcpu)
{
    VMCB* vmcb = g_apVmcb[vcpu];
    const u64 cr3 = g_pRegsVTable->GetCr3(vcpu);
    vmcb->Ctrl.uNestedPagingEnable = 1;
    vmcb->Ctrl.uInterceptExceptions &= ~INTERCEPT_EXCEPTION_PF;
    vmcb->Ctrl.uNCr3 = RviNestedCr3();
    vmcb->Ctrl.uInterceptMisc1 &= ~(INTERCEPT_INVLPG | INTERCEPT_TASK_SWITCH);
    vmcb->Ctrl.uInterceptCrRead &= (u16)~INTERCEPT_CR3;
    vmcb->Ctrl.uInterceptCrWrite &= (u16)~INTERCEPT_CR3;
    vmcb->Save.uGPat = GUEST_PAT_RESET;
    AtomicOr32(&VcpuExecFlags[vcpu].uFlags, VCPU_EXEC_RVI);
    AtomicOr32(&NestedPagingVcpuMask, 1u << vcpu);
    ReapplyControlRegisters(vcpu, cr3);
}

void RviDeactivateVcpu(u32 vcpu)
{
    VMCB* vmcb = g_apVmcb[vcpu];
    const u64 cr3 = g_pRegsVTable->GetCr3(vcpu);
    AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_RVI);
    AtomicAnd32(&NestedPagingVcpuMask, ~(1u << vcpu));
    vmcb->Ctrl.uNestedPagingEnable = 0;
    vmcb->Ctrl.uInterceptExceptions |= INTERCEPT_EXCEPTION_PF;
    vmcb->Ctrl.uInterceptMisc1 |= INTERCEPT_INVLPG | INTERCEPT_TASK_SWITCH;
    vmcb->Ctrl.uInterceptCrRead |= INTERCEPT_CR3;
    vmcb->Ctrl.uInterceptCrWrite |= INTERCEPT_CR3;
    ReapplyControlRegisters(vcpu, cr3);
}

u32 RviMap(u64 errorCode, u32 page)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    g_HvtVcpuStatistics[vcpu].uNestedFaults++;
    PhyMemRange* range = PhyMemFindRange(page);
    PhyPageInfo* info = range == &OutPhyMemRange ? nullptr : PhyRangePageInfo(range, page);
    if (!info) {
        EmulateInstruction(EMUL_RVI_NO_PAGE, 0);
        return 0;
    }
    const u32 write = (errorCode & NPF_WRITE) ? 1 : 0;
    for (;;) {
        const u32 flags = PhyPageFlags(info);
        if (((flags & PHY_PAGE_NO_ACCESS) || (write && (flags & PHY_PAGE_WP_MASK))) &&
            !PhyMemPrepareGuestAccess(page, range, info, write)) {
            if (g_apVmcb[vcpu]->Ctrl.uExitIntInfo & EXITINTINFO_VALID)
                SvmEmulateIdtDelivery(vcpu);
            else
                EmulateInstruction(EMUL_RVI_TRAPPED, 0);
            return 0;
        }
        if (PmmLargePages) {
            SpinLockAcquire(&RviState.rviLock, "&rviLock @ Core\\Rvi:54");
            const u32 block = page / PAGES_PER_BLOCK;
            u64* pde = &RviState.Tables.pPd[block];
            if (!*pde) {
                if (PhyMemCanMapLargePage(page, range)) {
                    const u32 first = block * PAGES_PER_BLOCK;
                    const u64 host = PhyMemGetHostPage(first, 0, HOST_PAGE_ACCESS_PROBE);
                    if (host == PHY_NO_HOST_PAGE) {
                        SpinLockRelease(&RviState.rviLock, "&rviLock @ Core\\Rvi:54");
                        MON_ABORT("PANIC@42.100(0x%X)", first);
                    }
                    AtomicWrite64(pde, (host << PAGE_SHIFT & NPT_FRAME_MASK) | NPT_LARGE_LEAF);
                } else {
                    AtomicWrite64(pde, NestedPdToPt(&RviState.Tables, block, NPT_PD_TO_PT));
                }
            }
            const bool large = (*pde & NPT_PS) != 0;
            SpinLockRelease(&RviState.rviLock, "&rviLock @ Core\\Rvi:54");
            if (large)
                return 0;
        }
        if (page >= RviState.Tables.uPageLimit)
            MON_ABORT("PANIC@42.42(%u/%u)", page, RviState.Tables.uPageLimit);
        const u64 host = PhyMemRangeGetHostPage(range, page, 0, HOST_PAGE_ACCESS_MAP);
        if (host == PHY_NO_HOST_PAGE) {
            EmulateInstruction(EMUL_RVI_NO_HOST_PAGE, 0);
            return 0;
        }
        RWLockReadLock(&range->Lock);
        const u32 mapFlags = PhyPageFlags(info);
        SpinLockAcquire(&RviState.rviLock, "&rviLock @ Core\\Rvi:98");
        const i32 result = RviSetLeafEntry(range, page, host, mapFlags, write);
        SpinLockRelease(&RviState.rviLock, "&rviLock @ Core\\Rvi:98");
        RWLockReadUnlock(&range->Lock);
        const u32 writeAllowed = (mapFlags & PHY_PAGE_NO_ACCESS) || !(mapFlags & PHY_PAGE_WP_MASK);
        const u32 swap = PhyMemGetSwapIdx(page, range);
        if (swap != PHY_NO_PAGE)
            PpUnlockSwapPage(swap, writeAllowed);
        if (result == 0)
            return 0;
        if (result != -1)
            MON_ABORT("RviMap(pfn=%llx) => %d", (u64)page, result);
    }
}

namespace {

void RviPageDropped(u32 page) { NestedPageDropped(&kRviFormat, page, "&rviLock @ Core\\Rvi:161"); }

void RviPageProtectionChanged(u32 page, u32 pageInfoFlags)
{
    NestedPageProtectionChanged(&kRviFormat, page, pageInfoFlags, "&rviLock @ Core\\Rvi:181");
}

void RviDropLargePage(u32 page, u64 hostPage)
{
    NestedDropLargePage(&kRviFormat, page, hostPage, "&rviLock @ Core\\Rvi:201");
}

// Written video pages are the leaves with the processor's dirty bit: each
// one not yet marked is marked and its dirty bit cleared. No lock and no
// flush: the run loop's TLB control flushes before the guest runs again.
u32 RviCollectDirtyBits(u32 firstPage, u32 firstBit, u32 pageCount)
{
    const u32 limit = RviState.Tables.uPageLimit;
    if (firstPage >= limit)
        return 0;
    if (pageCount > limit - firstPage)
        pageCount = limit - firstPage;
    bool any = false;
    for (u32 i = 0; i < pageCount; i++) {
        volatile u64* leaf = &RviState.Tables.pPt[firstPage + i];
        if ((*leaf & NPT_D) && VgaMarkDirtyPage(firstBit + i)) {
            AtomicAnd64(leaf, ~NPT_D);
            any = true;
        }
    }
    return any;
}

// The pre-map flag means nothing here: RVI maps only on faults.
void RviFlushAll(u32 rebuild, u32)
{
    SpinLockAcquire(&RviState.rviLock, "&rviLock @ Core\\Rvi:221");
    if (rebuild)
        RviBuildTables();
    else
        NestedTablesClear(&RviState.Tables, PmmLargePages);
    SpinLockRelease(&RviState.rviLock, "&rviLock @ Core\\Rvi:221");
}

} // namespace

} // namespace Mon
