// The Hyper-V hypercalls. The hypercall page's code reaches the monitor
// through the tools gate as monitor call 8, its three operands (input
// value, input and output GPAs) pushed on the guest stack; the monitor
// takes them off. A guest whose interface state was lost (an image without
// it) is recognised by the mirror record in its hypercall page.
#include "AtomicOps.h"
#include "Ca/Ziva.h"
#include "Diag.h"
#include "Core/Diag/TestStat.h"
#include "Core/Guest/HyperV.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Paging/Paging.h"
#include "Core/Paging/PagingCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuState.h"
#include "RSpinLock.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\HyperV"
#define HV_PAGING_LOCK_SITE(line) "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\HyperV:" #line

namespace Mon {

namespace {

constexpr u64 PAGE_MASK_LOW = PAGE_SIZE - 1;
constexpr u32 REP_COUNT_SHIFT = 32;
constexpr u32 REP_START_SHIFT = 48;
constexpr u64 REP_FIELD = 0xFFF;

struct HvCall {
    u64 uInput;
    u64 uInputGpa;
    u64 uOutputGpa;
};

GuestSwitchStack* Frame(u32 vcpu) { return MonState.Vcpu[vcpu].pGuestFrame; }

u64 CodeLinear(u32 vcpu, u64 offset)
{
    return GuestIn64BitCode(vcpu) ? offset : SegCacheGet(vcpu, SEG_CS)->uBase + (u32)offset;
}

u32 RepCount(u64 input) { return (u32)(input >> REP_COUNT_SHIFT & REP_FIELD); }

// Reads guest RAM only: the guest names these addresses.
bool ReadRam(u64 address, void* to, u32 length)
{
    if (!PhyMemIsGuestRam(address, length))
        return false;
    PhyMemRead(address, length, to);
    return true;
}

void PrintHypercallEvent(u64 code, u64 input)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "HyperV call %u with input arg %p", (u32)code, (void*)(uptr)input);
}

// The interface state back from the mirror record of the page the guest
// calls from; false when that page holds none that fits this machine.
bool RecoverFromMirror(u32 vcpu)
{
    const u64 linear = CodeLinear(vcpu, g_pRegsVTable->GetRip(vcpu)) & ~PAGE_MASK_LOW;
    const u64 page = LinearToPhysPage(linear, 0);
    HvMirrorRecord r;
    if (page == LIN_PHYS_NO_PAGE || !ReadRam((page << PAGE_SHIFT) + HV_MIRROR_OFFSET, &r, sizeof r)) {
        OutputToLog(0, "hv: r_comm=%u", 0u);
        return false;
    }
    if (r.uMagic != HV_MIRROR_MAGIC || r.uVersion != HV_MIRROR_VERSION) {
        OutputToLog(0, "hv: m=%x/%x ver=%x/%x", r.uMagic, HV_MIRROR_MAGIC, r.uVersion, HV_MIRROR_VERSION);
        return false;
    }
    const u32 vcpus = MonState.SmpData.uVcpuCount;
    if (r.uVcpuCount != vcpus || r.uRecordSize > HV_MIRROR_SIZE || r.uEntrySize > 8 || r.uCodeSize != HV_CODE_SIZE ||
        r.uHypercallPagePhyIdx != page) {
        OutputToLog(0, "hv: v=%x/%x s=%x/%x sv=%x/%x cs=%x/%x pi=%x/%x", r.uVcpuCount, vcpus, r.uRecordSize,
                    HV_MIRROR_SIZE, r.uEntrySize, 8u, r.uCodeSize, HV_CODE_SIZE, (u32)r.uHypercallPagePhyIdx, (u32)page);
        return false;
    }
    u64 assist[MAX_VCPUS];
    if (!ReadRam((page << PAGE_SHIFT) + HV_MIRROR_OFFSET - 8 * vcpus, assist, 8 * vcpus)) {
        OutputToLog(0, "hv: r_vcpu[%u]=%u", 0u, 0u);
        return false;
    }
    HvState& s = g_HvState;
    s.uGuestOsId = r.uGuestOsId;
    s.uHypercallPagePhyIdx = page;
    for (u32 v = 0; v < vcpus; v++) {
        s.uApicAssistPageMsr[v] = assist[v];
        g_auHvApicAssist[v] = (u32)(assist[v] & (HV_ASSIST_ENABLE | HV_ASSIST_EOI_PENDING));
    }
    s.bRefTscEnable = (u32)(r.uRefTscMsr & 1);
    s.uRefTscPagePhyIdx = r.uRefTscMsr >> PAGE_SHIFT;
    if (s.bRefTscEnable && !HvPageInRam(s.uRefTscPagePhyIdx))
        s.bRefTscEnable = 0;
    g_HvRuntime.uHypercallPageLinear = linear;
    if (!HvWriteMirrorRecord())
        return false;
    s.bHypercallEnable = 1;
    if (s.bRefTscEnable)
        HvWriteRefTscPage();
    return true;
}

// The hypercall page's linear address from the page the guest calls from,
// the first time; false when that page is not the interface's.
bool KnowPageLinear(u32 vcpu)
{
    if (g_HvRuntime.uHypercallPageLinear)
        return true;
    const u64 linear = CodeLinear(vcpu, g_pRegsVTable->GetRip(vcpu)) & ~PAGE_MASK_LOW;
    if (LinearToPhysPage(linear, 0) != g_HvState.uHypercallPagePhyIdx)
        return false;
    g_HvRuntime.uHypercallPageLinear = linear;
    return true;
}

// The three operands off the guest stack (the gate's form), or from the
// registers of the older VMCALL in 64-bit code.
bool TakeOperands(u32 vcpu, u32 kind, bool wide, HvCall* call)
{
    GuestSwitchStack* f = Frame(vcpu);
    if (kind == HV_KIND_OLD && wide) {
        call->uInput = f->uEcx;
        call->uInputGpa = f->uEdx;
        call->uOutputGpa = 0;
        return true;
    }
    const u64 rsp = g_pRegsVTable->GetRsp(vcpu);
    const u64 linear = wide ? rsp : SegCacheGet(vcpu, SEG_SS)->uBase + (u32)rsp;
    if (ReadGuestLinear(linear, call, sizeof *call) != 0)
        return false;
    g_pRegsVTable->SetRsp(vcpu, wide ? rsp + sizeof *call : (u32)(rsp + sizeof *call));
    return true;
}

// The flush input block: address space, flags and processor mask.
struct FlushInput {
    u64 uSpace;
    u64 uFlags;
    u64 uMask;
};

u32 FlushMask(const FlushInput& in)
{
    const u32 mask = (in.uFlags & HV_FLUSH_ALL_PROCESSORS) ? 0xFFFFFFFF : (u32)in.uMask;
    return mask & VcpuCountMask(MonState.SmpData.uVcpuCount);
}

ShadowTable* CurrentRoot(u32 vcpu) { return MonState.PagingCache.Vcpu[vcpu].pCurrentRoot; }

// The list's entries (page address, page count less one) from the rep
// start index on, up to the end of the page that index falls in; the
// repetitions done.
u32 FlushList(const HvCall& call, ShadowTable* root, u32 reps)
{
    const u32 start = (u32)(call.uInput >> REP_START_SHIFT & REP_FIELD);
    u64 at = call.uInputGpa + sizeof(FlushInput) + 8ull * start;
    const u64 pageEnd = (at | PAGE_MASK_LOW) + 1;
    u32 done = 0;
    for (; done < reps && at < pageEnd; done++, at += 8) {
        u64 entry;
        if (!ReadRam(at, &entry, sizeof entry))
            break;
        const u64 linear = entry & ~PAGE_MASK_LOW;
        const u32 count = (u32)(entry & PAGE_MASK_LOW) + 1;
        if (root) {
            PagingCacheInvalidateRange(root, linear, count);
        } else {
            for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
                if (CurrentRoot(v))
                    PagingCacheInvalidateRange(CurrentRoot(v), linear, count);
        }
    }
    return done;
}

u64 Flush(u32 code, const HvCall& call)
{
    const u64 inputOffset = call.uInputGpa & PAGE_MASK_LOW;
    FlushInput in;
    if (inputOffset / 8 + 3 > PAGE_SIZE / 8 || !ReadRam(call.uInputGpa, &in, sizeof in))
        return HV_STATUS_INVALID_PARAMETER;
    const u32 reps = code == HV_CALL_FLUSH_LIST ? RepCount(call.uInput) : 0;
    const u64 allDone = (u64)reps << REP_COUNT_SHIFT;
    if (code == HV_CALL_FLUSH_SPACE)
        TestStatHvFlushSpace((u32)in.uFlags);
    else
        TestStatHvFlushList((u32)in.uFlags);
    u32 mask = FlushMask(in);
    if ((mask & ~AtomicRead32(&NestedPagingVcpuMask)) == 0) {
        PagingRemoteTlbFlush(mask);
        return allDone;
    }
    RSpinLock* lock = &MonState.PagingCache.PagingCacheLock;
    RSpinLockAcquire(lock, HV_PAGING_LOCK_SITE(1067));
    ShadowTable* root = nullptr;
    if (!(in.uFlags & HV_FLUSH_ALL_SPACES)) {
        root = PagingFindShadowRootByCr3(in.uSpace);
        if (!root) {
            RSpinLockRelease(lock, HV_PAGING_LOCK_SITE(1075));
            return allDone;
        }
    }
    u64 result = HV_STATUS_SUCCESS;
    if (code == HV_CALL_FLUSH_SPACE) {
        if (root) {
            PagingFlushShadowRoot(root, 1);
        } else {
            for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
                if (CurrentRoot(v))
                    PagingFlushShadowRoot(CurrentRoot(v), 1);
        }
    } else {
        result = (u64)FlushList(call, root, reps) << REP_COUNT_SHIFT;
    }
    // All processors of one address space: those that use its root.
    if (root && (in.uFlags & HV_FLUSH_ALL_PROCESSORS)) {
        mask = 0;
        for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
            if (CurrentRoot(v) == root)
                mask |= 1u << v;
    }
    RSpinLockRelease(lock, HV_PAGING_LOCK_SITE(1109));
    PagingRemoteTlbFlush(mask);
    return result;
}

u64 Dispatch(u32 vcpu, const HvCall& call)
{
    const u32 code = (u32)(call.uInput & 0xFFFF);
    switch (code) {
    case HV_CALL_SWITCH_VA: {
        u64 cr3 = call.uInputGpa;
        if (!(call.uInput & HV_CALL_FAST) && !ReadRam(call.uInputGpa, &cr3, sizeof cr3))
            return HV_STATUS_INVALID_PARAMETER;
        SetGuestCr3(cr3, vcpu);
        return HV_STATUS_SUCCESS;
    }
    case HV_CALL_FLUSH_SPACE:
    case HV_CALL_FLUSH_LIST: return Flush(code, call);
    case HV_CALL_NOTIFY_IDLE: return HV_STATUS_SUCCESS;
    }
    OutputToLog(0, "HV: unknown hypercall 0x%x", code);
    return HV_STATUS_INVALID_HYPERCALL_CODE;
}

void SetResult(u32 vcpu, bool wide, u64 result)
{
    GuestSwitchStack* f = Frame(vcpu);
    if (wide) {
        f->uEax = result;
    } else {
        f->uEax = (u32)result;
        f->uEdx = (u32)(result >> 32);
    }
}

} // namespace

void HvHypercall(u32 kind)
{
    if (kind != HV_KIND_GATE && kind != HV_KIND_OLD)
        MON_ABORT("PANIC@115.11");
    const u32 vcpu = GetCurrentVcpuNumber();
    const bool wide = GuestIn64BitCode(vcpu);
    // The operands come off the stack first: the page's code returns over
    // them whatever the answer.
    HvCall call;
    if (!TakeOperands(vcpu, kind, wide, &call)) {
        SetResult(vcpu, wide, HV_STATUS_INVALID_PARAMETER);
        return;
    }
    HvState& s = g_HvState;
    if (!s.bHypercallEnable) {
        if (s.uHypercallPagePhyIdx) {
            OutputToLog(0, "hv: hpi=%I64x", s.uHypercallPagePhyIdx);
            SetResult(vcpu, wide, HV_STATUS_ACCESS_DENIED);
            return;
        }
        if (!RecoverFromMirror(vcpu)) {
            SetResult(vcpu, wide, HV_STATUS_ACCESS_DENIED);
            return;
        }
    }
    // Until the page's call site is patched, each call offers it to the
    // guest-kernel patching.
    if (!g_ZivaState.auPatchCount[ZIVA_KIND_HPV]) {
        if (!KnowPageLinear(vcpu)) {
            SetResult(vcpu, wide, HV_STATUS_ACCESS_DENIED);
            return;
        }
        ZivaNoteHypercall(g_HvRuntime.uHypercallPageLinear, g_HvRuntime.uHypercallPageLinear + HV_CODE_SIZE);
    }
    const u32 code = (u32)(call.uInput & 0xFFFF);
    TestStatHvHypercall(vcpu, code);
    EventTraceAdd(vcpu, PrintHypercallEvent, code, call.uInput);
    SetResult(vcpu, wide, Dispatch(vcpu, call));
}

} // namespace Mon
