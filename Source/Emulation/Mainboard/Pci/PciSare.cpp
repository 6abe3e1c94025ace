// The PCI bus in the state image: the configuration address, each
// function's configuration space and MSI state, the chipset's windows. The
// functions are the start-up's: an image whose functions stand elsewhere is
// of another machine and is refused. Their resources follow the loaded
// configuration after the load.
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "Core/Sare/SareImage.h"
#include "Core/Sare/SareItem.h"
#include "Core/Diag/Diag.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

namespace {

// A word the image must hold as this machine has it.
u32 SameWordLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr)
{
    u32 value = 0, here;
    memcpy(&here, dest, 4);
    if (hdr->uLength != 4)
        return 0;
    memcpy(&value, saved, 4);
    if (value == here)
        return 1;
    OutputToLog(0, "The state image's %s is 0x%x, this machine's 0x%x", item->name, value, here);
    return 0;
}

const SareItem g_Emulate_PCI_Devices[] = {
    SARE_START(g_Emulate_PCI_Devices, nullptr, 0),
    SareClassField("PCIDevice_t::Address", offsetof(PCIDevice_t, Address), 4, ClassField, SameWordLoader),
    SARE_MEMBER(PCIDevice_t, ConfSpace),
    SARE_MEMBER(PCIDevice_t, msi),
    SareClassField("PCIDevice_t::msix.ctrl_reg", offsetof(PCIDevice_t, msix) + offsetof(PciMsixCache, ctrl_reg), 2),
    SARE_END(g_Emulate_PCI_Devices),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_PCI_Devices);

u32 PciSareBeforeResume()
{
    if (g_PciBus.NorthBase) {
        PCIeMemUnassign(g_PciBus.NorthBase);
        g_PciBus.NorthBase = 0;
    }
    return 0;
}

u32 PciSareAfterResume()
{
    PciAfterResume();
    return 0;
}

} // namespace

const SareItem g_Emulate_PCI[] = {
    SARE_START(g_Emulate_PCI, &g_PciBus, fSubSysBase),
    SareCallbackItem("PciBeforeResume", PciSareBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SARE_MEMBER(PciBusState, Confadd),
    SareClassField("MonState.Emulate.PCI.DevicesCounter", offsetof(PciBusState, DevicesCounter), 4, ClassField,
                   SameWordLoader),
    SareArray("g_Emulate_PCI_Devices", g_Emulate_PCI_Devices_array_element, PCI_MAX_DEVICES, sizeof(PCIDevice_t),
              fArrEmbedded, offsetof(PciBusState, Devices)),
    SARE_MEMBER(PciBusState, RST_CNTL),
    SARE_MEMBER(PciBusState, NorthBase),
    SareCallbackItem("PciAfterResume", PciSareAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_PCI),
};
static_assert(SareRecordCount(g_Emulate_PCI) == PCI_SARE_RECORDS);

} // namespace Mon
