// The AHCI controller in the state image: per HBA its masks, its window's
// place and its interrupt source, per port its state. The register files
// travel with ASYNC_MEMORY; the INT 13h drives are registered again before
// the load and the power state applied again after it.
#include "Emulation/Mainboard/ahci/AhciRow.h"
#include "Emulation/Mainboard/ahci/AhciInt13.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareLoaders.h"
#include <stddef.h>

namespace Mon {

namespace {

// A loaded port indexes the register file and the shared words by its
// numbers, and its state selects a step.
u32 PortLoaded(u32, void* base, u32)
{
    const HBA_PORT_VARS* v = static_cast<const HBA_PORT_VARS*>(base);
    return !v || (v->port_no < AHCI_MAX_PORTS && v->hba_no < AHCI_HBAS && v->curr_state <= AHCI_PORT_ERROR);
}

u32 HbaLoaded(u32, void* base, u32)
{
    const AHCI_HBA* h = static_cast<const AHCI_HBA*>(base);
    return !h || h->nr_ports <= AHCI_MAX_PORTS;
}

const SareItem g_Emulate_Ahci_hba_vars[] = {
    SARE_START_CHECKED(g_Emulate_Ahci_hba_vars, nullptr, 0, PortLoaded),
    SARE_MEMBER(HBA_PORT_VARS, port_no),
    SARE_MEMBER(HBA_PORT_VARS, hba_no),
    SARE_MEMBER(HBA_PORT_VARS, curr_state),
    SARE_END(g_Emulate_Ahci_hba_vars),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_Ahci_hba_vars);

const SareItem g_Emulate_Ahci_hba_single[] = {
    SARE_START_CHECKED(g_Emulate_Ahci_hba_single, nullptr, 0, HbaLoaded),
    SARE_MEMBER(AHCI_HBA, rst_state),
    SARE_MEMBER(AHCI_HBA, nr_ports),
    SARE_MEMBER(AHCI_HBA, nr_portsc_mask),
    SARE_MEMBER(AHCI_HBA, nr_portse_mask),
    SARE_MEMBER(AHCI_HBA, base_corr),
    SARE_MEMBER(AHCI_HBA, ABAR_addr),
    // Routed when the function was created: the image holds them as this
    // machine has them.
    SareClassField("AHCI_HBA::irq.PicInt", offsetof(AHCI_HBA, irq.PicInt), 4, ClassField, SareSameWordLoader),
    SareClassField("AHCI_HBA::irq.PicMask", offsetof(AHCI_HBA, irq.PicMask), 4, ClassField, SareSameWordLoader),
    SareClassField("AHCI_HBA::irq.ApicInt", offsetof(AHCI_HBA, irq.ApicInt), 4, ClassField, SareSameWordLoader),
    SareClassField("AHCI_HBA::irq.ApicMask", offsetof(AHCI_HBA, irq.ApicMask), 4, ClassField, SareSameWordLoader),
    SareArray("g_Emulate_Ahci_hba_vars", g_Emulate_Ahci_hba_vars_array_element, AHCI_MAX_PORTS,
              sizeof(HBA_PORT_VARS), fArrEmbedded, offsetof(AHCI_HBA, vars)),
    SARE_END(g_Emulate_Ahci_hba_single),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_Ahci_hba_single);

u32 BeforeResume()
{
    AhciRegisterInt13Backends();
    return 0;
}

u32 AfterResume()
{
    AhciAfterResume();
    return 0;
}

} // namespace

const SareItem g_Emulate_Ahci[] = {
    SARE_START(g_Emulate_Ahci, &g_Ahci, fSubSysBase),
    SareArray("g_Emulate_Ahci_hba_single", g_Emulate_Ahci_hba_single_array_element, AHCI_HBAS, sizeof(AHCI_HBA),
              fArrEmbedded, offsetof(AhciState, Hba)),
    SareCallbackItem("AhciRegisterInt13Backends", BeforeResume, SARE_PHASE_BEFORE_RESUME),
    SareCallbackItem("AhciAfterResume", AfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_Ahci),
};
static_assert(SareRecordCount(g_Emulate_Ahci) == AHCI_SARE_RECORDS);

} // namespace Mon
