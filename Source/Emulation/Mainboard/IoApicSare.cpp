// The IOAPIC in the state image: the register file, the selected register
// and each pin's asserting sources.
#include "Emulation/Mainboard/IoApicRow.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

const SareItem g_Emulate_IOAPIC[] = {
    SARE_START(g_Emulate_IOAPIC, &g_IoApicState, fSubSysBase),
    SARE_MEMBER(IOAPIC_STATE, uiIndex),
    SARE_MEMBER(IOAPIC_STATE, uiData),
    SARE_MEMBER(IOAPIC_STATE, IRQAssert),
    SARE_MEMBER(IOAPIC_STATE, EOI),
    SARE_MEMBER(IOAPIC_STATE, Registers),
    SARE_MEMBER(IOAPIC_STATE, uiCurrentAddress),
    SARE_MEMBER(IOAPIC_STATE, uiActiveIRQ),
    SARE_END(g_Emulate_IOAPIC),
};
static_assert(SareRecordCount(g_Emulate_IOAPIC) == IOAPIC_SARE_RECORDS);

} // namespace Mon
