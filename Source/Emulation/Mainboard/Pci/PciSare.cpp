// The PCI bus in the state image: the configuration address, each
// function's configuration space, MSI state and MSI-X table, the chipset's
// windows. The functions are the start-up's: an image whose functions
// stand elsewhere is of another machine and is refused. Their resources
// follow the loaded configuration after the load.
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Core/Sare/SareImage.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareLoaders.h"
#include "Core/Diag/Diag.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

namespace {

// The MSI-X table is the start-up's, one page with room for the entries
// the function was made with: a loaded control word or capability that
// names another table size would let the guest index past it.
u32 MsixControlLoaded(u32 index, void* dest, u32)
{
    auto* dev = (PCIDevice_t*)((u8*)dest - offsetof(PCIDevice_t, msix) - offsetof(PciMsixCache, ctrl_reg));
    const PCI_MSIX_TABLE* t = dev->msix.table;
    if (!t)
        return 1;
    const u32 cap = dev->msix.cap_off;
    const u32 control = PciConfRead(dev, cap + 2, 2);
    const u32 entries = (dev->msix.ctrl_reg & MSIX_CTRL_TABLE_SIZE) + 1u;
    if (PciConfRead(dev, cap, 1) == CAP_ID_MSIX && entries == t->nvecs &&
        (control & MSIX_CTRL_TABLE_SIZE) == (dev->msix.ctrl_reg & MSIX_CTRL_TABLE_SIZE))
        return 1;
    OutputToLog(0, "MSI-X of PCI function %u: capability 0x%x at 0x%x with %u entries in the state image, %u here",
                index, PciConfRead(dev, cap, 1), cap, entries, t->nvecs);
    return 0;
}

const SareItem g_Emulate_PCI_Devices[] = {
    SARE_START(g_Emulate_PCI_Devices, nullptr, 0),
    SareClassField("PCIDevice_t::Address", offsetof(PCIDevice_t, Address), 4, ClassField, SareSameWordLoader),
    SARE_MEMBER(PCIDevice_t, ConfSpace),
    SARE_MEMBER(PCIDevice_t, msi),
    SareClassField("PCIDevice_t::msix.ctrl_reg", offsetof(PCIDevice_t, msix) + offsetof(PciMsixCache, ctrl_reg), 2,
                   ClassField, nullptr, MsixControlLoaded),
    SARE_END(g_Emulate_PCI_Devices),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_PCI_Devices);

// MSI-X: the vector table and the pending bits of each function that has
// them. The layout is the function's own (an image of another machine is
// refused above); a table of another size is refused here.
PCI_MSIX_TABLE* MsixTable(u8* base) { return ((PCIDevice_t*)base)->msix.table; }

void* MsixFunction(u32 index)
{
    if (index >= g_PciBus.DevicesCounter || index >= PCI_MAX_DEVICES)
        return nullptr;
    PCIDevice_t* dev = &g_PciBus.Devices[index];
    return dev->msix.table ? dev : nullptr;
}

void SaveVectors(u8* base, const void** data, u32* size)
{
    const PCI_MSIX_TABLE* t = MsixTable(base);
    *data = t->vec_table;
    *size = t->table_size_bytes;
}

void SavePending(u8* base, const void** data, u32* size)
{
    const PCI_MSIX_TABLE* t = MsixTable(base);
    *data = t->pba_bits;
    *size = t->pba_size_bytes;
}

// The length the image holds for the item being loaded.
u32 g_MsixSavedLength;

void ResumeVectors(u8* base, void** dest, u32 savedLength, u32* capacity)
{
    PCI_MSIX_TABLE* t = MsixTable(base);
    g_MsixSavedLength = savedLength;
    *dest = t->vec_table;
    *capacity = t->table_size_bytes;
}

void ResumePending(u8* base, void** dest, u32 savedLength, u32* capacity)
{
    PCI_MSIX_TABLE* t = MsixTable(base);
    g_MsixSavedLength = savedLength;
    *dest = t->pba_bits;
    *capacity = t->pba_size_bytes;
}

u32 MsixWholeTable(u32 index, void*, u32 size)
{
    if (g_MsixSavedLength == size)
        return 1;
    OutputToLog(0, "MSI-X of PCI function %u: 0x%x bytes in the state image, 0x%x in its table", index,
                g_MsixSavedLength, size);
    return 0;
}

const SareItem g_Emulate_PCI_MSIX[] = {
    SARE_START(g_Emulate_PCI_MSIX, nullptr, 0),
    {.iType = DynData, .pData = {.pfnDynSave = SaveVectors}, .iOff = -1, .pRestore = {.pfnDynResume = ResumeVectors},
     .name = "sare_msix_vecs", .pAfterLoad = {.pfnAfterLoad = MsixWholeTable}},
    {.iType = DynData, .pData = {.pfnDynSave = SavePending}, .iOff = -1, .pRestore = {.pfnDynResume = ResumePending},
     .name = "sare_msix_pba", .pAfterLoad = {.pfnAfterLoad = MsixWholeTable}},
    SARE_END(g_Emulate_PCI_MSIX),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_PCI_MSIX);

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
                   SareSameWordLoader),
    SareArray("g_Emulate_PCI_Devices", g_Emulate_PCI_Devices_array_element, PCI_MAX_DEVICES, sizeof(PCIDevice_t),
              fArrEmbedded, offsetof(PciBusState, Devices)),
    SARE_MEMBER(PciBusState, RST_CNTL),
    SARE_MEMBER(PciBusState, NorthBase),
    SareCallbackItem("PciAfterResume", PciSareAfterResume, SARE_PHASE_AFTER_RESUME),
    SareArray("g_Emulate_PCI_MSIX", g_Emulate_PCI_MSIX_array_element, PCI_MAX_DEVICES, sizeof(PCIDevice_t),
              fArrSysPtrOpt, 0, MsixFunction),
    SARE_END(g_Emulate_PCI),
};
static_assert(SareRecordCount(g_Emulate_PCI) == PCI_SARE_RECORDS);

} // namespace Mon
