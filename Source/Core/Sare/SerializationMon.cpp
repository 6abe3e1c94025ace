// The serialisation dialogue with the host: the host lends SARE_DATA_BUF,
// the engine writes or reads the image there, and the final message tells
// the host whether it happened. On resume every VCPU's first entry meets
// here until VCPU 0 has loaded the image.
#include "Core/Sare/Sare.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Sare/SareCpu.h"
#include "Core/Sare/SareEngine.h"
#include "Core/Sare/SareHostMessage.h"
#include "Core/Sare/SareTables.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/Ws.h"
#include "Core/DeviceCalls.h"
#include "AtomicOps.h"
#include "SpinLock.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SerializationMon"

namespace Mon {

u32 SareVcpuWaitFlag = 1;
u32 SareVcpuRestored[MAX_VCPUS];

namespace {

SpinLock spRestore = SPINLOCK_INITIALIZER;

// Final statuses of the dialogues.
enum : u32 {
    SAVE_NO_BUFFER = 124,
    SAVE_TOO_LARGE = 146,
    SAVE_PREPARE_FAILED = 153,
    SAVE_CALLBACKS_BEFORE_FAILED = 166,
    SAVE_FAILED = 177,
    SAVE_CALLBACKS_AFTER_FAILED = 206,
    LOAD_NO_BUFFER = 247,
    EXCHANGE_FAILED = 257,
    LOAD_TOO_LARGE = 270,
    LOAD_CALLBACKS_BEFORE_FAILED = 283,
    LOAD_FAILED = 291,
    LOAD_VERSION_UNKNOWN = 300,
    LOAD_CALLBACKS_AFTER_FAILED = 325,
};

SareHostMessage* Message() { return (SareHostMessage*)g_MonBufPtrs.pAppExchBuff; }

// Sends one message and returns with the host's answer in place.
void SendMessage(u32 code, u32 end, u32 status)
{
    SareHostMessage* m = Message();
    *m = {.uLength = sizeof *m, .uCode = code, .uEnd = end, .uStatus = status};
    SendSerializeRequest();
}

void ReadVerbosity()
{
    g_SareVerbose = SystemFlagGetU32("kernel.sare_verbose", 0);
    OutputToLog(0, "SaRe Verbose mode =0x%x", g_SareVerbose);
}

void ClearSaveRequest()
{
    if (volatile u64* events = AsyncEventWord())
        AtomicAnd64(events, ~ASYNC_EVENT_SAVE);
}

u32 RunningVcpusMask()
{
    u32 mask = 0;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        if (AtomicRead32(&MonStateShare[v].uVcpuMpState) == VCPU_MP_STARTED)
            mask |= 1u << v;
    return mask;
}

bool AllRunningRestored()
{
    u32 running = RunningVcpusMask();
    for (u32 v = 0; v < MAX_VCPUS; v++)
        if ((running & (1u << v)) && !AtomicRead32(&SareVcpuRestored[v]))
            return false;
    return true;
}

void SetAllRestored()
{
    for (u32& f : SareVcpuRestored)
        AtomicWrite32(&f, 1);
}

// The load dialogue of VCPU 0; the final status.
u32 LoadDialogue()
{
    ClearSaveRequest();
    ReadVerbosity();
    g_Snapshot.uHostFlags = 0;
    u32 status = 0;
    u8* buffer = (u8*)MonBufAllocRetry(SARE_DATA_BUF, 0);
    if (!buffer) {
        OutputToLog(0, "Failed to alloc SaRe data buffer");
        return LOAD_NO_BUFFER;
    }
    SendMessage(SARE_MSG_OPEN, 0, 0);
    const SareHostMessage answer = *Message();
    const u32 flags = answer.uHostFlags;
    g_Snapshot.uHostFlags = flags;
    if (answer.uCode != SARE_MSG_ANSWER) {
        OutputToLog(0, "Parameters exchange failed");
        status = EXCHANGE_FAILED;
    } else if (answer.uDataSize > SARE_BUFFER_MAX) {
        OutputToLog(0, "Data size 0x%x is greater than buffer size.", answer.uDataSize);
        status = LOAD_TOO_LARGE;
    } else if (!SaReCallbackOnly(g_SuspendMonSys, flags | SARE_PHASE_BEFORE_RESUME | SARE_SELECT)) {
        OutputToLog(0, "SaReCallbackOnly failed");
        status = LOAD_CALLBACKS_BEFORE_FAILED;
    } else if (!SaReLoadMain(g_SuspendMonSys, buffer, answer.uDataSize, flags | SARE_SELECT)) {
        OutputToLog(0, "SaReLoadMain failed");
        status = LOAD_FAILED;
    } else if (!SareImageVersionKnown(g_Snapshot.m_iSavFileVersionHard)) {
        // An image without its versions is no image of this monitor.
        OutputToLog(0, "Unknown state image version 0x%x.0x%x", g_Snapshot.m_iSavFileVersionHard,
                    g_Snapshot.m_iSavFileVersionSoft);
        status = LOAD_VERSION_UNKNOWN;
    } else {
        if (g_Snapshot.m_bInvalidStatePossible && (flags & SARE_HOST_FLAG_INVALID_STATE))
            SendMessage(SARE_MSG_INVALID_STATE, 0, 0);
        SendMessage(SARE_MSG_LOADED, 0, 0);
        if (!SaReCallbackOnly(g_SuspendMonSys, flags | SARE_PHASE_AFTER_RESUME | SARE_SELECT)) {
            OutputToLog(0, "SaReCallbackOnly failed");
            status = LOAD_CALLBACKS_AFTER_FAILED;
        }
    }
    SendMessage(SARE_MSG_END, 1, status);
    MonBufFree(SARE_DATA_BUF, 0);
    return status;
}

} // namespace

u32 SareSaveMonitorState(u32* hostFlags)
{
    ReadVerbosity();
    HostSpeakerOff();
    SpinLockAcquire(&spRestore, "&spRestore @ Core\\SerializationMon:422");
    if (MonState.Param.uResume)
        SetAllRestored();
    AtomicWrite32(&SareVcpuWaitFlag, 0);
    SpinLockRelease(&spRestore, "&spRestore @ Core\\SerializationMon:422");

    g_Snapshot.m_iSavFileVersionSoft = g_Snapshot.uVersionSoft;
    g_Snapshot.m_iSavFileVersionHard = g_Snapshot.uVersionHard;
    ClearSaveRequest();
    *hostFlags = 0;

    u32 status = 0;
    u8* buffer = (u8*)MonBufAllocRetry(SARE_DATA_BUF, 0);
    if (!buffer) {
        OutputToLog(0, "Failed to alloc SaRe data buffer");
        status = SAVE_NO_BUFFER;
    } else {
        SendMessage(SARE_MSG_OPEN, 0, 0);
        const SareHostMessage answer = *Message();
        // A host that does not take part gets no image, and hears so.
        if (answer.uCode != SARE_MSG_ANSWER) {
            OutputToLog(0, "Parameters exchange failed");
            status = EXCHANGE_FAILED;
        } else {
            *hostFlags = answer.uHostFlags;
            const u32 flags = answer.uHostFlags;
            if (answer.uDataSize > SARE_BUFFER_MAX) {
                OutputToLog(0, "Data size 0x%x is greater than buffer size 0x%x.", answer.uDataSize, SARE_BUFFER_MAX);
                status = SAVE_TOO_LARGE;
            } else if (!SaRePrepareSave(buffer, answer.uDataSize, 0)) {
                OutputToLog(0, "SaRePrepareSave failed");
                status = SAVE_PREPARE_FAILED;
            } else if (!SaReCallbackOnly(g_SuspendMonSys, flags | SARE_PHASE_BEFORE_SUSPEND | SARE_SELECT)) {
                OutputToLog(0, "SaReCallbackOnly failed");
                status = SAVE_CALLBACKS_BEFORE_FAILED;
            } else if (!SaReSaveMain(g_SuspendMonSys, buffer, answer.uDataSize, flags | SARE_SELECT)) {
                OutputToLog(0, "SaReSaveMain failed");
                status = SAVE_FAILED;
            } else {
                WsBuildListBitmap(0);
                SendMessage(SARE_MSG_SAVED, 0, 0);
                if (!SaReCallbackOnly(g_SuspendMonSys, flags | SARE_PHASE_AFTER_SUSPEND | SARE_SELECT)) {
                    OutputToLog(0, "SaReCallbackOnly failed");
                    status = SAVE_CALLBACKS_AFTER_FAILED;
                }
            }
        }
        SendMessage(SARE_MSG_END, 1, status);
        MonBufFree(SARE_DATA_BUF, 0);
    }
    if (!buffer)
        SendMessage(SARE_MSG_END, 1, status);
    return status == 0;
}

void SareRestoreMonitorState()
{
    const u32 v = GetCurrentVcpuNumber();
    if (v == 0 && !g_Snapshot.bInitialized) {
        for (u32& f : SareVcpuRestored)
            f = 0;
        g_Snapshot.m_iSavFileVersionSoft = 0;
        g_Snapshot.m_iSavFileVersionHard = 0;
        g_Snapshot.uVersionSoft = SARE_VERSION_SOFT;
        g_Snapshot.uVersionHard = SARE_VERSION_HARD;
        g_Snapshot.bInitialized = 1;
    }
    if (!MonState.Param.uResume) {
        SpinLockAcquire(&spRestore, "&spRestore @ Core\\SerializationMon:458");
        AtomicWrite32(&SareVcpuWaitFlag, 0);
        SpinLockRelease(&spRestore, "&spRestore @ Core\\SerializationMon:458");
        return;
    }
    if (AtomicRead32(&SareVcpuRestored[v]))
        return;
    if (v == 0) {
        u32 status = LoadDialogue();
        if (status != 0) {
            SareRendezvousRelease(true);
            SendResetRequest("resume failure");
            MON_ABORT("PANIC@47.2SaRe.008");
        }
    }
    SareRestoreVcpuProcessor(v);
    SpinLockAcquire(&spRestore, "&spRestore @ Core\\SerializationMon:480");
    AtomicWrite32(&SareVcpuRestored[v], 1);
    if (AtomicRead32(&SareVcpuWaitFlag) && AllRunningRestored())
        AtomicWrite32(&SareVcpuWaitFlag, 0);
    SpinLockRelease(&spRestore, "&spRestore @ Core\\SerializationMon:480");
    if (v == 0) {
        u32 others = RunningVcpusMask() & ~1u;
        if (others)
            SendVcpuSignal(VCPU_SIGNAL_STARTUP, others);
    }
    OutputToLog(0, "Vcpu # %u is restored. Waiting for other...", v);
    while (AtomicRead32(&SareVcpuWaitFlag))
        DelayVcpuExecution(1);
    OutputToLog(0, "Vcpu # %u is restored. Waiting for other...ok. Continue guest start.", v);
    if (v == 0)
        MonState.Param.uResume = 0;
}

void SareRendezvousRelease(bool releaseAll)
{
    SpinLockAcquire(&spRestore, "&spRestore @ Core\\SerializationMon:422");
    if (MonState.Param.uResume) {
        if (AtomicRead32(&SareVcpuWaitFlag) || releaseAll) {
            bool all = AllRunningRestored();
            if (releaseAll)
                SetAllRestored();
            if (all || releaseAll)
                AtomicWrite32(&SareVcpuWaitFlag, 0);
        }
    } else {
        AtomicWrite32(&SareVcpuWaitFlag, 0);
    }
    SpinLockRelease(&spRestore, "&spRestore @ Core\\SerializationMon:422");
}

u32 SareIsInvalidStatePossible() { return g_Snapshot.m_bInvalidStatePossible; }

} // namespace Mon
