// Test statistics: per-VCPU records and one global area that the monitor's
// paths fill through small counting hooks, printed to the log and cleared
// by the periodic statistics dump. Nothing here reaches the guest or the
// host except through the log.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 TS_ZP_CODES = 37;
constexpr u32 TS_GUEST_RETURN_KINDS = 16;
constexpr u32 TS_PROTECTED_TYPES = 64;
constexpr u32 TS_VECTORS = 256;
constexpr u32 TS_APP_COMMANDS = 128;
constexpr u32 TS_API_CODES = 128;
constexpr u32 TS_PORTS = 64;
constexpr u32 TS_PF_REASONS = 10;
constexpr u32 TS_TIMERS = 100;
constexpr u32 TS_MSRS = 20;
constexpr u32 TS_IPI_KINDS = 7;
constexpr u32 TS_APIC_REGS = 512;
constexpr u32 TS_FAST_MON_CALLS = 5;
constexpr u32 TS_OTG_COMPLEX = 27;
constexpr u32 TS_OTG_GENERIC = 28;
constexpr u32 TS_VMCALLS = 9;
constexpr u32 TS_HV_HYPERCALLS = 8;
constexpr u32 TS_MODES = 16;

// Where an IPI was taken (TestStatIpiTypesReceived).
enum TestStatIpiPlace : u32 {
    TS_IPI_AT_HOST = 0,
    TS_IPI_IN_MONITOR = 1,
    TS_IPI_IN_GUEST = 2,
};

// Kinds of a pending event's source.
enum TestStatSource : u32 {
    TS_SOURCE_NONE = 0,
    TS_SOURCE_SHARED = 5,       // more than one source raised the vector
};

struct TestStatException {
    u32 uIntercepted;
    u32 uInjected;
    u32 uByIpi;
    u32 uNoIpi;
    u32 uSource;
    u64 uRaiseTsc;
    u64 uLatencyTotal;
    u64 uLatencyMax;
} __attribute__((packed));

// A table of counted keys kept in descending order of count.
template <u32 N> struct TestStatSorted {
    u32 auKey[N];
    u32 auCount[N];
    u32 uUsed;
};

struct TestStatTimer {
    u64 uStart;     // TSC at the start, 0 when stopped; elapsed ticks while paused
    u64 uCount;
    u64 uTotal;
};

struct TestStatIpiKind {
    u32 uSent;
    u32 auReceived[3];      // by TestStatIpiPlace
    u64 uFirstSendTsc;
    u64 uLatencyTotal;
    u64 uLatencyMax;
};

struct TestStatVcpu {
    u32 uInstructions;
    u64 auZpCount[TS_ZP_CODES];
    u64 auZpTries[TS_ZP_CODES];
    u64 uDecodeTicks;
    u64 auDecodes[2];                       // by flag: clear, set
    u32 auGuestReturns[TS_GUEST_RETURN_KINDS];
    u32 uCr3Change, uCr3Equal;
    u32 auLastCr3[4];
    u32 uCr3CacheHits, uCr4GlobalChanges, uPagingElementsResets, uDirtyElementsResets;
    i32 iPagingTrees, iPagingNodes, iPagingEntries;
    u32 auProtectedArea[TS_PROTECTED_TYPES];
    TestStatException aExceptions[TS_VECTORS];
    u32 auMonitorExceptions[TS_VECTORS];
    u32 uTransitions;
    u32 auPerCommand[TS_APP_COMMANDS];
    u32 aauApiCalls[TS_API_CODES][2];       // {API code, count}
    u32 uApiCallsUsed;
    TestStatSorted<TS_PORTS> PortReads, PortWrites;
    u32 auPfReason[TS_PF_REASONS];
    u32 uPfNotPresent, uPfNotAllowed, uPfReserved, uPfNotExecutable;
    TestStatTimer aTimers[TS_TIMERS];
    TestStatSorted<TS_MSRS> MsrWrites, MsrReads;
    TestStatIpiKind aIpi[TS_IPI_KINDS];
    u32 uIpiMergedOnSend, uIpiMergedOnReceive, uIpiReceivedTotal, uIpiLost;
    u32 uIpiBroadcast, uIpiMulticast, uIpiToSingle;
    u32 auApicReads[TS_APIC_REGS], auApicWrites[TS_APIC_REGS];
    u32 auFastMonCalls[TS_FAST_MON_CALLS];
    u32 auOtgComplex[TS_OTG_COMPLEX], auOtgGeneric[TS_OTG_GENERIC];
    u32 uIrqWindowIf, uIrqWindowSs, uIrqWindowSti;
    u64 auHvLapicMsrWrite[3], auHvLapicMsrRead[3];
    u64 uHvApicAssistSet, uHvApicAssistClear;
    u64 auHvFlushSpace[4], auHvFlushList[4];
    u32 auVmcalls[TS_VMCALLS];
    u32 auHypercalls[TS_HV_HYPERCALLS];
};
// Each record's share of STATS_PER_CPU_MEMORY.
constexpr u32 TEST_STAT_VCPU_BYTES = 24488;
static_assert(sizeof(TestStatVcpu) <= TEST_STAT_VCPU_BYTES, "a record outgrows its buffer slot");

constexpr u32 TS_CR3_BITMAP_BYTES = 0x20000;   // one bit per 4 KB page below 4 GB

struct TestStatGlobalArea {
    u32 aauModeSwitch[TS_MODES][TS_MODES];
    u32 uDmmAllocated, uDmmFreed, uDmmHardGc, uDmmSoftGc, uDmmDestructed;
    u32 uSeconds;
    u64 uDpcStartTsc;
    u64 uDpcBlockWait, uDpcBlockExec, uDpcSimpleExec;   // microseconds
    u32 uDpcSimpleCount, uDpcBlockCount, uDpcOtherCount;
    u8 abCr3Current[TS_CR3_BITMAP_BYTES];
    u8 abCr3Total[TS_CR3_BITMAP_BYTES];
};
extern TestStatGlobalArea TestStatGlobal;
// Each VCPU's current record (the dump's reset moves them).
extern TestStatVcpu* g_pTestStatVcpu[MAX_VCPUS];
// Set from "kernel.test_stat": the instruction statistics and the periodic
// dump run only when it is non-zero; the counting hooks always count.
extern u32 g_bTestStatOn;

void TestStatInit();
void TestStatClose();
// The current VCPU's record, or VCPU v's.
TestStatVcpu* TestStatOf(u32 vcpu);

// Sorted-table count: the key's count += 1 and the entry moves up past
// those with smaller counts; a new key is appended while there is room.
// Returns the entry's index before the move, or the table size when the
// key was not recorded.
u32 TestStatSortedCount(u32* keys, u32* counts, u32* used, u32 limit, u32 key);

void TestStatInstructionRecord(u64 address, u32 instrId, u32 where);
// The instruction just decoded by the current VCPU, with its reason code.
inline void TestStatInstruction(u64 address, u32 instrId, u32 where)
{
    if (MON_UNLIKELY(g_bTestStatOn))
        TestStatInstructionRecord(address, instrId, where);
}
void TestStatDecodeCount(u32 flag);
void TestStatDecodeTime(u64 cycles);
void TestStatZeroPage(u32 code, u32 tries);
void TestStatMsrRead(u32 msr);
void TestStatMsrWrite(u32 msr);
// One guest port access of the VCPU, at every dispatch level.
u32 TestStatIoPortRead(u32 vcpu, u32 port);
u32 TestStatIoPortWrite(u32 vcpu, u32 port);
void TestStatGuestExceptionInject(u32 vector);
void TestStatGuestExceptionIntercept(u32 vector);
// An interrupt raised into a local APIC and its source kind; the previous
// source.
u32 TestStatExceptionRaised(u32 vcpu, u32 vector, u32 sourceKind);
void TestStatExceptionByIpi(u32 vcpu, u32 vector);
void TestStatExceptionNoIpi(u32 vcpu, u32 vector);
void TestStatMonitorException(u32 vector);
void TestStatPfReason(u32 vcpu, u32 result, u32 guestErrorCode);
void TestStatHostTransition();
void TestStatFastMonCall(u32 vcpu, u32 command);
void TestStatModeSwitch(u32 oldMode, u32 newMode);
// Shadow paging: CR3 loads (1 for a new CR3), flushes of the whole TLB,
// re-validations, and the tables, nodes and contexts of the shadow trees.
void TestStatGuestCr3Load(u32 isNew, u64 cr3);
void TestStatCr4GlobalChange();
void TestStatPagingElementsReset();
void TestStatDirtyElementsReset();
void TestStatPagingTreeAlloc();
void TestStatPagingTreeFree();
void TestStatPagingTreeNodeAlloc();
void TestStatPagingTreeNodeFree();
void TestStatPagingTreeEntryAlloc();
void TestStatPagingTreeEntryFree();
void TestStatDmmGarbageCollect(u32 hard);
void TestStatDmmPageAlloc();
void TestStatDmmPageFree();
void TestStatDmmSetFreePages(u32 count);
void TestStatDmmDestructed();
void TestStatDpcStart();
void TestStatDpcStop(u32 kind);
void TestStatIpiCast(u32 mask);
void TestStatIpiLost(u32 context);
void TestStatIpiMergedOnSend(u32 vcpu);
void TestStatIpiTypesSent(u32 kinds, u32 vcpu);
void TestStatIpiTypesReceived(u32 vcpu, u32 kinds, u32 place);
// A guest access of a local APIC register (byte offset in the page).
void TestStatApicRead(u32 vcpu, u32 offset);
void TestStatApicWrite(u32 vcpu, u32 offset);
void TestStatOtgCommand(u32 vcpu, u32 command);
void TestStatOtgGenericCommand(u32 vcpu, u32 command);
void TestStatIrqWindow(u32 vcpu);
void TestStatVmcall(u32 vcpu, u32 number);
void TestStatHvHypercall(u32 vcpu, u32 kind);
void TestStatHvMsrWrite(u32 kind);
void TestStatHvMsrRead(u32 kind);
void TestStatHvFlushSpace(u32 flags);
void TestStatHvFlushList(u32 flags);
void TestStatHvApicAssistSet();
void TestStatHvApicAssistClear();
void TestStatProtectedAreaFault(u32 guestPage);
void TestStatProtectedAreaType(u32 vcpu, u32 type);
void TestStatGuestReturn(u32 vcpu, u32 kind);
void TestStatMigrationProtect();
void TestStatMigrationUnprotect();
u32 TestStatMigrationProtected();
void TestStatTimerStart(u32 n);
void TestStatTimerStop(u32 n);
void TestStatTimerCount(u32 n);
void TestStatTimersPause();
void TestStatTimersResume();

// DMM pages: free and locked (moved by the DMM hooks).
u32 TestStatDmmFreePages();
u32 TestStatDmmLockedPages();

// The periodic dump: the seconds counter, every tenth second a dump.
void TestStatTick();
void TestStatDump();
void TestStatReset();
// The mode-switch matrix (the dump does not print it).
void TestStatPrintModeSwitches();
// The monitor-call table of the hardware-assisted statistics.
void TestStatPrintVmcalls();
// The migration line of the statistics dump.
void TestStatPrintMigration();

// The instruction statistics cache of a VCPU (STATS_INSTR_HASH).
constexpr u32 TS_INSTR_BUCKETS = 85;
constexpr u32 TS_INSTR_WAYS = 4;
constexpr u32 TS_INSTR_ENTRIES = 2 * TS_INSTR_BUCKETS * TS_INSTR_WAYS;
constexpr u16 TS_INSTR_NONE = 0xFFFF;
constexpr u64 TS_INSTR_EMPTY = ~0ull;

struct InstrStatEntry {
    u16 uPrev, uNext;       // list links (entry indices)
    u16 uInstrId;
    u8 uMode;
    u8 _rsv;
    u64 uKey;               // guest linear address; TS_INSTR_EMPTY when free
    u32 uHits;
    u16 uWhere;
    u16 _rsv2;
};

struct InstrStatCache {
    InstrStatEntry aEntries[TS_INSTR_ENTRIES];   // T0's buckets, then T1's
    u16 uHead, uTail;       // oldest, most recently used
    u32 bResetRequested;
    u32 uLive;
    u32 uCleaned;
    u32 uDropped;
    u32 uDisplaced;
};
static_assert(sizeof(InstrStatCache) <= 32768, "the cache outgrows its buffer");

InstrStatCache* TestStatInstrCacheOf(u32 vcpu);
void InstrStatEmpty(InstrStatCache* c);
// Records one instruction (hits += 1 or a new entry).
void InstrStatRecord(InstrStatCache* c, u64 key, u32 instrId, u32 mode, u32 where);
// Removes up to n of the oldest entries with 50 hits or fewer.
void InstrStatAge(InstrStatCache* c, u32 n);
void InstrStatRemove(InstrStatCache* c, u64 key);
// The entry of a key, or null.
const InstrStatEntry* InstrStatFind(const InstrStatCache* c, u64 key);

} // namespace Mon
