// The debugger core: two instances (guest and monitor), their per-VCPU
// records, breakpoint tables, element pool, event queue and the host
// channel in DEBUGGER_BUFFER. The back ends supply the operations.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Std/List.h"

namespace Mon {

// Trace categories of DebuggerLog.
enum : u32 {
    DLOG_EVENT = 0x1,
    DLOG_HWBP = 0x2,
    DLOG_BPTABLE = 0x4,
    DLOG_SEND = 0x8,
    DLOG_STOPEV = 0x10,
    DLOG_BPHIT = 0x20,
    DLOG_ATTACH = 0x40,
    DLOG_ENTER = 0x80,
    DLOG_TRACE = 0x100,
    DLOG_LOOP = 0x200,
    DLOG_ERROR = 0x400,
    DLOG_FATAL = 0x800,
    DLOG_DETAIL = 0x1000,
    DLOG_SWBP = 0x2000,
    DLOG_HVT = 0x4000,
    DLOG_MODE = 0x8000,
};
constexpr u64 DLOG_MASK = 0xFFFFFFFFFFFFECF6ull;

// Enter reasons.
enum : u32 {
    DBG_REASON_CHECK = 0x1,
    DBG_REASON_HWBP = 0x2,
    DBG_REASON_SWBP = 0x4,
    DBG_REASON_SS = 0x8,
    DBG_REASON_USER = 0x100,
    DBG_REASON_FASTBP = 0x200,
    DBG_REASON_MODE = 0x400,
    DBG_REASON_WAIT_HOST = 0x800,
    DBG_REASONS_NEED_ATTACH = 0x60e,
    DBG_REASONS_STOP = 0x70e,
};

// Per-VCPU states, one-hot.
enum : u32 {
    DBG_VCPU_NONE = 0x1,
    DBG_VCPU_RUNNING = 0x2,
    DBG_VCPU_ENTERING = 0x4,
    DBG_VCPU_GATHERED = 0x8,
    DBG_VCPU_STOPPED = 0x10,
    DBG_VCPU_IN_LOOP = 0x20,
    DBG_VCPU_CNT_PENDING = 0x40,
    DBG_VCPU_LEAVING = 0x80,
    DBG_VCPU_LEFT = 0x100,
};

// Message types.
enum : i32 {
    DBG_CMD_BREAK = 0,
    DBG_CMD_CONTINUE = 1,
    DBG_CMD_READ_REGISTERS = 2,
    DBG_CMD_READ_MEMORY = 6,
    DBG_CMD_SET_BP = 8,
    DBG_CMD_REMOVE_BP = 9,
    DBG_CMD_SINGLE_STEP = 10,
    DBG_CMD_DETACH = 11,
    DBG_CMD_NOTIFY_BP = 12,
    DBG_CMD_NOTIFY_SS = 13,
    DBG_CMD_PRINTF = 14,
    DBG_CMD_CHECK_MODE = 15,
    DBG_CMD_REMOTE = 16,
    DBG_CMD_EMPTY = 17,
    DBG_CMD_NONE = 18,
    DBG_CMD_COUNT = 19,
};

// Status of a message the monitor cannot act on (bad VCPU, bad size).
constexpr i32 DBG_STATUS_INVALID = 4;

constexpr u32 DBG_HW_BP_COUNT = 4;
constexpr u32 DBG_SW_BP_COUNT = 16;
constexpr u32 DBG_REGS_SIZE = 664;
constexpr u32 DBG_REGS_OFFSET = 148;
constexpr u32 DBG_MEM_MAX = 512;
constexpr u32 DBG_PAGE_SIZE = 4096;
constexpr u32 DBG_REMOTE_VALUE_OFFSET = 40;
// Room from the remote value to the end of a message.
constexpr u32 DBG_REMOTE_MAX = 812 - DBG_REMOTE_VALUE_OFFSET;
constexpr u32 DBG_EXEC_INTERNAL = 0x80000000;
constexpr u32 DBG_EXEC_ATTACH = 0x80000001;
constexpr u32 DBG_EXEC_DETACH = 0x80000002;
// Passes of a barrier after which the states are printed (and, except for
// the gathering, the wait is fatal).
constexpr u32 DBG_WAIT_PASSES = 500;
constexpr u32 DBG_PARK_SLEEPS_MAX = 2000;

struct DebuggerCmdBody {
    i32 Type;
    u32 Vcpu;
    i32 Status;
    u8 Data[800];   // per-type part, message offset 12
};
static_assert(sizeof(DebuggerCmdBody) == 812, "the host's message size");

// A command element: an unused head and the message.
struct DebuggerCmd {
    u32 Head[2];
    DebuggerCmdBody Body;
};
static_assert(sizeof(DebuggerCmd) == 820, "the pool's command payload");

// Field access at message offsets (unaligned little-endian).
template <typename T>
inline T DbgMsgGet(const DebuggerCmdBody* b, u32 offset)
{
    T v;
    __builtin_memcpy(&v, reinterpret_cast<const u8*>(b) + offset, sizeof v);
    return v;
}
template <typename T>
inline void DbgMsgSet(DebuggerCmdBody* b, u32 offset, T v)
{
    __builtin_memcpy(reinterpret_cast<u8*>(b) + offset, &v, sizeof v);
}
inline u8* DbgMsgAt(DebuggerCmdBody* b, u32 offset) { return reinterpret_cast<u8*>(b) + offset; }

struct DebuggerMailbox {
    volatile u32 State;
    volatile u32 Lock;
    DebuggerCmdBody Msg;
};
struct DebuggerHostSlot {
    DebuggerMailbox Out;   // monitor to host
    DebuggerMailbox In;    // host to monitor
};
static_assert(sizeof(DebuggerHostSlot) == 1640, "host slot layout");
struct DebuggerHostBuffer {
    DebuggerHostSlot Slot[2];
    volatile u32 HostCmdPending[2];
};
static_assert(__builtin_offsetof(DebuggerHostBuffer, HostCmdPending) == 3280, "host buffer layout");

struct DebuggerLock {
    SpinLock Lock;
    u32 HolderVcpu;
    const char* HolderFunction;
    u32 HolderLine;
};

struct DebuggerDrState {
    u64 Dr[4];
    u64 Dr6;
    u64 Dr7;
};
static_assert(sizeof(DebuggerDrState) == 48, "DR state");

struct Debugger;

struct VcpuDebugger {
    u32 Vcpu;
    DebuggerLock Lock;
    volatile u32 Flags;   // bit 0 hardware, bit 1 software breakpoints blocked
    volatile u32 State;
    Debugger* Owner;
    volatile u32 ExecPending;
    volatile u32 ExecDone;
    i32 ExecResult;
    u32 ExecTask;
    void* ExecContext;
    volatile u32 EntryGuard;
    ListLink ReasonLink;
    u32 Reason;
    volatile u32 ReasonProcessed;
    i32 EnterResult;
    VcpuDebugger* ReasonOwner;
    u32 StepOverActive;
    u32 StepOverBp;
    u32 SsRequested;
    volatile u32 bSSRunning;
    volatile u32 SsPending;
    u64 Ip;
    void* EnterContext;
    DebuggerDrState DrState;
    volatile u32 HeldEvents;
    volatile u32 Sleep;
    u64 MonStack;
};

struct DebuggerBpEntry {
    u32 Used;
    u32 Enabled;
    u32 Blocked;
    u32 Patched;
    u32 Type;   // 0 execute, 1 read, 2 write, 3 read or write
    u64 Address;
    u32 Length;
    u8 SavedByte;
};

struct DebuggerBpTable {
    u32 Count;
    u32 Capacity;
    Debugger* Owner;
    DebuggerBpEntry* Entries;
    void (*Enable)(Debugger*, DebuggerBpEntry*, u32 index);
    void (*Disable)(Debugger*, DebuggerBpEntry*, u32 index);
};

struct DebuggerPool {
    SpinLock Lock;
    i32 Remaining;
    u32 Used;
    u8* Arena;
    ListLink Lists[4];
    u32 ElemSize[4];
};

struct DbgPoolElemHeader {
    ListLink* OwningList;
    ListLink Link;
    u32 Reserved;
    u32 Magic;
    DebuggerPool* Pool;
};
constexpr u32 DBG_POOL_MAGIC = 0x337;
constexpr u32 DBG_POOL_ARENA = 0x50000;

struct DebuggerCmdDesc {
    u32 Type;
    u32 Class;
    u32 Flags;   // 4: stop event
};
constexpr u32 DBG_DESC_STOP_EVENT = 4;

struct DebuggerEvent {
    ListLink Link;
    VcpuDebugger* Vd;
    u32 Class;
    DebuggerCmd Cmd;
    DebuggerCmdDesc Desc;
};
static_assert(sizeof(DebuggerEvent) == 864, "the pool's event payload");

struct DebuggerBackendOps {
    u32 (*ArchGet)();
    i32 (*ReadRegisters)(void* block, u32 vcpu);
    i32 (*ReadMemory)(u64 address, void* buffer, u32 size);
    i32 (*WriteMemory)(u64 address, const void* source, u32 size);
    i32 (*ExecDispatcher)(u32 task, u32 vcpu, void* context);
    void (*TfSet)(u32 vcpu, u32 enable);
    void (*RfSet)(u32 vcpu, u32 enable);
    void (*Attach)();
    void (*Detach)();
    void (*VcpuAttach)(u32 vcpu);
    void (*VcpuDetach)(u32 vcpu);
    u64 (*IpGet)(u32 vcpu);
    void (*IpSet)(u32 vcpu, u64 ip);
    void (*DrStateRead)(u32 vcpu, DebuggerDrState* out);
    void (*DrStateWrite)(u32 vcpu, const DebuggerDrState* in);
    i32 (*ReadMempatch)(u64 address, void* destination, u32 size);
    i32 (*WriteMempatch)(u64 address, const void* source, u32 size);
    void (*ForceEnter)(u32 mask);
    void (*QueryClb)();
    void (*PrepareAddress)(u64 address);
    u32 (*BpSwPatchClb)(u32 enable, DebuggerBpEntry* entry);
    void (*VcpuEnterClb)(u32 vcpu);
    void (*ModePrint)(DebuggerCmdBody* remote);
    void (*PrintCpu)(DebuggerCmdBody* remote);
    void (*DumpSysState)(DebuggerCmdBody* remote);
    void (*VmRead)(DebuggerCmdBody* remote);
};

struct DebuggerBackendDesc {
    u32 Kind;   // 0 guest, 1 monitor
    u64 AsyncMask;
    u32 HostSlot;
    DebuggerBackendOps Ops;
};

using DebuggerCmdHandler = void (*)(Debugger*, DebuggerEvent*);

struct Debugger {
    DebuggerLock Lock;
    volatile u32 Flags;   // bit 0 monitor instance, bit 1 entering disabled
    volatile u32 LoopOwner;
    u32 LoopVcpu;
    volatile u32 Gathering;
    volatile u32 Reattach;
    u32 HostSlot;
    u32 DrIsolated[MAX_VCPUS];
    volatile u32 Attached;
    volatile u32 BootBreakDone;
    volatile u32 BpDisabled;
    volatile u32 StopRequested;
    volatile u32 PendingEnters;
    volatile u32 EnterBlock;
    u32 FirstReason;
    volatile u32 Initialised;
    u64 AsyncMask;
    volatile u32 NextUid;
    DebuggerBpEntry HwEntries[DBG_HW_BP_COUNT];
    DebuggerBpEntry SwEntries[DBG_SW_BP_COUNT];
    DebuggerBpTable HwTable;
    DebuggerBpTable SwTable;
    DebuggerBpEntry SavedHw[DBG_HW_BP_COUNT];
    DebuggerBpEntry SavedSw[DBG_SW_BP_COUNT];
    u32 Arch;
    VcpuDebugger Vcpus[MAX_VCPUS];
    DebuggerHostBuffer* HostBuffer;
    struct {
        u64 Address;
        void* Buffer;
        u32 Size;
    } LastRead;
    DebuggerCmdHandler CmdHandlers[DBG_CMD_COUNT];
    DebuggerBackendOps Ops;
    ListLink Events;
    ListLink SavedStopEvents;
    volatile u32 EventCount;
    VcpuDebugger* CurrentEnterReason;
    ListLink EnterReasons;
    DebuggerPool Pool;
    alignas(8) u8 PoolArena[DBG_POOL_ARENA];

    // The break that the return to the host and interrupts ask of the
    // monitor instance.
    volatile u32 BreakRequest;
    volatile u32 InterruptBreak[MAX_VCPUS];
};

extern Debugger GuestDebugger;
extern Debugger MonitorDebugger;

// ---- trace
void (DebuggerLog)(u32 flags, const char* function, i32 line, const char* fmt, ...);

// ---- element pool
void DbgPoolInit(DebuggerPool* pool, void* arena, u32 size);
i32 DbgPoolNewElemList(DebuggerPool* pool, u32 payload, u32 count);
void* DbgPoolAlloc(DebuggerPool* pool, u32 payload);
void DbgPoolFree(DebuggerPool* pool, void* payload);
void DebuggerAllocInit(Debugger* d);
DebuggerCmd* DebuggerCmdCreate(Debugger* d);
void DebuggerCmdReset(DebuggerCmd* cmd);
void DebuggerCmdRelease(Debugger* d, DebuggerCmd* cmd);
void DebuggerCmdCopy(DebuggerCmd* dst, const DebuggerCmd* src);

// ---- per-VCPU records and states
void DebuggerLockTake(DebuggerLock* l, const char* site, const char* function, u32 line);
void DebuggerLockDrop(DebuggerLock* l, const char* site);
void DebuggerVcpuInit(Debugger* d, u32 vcpu);
u32 DebuggerVcpuStateLookupNextValid(u32 state);
void DebuggerVcpuStateSet(VcpuDebugger* vd, u32 state);
u32 DebuggerVcpuStateGet(VcpuDebugger* vd);
void DebuggerStateSetAndWait(VcpuDebugger* vd, u32 state, u32 waitMask);
u32 DebuggerVcpuMaskInState(Debugger* d, u32 mask);
VcpuDebugger* DebuggerVcpuNextInState(Debugger* d, VcpuDebugger* prev, u32 mask);
inline VcpuDebugger* DebuggerVcpuNextInLoop(Debugger* d, VcpuDebugger* prev)
{
    return DebuggerVcpuNextInState(d, prev, DBG_VCPU_IN_LOOP);
}
inline VcpuDebugger* DebuggerVcpuNextInCntPending(Debugger* d, VcpuDebugger* prev)
{
    return DebuggerVcpuNextInState(d, prev, DBG_VCPU_CNT_PENDING);
}
void DebuggerStatePrint(Debugger* d, bool fatal = true);
void DebuggerVcpuAdd(Debugger* d, u32 vcpu);
void DebuggerVcpuRemove(Debugger* d, u32 vcpu);
u32 DebuggerVcpuSsPendingGet(Debugger* d, u32 vcpu);
void DebuggerVcpuSsPendingSet(Debugger* d, u32 vcpu);
u32 DebuggerVcpuSsHoldEvent(Debugger* d, u32 vcpu);
void DebuggerVcpuSleep();
u32 DebuggerCheckAsyncRequest(Debugger* d);
void DebuggerWaitAsyncRequest(Debugger* d);
void DbgSleepFlagAcquire(volatile u32* flag);
u32 DbgSleepFlagRelease(volatile u32* flag);
void DbgWatchdogTimersDisable();
void DbgWatchdogTimersEnable();
void DebuggerArchUpdate(Debugger* d);
struct DebuggerSleepStatEntry {
    u64 MaxCycles;
    u64 LastTsc;
};
extern DebuggerSleepStatEntry DebuggerSleepStat[MAX_VCPUS];
extern volatile u32 DbgWatchdogDisableCount;

// ---- breakpoint tables
void DebuggerBpTablesInit(Debugger* d);
void DebuggerBpTableEnable(DebuggerBpTable* t);
void DebuggerBpTableDisable(DebuggerBpTable* t);
void DebuggerBpEnable(Debugger* d);
void DebuggerBpDisable(Debugger* d);
void DebuggerBpHwReset(Debugger* d);
void DebuggerBpHwClearDrState(DebuggerDrState* s);
void DebuggerBpHwSetDrState(const DebuggerBpEntry* e, u32 slot, DebuggerDrState* s);
// The DR7 LEN code of a data breakpoint length; ~0u for a length the
// processor cannot watch.
u32 DebuggerBpHwLenCode(u32 length);
DebuggerBpEntry* DebuggerBpTableLookupByNum(DebuggerBpTable* t, u32 n);
DebuggerBpEntry* DebuggerBpTableLookupByAddr(DebuggerBpTable* t, u64 address);
DebuggerBpEntry* DebuggerBpLookupExecByAddr(Debugger* d, u64 address);
void DebuggerBpTableCleanup(DebuggerBpTable* t);

// ---- event queue
const DebuggerCmdDesc* DebuggerCmdDescFind(u32 type);
u32 DebuggerCmdClassGet(u32 type);
DebuggerEvent* DebuggerEventVcpuCreate(VcpuDebugger* vd, const DebuggerCmd* cmd);
void DebuggerEventInsert(Debugger* d, DebuggerEvent* ev);
DebuggerEvent* DebuggerEventRemove(Debugger* d);
void DebuggerEventRelease(DebuggerEvent* ev);
void DebuggerEventsClear(Debugger* d);
void DebuggerStopEventsSave(Debugger* d);
void DebuggerStopEventsRestore(Debugger* d);
void DebuggerLoopCmdEventProcess(VcpuDebugger* vd);
i32 DebuggerVcpuHandleSS(VcpuDebugger* vd);
void DebuggerVcpuCheckMode(VcpuDebugger* vd);
void DebuggerVcpuUserBreak(VcpuDebugger* vd);

// ---- instances and host channel
void DebuggerInit(Debugger* d, const DebuggerBackendDesc* desc);
DebuggerCmd* DebuggerUserCmdSendRcv(Debugger* d, DebuggerCmd* cmd, u32 flags);
u32 DebuggerDataPktUidCreate(Debugger* d);
void DebuggerDataPktWrite(Debugger* d, u32 uid, const void* data, u32 size);
struct DebuggerPrintfCtx {
    Debugger* D;
    DebuggerCmd* Cmd;
};
void DebuggerPrintfStart(DebuggerPrintfCtx* ctx, Debugger* d, u32 kind);
void (DebuggerPrintfNext)(DebuggerPrintfCtx* ctx, const char* fmt, ...);
void DebuggerPrintfComplete(DebuggerPrintfCtx* ctx);
void (DebuggerPrintfSimple)(Debugger* d, u32 kind, const char* fmt, ...);
void DebuggerFlagsSet(Debugger* d, u32 bits);
void DebuggerFlagsClear(Debugger* d, u32 bits);
void DebuggerVcpuFlagsSet(Debugger* d, u32 vcpu, u32 bits);
void DebuggerVcpuFlagsClear(Debugger* d, u32 vcpu, u32 bits);
void* DebuggerVcpuContextGet(Debugger* d, u32 vcpu);
// Non-zero when a VCPU of the run loop is to enter the instance with the
// check reason: its async bit is set or a stop is under way.
bool DebuggerWantsBreak(const Debugger& d, u64 asyncWord);

// ---- commands
void DebuggerCmdDefault(Debugger* d, DebuggerEvent* ev);
void DebuggerLoopCmdNextCmd(VcpuDebugger* vd);
i32 DebuggerSetBp(Debugger* d, u8 kind, u8 condition, u64 address, u32 length);
i32 DebuggerRemoveBp(Debugger* d, u8 kind, u64 address);
void DebuggerVcpuProcessAction(Debugger* d, const DebuggerCmdBody* msg);
void DebuggerVcpuProcessActionRevert(Debugger* d);
void DebuggerForceContinue(Debugger* d);
void DebuggerDetach(Debugger* d);
void DebuggerRunReattach(Debugger* d);
void DebuggerBpTablesSave(Debugger* d);
void DebuggerBpTablesRestore(Debugger* d);
void DebuggerReattachComplete(Debugger* d);
i32 DebuggerVcpuReadRegisters(Debugger* d, void* block, u32 vcpu);
void DebuggerVcpuSSRevert(VcpuDebugger* vd);
void DebuggerCmdHandlersInstall(Debugger* d);

// ---- entering
u32 DebuggerEnter(Debugger* d, u32 vcpu, u32 reason, void* context);
// DebuggerEnter under the VCPU record's entry guard: 0 without entering
// when the VCPU is inside already.
u32 DebuggerEnterOnce(Debugger* d, u32 vcpu, u32 reason, void* context = nullptr);
void DebuggerVcpuEnterWait(VcpuDebugger* vd);
void DebuggerVcpuHandleEnterReason(VcpuDebugger* vd);
i32 DebuggerVcpuHandleBP(VcpuDebugger* vd, u32 reason);
u32 DebuggerEnterReasonByBpParams(i32 slot, u32 hardware);
i32 DebuggerBpNumByEnterReason(u32 reason);

// ---- stop loop
void DebuggerVcpuLoop(VcpuDebugger* vd);
void DebuggerLoop(VcpuDebugger* vd);
void DebuggerLoopCmd(VcpuDebugger* vd);
void DebuggerLoopNonCmd(VcpuDebugger* vd);
void DebuggerVcpuLeave(VcpuDebugger* vd);
void DebuggerAttach(Debugger* d);
void DebuggerVcpuCheckSwBp(VcpuDebugger* vd);
i32 DebuggerVcpuExec(Debugger* d, u32 task, u32 vcpu, void* context);
void DebuggerVcpuExecProcess(VcpuDebugger* vd);
i32 DebuggerVcpuInternalExec(VcpuDebugger* vd, u32 task);

// ---- instances' start-up
void GuestDebuggerInit();
void GuestDebuggerVcpuInit(u32 vcpu);
void MonitorDebuggerInit();
void MonitorDebuggerVcpuInit(u32 vcpu);

struct GuestSwitchStack;

// The monitor debugger's share of monitor exceptions: non-zero when it took
// the #DB, the #BP, or the break that HostRet or an interrupt asked for.
u32 MonitorDebuggerHandleDBException(GuestSwitchStack* frame);
u32 MonitorDebuggerHandleBPException(GuestSwitchStack* frame);
u32 MonitorDebuggerHandleBreak(GuestSwitchStack* frame);
// Puts the monitor debugger's DR7 back into the processor after a VM exit.
void MonitorDebuggerDr7Load(u32 vcpu);

// Copy VCPU vcpu's exchange area aside and back around a break into the
// monitor debugger from the return to the host.
void DbgAppMessageSave(u32 vcpu);
void DbgAppMessageRestore(u32 vcpu);

} // namespace Mon

// Trace formats are string literals (see Runtime.h).
#define DebuggerLog(flags, function, line, fmt, ...) DebuggerLog(flags, function, line, "" fmt, ##__VA_ARGS__)
#define DebuggerPrintfNext(ctx, fmt, ...) DebuggerPrintfNext(ctx, "" fmt, ##__VA_ARGS__)
#define DebuggerPrintfSimple(d, kind, fmt, ...) DebuggerPrintfSimple(d, kind, "" fmt, ##__VA_ARGS__)
// A trace of the calling function at this line.
#define DLOG(flags, fmt, ...) DebuggerLog(flags, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define DFATAL(fmt, ...) DebuggerLog(Mon::DLOG_FATAL, __func__, __LINE__, fmt, ##__VA_ARGS__)
