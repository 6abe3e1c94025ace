// The serial ports in the state image: each UART's register file, which
// lives in its host-shared block, the timer of its transmitter's empty
// interrupt and the lines its interrupt source drives; the rings start
// empty, and the host is kicked after the load.
#include <stddef.h>
#include "Emulation/Comm/Serial.h"
#include "Core/Sare/SareEngine.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareTimer.h"
#include "Diag.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

namespace {

// The register bytes and the baud rate at the start of the shared block.
constexpr u32 UART_SAVED_BYTES = offsetof(UartSharedBlock, bPaced);

const SareItem g_SerialTimer[] = {
    SARE_START(g_SerialTimer, nullptr, 0),
    {.iType = ClassFieldPtrPtr, .uSize = UART_SAVED_BYTES, .iOff = offsetof(UART_STATE, block),
     .name = "UART_STATE::block"},
    // A paced transmitter's empty interrupt is still to come.
    SARE_TIMER(UART_STATE, post_irq_timer),
    SARE_END(g_SerialTimer),
};
SARE_ARRAY_ELEMENT_TABLE(g_SerialTimer);

// A load puts each UART's saved lines here: the start-up routed the live
// ones, so an image must hold the same.
u32 g_UartLinesLoaded[UART_COUNT][4];

// A loaded line or bit other than this machine's would raise another
// device's interrupt or index past the lines: the load fails, and the
// source keeps its own.
u32 UartLinesLoaded(u32 index, void* base, u32)
{
    if (index >= UART_COUNT || !base)
        return 1;
    u32* loaded = g_UartLinesLoaded[index];
    const u32* here = &g_Uart[index].Int.PicInt;
    const bool same = !memcmp(loaded, here, sizeof g_UartLinesLoaded[index]);
    if (!same)
        OutputToLog(0, "The state image's COM%u is IRQ %u bit 0x%x, IOAPIC IRQ %u bit 0x%x; this machine's IRQ %u "
                       "bit 0x%x, IOAPIC IRQ %u bit 0x%x",
                    index + 1, loaded[0], loaded[1], loaded[2], loaded[3], here[0], here[1], here[2], here[3]);
    memset(loaded, 0, sizeof g_UartLinesLoaded[index]);
    return same;
}

const SareItem g_UART_IrqRequest[] = {
    SARE_START_CHECKED(g_UART_IrqRequest, nullptr, 0, UartLinesLoaded),
    SareDynField("UART_STATE::Int.PicInt", GetUartPicInt, 4),
    SareDynField("UART_STATE::Int.PicMask", GetUartPicMask, 4),
    SareDynField("UART_STATE::Int.ApicInt", GetUartApicInt, 4),
    SareDynField("UART_STATE::Int.ApicMask", GetUartApicMask, 4),
    SARE_END(g_UART_IrqRequest),
};
SARE_ARRAY_ELEMENT_TABLE(g_UART_IrqRequest);

static_assert(offsetof(DevIrqInfo, ApicMask) - offsetof(DevIrqInfo, PicInt) == 3 * sizeof(u32));

// Word k of the source's four (PicInt, PicMask, ApicInt, ApicMask): the
// live one for a save, its slot for a load.
u32* UartLine(u32 i, u32 k, const char* panic)
{
    if (i >= UART_COUNT)
        MON_ABORT("%s", panic);
    return SareLoadInProgress() ? &g_UartLinesLoaded[i][k] : &g_Uart[i].Int.PicInt + k;
}

} // namespace

void* GetUartPicInt(u32 i) { return UartLine(i, 0, "PANIC@47.6uart_pic_int"); }
void* GetUartPicMask(u32 i) { return UartLine(i, 1, "PANIC@47.6uart_pic_mask"); }
void* GetUartApicInt(u32 i) { return UartLine(i, 2, "PANIC@47.6uart_apic_int"); }
void* GetUartApicMask(u32 i) { return UartLine(i, 3, "PANIC@47.6uart_apic_mask"); }

const SareItem g_Emulate_SerialState[] = {
    SARE_START(g_Emulate_SerialState, g_Uart, fSubSysBase),
    SareArray("g_SerialTimer", g_SerialTimer_array_element, UART_COUNT, sizeof(UART_STATE)),
    SareCallbackItem("SerialAfterResume", SerialAfterResume, SARE_PHASE_AFTER_RESUME),
    SareArray("g_UART_IrqRequest", g_UART_IrqRequest_array_element, UART_COUNT, sizeof(UART_STATE)),
    SARE_END(g_Emulate_SerialState),
};
static_assert(SareRecordCount(g_Emulate_SerialState) == SERIAL_SARE_RECORDS);

} // namespace Mon
