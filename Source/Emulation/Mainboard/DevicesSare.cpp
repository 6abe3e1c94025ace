// The devices' table of the state image. Positions are the image's keys:
// a device's table stands at its place for good, and a device whose state
// is not described yet holds its place with an empty table.
#include "Emulation/Mainboard/Devices.h"
#include "Core/Sare/SareItem.h"
#include "Emulation/Comm/SerialRow.h"

namespace Mon {

namespace {

template <const DeviceDesc& ROW> constexpr SareItem RowTable(const char* name)
{
    static_assert(ROW.uSareItemCount != 0, "the row names its state table");
    return SareSubSystemOf(name, ROW.pSareItems, ROW.uSareItemCount);
}

#define SARE_EMPTY_TABLE(table) const SareItem table[] = {SARE_START(table, nullptr, 0), SARE_END(table)}
SARE_EMPTY_TABLE(g_Emulate_FdcState);
SARE_EMPTY_TABLE(g_Emulate_PitState);
SARE_EMPTY_TABLE(g_Emulate_PicState);
SARE_EMPTY_TABLE(g_Emulate_DmaState);
SARE_EMPTY_TABLE(g_Emulate_CmosState);
SARE_EMPTY_TABLE(g_Emulate_PCI);
SARE_EMPTY_TABLE(g_Emulate_LPC);
SARE_EMPTY_TABLE(g_Emulate_PciIde);
SARE_EMPTY_TABLE(g_Emulate_ParPortState);
SARE_EMPTY_TABLE(g_Emulate_KbdMouState);
SARE_EMPTY_TABLE(g_Emulate_SndCard);
SARE_EMPTY_TABLE(g_Emulate_Usb);
SARE_EMPTY_TABLE(g_Emulate_UsbEhc);
SARE_EMPTY_TABLE(g_Emulate_VTd);
SARE_EMPTY_TABLE(g_Emulate_NetCardsState);
SARE_EMPTY_TABLE(g_Emulate_VideoState);
SARE_EMPTY_TABLE(g_Emulate_ToolsState);
SARE_EMPTY_TABLE(g_Emulate_IOAPIC);
SARE_EMPTY_TABLE(g_Emulate_SMBus);
SARE_EMPTY_TABLE(g_Emulate_PowerMan);
SARE_EMPTY_TABLE(g_Emulate_Scsi);
SARE_EMPTY_TABLE(g_Emulate_SmcState);
SARE_EMPTY_TABLE(g_Emulate_Fvh);
SARE_EMPTY_TABLE(g_MonPvShare_LocalAPIC);
SARE_EMPTY_TABLE(g_MonPvShare_Sys);
SARE_EMPTY_TABLE(g_ZivaState_Sys);
SARE_EMPTY_TABLE(g_Emulate_AcpiEcState);
SARE_EMPTY_TABLE(g_Emulate_SmartBatteryState);
SARE_EMPTY_TABLE(g_Emulate_Obsolete_HPETState);
SARE_EMPTY_TABLE(g_Emulate_UsbXhc);
SARE_EMPTY_TABLE(g_Emulate_HpetState);
#undef SARE_EMPTY_TABLE

} // namespace

const SareItem g_Emulate_StorageSys[] = {
    SARE_START(g_Emulate_StorageSys, nullptr, 0),
    SareSubSystem("g_Emulate_FdcState", g_Emulate_FdcState),
    SareSubSystem("g_Emulate_PitState", g_Emulate_PitState),
    SareSubSystem("g_Emulate_PicState", g_Emulate_PicState),
    SareSubSystem("g_Emulate_DmaState", g_Emulate_DmaState),
    SareSubSystem("g_Emulate_CmosState", g_Emulate_CmosState),
    SareSubSystem("g_Emulate_PCI", g_Emulate_PCI),
    SarePlaceholder("g_Emulate_HPET"),
    SareSubSystem("g_Emulate_LPC", g_Emulate_LPC),
    SareSubSystem("g_Emulate_PciIde", g_Emulate_PciIde),
    SareSubSystem("g_Emulate_ParPortState", g_Emulate_ParPortState),
    SareSubSystem("g_Emulate_KbdMouState", g_Emulate_KbdMouState),
    SareSubSystem("g_Emulate_SndCard", g_Emulate_SndCard),
    SarePlaceholder(),
    RowTable<SERIAL_ROW>("g_Emulate_SerialState"),
    SareSubSystem("g_Emulate_Usb", g_Emulate_Usb),
    SareSubSystem("g_Emulate_UsbEhc", g_Emulate_UsbEhc),
    SareSubSystem("g_Emulate_VTd", g_Emulate_VTd),
    SareSubSystem("g_Emulate_NetCardsState", g_Emulate_NetCardsState),
    SareSubSystem("g_Emulate_VideoState", g_Emulate_VideoState),
    SareSubSystem("g_Emulate_ToolsState", g_Emulate_ToolsState),
    SareSubSystem("g_Emulate_IOAPIC", g_Emulate_IOAPIC),
    SareSubSystem("g_Emulate_SMBus", g_Emulate_SMBus),
    SareSubSystem("g_Emulate_PowerMan", g_Emulate_PowerMan),
    SareSubSystem("g_Emulate_Scsi", g_Emulate_Scsi),
    SareSubSystem("g_Emulate_SmcState", g_Emulate_SmcState),
    SarePlaceholder("g_ModeInfo"),
    SareSubSystem("g_Emulate_Fvh", g_Emulate_Fvh),
    SareSubSystem("g_MonPvShare_LocalAPIC", g_MonPvShare_LocalAPIC),
    SareSubSystem("g_MonPvShare_Sys", g_MonPvShare_Sys),
    SareSubSystem("g_ZivaState_Sys", g_ZivaState_Sys),
    SareSubSystem("g_Emulate_AcpiEcState", g_Emulate_AcpiEcState),
    SareSubSystem("g_Emulate_SmartBatteryState", g_Emulate_SmartBatteryState),
    SareSubSystem("g_Emulate_Obsolete_HPETState", g_Emulate_Obsolete_HPETState),
    SareSubSystem("g_Emulate_UsbXhc", g_Emulate_UsbXhc),
    SareSubSystem("g_Emulate_HpetState", g_Emulate_HpetState),
    SARE_END(g_Emulate_StorageSys),
};
static_assert(SareRecordCount(g_Emulate_StorageSys) == SARE_STORAGE_RECORDS);

} // namespace Mon
