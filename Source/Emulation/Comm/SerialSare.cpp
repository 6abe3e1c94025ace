// The serial ports in the state image: each UART's register file, which
// lives in its host-shared block, and the timer of its transmitter's empty
// interrupt; the rings start empty, and the host is kicked after the load.
#include <stddef.h>
#include "Emulation/Comm/Serial.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareTimer.h"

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

} // namespace

const SareItem g_Emulate_SerialState[] = {
    SARE_START(g_Emulate_SerialState, g_Uart, fSubSysBase),
    SareArray("g_SerialTimer", g_SerialTimer_array_element, UART_COUNT, sizeof(UART_STATE)),
    SareCallbackItem("SerialAfterResume", SerialAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_SerialState),
};
static_assert(SareRecordCount(g_Emulate_SerialState) == SERIAL_SARE_RECORDS);

} // namespace Mon
