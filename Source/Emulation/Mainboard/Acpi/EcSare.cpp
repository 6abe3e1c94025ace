// The ACPI embedded controller in the state image: its ports, the command
// bytes gathered so far and the SMBus host controller behind it; and the
// smart battery manager's two words on that bus (the batteries are the
// host's).
#include "Emulation/Mainboard/Acpi/EcRow.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBatteryState.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

u32 EcLoaded(u32, void*, u32)
{
    const AcpiEcRecord& ec = g_AcpiEcState;
    return ec.CmdByteIndex <= sizeof ec.CmdBuffer && ec.CmdByteCount <= sizeof ec.CmdBuffer;
}

} // namespace

const SareItem g_Emulate_AcpiEcState[] = {
    SARE_START_CHECKED(g_Emulate_AcpiEcState, &g_AcpiEcState, fSubSysBase, EcLoaded),
    SARE_MEMBER(AcpiEcRecord, IoReg),
    SARE_MEMBER(AcpiEcRecord, CmdBuffer),
    SARE_MEMBER(AcpiEcRecord, CmdByteIndex),
    SARE_MEMBER(AcpiEcRecord, CmdByteCount),
    SARE_MEMBER(AcpiEcRecord, SmbHc),
    SARE_END(g_Emulate_AcpiEcState),
};
static_assert(SareRecordCount(g_Emulate_AcpiEcState) == EC_SARE_RECORDS);

const SareItem g_Emulate_SmartBatteryState[] = {
    SARE_START(g_Emulate_SmartBatteryState, &g_SmartBatteryState, fSubSysBase),
    SareClassField("MonState.Emulate.SmartBatteryState.SystemState.Raw",
                   offsetof(SmartBatteryRecord, SystemStateRaw), sizeof(u16)),
    SareClassField("MonState.Emulate.SmartBatteryState.SystemInfo.Raw", offsetof(SmartBatteryRecord, SystemInfoRaw),
                   sizeof(u16)),
    SARE_END(g_Emulate_SmartBatteryState),
};
static_assert(SareRecordCount(g_Emulate_SmartBatteryState) == SMART_BATTERY_SARE_RECORDS);

} // namespace Mon
