// The serial ports COM1-COM4: 16550-style register files whose bytes go to
// and come from the host's serial worker through byte rings in the
// host-shared UART blocks of ASYNC_MEMORY.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/HostLink/ElementRingState.h"
#include "Core/Time/VirtTimeState.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

constexpr u32 UART_COUNT = 4;
constexpr u32 UART_RING_BYTES = 4096;
constexpr u32 UART_BLOCK_OFFSET = 0x13BA4;
constexpr u32 UART_BLOCK_STRIDE = 0x2060;

// Registers (port & 7).
enum UartRegister : u32 {
    UART_REG_DATA = 0,       // RBR / THR, DLL with DLAB
    UART_REG_IER = 1,        // DLM with DLAB
    UART_REG_IIR = 2,        // FCR on write
    UART_REG_LCR = 3,
    UART_REG_MCR = 4,
    UART_REG_LSR = 5,
    UART_REG_MSR = 6,
    UART_REG_SCR = 7,
};

constexpr u8 UART_LCR_WORD_LENGTH = 0x03;
constexpr u8 UART_LCR_BREAK = 0x40;
constexpr u8 UART_LCR_DLAB = 0x80;
constexpr u8 UART_MCR_DTR = 0x01;
constexpr u8 UART_MCR_RTS = 0x02;
constexpr u8 UART_MCR_OUT2 = 0x08;
constexpr u8 UART_MCR_LOOPBACK = 0x20;
constexpr u8 UART_LSR_DR = 0x01;
constexpr u8 UART_LSR_OE = 0x02;
constexpr u8 UART_LSR_FE = 0x08;
constexpr u8 UART_LSR_BI = 0x10;
constexpr u8 UART_LSR_THRE = 0x20;
constexpr u8 UART_LSR_TEMT = 0x40;

// Pending interrupt sources, in IER's bit order.
constexpr u8 UART_PENDING_RX = 0x1;
constexpr u8 UART_PENDING_TX = 0x2;
constexpr u8 UART_PENDING_LINE = 0x4;
constexpr u8 UART_PENDING_MODEM = 0x8;

// Host event word.
constexpr u32 UART_EVENT_TX_ROOM = 0x1;
constexpr u32 UART_EVENT_RX_DATA = 0x2;
constexpr u32 UART_EVENT_LINE = 0x8;
constexpr u32 UART_EVENT_MODEM = 0x10;

// Changed word.
constexpr u32 UART_CHANGED_TX_DATA = 0x1;
constexpr u32 UART_CHANGED_LINE = 0x2;
constexpr u32 UART_CHANGED_MODEM = 0x4;
constexpr u32 UART_CHANGED_BAUD = 0x8;

// Host-shared: one per UART in ASYNC_MEMORY.
struct UartSharedBlock {
    u8 IER;
    u8 IIR;
    u8 LCR;
    u8 MCR;
    u8 LSR;
    u8 MSR;
    u8 SCR;
    u8 Pending;
    u8 DLL;
    u8 DLM;
    u8 uNumber;
    u8 uLoopbackByte;
    u8 uLoopbackCount;
    u8 _rsv0D[3];
    u32 uBaud;
    volatile u32 bPaced;
    volatile u32 uHostEvents;
    volatile u32 uChanged;
    volatile u32 uTransferEndDelay;    // microseconds
    volatile u32 uByteTime;            // microseconds
    u32 uPacedCount;
    volatile u32 bHostAttached;
    ElementRing TxRing;
    u8 aTx[UART_RING_BYTES];
    ElementRing RxRing;
    u8 aRx[UART_RING_BYTES];
};
MON_CHECK_OFFSET(UartSharedBlock, uNumber, 0x0A);
MON_CHECK_OFFSET(UartSharedBlock, uBaud, 0x10);
MON_CHECK_OFFSET(UartSharedBlock, uHostEvents, 0x18);
MON_CHECK_OFFSET(UartSharedBlock, bHostAttached, 0x2C);
MON_CHECK_OFFSET(UartSharedBlock, TxRing, 0x30);
MON_CHECK_OFFSET(UartSharedBlock, RxRing, 0x1048);
MON_CHECK_SIZE(UartSharedBlock, UART_BLOCK_STRIDE);

struct UART_STATE {
    UartSharedBlock* block;
    SpinLock lock;
    SysTimer transfer_end_timer;    // "ComTransferEnd"
    SysTimer post_irq_timer;        // "ComPostInterrupt"
    DevIrqInfo Int;
    i32 iAsyncDev;                  // -1: the UART is absent
    u32 bPipeHack;                  // "devices.serial.pipe_WinDBG_Hack", used once
};

extern UART_STATE g_Uart[UART_COUNT];
// "devices.serial.loopback": every UART loops its output back.
extern u32 g_bSerialLoopback;

void SerialInit();
// The UARTs the machine has, as the reset line leaves them.
void SerialMachineReset();
// After a load: the restored line settings go to the host. 0.
u32 SerialAfterResume();
struct SareItem;
// The ports' state-image table and its record count.
constexpr u32 SERIAL_SARE_RECORDS = 3;
// The state image's getters of a UART's interrupt source: its lines and
// bits (index below UART_COUNT, else the monitor aborts).
void* GetUartPicInt(u32 uart);
void* GetUartPicMask(u32 uart);
void* GetUartApicInt(u32 uart);
void* GetUartApicMask(u32 uart);
extern const SareItem g_Emulate_SerialState[SERIAL_SARE_RECORDS + 2];
void SerialUninit(u32 keepFirst);
IoPortStatus SerialPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus SerialPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
// The host's serial worker has news for a port (event bits 10 to 13).
void SerialProcessHostEvent(u32 port);
u32 ComTransferEndCallback(u64 now, u64 uart);
u32 ComPostInterruptCallback(u64 now, u64 uart);

constexpr u16 UART_PORT_BASES[UART_COUNT] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

inline UartSharedBlock* SerialSharedBlock(u8* asyncArea, u32 uart)
{
    return reinterpret_cast<UartSharedBlock*>(asyncArea + UART_BLOCK_OFFSET + UART_BLOCK_STRIDE * uart);
}

} // namespace Mon
