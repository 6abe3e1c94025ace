// Logging into the ring shared with the host's log reader, with an optional
// echo to a 16550 serial port and a copy kept apart during abort reports.
#include "Core/Diag/Log.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/HostCall.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/Diag/LogState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/HostLink/ByteRing.h"

namespace Mon {

i32 g_LogLevel;

namespace {

// Prefix and text of one line; the line end and the terminator come on top.
constexpr u32 LOG_LINE_CAPACITY = 510;
// Below this much free space the host's reader is woken.
constexpr u32 LOG_LOW_FREE_BYTES = 0x10000;

constexpr u16 UART_IER = 1;
constexpr u16 UART_LSR = 5;
constexpr u8 UART_LSR_THRE = 0x20;   // transmitter holding register empty
constexpr u8 UART_LSR_TEMT = 0x40;   // transmitter empty
constexpr u16 PORT_DELAY = 0x80;
// A missing or stuck port costs this many status reads per wait, no more.
constexpr u32 UART_WAIT_READS = 10000;

i32 MaxI32(i32 a, i32 b) { return a > b ? a : b; }

void LogSerialWait(u16 base, u8 bits)
{
    for (u32 reads = 1;; reads++) {
        if ((HwIn8(base + UART_LSR) & bits) == bits || reads == UART_WAIT_READS)
            return;
        HwOut8(PORT_DELAY, 0);
    }
}

void LogSerialPut(u16 base, char c)
{
    LogSerialWait(base, UART_LSR_THRE);
    HwOut8(base, (u8)c);
}

void LogSerialEcho(u16 base, const char* line, u32 length)
{
    u8 ier = HwIn8(base + UART_IER);
    for (u32 i = 0; i < length; i++) {
        if (line[i] == '\n')
            LogSerialPut(base, '\r');
        LogSerialPut(base, line[i]);
    }
    LogSerialWait(base, UART_LSR_THRE | UART_LSR_TEMT);
    HwOut8(base + UART_IER, ier);
}

// Free bytes as writers see them: reservations in progress count as used.
u32 LogRingFreeBytes(LogRingState* state)
{
    ByteRing* ring = &state->Ring;
    u32 reserved = (u32)AtomicRead64(&ring->uReserve);
    return ring->uSize - ((reserved - ring->uReadPos) & ring->uPosMask);
}

} // namespace

i32 OutputToLogArgs(u32 flags, const char* fmt, va_list args)
{
    LogModuleState& log = MonState.Log;

    char line[LOG_LINE_CAPACITY + 2];
    u32 length = 0;
    if (log.bPrintVcpu && !(flags & LOG_NO_VCPU_PREFIX))
        length = (u32)snprintf(line, LOG_LINE_CAPACITY, "[%u]", GetCurrentVcpuNumber());
    int text = vsnprintf(line + length, LOG_LINE_CAPACITY - length, fmt, args);
    if (text > 0)
        length += (u32)text;   // a text that does not fit is dropped, the prefix stays
    if (!(flags & LOG_NO_LINE_END))
        line[length++] = '\n';
    line[length] = 0;

    if (log.uSerialPort)
        LogSerialEcho(log.uSerialPort, line, length);

    bool inHostCall = HpcIsActive();
    LogRingState* state = inHostCall ? log.pOpenState : log.pRingState;
    if (!state) {
        if (inHostCall)
            HpcReportFatal();
        return 0;
    }

    // A writer interrupted between reservation and publication would hold
    // back the committed position for every other writer.
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "OutputToLogArgs", __LINE__);
    u32 written = ByteRingWrite(&state->Ring, line, length);
    if (written != length)
        AtomicAdd32(&state->uLostBytes, length - written);
    LogRingState* copy = log.pAbortCopy;
    if (copy)
        ByteRingWrite(&copy->Ring, line, length);
    IrqOffRegionEnd(&region);

    bool lowOnSpace = LogRingFreeBytes(state) < LOG_LOW_FREE_BYTES;
    bool urgent = state->bSyncFlush || AtomicRead32(&log.uAbortCopyRefs);
    if (inHostCall) {
        if (lowOnSpace || urgent)
            HpcCallHost(HPC_CALLOUT_LOG_FLUSH);
    } else if (HwIrqEnabled() && (lowOnSpace || urgent)) {
        // With interrupts off the line waits for a later writer or the reader.
        if (log.iAsyncDevIndex == -1)
            log.iAsyncDevIndex = AsyncDevGetIndex(ASYNC_DEV_TYPE_LOG, 0);
        SendAsyncProcessActivate3(log.iAsyncDevIndex);
        if (lowOnSpace && urgent)
            SendLogFlush();
    }
    return (i32)written;
}

i32 (OutputToLog)(u32 flags, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    i32 written = OutputToLogArgs(flags, fmt, args);
    va_end(args);
    return written;
}

i32 (OutputToLogNoFlags)(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    i32 written = OutputToLogArgs(0, fmt, args);
    va_end(args);
    return written;
}

void LogFormatTscTime(char* buf, u32 size, u64 ticks)
{
    u64 ticksPerMs = GetTscFrequency() / 1000;
    u32 ms = ticksPerMs ? (u32)(ticks / ticksPerMs) : 0;
    if (snprintf(buf, size, "%u.%03u", ms / 1000, ms % 1000) < 0 && size)
        buf[size - 1] = 0;
}

void LogBuildTimedFormat(char* buf, u32 size, const char* fmt)
{
    LogFormatTscTime(buf, size, HwReadTsc() - MonState.Log.uStartTsc);
    size_t used = strlen(buf);
    strncat(buf, " sec. ", size - 1 - used);
    used = strlen(buf);
    strncat(buf, fmt, size - 1 - used);
}

void (OutputToLogWithTime)(u32 flags, const char* fmt, ...)
{
    char format[1024];
    LogBuildTimedFormat(format, sizeof format, fmt);
    va_list args;
    va_start(args, fmt);
    OutputToLogArgs(flags, format, args);
    va_end(args);
}

void LogOpenInit(LogRingState* hostState)
{
    LogModuleState& log = MonState.Log;
    log.pOpenState = hostState;
    log.iConfiguredLevel = (i32)SystemFlagGetU32("kernel.log.level", 0);
    g_LogLevel = log.iConfiguredLevel;
    // Without a host state, lines inside host calls end in the fatal report.
    if (!hostState)
        return;
    g_LogLevel = MaxI32(log.iConfiguredLevel, hostState->iLevel);
    hostState->bSyncFlush = (i32)SystemFlagGetU32("kernel.log.sync", 0);
}

void LogInit()
{
    LogModuleState& log = MonState.Log;
    log.bPrintVcpu = SystemFlagGetU32("kernel.print_vcpu", 0);
    log.uSerialPort = (u16)SystemFlagGetU32("kernel.log.serial", 0);
    log.uStartTsc = HwReadTsc();
    // Only lines outside host calls wake the reader, and none do before this.
    log.iAsyncDevIndex = -1;
    log.pRingState = static_cast<LogRingState*>(MonBufGetAddr(RING_LOG_BUFF_STATE, 0));
}

void LogUpdateLevel()
{
    LogModuleState& log = MonState.Log;
    LogRingState* state = log.pRingState;
    AtomicWriteRelaxed(&g_LogLevel, state ? MaxI32(log.iConfiguredLevel, state->iLevel) : log.iConfiguredLevel);
}

void LogAbortCopyBegin()
{
    LogModuleState& log = MonState.Log;
    if (AtomicAdd32(&log.uAbortCopyRefs, 1) != 0)
        return;
    auto* copy = static_cast<LogRingState*>(MonBufAllocRetry(MON_ABORT_BUFFER, 0));
    if (!copy)
        return;
    ByteRingInit(&copy->Ring, MonBufGetSize(MON_ABORT_BUFFER, 0) - (u32)sizeof(LogRingState));
    copy->uLostBytes = 0;
    copy->bSyncFlush = 0;
    log.pAbortCopy = copy;
}

void LogAbortCopyEnd()
{
    LogModuleState& log = MonState.Log;
    if (AtomicAdd32(&log.uAbortCopyRefs, (u32)-1) == 1)
        log.pAbortCopy = nullptr;   // its text stays for the host to fetch
    SendMonData(APP_CMD_SEND_MONDATA);
}

} // namespace Mon
