// The serial ports: register file and interrupt logic in the monitor, the
// bytes in the host-shared rings. The UART has no FIFO of its own; the
// rings take that role.
#include "Emulation/Comm/Serial.h"
#include "Emulation/Comm/SerialRow.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mbox.h"
#include "Std/Runtime.h"
#include "Emulation/Mainboard/CmosState.h"

#define MON_SOURCE_FILE "Emulation\\Comm\\Serial"
#define UART_LOCK_SITE MON_LOCK_SITE_AT("&uart->lock", 736)

namespace Mon {

UART_STATE g_Uart[UART_COUNT];
u32 g_bSerialLoopback;

namespace {

constexpr u8 CMOS_SERIAL_PRESENT = 0x70;
constexpr u32 UART_CLOCK_HZ = 1843200;
constexpr u32 BYTE_TIME_SCALE = 8000000;
constexpr u8 UART_IIR_NONE = 1;
constexpr u8 UART_MSR_DELTAS = 0x0F;
constexpr u8 UART_MSR_LINES = 0xF0;
constexpr u8 UART_MCR_MODEM_OUTPUTS = 0x0F;
constexpr u8 UART_LSR_READ_CLEARS = UART_LSR_OE | UART_LSR_FE | UART_LSR_BI;
constexpr u8 UART_LSR_TX_EMPTY = UART_LSR_THRE | UART_LSR_TEMT;
constexpr u8 UART_LSR_AT_INIT = UART_LSR_TX_EMPTY;

const char* const UART_NAMES[UART_COUNT] = {"uart0", "uart1", "uart2", "uart3"};

UART_STATE& Uart(u32 i) { return g_Uart[i]; }

void Lock(UART_STATE& u) { SpinLockAcquire(&u.lock, UART_LOCK_SITE); }
void Unlock(UART_STATE& u) { SpinLockRelease(&u.lock, UART_LOCK_SITE); }

bool Configured(u32 i) { return DeviceConfigU32(MonState.DeviceConfig, DEVCFG_SERIAL_PORTS + 4 * i) != 0; }
bool Loopback(const UartSharedBlock* b) { return g_bSerialLoopback || (b->MCR & UART_MCR_LOOPBACK); }
bool Attached(const UartSharedBlock* b) { return AtomicRead32(&b->bHostAttached) != 0; }
bool TxFull(UartSharedBlock* b) { return ElementRingFree(&b->TxRing) == 0; }

// The interrupt rule: raised while an enabled source is pending and OUT2
// is set, lowered when none is; clearing OUT2 alone leaves the line.
u32 UpdateIrq(UART_STATE& u)
{
    const UartSharedBlock* b = u.block;
    if (!(b->IER & b->Pending)) {
        PicLowerIrq(&u.Int);
        return 0;
    }
    return (b->MCR & UART_MCR_OUT2) ? PicRaiseIrq(&u.Int) : 0;
}

void SetPending(UART_STATE& u, u8 bits)
{
    u.block->Pending |= bits;
    UpdateIrq(u);
}

void ClearPending(UART_STATE& u, u8 bits)
{
    u.block->Pending &= (u8)~bits;
    UpdateIrq(u);
}

void TxEmpty(UART_STATE& u)
{
    u.block->LSR |= UART_LSR_TX_EMPTY;
    SetPending(u, UART_PENDING_TX);
}

// Changed bits a register write set, for the kick after the lock.
void MarkChanged(UartSharedBlock* b, u32 bits, u32* kick)
{
    AtomicOr32(&b->uChanged, bits);
    *kick = 1;
}

void Kick(UART_STATE& u)
{
    if (Attached(u.block))
        SendAsyncProcessActivate3(u.iAsyncDev);
}

void InjectBreak(UART_STATE& u)
{
    UartSharedBlock* b = u.block;
    b->LSR = (u8)((b->LSR | UART_LSR_BI | UART_LSR_FE) & ~UART_LSR_TX_EMPTY);
    if (b->uLoopbackCount++ == 0) {
        b->uLoopbackByte = 0;
        b->LSR |= UART_LSR_DR;
    }
    SetPending(u, UART_PENDING_RX | UART_PENDING_LINE);
    ClearPending(u, UART_PENDING_TX);
}

u8 ReceiveByte(UART_STATE& u)
{
    UartSharedBlock* b = u.block;
    if (b->uLoopbackCount) {
        const u8 value = --b->uLoopbackCount == 0 ? b->uLoopbackByte : 0;
        TxEmpty(u);
        b->LSR &= (u8)~UART_LSR_DR;
        ClearPending(u, UART_PENDING_RX);
        return value;
    }
    const u32 filled = ElementRingFilled(&b->RxRing);
    if (!filled)
        return 0;
    if (u.bPipeHack) {
        u.bPipeHack = 0;
        u8 skipped;
        for (u32 i = 1; i < filled; i++)
            ElementRingGet(&b->RxRing, &skipped, 1);
    }
    u8 value = 0;
    ElementRingGet(&b->RxRing, &value, 1);
    if (!ElementRingFilled(&b->RxRing)) {
        b->LSR &= (u8)~UART_LSR_DR;
        ClearPending(u, UART_PENDING_RX);
    }
    return value;
}

u8 InterruptIdentity(u8 sources)
{
    if (sources & UART_PENDING_LINE)
        return 6;
    if (sources & UART_PENDING_RX)
        return 4;
    if (sources & UART_PENDING_TX)
        return 2;
    if (sources & UART_PENDING_MODEM)
        return 0;
    return UART_IIR_NONE;
}

u8 ReadRegister(UART_STATE& u, u32 reg)
{
    UartSharedBlock* b = u.block;
    switch (reg) {
    case UART_REG_DATA:
        return (b->LCR & UART_LCR_DLAB) ? b->DLL : ReceiveByte(u);
    case UART_REG_IER:
        return (b->LCR & UART_LCR_DLAB) ? b->DLM : b->IER;
    case UART_REG_IIR:
        b->IIR = InterruptIdentity(b->IER & b->Pending);
        ClearPending(u, UART_PENDING_TX);
        return b->IIR;
    case UART_REG_LCR:
        return b->LCR;
    case UART_REG_MCR:
        return b->MCR;
    case UART_REG_LSR: {
        const u8 value = b->LSR;
        b->LSR &= (u8)~UART_LSR_READ_CLEARS;
        ClearPending(u, UART_PENDING_LINE);
        return value;
    }
    case UART_REG_MSR: {
        const u8 value = b->MSR;
        b->MSR &= (u8)~UART_MSR_DELTAS;
        ClearPending(u, UART_PENDING_MODEM);
        return value;
    }
    default:
        return b->SCR;
    }
}

void StartTransferEnd(UART_STATE& u, u32* kick)
{
    const u32 delay = AtomicRead32(&u.block->uTransferEndDelay);
    if (delay) {
        StartTimer(&u.transfer_end_timer, delay, 0);
        return;
    }
    // No quiet time to wait for: the bytes are handed over at once.
    MarkChanged(u.block, UART_CHANGED_TX_DATA, kick);
}

void Transmit(UART_STATE& u, u8 value, u32* kick)
{
    UartSharedBlock* b = u.block;
    if (Loopback(b)) {
        b->uLoopbackByte = value;
        b->uLoopbackCount = 1;
        b->LSR |= UART_LSR_DR;
        SetPending(u, UART_PENDING_RX);
        return;
    }
    if (!Attached(b)) {
        TxEmpty(u);
        return;
    }
    if (TxFull(b))
        OutputToLog(0, "PANIC@65.5");
    const u8 bits = (u8)(5 + (b->LCR & UART_LCR_WORD_LENGTH));
    const u8 byte = (u8)(value & ((1u << bits) - 1));
    ElementRingPut(&b->TxRing, &byte, 1);
    if (AtomicRead32(&b->bPaced))
        b->uPacedCount++;
    if (!TxFull(b)) {
        TxEmpty(u);
        StartTransferEnd(u, kick);
        return;
    }
    StopTimer(&u.transfer_end_timer);
    b->LSR &= (u8)~UART_LSR_TX_EMPTY;
    ClearPending(u, UART_PENDING_TX);
    MarkChanged(b, UART_CHANGED_TX_DATA, kick);
}

void WriteLineControl(UART_STATE& u, u8 value, u32* kick)
{
    UartSharedBlock* b = u.block;
    const u8 old = b->LCR;
    if ((old ^ value) & ~UART_LCR_DLAB)
        MarkChanged(b, UART_CHANGED_LINE, kick);
    if ((old & UART_LCR_DLAB) && !(value & UART_LCR_DLAB)) {
        const u32 divisor16 = (u32)b->DLM * 4096 + (u32)b->DLL * 16;
        if (divisor16) {
            b->uBaud = UART_CLOCK_HZ / divisor16;
            AtomicWrite32(&b->uByteTime, BYTE_TIME_SCALE / b->uBaud);
        }
        MarkChanged(b, UART_CHANGED_BAUD, kick);
    }
    b->LCR = value;
    if (Loopback(b) && (value & UART_LCR_BREAK))
        InjectBreak(u);
}

void WriteModemControl(UART_STATE& u, u8 value, u32* kick)
{
    UartSharedBlock* b = u.block;
    const u8 diff = b->MCR ^ value;
    u8 modemDiff = diff;
    b->MCR = value;
    if ((diff & UART_MCR_LOOPBACK) && !g_bSerialLoopback) {
        if (value & UART_MCR_LOOPBACK) {
            if (b->LCR & UART_LCR_BREAK)
                InjectBreak(u);
        } else {
            StoreFence();
            AtomicWrite32(&b->RxRing.uReadPos, AtomicRead32(&b->RxRing.uWritePos));
            AtomicWrite32(&b->uHostEvents, 0);
            b->uLoopbackCount = 0;
            modemDiff |= UART_MCR_DTR | UART_MCR_RTS;
        }
    }
    if (Loopback(b)) {
        const u8 lines = (u8)((value & UART_MCR_MODEM_OUTPUTS) << 4);
        const u8 changed = (u8)((b->MSR & UART_MSR_LINES) ^ lines);
        if (changed)
            b->Pending |= UART_PENDING_MODEM;
        b->MSR = (u8)(lines | (changed >> 4));
        UpdateIrq(u);
        return;
    }
    if (modemDiff & (UART_MCR_DTR | UART_MCR_RTS))
        MarkChanged(b, UART_CHANGED_MODEM, kick);
    if ((diff & UART_MCR_OUT2) && (value & UART_MCR_OUT2) && (b->LSR & UART_LSR_THRE))
        SetPending(u, UART_PENDING_TX);
}

void WriteRegister(UART_STATE& u, u32 reg, u8 value, u32* kick)
{
    UartSharedBlock* b = u.block;
    switch (reg) {
    case UART_REG_DATA:
        if (b->LCR & UART_LCR_DLAB)
            b->DLL = value;
        else
            Transmit(u, value, kick);
        break;
    case UART_REG_IER:
        if (b->LCR & UART_LCR_DLAB) {
            b->DLM = value;
            break;
        }
        if ((value & ~b->IER & UART_PENDING_TX) && (b->LSR & UART_LSR_THRE))
            b->Pending |= UART_PENDING_TX;
        b->IER = value;
        UpdateIrq(u);
        break;
    case UART_REG_LCR:
        WriteLineControl(u, value, kick);
        break;
    case UART_REG_MCR:
        WriteModemControl(u, value, kick);
        break;
    case UART_REG_SCR:
        b->SCR = value;
        break;
    default:
        break;
    }
}

void InitUart(u32 i, const u32 irqs[UART_COUNT], u16 levelFlag[UART_COUNT])
{
    UART_STATE& u = Uart(i);
    u8* area = static_cast<u8*>(g_MonBufPtrs.pAsync);
    u.block = SerialSharedBlock(area, i);
    UartSharedBlock* b = u.block;
    b->uNumber = (u8)i;
    u.iAsyncDev = -1;
    u.bPipeHack = SystemFlagGetU32("devices.serial.pipe_WinDBG_Hack", 0);
    SpinLockInit(&u.lock, UART_LOCK_SITE);
    if (Configured(i)) {
        u.iAsyncDev = AsyncDevGetIndex(ASYNC_DEV_TYPE_COM, (u16)i);
        if (u.iAsyncDev < 0)
            MON_ABORT("Failed to get serial (idx=%u) adev.", i);
        g_CmosState.aRegisters[CMOS_SERIAL_PRESENT + i] = 1;
        MboxSetValue(MBOX_SERIAL1 + i, 1);
        DevIrqInitSource(&u.Int, irqs[i], UART_NAMES[i]);
        DevIrqRegister(&u.Int, levelFlag[i]);
        IoPortClaimRange(SERIAL_OWNER, SERIAL_CLAIMS[i]);
        InitTimer(&u.post_irq_timer, ComPostInterruptCallback, i, b->uByteTime, "ComPostInterrupt");
        InitTimer(&u.transfer_end_timer, ComTransferEndCallback, i, b->uTransferEndDelay, "ComTransferEnd");
    }
    b->LSR = UART_LSR_AT_INIT;
    b->IIR = UART_IIR_NONE;
    b->DLL = 1;
    ElementRingInit(&b->TxRing, UART_RING_BYTES, 1);
    ElementRingInit(&b->RxRing, UART_RING_BYTES, 1);
}

} // namespace

IoPortStatus SerialPortRead(u16 port, u32, u64, void* data, void* context)
{
    UART_STATE& u = *static_cast<UART_STATE*>(context);
    Lock(u);
    *static_cast<u8*>(data) = ReadRegister(u, port & 7u);
    Unlock(u);
    return IOPORT_DONE;
}

IoPortStatus SerialPortWrite(u16 port, u32, u64, void* data, void* context)
{
    UART_STATE& u = *static_cast<UART_STATE*>(context);
    u32 kick = 0;
    Lock(u);
    WriteRegister(u, port & 7u, *static_cast<const u8*>(data), &kick);
    Unlock(u);
    if (kick)
        Kick(u);
    return IOPORT_DONE;
}

void SerialProcessHostEvent(u32 port)
{
    // Before the start-up, and for a UART the machine lacks, nothing is there.
    if (port >= UART_COUNT || !Uart(port).block || Uart(port).iAsyncDev < 0)
        return;
    UART_STATE& u = Uart(port);
    UartSharedBlock* b = u.block;
    const u32 events = AtomicXchg32(&b->uHostEvents, 0);
    if (!events || Loopback(b))
        return;
    Lock(u);
    if ((events & UART_EVENT_TX_ROOM) && !TxFull(b)) {
        const u64 delay = (u64)b->uPacedCount * AtomicRead32(&b->uByteTime);
        if (AtomicRead32(&b->bPaced) && delay) {
            StartTimer(&u.post_irq_timer, delay, 0);
            b->uPacedCount = 0;
        } else {
            // Nothing paced is in flight: the transmitter is empty now.
            b->uPacedCount = 0;
            TxEmpty(u);
        }
    }
    if (events & UART_EVENT_RX_DATA) {
        b->LSR |= UART_LSR_DR;
        b->Pending |= UART_PENDING_RX;
    }
    if (events & UART_EVENT_LINE)
        b->Pending |= UART_PENDING_LINE;
    if (events & UART_EVENT_MODEM)
        b->Pending |= UART_PENDING_MODEM;
    UpdateIrq(u);
    Unlock(u);
}

u32 ComTransferEndCallback(u64, u64 uart)
{
    UART_STATE& u = Uart((u32)uart);
    if (Attached(u.block)) {
        AtomicOr32(&u.block->uChanged, UART_CHANGED_TX_DATA);
        Kick(u);
    }
    return 0;
}

u32 ComPostInterruptCallback(u64, u64 uart)
{
    UART_STATE& u = Uart((u32)uart);
    if (!Attached(u.block) || TxFull(u.block))
        return 0;
    Lock(u);
    u.block->LSR |= UART_LSR_TX_EMPTY;
    u.block->Pending |= UART_PENDING_TX;
    const u32 reached = UpdateIrq(u);
    Unlock(u);
    return reached;
}

namespace {

// A UART as the reset line leaves it: no interrupt enabled or pending, the
// modem outputs and loopback off, the line settings cleared and the divisor
// back at its start-up value; the host hears of the line it now has. The
// bytes already in the rings stay: the cable is the host's.
void ResetUart(UART_STATE& u)
{
    UartSharedBlock* b = u.block;
    u32 kick = 0;
    StopTimer(&u.post_irq_timer);
    StopTimer(&u.transfer_end_timer);
    Lock(u);
    WriteModemControl(u, 0, &kick);
    b->DLL = 1;
    b->DLM = 0;
    b->LCR |= UART_LCR_DLAB;
    WriteLineControl(u, 0, &kick);
    b->IER = 0;
    b->Pending = 0;
    b->IIR = UART_IIR_NONE;
    b->LSR = UART_LSR_AT_INIT;
    b->MSR &= UART_MSR_LINES;
    b->uPacedCount = 0;
    b->uLoopbackCount = 0;
    UpdateIrq(u);
    Unlock(u);
    if (kick)
        Kick(u);
}

} // namespace

void SerialMachineReset()
{
    for (UART_STATE& u : g_Uart)
        if (u.iAsyncDev >= 0 && u.block)
            ResetUart(u);
}

void SerialInit()
{
    g_bSerialLoopback = SystemFlagGetU32("devices.serial.loopback", 0);
    for (UART_STATE& u : g_Uart)
        u.iAsyncDev = -1;
    // Without the host's area there is nowhere for the bytes to go.
    if (!g_MonBufPtrs.pAsync)
        return;
    const bool high = Configured(2) || Configured(3);
    const u32 irqs[UART_COUNT] = {high ? 11u : 4u, high ? 10u : 3u, 4, 3};
    u16 levels[UART_COUNT] = {high ? DEVIRQ_LEVEL : DEVIRQ_EDGE, high ? DEVIRQ_LEVEL : DEVIRQ_EDGE, DEVIRQ_EDGE,
                              DEVIRQ_EDGE};
    for (u32 i = 0; i < UART_COUNT; i++)
        InitUart(i, irqs, levels);
}

u32 SerialAfterResume()
{
    for (u32 i = 0; i < UART_COUNT; i++) {
        UART_STATE& u = Uart(i);
        UartSharedBlock* b = u.block;
        if (!b)
            continue;
        // The host learns the line settings the image brought back.
        const u32 divisor16 = (u32)b->DLM * 4096 + (u32)b->DLL * 16;
        if (divisor16) {
            b->uBaud = UART_CLOCK_HZ / divisor16;
            AtomicWrite32(&b->uByteTime, BYTE_TIME_SCALE / b->uBaud);
        }
        if (u.iAsyncDev < 0)
            continue;
        u32 kick = 0;
        MarkChanged(b, UART_CHANGED_LINE | UART_CHANGED_MODEM | UART_CHANGED_BAUD, &kick);
        Kick(u);
        // The line and the modem status are news to the guest's driver, and
        // the interrupt line follows the loaded registers.
        AtomicOr32(&b->uHostEvents, UART_EVENT_LINE | UART_EVENT_MODEM);
        SerialProcessHostEvent(i);
    }
    return 0;
}

void SerialUninit(u32 keepFirst)
{
    for (u32 i = keepFirst ? 1 : 0; i < UART_COUNT; i++) {
        UART_STATE& u = Uart(i);
        if (u.iAsyncDev < 0)
            continue;
        StopTimer(&u.transfer_end_timer);
        StopTimer(&u.post_irq_timer);
        DevIrqUnregister(&u.Int);
        IoPortReleaseRange(SERIAL_OWNER, UART_PORT_BASES[i], UART_PORTS);
    }
}

} // namespace Mon
