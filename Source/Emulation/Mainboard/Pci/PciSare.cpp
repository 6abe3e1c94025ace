// The PCI bus in the state image: the configuration address, each
// function's configuration space, MSI state and MSI-X table, the chipset's
// windows. Each saved function goes to this machine's function at its bus
// address: an image with a function this machine lacks, or with another
// count of them, is of another machine and is refused. Their resources
// follow the loaded configuration after the load.
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "Core/Sare/SareEngine.h"
#include "Core/Sare/SareImage.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareLoaders.h"
#include "Diag.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

namespace {

// The MSI-X table is the start-up's, one page with room for the entries
// the function was made with: a loaded control word or capability that
// names another table size would let the guest index past it. The words
// are checked as loaded (conf, control) before the function takes them.
bool MsixFits(u32 index, const PCIDevice_t* dev, const u8* conf, u16 control)
{
    const PCI_MSIX_TABLE* t = dev->msix.table;
    if (!t)
        return true;
    const u32 cap = dev->msix.cap_off;
    u16 confControl;
    memcpy(&confControl, conf + cap + 2, sizeof confControl);
    const u32 entries = (control & MSIX_CTRL_TABLE_SIZE) + 1u;
    if (conf[cap] == CAP_ID_MSIX && entries == t->nvecs &&
        (confControl & MSIX_CTRL_TABLE_SIZE) == (control & MSIX_CTRL_TABLE_SIZE))
        return true;
    OutputToLog(0, "MSI-X of PCI function %u: capability 0x%x at 0x%x with %u entries in the state image, %u here",
                index, conf[cap], cap, entries, t->nvecs);
    return false;
}

// While an image loads, each function's saved words go to this record; the
// function at the saved bus address takes them once they are all in and
// checked, so a bad element leaves the live functions as they were.
PCIDevice_t g_PciStaged;
u32 g_PciCommitted;                 // functions that took a staged element in this load
u8 g_PciPlaceOf[PCI_MAX_DEVICES];   // the function each saved index went to

void* SarePciDeviceOptPtrCb(u32 index)
{
    if (!SareLoadInProgress())
        return index < g_PciBus.DevicesCounter && index < PCI_MAX_DEVICES ? &g_PciBus.Devices[index] : nullptr;
    if (index == 0) {
        g_PciCommitted = 0;
        for (u32 i = 0; i < PCI_MAX_DEVICES; i++)
            g_PciPlaceOf[i] = (u8)i;
    }
    memset(&g_PciStaged, 0, sizeof g_PciStaged);
    return &g_PciStaged;
}

// The staged function goes to the registered one at its address; an
// address no function has here, or one taken twice, fails the load.
u32 PciFunctionLoaded(u32 index, void* base, u32)
{
    if (base != &g_PciStaged)
        return 1;
    const PCIDevice_t& s = g_PciStaged;
    PCIDevice_t* dev = PciFindDevice(s.Address);
    if (!dev) {
        u16 vendor, device;
        memcpy(&vendor, s.ConfSpace + PCI_VENDOR_ID, 2);
        memcpy(&device, s.ConfSpace + PCI_DEVICE_ID, 2);
        OutputToLog(0, "SarePciDeviceOptPtrCb: device %i (BusAddr %x:%x:%x, 0x%04X:0x%04X) is not initialized!",
                    index, PciBusOf(s.Address), PciDeviceOf(s.Address), PciFunctionOf(s.Address), vendor, device);
        return 0;
    }
    const u32 place = (u32)(dev - g_PciBus.Devices);
    if (g_PciCommitted & (1u << place)) {
        OutputToLog(0, "PCI function %u of the state image: %02x:%02x.%x is in it twice", index,
                    PciBusOf(s.Address), PciDeviceOf(s.Address), PciFunctionOf(s.Address));
        return 0;
    }
    if (!MsixFits(place, dev, s.ConfSpace, s.msix.ctrl_reg))
        return 0;
    g_PciCommitted |= 1u << place;
    g_PciPlaceOf[index] = (u8)place;
    memcpy(dev->ConfSpace, s.ConfSpace, sizeof dev->ConfSpace);
    dev->msi = s.msi;
    dev->msix.ctrl_reg = s.msix.ctrl_reg;
    return 1;
}

// The functions are matched by their place, so an image with another count
// is of another machine: its count is not taken, the resume fails.
u32 DevicesCounterLoader(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr)
{
    u32 count, here;
    memcpy(&here, dest, 4);
    if (hdr->uLength != 4) {
        OutputToLog(0, "Item %s: 0x%x bytes of a count", item->name, hdr->uLength);
        return 0;
    }
    memcpy(&count, saved, 4);
    if (count == here)
        return 1;
    OutputToLog(1, "SarePciDevices: Warning: devs_initialized != devs_in_snapshot. %u != %u", here, count);
    return 0;
}

const SareItem g_Emulate_PCI_Devices[] = {
    SARE_START_CHECKED(g_Emulate_PCI_Devices, nullptr, 0, PciFunctionLoaded),
    SARE_MEMBER(PCIDevice_t, Address),
    SARE_MEMBER(PCIDevice_t, ConfSpace),
    SARE_MEMBER(PCIDevice_t, msi),
    SareClassField("PCIDevice_t::msix.ctrl_reg", offsetof(PCIDevice_t, msix) + offsetof(PciMsixCache, ctrl_reg), 2),
    SARE_END(g_Emulate_PCI_Devices),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_PCI_Devices);

// MSI-X: the vector table and the pending bits of each function that has
// them. The layout is the function's own (an image of another machine is
// refused above); a table of another size is refused here.
PCI_MSIX_TABLE* MsixTable(u8* base) { return ((PCIDevice_t*)base)->msix.table; }

// A loaded table goes to the function its index's function went to.
void* MsixFunction(u32 index)
{
    if (index >= g_PciBus.DevicesCounter || index >= PCI_MAX_DEVICES)
        return nullptr;
    PCIDevice_t* dev = &g_PciBus.Devices[SareLoadInProgress() ? g_PciPlaceOf[index] : index];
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
                   DevicesCounterLoader),
    SareArray("g_Emulate_PCI_Devices", g_Emulate_PCI_Devices_array_element, PCI_MAX_DEVICES, sizeof(PCIDevice_t),
              fArrSysPtrOpt, 0, SarePciDeviceOptPtrCb),
    SARE_MEMBER(PciBusState, RST_CNTL),
    SARE_MEMBER(PciBusState, NorthBase),
    SareCallbackItem("PciAfterResume", PciSareAfterResume, SARE_PHASE_AFTER_RESUME),
    SareArray("g_Emulate_PCI_MSIX", g_Emulate_PCI_MSIX_array_element, PCI_MAX_DEVICES, sizeof(PCIDevice_t),
              fArrSysPtrOpt, 0, MsixFunction),
    SARE_END(g_Emulate_PCI),
};
static_assert(SareRecordCount(g_Emulate_PCI) == PCI_SARE_RECORDS);

} // namespace Mon
