// Requests to the host through the VCPU's exchange area. Each request fills
// the area, leaves for the host with a reason and marks the area idle again
// when the host resumes the VCPU.
#include "Core/HostLink/AppCall.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Diag.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Diag/IrqOff.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Diag/ProblemReport.h"
#include "Core/Time/Watchdog.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Dbg/Debugger.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/MonitorMisc.h"
#include "Core/Time/Tsc.h"

#define MON_SOURCE_FILE "Core\\AppCall"

namespace Mon {

namespace {

// Indexed by AsyncDevType.
const char* const kAsyncDevKindNames[] = {
#define ASYNC_DEV_KIND_NAME(name, type, kind) kind,
    ASYNC_DEV_TYPE_LIST(ASYNC_DEV_KIND_NAME)
#undef ASYNC_DEV_KIND_NAME
};

constexpr bool AsyncDevTypesInOrder()
{
    u32 next = 0;
#define ASYNC_DEV_TYPE_NEXT(name, type, kind) \
    if (ASYNC_DEV_TYPE_##name != next++)      \
        return false;
    ASYNC_DEV_TYPE_LIST(ASYNC_DEV_TYPE_NEXT)
#undef ASYNC_DEV_TYPE_NEXT
    return true;
}
static_assert(AsyncDevTypesInOrder(), "the kind names are indexed by type");

AppMessage* CurrentAppMessage() { return MonState.AppCall.pMessage[GetCurrentVcpuNumber()]; }

void PutU32(AppMessage* m, u32 dataOffset, u32 value) { memcpy(m->Data + dataOffset, &value, 4); }

// Command first: the host takes an area with command 0 as idle.
void MarkIdle(AppMessage* m)
{
    __atomic_store_n(&m->uCommand, APP_CMD_EMPTY, __ATOMIC_RELEASE);
    __atomic_store_n(&m->uLength, 0, __ATOMIC_RELEASE);
}

// The end of every request but the abort: leave with the filled area, then
// mark the current VCPU's area idle again.
void LeaveAndClear(u32 reason)
{
    HostRet(reason);
    MarkIdle(CurrentAppMessage());
}

// What a command with no data sets besides the command word.
enum : u32 {
    SET_ARGUMENT = 1,   // the current VCPU as argument
    SET_LENGTH = 2,
};

// A whole request that carries no data, written into VCPU vcpu's area.
void SendCommand(const char* name, u32 line, u32 vcpu, u32 command, u32 reason, u32 set, u32 length)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, name, line);
    AppMessage* m = MonState.AppCall.pMessage[vcpu];
    if (set & SET_ARGUMENT)
        m->uArgument = GetCurrentVcpuNumber();
    m->uCommand = command;
    if (set & SET_LENGTH)
        m->uLength = length;
    LeaveAndClear(reason);
    IrqOffRegionEnd(&region);
}

void SendHalt(u32 vcpu, u32 timeoutUsec)
{
    if (HwIrqEnabled())
        MON_ABORT("[SendHaltMessage] !IrqEnabled()");
    AppMessage* m = MonState.AppCall.pMessage[vcpu];
    PutU32(m, APP_DATA_HALT_TIMEOUT, timeoutUsec);
    m->uArgument = vcpu;
    m->uCommand = APP_CMD_HALT;
    m->uLength = 4;
    LeaveAndClear(HOST_RET_HALT);
}

// Steps of the cli-halt before the VCPU leaves, and the request itself.
void CliHaltSend(u32 n)
{
    DebuggerVcpuRemove(&MonitorDebugger, n);
    DebuggerVcpuRemove(&GuestDebugger, n);
    u32 bit = 1u << n;
    // Between INIT and STARTUP the MP state is the STARTUP's to set: one that
    // arrived while the VCPU was on its way here leaves it running.
    if (VcpuStarted(n) && !(AtomicRead32(&MonState.System.Vcpu[n].uReqFlags) & VCPU_REQ_INIT)) {
        SetVcpuMpState(n, VCPU_MP_STOPPED);
        AtomicAnd32(&MonState.SmpData.uRunningMask, ~bit);
    }
    SystemTimersState& timers = MonState.SystemTimers;
    if (timers.bWatchdogEnabled)
        WatchdogVcpuStop(n);
    if (AtomicRead32(&timers.DisableTimeUpdate) & bit)
        AtomicAnd32(&timers.DisableTimeUpdate, ~bit);
    // The stay counts as the guest work a timer interrupt waits for.
    TscAddGuestWork(&MonState.Tsc.Vcpu[n], UsecToTsc(timers.MinTimerIntDelayUsec));

    AppMessage* m = MonState.AppCall.pMessage[n];
    m->uArgument = n;
    m->uCommand = APP_CMD_CLI_HALT;
    m->uLength = 0;
    LeaveAndClear(HOST_RET_SERVICE);
}

// The entry of an index the monitor may touch: below the host's count and
// within the table.
AsyncDevEntry* AsyncDevEntryAt(i32 index)
{
    AsyncDevTable* t = MonState.AppCall.pAsyncDevTable;
    u32 i = (u32)index;
    if (!t || i >= ASYNC_DEV_MAX_ENTRIES || i >= AtomicRead32(&t->uCount))
        return nullptr;
    return &t->Entries[i];
}

} // namespace

void AppMessageInit()
{
    AppCallState& a = MonState.AppCall;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount && v < MAX_VCPUS; v++) {
        AppMessage* m = static_cast<AppMessage*>(MonBufGetAddr(APP_MESSAGE_MEMORY, v));
        a.pMessage[v] = m;
        if (m)
            MarkIdle(m);
    }
}

void AsyncDevTableInit()
{
    MonState.AppCall.pAsyncDevTable = static_cast<AsyncDevTable*>(MonBufGetAddr(ASYNCDEV_SHAREDINFO_BUFFER, 0));
}

AppMessage* AppMessageOf(u32 vcpu) { return MonState.AppCall.pMessage[vcpu]; }

// One case per row of a code list, so that two rows with one code do not
// compile; an unnamed code leaves the switch for the unknown text.
#define APP_NAME_CASE_NAMED(text, code) \
    case code: return text;
#define APP_NAME_CASE_UNNAMED(text, code) \
    case code: break;

const char* AppCmdName(u32 command)
{
    switch (command) {
#define APP_CMD_CASE(name, code, printed) APP_NAME_CASE_##printed("APP_CMD_" #name, code)
        APP_CMD_LIST(APP_CMD_CASE)
#undef APP_CMD_CASE
    default: break;
    }
    return "unknown APP_CMD (!)";
}

const char* ApiCodeName(u32 apiCode)
{
    switch (apiCode) {
#define API_CODE_CASE(name, code, printed) APP_NAME_CASE_##printed("API_" #name, code)
        API_CODE_LIST(API_CODE_CASE)
#undef API_CODE_CASE
    default: break;
    }
    return "unknown API request";
}

#undef APP_NAME_CASE_UNNAMED
#undef APP_NAME_CASE_NAMED

const char* AsyncDevKindName(u32 type)
{
    return type < MON_ARRAY_SIZE(kAsyncDevKindNames) ? kAsyncDevKindNames[type] : nullptr;
}

namespace {

// Set on the VCPU whose request was refused for its arguments: the abort
// that follows makes no request of its own (its report's symbol names),
// so the refused one is the last the host was about to see. Cleared when
// the abort message goes out.
volatile u8 g_RequestRefused[MAX_VCPUS];

void RefuseRequest() { g_RequestRefused[GetCurrentVcpuNumber() & (MAX_VCPUS - 1)] = 1; }

} // namespace

bool AppRequestRefused() { return g_RequestRefused[GetCurrentVcpuNumber() & (MAX_VCPUS - 1)] != 0; }

void SendApiRequest(u32 apiCode, void* buffer, u32 requestSize, u32 replySize)
{
    if (requestSize > API_REQUEST_MAX_SIZE || replySize > API_REQUEST_MAX_SIZE) {
        RefuseRequest();
        MON_ABORT("PANIC@21.1(%u,%u,%u)", apiCode, requestSize, replySize);
    }
    PerfCountInc(PerfVcpu(GetCurrentVcpuNumber()).pSendApiRequest);
    IrqOffRegion region;
    IrqOffRegionBegin(&region, __func__, __LINE__);
    AppMessage* m = CurrentAppMessage();
    PutU32(m, APP_DATA_API_CODE, apiCode);
    if (requestSize)
        memcpy(m->Data + APP_DATA_API_BYTES, buffer, requestSize);
    m->uCommand = APP_CMD_API_REQUEST;
    m->uLength = (requestSize > replySize ? requestSize : replySize) + 4;
    HostRet(HOST_RET_REQUEST);
    m = CurrentAppMessage();
    if (replySize)
        memcpy(buffer, m->Data + APP_DATA_API_BYTES, replySize);
    MarkIdle(m);
    IrqOffRegionEnd(&region);
}

void SendGuiMessage(u32 code, u32 parameter, u32 count, const u32* values)
{
    if (count > 4) {
        RefuseRequest();
        MON_ABORT("PANIC@21.2(%u)", count);
    }
    if (count && !values) {
        RefuseRequest();
        MON_ABORT("PANIC@21.3");
    }
    GuiMessage msg = {code, parameter, count, {0, 0, 0, 0}};
    for (u32 i = 0; i < count; i++)
        msg.Values[i] = values[i];
    SendApiRequest(API_GUI_MESSAGE, &msg, sizeof msg, 0);
}

void SendResetRequest(const char* reason)
{
    OutputToLog(0, "SystemReset by %s", reason);
    MachineResetMark();
    u32 n = GetCurrentVcpuNumber();
    SaveVcpuContext(n);
    SendCommand(__func__, __LINE__, n, APP_CMD_RESET, HOST_RET_SERVICE, SET_ARGUMENT | SET_LENGTH, 0);
}

void SendPauseRequest()
{
    SendCommand(__func__, __LINE__, GetCurrentVcpuNumber(), APP_CMD_PAUSE, HOST_RET_SERVICE,
                SET_ARGUMENT | SET_LENGTH, 0);
}

namespace {

// The current VCPU leaves the running set before the host hears it stop.
u32 MarkCurrentStopped()
{
    u32 n = GetCurrentVcpuNumber();
    SetVcpuMpState(n, VCPU_MP_STOPPED);
    AtomicAnd32(&MonState.SmpData.uRunningMask, ~(1u << n));
    return n;
}

} // namespace

void SendStopGuestExec(u32 reason)
{
    u32 n = MarkCurrentStopped();
    u32 command = APP_CMD_STOP;
    if (reason == STOP_GUEST_EXEC_HIBERNATE)
        command = APP_CMD_HIBERNATE;
    else if (reason != STOP_GUEST_EXEC_STOP)
        OutputToLog(0, "[SendStopGuestExec] Unknown reason 0x%x! Send APP_CMD_STOP", reason);
    SendCommand(__func__, __LINE__, n, command, HOST_RET_SERVICE, SET_ARGUMENT | SET_LENGTH, 0);
}

void SendGuestAbort(u64 first, u64 second)
{
    u32 n = MarkCurrentStopped();
    AppMessage* m = MonState.AppCall.pMessage[n];
    memcpy(m->Data + APP_DATA_GUEST_ABORT_WORDS, &first, sizeof first);
    memcpy(m->Data + APP_DATA_GUEST_ABORT_WORDS + sizeof first, &second, sizeof second);
    SendCommand(__func__, __LINE__, n, APP_CMD_STOP, HOST_RET_SERVICE, SET_ARGUMENT | SET_LENGTH,
                APP_DATA_GUEST_ABORT_BYTES);
}

void SendSerializeRequest()
{
    SendCommand(__func__, __LINE__, GetCurrentVcpuNumber(), APP_CMD_SERIALIZATION, HOST_RET_SERVICE, SET_LENGTH, 0);
}

void SendGuestCtx()
{
    SendCommand(__func__, __LINE__, GetCurrentVcpuNumber(), APP_CMD_VCPU_GUEST_CTX, HOST_RET_SERVICE,
                SET_ARGUMENT | SET_LENGTH, MonState.SmpData.uVcpuCount * VCPU_GUEST_CTX_SIZE);
}

void SendLogFlush()
{
    SendCommand(__func__, __LINE__, GetCurrentVcpuNumber(), APP_CMD_LOG_FLUSH, HOST_RET_REQUEST, 0, 0);
}

void SendFreezeRequest(u32 vcpu)
{
    SendCommand(__func__, __LINE__, vcpu, APP_CMD_FREEZE, HOST_RET_REQUEST, 0, 0);
}

void SendWakeupTimerThreadRequest(u32 vcpu)
{
    SendCommand(__func__, __LINE__, vcpu, APP_CMD_WAKEUP_TIMER_THREAD, HOST_RET_WAKE_TIMER_THREAD, 0, 0);
}

void SendDisableTimerThreadRequest()
{
    SendCommand(__func__, __LINE__, GetCurrentVcpuNumber(), APP_CMD_DISABLE_TIMER_THREAD,
                HOST_RET_DISABLE_TIMER_THREAD, 0, 0);
}

void SendWaitLock()
{
    SendCommand(__func__, __LINE__, GetCurrentVcpuNumber(), APP_CMD_WAIT_LOCK, HOST_RET_WAIT_LOCK, 0, 0);
}

void SendMonData(u32 command)
{
    SendCommand(__func__, __LINE__, GetCurrentVcpuNumber(), command, HOST_RET_SERVICE, SET_ARGUMENT | SET_LENGTH, 1);
}

namespace {
void SendSignal(const char* name, u32 line, u8 code, u32 vcpuMask, u32 reason)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, name, line);
    u32 n = GetCurrentVcpuNumber();
    AppMessage* m = MonState.AppCall.pMessage[n];
    m->Data[APP_DATA_SIGNAL_CODE] = code;
    PutU32(m, APP_DATA_SIGNAL_MASK, vcpuMask);
    m->uArgument = n;
    m->uCommand = APP_CMD_VCPU_SIGNAL;
    m->uLength = 5;
    LeaveAndClear(reason);
    IrqOffRegionEnd(&region);
}
} // namespace

void SendVcpuSignal(u8 code, u32 vcpuMask) { SendSignal(__func__, __LINE__, code, vcpuMask, HOST_RET_SERVICE); }

void WakeFromHlt(u32 vcpuMask)
{
    HypmonData* h = MonState.pHypmonData;
    vcpuMask &= ~(1u << GetCurrentVcpuNumber());
    vcpuMask &= h ? AtomicRead32(&h->uHaltedMask) : 0;
    if (!vcpuMask)
        return;
    SendSignal(__func__, __LINE__, VCPU_SIGNAL_WAKE_HALTED, vcpuMask, HOST_RET_WAKE_HALTED);
}

void SendDebuggerRequest(u8 a, u8 b, u8 c)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, __func__, __LINE__);
    AppMessage* m = CurrentAppMessage();
    m->Data[0] = a;
    m->Data[1] = b;
    m->Data[2] = c;
    m->uCommand = APP_CMD_DBG_REQUEST;
    m->uLength = sizeof m->Data;
    LeaveAndClear(HOST_RET_SERVICE);
    IrqOffRegionEnd(&region);
}

void SendCliHaltRequest()
{
    IrqOffRegion region;
    u32 n = GetCurrentVcpuNumber();
    SYSTEM_VCPU& sys = MonState.System.Vcpu[n];
    const u32 startRequests = VCPU_REQ_INIT | VCPU_REQ_STARTUP | VCPU_REQ_NMI;
    const u32 requests = AtomicRead32(&sys.uReqFlags) & startRequests;
    // An application processor whose INIT came with its STARTUP (or an NMI)
    // goes on to them at once: the host's wake-up for that STARTUP may have
    // ended an earlier halt, and nothing would wake this one.
    if (n != 0 && (requests & VCPU_REQ_INIT) && requests != VCPU_REQ_INIT) {
        AtomicOr32(&MonState.SmpData.uRunningMask, 1u << n);
    } else {
        IrqOffRegionBegin(&region, __func__, __LINE__);
        CliHaltSend(n);
        IrqOffRegionEnd(&region);
    }

    // An application processor between INIT and STARTUP stays where it is
    // when the host wakes it for anything else (device events wake every
    // VCPU): it would otherwise run from the reset vector.
    while (n != 0 && (AtomicRead32(&sys.uReqFlags) & startRequests) == VCPU_REQ_INIT) {
        IrqOffRegionBegin(&region, __func__, __LINE__);
        CliHaltSend(n);
        IrqOffRegionEnd(&region);
    }
    if (!(AtomicRead32(&sys.uReqFlags) & VCPU_REQ_INIT))
        return;
    VcpuInitReset(n);
    if (AtomicRead32(&sys.uReqFlags) & VCPU_REQ_STARTUP)
        APICStartupVcpu(n);
    JumpToPrepareStartGuest();
}

void SendCliHaltFromIpi() { CliHaltSend(GetCurrentVcpuNumber()); }

void SendHaltRequest(u32 timeoutUsec)
{
    u32 n = GetCurrentVcpuNumber();
    AppCallState& a = MonState.AppCall;
    if (a.uHaltThrottleUsec[n] && HwReadTsc() < a.uHaltThrottleDeadline[n]) {
        PerfCountInc(PerfVcpu(n).pSendHaltMsgRejected);
        HwPause();
        return;
    }
    if (PeekPendingInterrupt(n) >= 0) {
        PerfCountInc(PerfVcpu(n).pSendHaltMsgRejected);
        return;
    }
    IrqOffRegion region;
    IrqOffRegionBegin(&region, __func__, __LINE__);
    PerfCountInc(PerfVcpu(n).pSendHaltMsg);
    SendHalt(n, timeoutUsec);
    IrqOffRegionEnd(&region);
    if (u32 throttle = a.uHaltThrottleUsec[n])
        a.uHaltThrottleDeadline[n] = HwReadTsc() + UsecToTsc(throttle);
}

void SendHaltMessage(u32 vcpu, u32 timeoutUsec) { SendHalt(vcpu, timeoutUsec); }

void DelayVcpuExecution(u32 timeoutUsec)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, __func__, __LINE__);
    SendHalt(GetCurrentVcpuNumber(), timeoutUsec);
    IrqOffRegionEnd(&region);
}

void SendIrqRedirect(u32 vector)
{
    AppMessage* m = CurrentAppMessage();
    m->uCommand = APP_CMD_IRQ_REDIRECT;
    m->uLength = vector;
    PerfCountInc(PerfVcpu(GetCurrentVcpuNumber()).pIntRedirect);
    LeaveAndClear(HOST_RET_IRQ_REDIRECT);
}

void SendAbortMsg()
{
    IrqDisableTagged(__func__, __LINE__);
    u32 n = GetCurrentVcpuNumber();
    AppMessage* m = MonState.AppCall.pMessage[n];
    g_RequestRefused[n & (MAX_VCPUS - 1)] = 0;
    m->uArgument = n;
    m->uCommand = APP_CMD_ABORT;
    m->uLength = APP_ABORT_LENGTH;
    AtomicWrite32(&MonState.SmpData.uMonitorState, MON_STATE_ABORTED);
    HostRet(HOST_RET_ABORT);
}

i32 AsyncDevGetIndex(u16 type, u16 instance)
{
    AsyncDevTable* t = MonState.AppCall.pAsyncDevTable;
    if (!t)
        return -1;
    u32 count = AtomicRead32(&t->uCount);
    if (count >= ASYNC_DEV_MAX_ENTRIES)
        return -1;
    for (u32 i = 0; i < count; i++) {
        if (t->Entries[i].uType == type && t->Entries[i].uInstance == instance) {
            PerfCounterRegisterAdevActivate((i32)i, type, instance);
            return (i32)i;
        }
    }
    return -1;
}

u32 AsyncDevIsActivationPending(i32 index)
{
    AsyncDevEntry* e = AsyncDevEntryAt(index);
    return e ? AtomicRead32(&e->uFlags) & ASYNC_DEV_ACTIVATION_PENDING : 1;
}

void SendAsyncProcessActivate3(i32 index)
{
    AsyncDevEntry* e = AsyncDevEntryAt(index);
    if (!e || (AtomicRead32(&e->uFlags) & ASYNC_DEV_ACTIVATION_PENDING))
        return;
    // Of several VCPUs activating one device, only the one that sets the bit
    // leaves for the host.
    if (AtomicOr32(&e->uFlags, ASYNC_DEV_ACTIVATION_PENDING) & ASYNC_DEV_ACTIVATION_PENDING)
        return;
    IrqOffRegion region;
    IrqOffRegionBegin(&region, __func__, __LINE__);
    AppMessage* m = CurrentAppMessage();
    PutU32(m, APP_DATA_ACTIVATE_INDEX, (u32)index);
    m->uLength = 8;
    m->uCommand = APP_CMD_API_ACTIVATE3;
    LeaveAndClear(HOST_RET_SERVICE);
    IrqOffRegionEnd(&region);
    PerfCountAtomicInc(g_PerfCounters.pAdevActivate[index]);
    PerfCountInc(PerfVcpu(GetCurrentVcpuNumber()).pAsyncThreadActivate);
}

void* GetMonEventSharedInfo()
{
    AppCallState& a = MonState.AppCall;
    if (!a.pMonEventSharedInfo)
        a.pMonEventSharedInfo = MonBufGetAddr(MONEVENT_SHAREDINFO_BUFFER, 0);
    return a.pMonEventSharedInfo;
}

} // namespace Mon
