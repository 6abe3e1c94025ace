// The counting hooks of the test statistics. Each VCPU counts into its own
// record without a lock; hooks that name another VCPU may lose a count to
// a race, which the statistics accept. Counters many VCPUs change at once
// are atomic.
#include "Core/Diag/TestStat.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Locks.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Hw.h"
#include "Std/Runtime.h"

namespace Mon {

TestStatGlobalArea TestStatGlobal;
TestStatVcpu* g_pTestStatVcpu[MAX_VCPUS];
u32 g_bTestStatOn;

namespace {

volatile u32 g_uDmmFreePages;
volatile u32 g_uDmmLocked;
volatile u32 g_uMigrationProtected;

constexpr u32 IPI_KIND_FLUSH_PAIR = 0x3;
// A page is protected when one of these page flags is set.
constexpr u32 PHY_PAGE_PROTECTION_FLAGS = 0x1003;   // kinds 0 and 1 arrive together as one

// The dump moves the records while the VCPUs count.
TestStatVcpu* Current() { return AtomicReadRelaxed(&g_pTestStatVcpu[GetCurrentVcpuNumber() & (MAX_VCPUS - 1)]); }

template <u32 N> u32 CountSorted(TestStatSorted<N>* t, u32 key)
{
    return TestStatSortedCount(t->auKey, t->auCount, &t->uUsed, N, key);
}

u64 Elapsed(u64 from, u64 now) { return from && from < now ? now - from : 0; }

} // namespace

TestStatVcpu* TestStatOf(u32 vcpu) { return vcpu < MAX_VCPUS ? AtomicReadRelaxed(&g_pTestStatVcpu[vcpu]) : nullptr; }

// The records live in a monitor buffer: nothing counts into them once it is
// gone (a host that opens another monitor in the same process).
void TestStatClose()
{
    g_bTestStatOn = 0;
    memset(g_pTestStatVcpu, 0, sizeof g_pTestStatVcpu);
}

void TestStatInit()
{
    memset(&TestStatGlobal, 0, sizeof TestStatGlobal);
    memset(g_pTestStatVcpu, 0, sizeof g_pTestStatVcpu);
    g_bTestStatOn = SystemFlagGetU32("kernel.test_stat", 0);
    u8* records = (u8*)g_MonBufPtrs.pStatsPerCpu;
    const u32 n = MonState.SmpData.uVcpuCount;
    for (u32 v = 0; records && v < n && v < MAX_VCPUS; v++) {
        g_pTestStatVcpu[v] = (TestStatVcpu*)(records + (uptr)v * TEST_STAT_VCPU_BYTES);
        memset(g_pTestStatVcpu[v], 0, sizeof(TestStatVcpu));
    }
    for (u32 v = 0; v < n && v < MAX_VCPUS; v++)
        if (InstrStatCache* c = TestStatInstrCacheOf(v))
            InstrStatEmpty(c);
    PreemptionStatsInit();
}

u32 TestStatSortedCount(u32* keys, u32* counts, u32* used, u32 limit, u32 key)
{
    for (u32 i = 0; i < *used; i++) {
        if (keys[i] != key)
            continue;
        const u32 count = ++counts[i];
        u32 j = i;
        while (j > 0 && counts[j - 1] < count)
            j--;
        if (j < i) {
            keys[i] = keys[j];
            counts[i] = counts[j];
            keys[j] = key;
            counts[j] = count;
        }
        return i;
    }
    if (*used >= limit)
        return limit;
    keys[*used] = key;
    counts[*used] = 1;
    return (*used)++;
}

void TestStatDecodeCount(u32 flag)
{
    if (TestStatVcpu* s = Current())
        s->auDecodes[flag ? 1 : 0]++;
}

void TestStatDecodeTime(u64 cycles)
{
    if (TestStatVcpu* s = Current())
        s->uDecodeTicks += cycles;
}

void TestStatZeroPage(u32 code, u32 tries)
{
    TestStatVcpu* s = Current();
    if (!s)
        return;
    s->auZpCount[0]++;
    if (code < TS_ZP_CODES) {
        s->auZpCount[code]++;
        s->auZpTries[code] += tries;
    }
}

void TestStatMsrRead(u32 msr)
{
    if (TestStatVcpu* s = Current())
        CountSorted(&s->MsrReads, msr);
}

void TestStatMsrWrite(u32 msr)
{
    if (TestStatVcpu* s = Current())
        CountSorted(&s->MsrWrites, msr);
}

u32 TestStatIoPortRead(u32 vcpu, u32 port)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s)
        return TS_PORTS;
    PerfCountInc(PerfVcpu(vcpu).pIoReq);
    return CountSorted(&s->PortReads, port);
}

u32 TestStatIoPortWrite(u32 vcpu, u32 port)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s)
        return TS_PORTS;
    PerfCountInc(PerfVcpu(vcpu).pIoReq);
    return CountSorted(&s->PortWrites, port);
}

void TestStatGuestExceptionInject(u32 vector)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (vector >= TS_VECTORS) {
        OutputToLog(0, "PANIC@53.2(0x%x)", vector);
        return;
    }
    PerfVcpuCounters& pc = PerfVcpu(vcpu);
    if (vector == 13)
        PerfCountInc(pc.pInjectedGp);
    else if (vector == 6)
        PerfCountInc(pc.pInjectedUd);
    else if (vector == 14)
        PerfCountInc(pc.pInjectedPf);
    PerfCountInc(pc.pInjectedSum);
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s)
        return;
    TestStatException& e = s->aExceptions[vector];
    e.uInjected++;
    const u64 now = HwReadTsc();
    if (u64 d = Elapsed(e.uRaiseTsc, now)) {
        e.uLatencyTotal += d;
        if (d > e.uLatencyMax)
            e.uLatencyMax = d;
    }
    e.uRaiseTsc = 0;
}

void TestStatGuestExceptionIntercept(u32 vector)
{
    if (vector >= TS_VECTORS) {
        OutputToLog(0, "PANIC@53.222(%u)", vector);
        return;
    }
    if (TestStatVcpu* s = Current())
        s->aExceptions[vector].uIntercepted++;
}

u32 TestStatExceptionRaised(u32 vcpu, u32 vector, u32 sourceKind)
{
    if (vector >= TS_VECTORS) {
        OutputToLog(0, "PANIC@53.222(%u)", vector);
        return TS_SOURCE_NONE;
    }
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s)
        return TS_SOURCE_NONE;
    TestStatException& e = s->aExceptions[vector];
    if (!e.uRaiseTsc)
        e.uRaiseTsc = HwReadTsc();
    const u32 previous = e.uSource;
    e.uSource = previous && previous != sourceKind ? TS_SOURCE_SHARED : sourceKind;
    return previous;
}

void TestStatExceptionByIpi(u32 vcpu, u32 vector)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (s && vector < TS_VECTORS)
        s->aExceptions[vector].uByIpi++;
}

void TestStatExceptionNoIpi(u32 vcpu, u32 vector)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (s && vector < TS_VECTORS)
        s->aExceptions[vector].uNoIpi++;
}

void TestStatMonitorException(u32 vector)
{
    if (vector >= TS_VECTORS) {
        OutputToLog(0, "PANIC@53.5(0x%x)", vector);
        return;
    }
    if (TestStatVcpu* s = Current())
        s->auMonitorExceptions[vector]++;
}

void TestStatPfReason(u32 vcpu, u32 result, u32 guestErrorCode)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s || result >= TS_PF_REASONS)
        return;
    s->auPfReason[result]++;
    if (result < 9)
        PerfCountInc(PerfVcpu(vcpu).pPfReason[result]);
    if (result != 4)
        return;
    if (guestErrorCode & 0x8)
        s->uPfReserved++;
    else if (!(guestErrorCode & 0x1))
        s->uPfNotPresent++;
    else if (guestErrorCode & 0x10)
        s->uPfNotExecutable++;
    else
        s->uPfNotAllowed++;
}

void TestStatHostTransition()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s)
        return;
    const AppMessage* m = AppMessageOf(vcpu);
    // The counters below are read, and the record cleared, by the dump on
    // another VCPU.
    AtomicIncRelaxed(&s->uTransitions);
    if (!m)
        return;
    if (m->uCommand < TS_APP_COMMANDS)
        AtomicIncRelaxed(&s->auPerCommand[m->uCommand]);
    if (m->uCommand != APP_CMD_API_REQUEST)
        return;
    u32 code;
    memcpy(&code, m->Data + APP_DATA_API_CODE, sizeof code);
    const u32 used = AtomicReadRelaxed(&s->uApiCallsUsed);
    for (u32 i = 0; i < used && i < TS_API_CODES; i++) {
        if (AtomicReadRelaxed(&s->aauApiCalls[i][0]) == code) {
            AtomicIncRelaxed(&s->aauApiCalls[i][1]);
            return;
        }
    }
    if (used >= TS_API_CODES) {
        OutputToLog(0, "Too much different api requests");
        return;
    }
    AtomicWriteRelaxed(&s->aauApiCalls[used][0], code);
    AtomicWriteRelaxed(&s->aauApiCalls[used][1], 1u);
    AtomicWriteRelaxed(&s->uApiCallsUsed, used + 1);
}

void TestStatFastMonCall(u32 vcpu, u32 command)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (s && command < TS_FAST_MON_CALLS)
        AtomicIncRelaxed(&s->auFastMonCalls[command]);
}

void TestStatModeSwitch(u32 oldMode, u32 newMode)
{
    if (oldMode < TS_MODES && newMode < TS_MODES)
        AtomicIncRelaxed(&TestStatGlobal.aauModeSwitch[oldMode][newMode]);
}

void TestStatGuestCr3Load(u32 isNew, u64 cr3)
{
    TestStatVcpu* s = Current();
    if (!s)
        return;
    if (!isNew) {
        s->uCr3Equal++;
        return;
    }
    s->uCr3Change++;
    if ((cr3 >> 12) >= 0x100000)
        return;
    const u32 byte = (u32)(cr3 >> 15);
    const u8 bit = (u8)(1u << ((cr3 >> 12) & 7));
    TestStatGlobal.abCr3Current[byte] |= bit;
    TestStatGlobal.abCr3Total[byte] |= bit;
    const u32 low = (u32)cr3;
    u32 i = 0;
    while (i < 4 && s->auLastCr3[i] != low)
        i++;
    if (i < 4)
        s->uCr3CacheHits++;
    else
        i = 3;
    for (; i > 0; i--)
        s->auLastCr3[i] = s->auLastCr3[i - 1];
    s->auLastCr3[0] = low;
}

#define TS_COUNT_CURRENT(fn, field, delta)    \
    void fn()                                 \
    {                                         \
        if (TestStatVcpu* s = Current())      \
            s->field += delta;                \
    }
TS_COUNT_CURRENT(TestStatCr4GlobalChange, uCr4GlobalChanges, 1)
TS_COUNT_CURRENT(TestStatPagingElementsReset, uPagingElementsResets, 1)
TS_COUNT_CURRENT(TestStatDirtyElementsReset, uDirtyElementsResets, 1)
TS_COUNT_CURRENT(TestStatPagingTreeAlloc, iPagingTrees, 1)
TS_COUNT_CURRENT(TestStatPagingTreeFree, iPagingTrees, -1)
TS_COUNT_CURRENT(TestStatPagingTreeNodeAlloc, iPagingNodes, 1)
TS_COUNT_CURRENT(TestStatPagingTreeNodeFree, iPagingNodes, -1)
TS_COUNT_CURRENT(TestStatPagingTreeEntryAlloc, iPagingEntries, 1)
TS_COUNT_CURRENT(TestStatPagingTreeEntryFree, iPagingEntries, -1)
#undef TS_COUNT_CURRENT

void TestStatDmmGarbageCollect(u32 hard)
{
    AtomicAdd32(hard ? &TestStatGlobal.uDmmHardGc : &TestStatGlobal.uDmmSoftGc, 1);
}

void TestStatDmmPageAlloc()
{
    AtomicAdd32(&TestStatGlobal.uDmmAllocated, 1);
    AtomicAdd32(&g_uDmmLocked, 1);
    AtomicAdd32(&g_uDmmFreePages, (u32)-1);
}

void TestStatDmmPageFree()
{
    AtomicAdd32(&TestStatGlobal.uDmmFreed, 1);
    AtomicAdd32(&g_uDmmLocked, (u32)-1);
    AtomicAdd32(&g_uDmmFreePages, 1);
}

void TestStatDmmSetFreePages(u32 count) { AtomicWrite32(&g_uDmmFreePages, count); }
void TestStatDmmDestructed() { AtomicAdd32(&TestStatGlobal.uDmmDestructed, 1); }
u32 TestStatDmmFreePages() { return AtomicRead32(&g_uDmmFreePages); }
u32 TestStatDmmLockedPages() { return AtomicRead32(&g_uDmmLocked); }

void TestStatDpcStart() { TestStatGlobal.uDpcStartTsc = HwReadTsc(); }

void TestStatDpcStop(u32 kind)
{
    TestStatGlobalArea& g = TestStatGlobal;
    const u64 us = TscToUsec(Elapsed(g.uDpcStartTsc, HwReadTsc()));
    switch (kind) {
    case 0:
        g.uDpcBlockWait += us;
        break;
    case 1:
        g.uDpcBlockExec += us;
        g.uDpcBlockCount++;
        break;
    case 2:
        g.uDpcSimpleExec += us;
        g.uDpcSimpleCount++;
        break;
    default:
        g.uDpcOtherCount++;
        break;
    }
}

void TestStatIpiCast(u32 mask)
{
    TestStatVcpu* s = Current();
    if (!s)
        return;
    if (mask == ~0u)
        s->uIpiBroadcast++;
    else if (mask & (mask - 1))
        s->uIpiMulticast++;
    else
        s->uIpiToSingle++;
}

void TestStatIpiLost(u32)
{
    if (TestStatVcpu* s = Current())
        s->uIpiLost++;
}

void TestStatIpiMergedOnSend(u32 vcpu)
{
    if (TestStatVcpu* s = TestStatOf(vcpu))
        AtomicAdd32(&s->uIpiMergedOnSend, 1);
}

void TestStatIpiTypesSent(u32 kinds, u32 vcpu)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s)
        return;
    if (kinds >> TS_IPI_KINDS)
        OutputToLog(0, "WRONG REAL IPI TYPE: %x", kinds);
    for (u32 k = 0; k < TS_IPI_KINDS; k++) {
        if (!(kinds & (1u << k)))
            continue;
        TestStatIpiKind& c = s->aIpi[k];
        AtomicAdd32(&c.uSent, 1);
        // The receiver takes the stamp on its own VCPU.
        AtomicCmpXchg64(&c.uFirstSendTsc, 0, HwReadTsc());
    }
}

void TestStatIpiTypesReceived(u32 vcpu, u32 kinds, u32 place)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s || !kinds)
        return;
    if (kinds >> TS_IPI_KINDS)
        OutputToLog(0, "WRONG REAL IPI TYPE: %x", kinds);
    const u64 now = HwReadTsc();
    for (u32 k = 0; k < 32; k++) {
        const u32 bit = 1u << k;
        if (!(kinds & bit))
            continue;
        s->uIpiReceivedTotal++;
        const u32 higher = kinds & ~((bit << 1) - 1);
        if (higher && !(k == 0 && (kinds & IPI_KIND_FLUSH_PAIR) == kinds))
            s->uIpiMergedOnReceive++;
        if (k >= TS_IPI_KINDS)
            continue;
        PerfCountInc(PerfVcpu(vcpu).pIntIpi);
        TestStatIpiKind& c = s->aIpi[k];
        if (place < 3)
            c.auReceived[place]++;
        if (u64 d = Elapsed(AtomicXchg64(&c.uFirstSendTsc, 0), now)) {
            c.uLatencyTotal += d;
            if (d > c.uLatencyMax)
                c.uLatencyMax = d;
        }
    }
}

void TestStatApicRead(u32 vcpu, u32 offset)
{
    if (offset >= 0x1000) {
        OutputToLog(0, "PANIC@53.6(%x)", offset);
        return;
    }
    if (TestStatVcpu* s = TestStatOf(vcpu)) {
        s->auApicReads[offset / 8]++;
        PerfCountInc(PerfVcpu(vcpu).pLapicAccess);
    }
}

void TestStatApicWrite(u32 vcpu, u32 offset)
{
    if (offset >= 0x1000) {
        OutputToLog(0, "PANIC@53.7(%x)", offset);
        return;
    }
    if (TestStatVcpu* s = TestStatOf(vcpu)) {
        s->auApicWrites[offset / 8]++;
        PerfCountInc(PerfVcpu(vcpu).pLapicAccess);
    }
}

void TestStatOtgCommand(u32 vcpu, u32 command)
{
    if (command >= TS_OTG_COMPLEX) {
        OutputToLog(0, "WRONG OTG CMD: %x", command);
        return;
    }
    if (TestStatVcpu* s = TestStatOf(vcpu))
        s->auOtgComplex[command]++;
}

void TestStatOtgGenericCommand(u32 vcpu, u32 command)
{
    if (command >= TS_OTG_GENERIC) {
        OutputToLog(0, "WRONG OTG GENERIC CMD: %x", command);
        return;
    }
    if (TestStatVcpu* s = TestStatOf(vcpu))
        s->auOtgGeneric[command]++;
}

void TestStatIrqWindow(u32 vcpu)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s)
        return;
    const GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    if (f && !(f->Eflags & RFLAGS_IF))
        s->uIrqWindowIf++;
    const u32 blocking = MonState.Emulate.Cpu[vcpu].Interruptibility;
    if (blocking & 0x2)
        s->uIrqWindowSs++;
    if (blocking & 0x1)
        s->uIrqWindowSti++;
}

void TestStatVmcall(u32 vcpu, u32 number)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (s && number < TS_VMCALLS)
        s->auVmcalls[number]++;
}

void TestStatHvHypercall(u32 vcpu, u32 kind)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (s && kind < TS_HV_HYPERCALLS)
        s->auHypercalls[kind]++;
}

void TestStatHvMsrWrite(u32 kind)
{
    TestStatVcpu* s = Current();
    if (s && kind < 3)
        s->auHvLapicMsrWrite[kind]++;
}

void TestStatHvMsrRead(u32 kind)
{
    TestStatVcpu* s = Current();
    if (s && kind < 3)
        s->auHvLapicMsrRead[kind]++;
}

void TestStatHvFlushSpace(u32 flags)
{
    if (TestStatVcpu* s = Current())
        s->auHvFlushSpace[flags & 3]++;
}

void TestStatHvFlushList(u32 flags)
{
    if (TestStatVcpu* s = Current())
        s->auHvFlushList[flags & 3]++;
}

void TestStatHvApicAssistSet()
{
    if (TestStatVcpu* s = Current())
        s->uHvApicAssistSet++;
}

void TestStatHvApicAssistClear()
{
    if (TestStatVcpu* s = Current())
        s->uHvApicAssistClear++;
}

void TestStatProtectedAreaFault(u32 guestPage)
{
    TestStatVcpu* s = Current();
    PhyMemRange* range = PhyMemFindRange(guestPage);
    if (!s || !range || !range->pPageInfo)
        return;
    const PhyPageInfo* info = &range->pPageInfo[guestPage - range->uFirstPage];
    if (!(PhyPageFlags(info) & PHY_PAGE_PROTECTION_FLAGS))
        return;
    const bool smp = MonState.SmpData.uVcpuCount > 1;
    if (smp)
        RWLockReadLock(&range->Lock);
    for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l)) {
        const u32 type = PhyHandlerOf(l)->uKey & PHY_HANDLER_OWNER_MASK;
        if (type >= TS_PROTECTED_TYPES) {
            OutputToLog(0, "PANIC@53.1(0x%x)", type);
            break;
        }
        s->auProtectedArea[type]++;
    }
    if (smp)
        RWLockReadUnlock(&range->Lock);
}

void TestStatProtectedAreaType(u32 vcpu, u32 type)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (!s)
        return;
    if (type >= TS_PROTECTED_TYPES) {
        OutputToLog(0, "PANIC@53.1(0x%x)", type);
        return;
    }
    s->auProtectedArea[type]++;
}

void TestStatGuestReturn(u32 vcpu, u32 kind)
{
    TestStatVcpu* s = TestStatOf(vcpu);
    if (s && kind < TS_GUEST_RETURN_KINDS)
        s->auGuestReturns[kind]++;
}

void TestStatMigrationProtect() { AtomicAdd32(&g_uMigrationProtected, 1); }
void TestStatMigrationUnprotect() { AtomicAdd32(&g_uMigrationProtected, (u32)-1); }
u32 TestStatMigrationProtected() { return AtomicRead32(&g_uMigrationProtected); }

void TestStatTimerStart(u32 n)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    TestStatVcpu* s = TestStatOf(vcpu);
    if (n >= TS_TIMERS) {
        OutputToLog(0, "Bad timer %d on %u", (i32)n, vcpu);
        return;
    }
    if (!s)
        return;
    if (AtomicReadRelaxed(&s->aTimers[n].uStart))
        OutputToLog(0, "Timer %d on %u is already started", (i32)n, vcpu);
    AtomicWriteRelaxed(&s->aTimers[n].uStart, HwReadTsc());
}

void TestStatTimerStop(u32 n)
{
    TestStatVcpu* s = Current();
    if (!s || n >= TS_TIMERS)
        return;
    TestStatTimer& t = s->aTimers[n];
    AtomicIncRelaxed(&t.uCount);
    AtomicWriteRelaxed(&t.uTotal, AtomicReadRelaxed(&t.uTotal) + Elapsed(AtomicReadRelaxed(&t.uStart), HwReadTsc()));
    AtomicWriteRelaxed(&t.uStart, (u64)0);
}

void TestStatTimerCount(u32 n)
{
    TestStatVcpu* s = Current();
    if (s && n < TS_TIMERS)
        AtomicIncRelaxed(&s->aTimers[n].uCount);
}

// While the VCPU is at the host a running timer holds its elapsed ticks,
// so that host time is not counted.
void TestStatTimersPause()
{
    TestStatVcpu* s = Current();
    if (!s)
        return;
    const u64 now = HwReadTsc();
    for (TestStatTimer& t : s->aTimers)
        if (const u64 start = AtomicReadRelaxed(&t.uStart))
            AtomicWriteRelaxed(&t.uStart, now - start);
}

void TestStatTimersResume()
{
    TestStatVcpu* s = Current();
    if (!s)
        return;
    const u64 now = HwReadTsc();
    for (TestStatTimer& t : s->aTimers)
        if (const u64 start = AtomicReadRelaxed(&t.uStart))
            AtomicWriteRelaxed(&t.uStart, now - start);
}

} // namespace Mon
