// The devices' table of the state image. Positions are the image's keys:
// a device's table stands at its place for good, and a device whose state
// is not described yet holds its place with an empty table.
#include "Emulation/Mainboard/DeviceNoState.h"
#include "Ca/Ziva.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Core/Sare/SareItem.h"
#include "Emulation/Comm/ParPortRow.h"
#include "Emulation/Comm/SerialRow.h"
#include "Emulation/Cpu-64/ApicSare.h"
#include "Emulation/Input/KbdMouRow.h"
#include "Emulation/Mainboard/Acpi/EcRow.h"
#include "Emulation/Mainboard/CmosRow.h"
#include "Emulation/Mainboard/DmaRow.h"
#include "Emulation/Mainboard/HpetRow.h"
#include "Emulation/Mainboard/IoApicRow.h"
#include "Emulation/Mainboard/Pci/LpcBridge.h"
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Emulation/Mainboard/PitRow.h"
#include "Emulation/Mainboard/Power/HotPlugRow.h"
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Emulation/Mainboard/SmcRow.h"
#include "Emulation/MultiMedia/Ac97Row.h"
#include "Emulation/Network/NetRow.h"
#include "Emulation/Scsi/BusLogicRow.h"
#include "Emulation/Storage/FdcRow.h"
#include "Emulation/Storage/IdeRow.h"
#include "Emulation/ToolsGate/ToolsGateRow.h"
#include "Emulation/Usb/UsbRow.h"
#include "Emulation/VTd/VTdRow.h"
#include "Emulation/Video/VgaRow.h"

namespace Mon {

const SareItem g_SareNoState[] = {SARE_START(g_SareNoState, nullptr, 0), SARE_END(g_SareNoState)};

namespace {

template <const DeviceDesc& ROW> constexpr SareItem RowTable(const char* name)
{
    static_assert(ROW.uSareItemCount != 0, "the row names its state table");
    return SareSubSystemOf(name, ROW.pSareItems, ROW.uSareItemCount);
}

#define SARE_EMPTY_TABLE(table) const SareItem table[] = {SARE_START(table, nullptr, 0), SARE_END(table)}
SARE_EMPTY_TABLE(g_Emulate_SMBus);
SARE_EMPTY_TABLE(g_Emulate_Fvh);
SARE_EMPTY_TABLE(g_MonPvShare_Sys);
SARE_EMPTY_TABLE(g_Emulate_Obsolete_HPETState);
#undef SARE_EMPTY_TABLE

// After every device's table: the sources loaded as the image holds them
// take their bits on the lines.
u32 IrqLinesAfterResume() { return DevIrqAfterResume() ? 0 : 1; }

} // namespace

const SareItem g_Emulate_StorageSys[] = {
    SARE_START(g_Emulate_StorageSys, nullptr, 0),
    RowTable<FDC_ROW>("g_Emulate_FdcState"),
    RowTable<PIT_ROW>("g_Emulate_PitState"),
    RowTable<PIC_ROW>("g_Emulate_PicState"),
    RowTable<DMA_ROW>("g_Emulate_DmaState"),
    RowTable<CMOS_ROW>("g_Emulate_CmosState"),
    RowTable<PCI_ROW>("g_Emulate_PCI"),
    SarePlaceholder("g_Emulate_HPET"),
    SareSubSystemOf("g_Emulate_LPC", g_Emulate_LPC, LPC_SARE_RECORDS),
    RowTable<IDE_ROW>("g_Emulate_PciIde"),
    RowTable<PARPORT_ROW>("g_Emulate_ParPortState"),
    RowTable<KBDMOU_ROW>("g_Emulate_KbdMouState"),
    RowTable<AC97_ROW>("g_Emulate_SndCard"),
    SarePlaceholder(),
    RowTable<SERIAL_ROW>("g_Emulate_SerialState"),
    RowTable<USB_ROW>("g_Emulate_Usb"),
    SareSubSystemOf("g_Emulate_UsbEhc", g_Emulate_UsbEhc, USB_EHC_SARE_RECORDS),
    RowTable<VTD_ROW>("g_Emulate_VTd"),
    RowTable<NET_ROW>("g_Emulate_NetCardsState"),
    RowTable<VGA_ROW>("g_Emulate_VideoState"),
    RowTable<TOOLS_GATE_ROW>("g_Emulate_ToolsState"),
    RowTable<IOAPIC_ROW>("g_Emulate_IOAPIC"),
    SareSubSystem("g_Emulate_SMBus", g_Emulate_SMBus),
    RowTable<POWERMAN_ROW>("g_Emulate_PowerMan"),
    RowTable<BUSLOGIC_ROW>("g_Emulate_Scsi"),
    RowTable<SMC_ROW>("g_Emulate_SmcState"),
    SarePlaceholder("g_ModeInfo"),
    SareSubSystem("g_Emulate_Fvh", g_Emulate_Fvh),
    SareSubSystemOf("g_MonPvShare_LocalAPIC", g_MonPvShare_LocalAPIC, APIC_SARE_RECORDS),
    SareSubSystem("g_MonPvShare_Sys", g_MonPvShare_Sys),
    SareSubSystemOf("g_ZivaState_Sys", g_ZivaState_Sys, ZIVA_SARE_RECORDS),
    RowTable<EC_ROW>("g_Emulate_AcpiEcState"),
    SareSubSystemOf("g_Emulate_SmartBatteryState", g_Emulate_SmartBatteryState, SMART_BATTERY_SARE_RECORDS),
    SareSubSystem("g_Emulate_Obsolete_HPETState", g_Emulate_Obsolete_HPETState),
    SareSubSystemOf("g_Emulate_UsbXhc", g_Emulate_UsbXhc, USB_XHC_SARE_RECORDS),
    RowTable<HPET_ROW>("g_Emulate_HpetState"),
    RowTable<HOTPLUG_ROW>("g_Emulate_HotPlug"),
    SareCallbackItem("DevIrqAfterResume", IrqLinesAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_StorageSys),
};
static_assert(SareRecordCount(g_Emulate_StorageSys) == SARE_STORAGE_RECORDS);

} // namespace Mon
