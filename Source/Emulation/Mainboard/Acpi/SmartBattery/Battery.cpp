// The smart battery: its words and strings are the host's battery record.
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBattery.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Emulation/Mainboard/Acpi/Ec.h"
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Std/Runtime.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBatteryState.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Acpi\\SmartBattery\\Battery"

namespace Mon {

constinit SmartBatteryRecord g_SmartBatteryState{};

namespace SmartBattery {
namespace Battery {

namespace {

// The battery a selection nibble names: only battery A has a record; a
// selection of B, C or D has no storage and answers nothing.
constexpr i8 RECORD_OF_SELECTION[16] = {0, 0, -1, 0, -1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};

void Transaction(AcpiReqBlock* req, u8 protocol, u8 command, u8* data, u8* count)
{
    u8* record = req->BatteryRecord;
    const bool word = command >= SBD_FIRST_WORD && command <= SBD_LAST_WORD;
    switch (protocol) {
    case SMB_PRTCL_READ_WORD:
        if (word)
            memcpy(data, record + BATTERY_WORDS + 2 * command, 2);
        break;
    case SMB_PRTCL_WRITE_WORD:
        if (word)
            memcpy(record + BATTERY_WORDS + 2 * command, data, 2);
        break;
    case SMB_PRTCL_READ_BLOCK: {
        *count = 0;
        if (command < SBD_MANUFACTURER_NAME || command > SBD_DEVICE_CHEMISTRY)
            break;
        const u8* text = record + BATTERY_STRINGS + BATTERY_STRING_SIZE * (command - SBD_MANUFACTURER_NAME);
        u8 n = 0;
        while (n < SMB_DATA_BYTES && text[n])
            n++;
        memcpy(data, text, n);
        *count = n;
        break;
    }
    case SMB_PRTCL_WRITE_BLOCK:
        break;
    default:
        OutputToLog(0, "[SmartBattery::Battery::ProtocolHandler] Unknown Protocol = %#hhx", protocol);
        break;
    }
}

} // namespace

void ProtocolHandler(u8 protocol, u8 command, u8* data, u8* count)
{
    AcpiReqBlock* req = AcpiReq();
    if (!req)
        return;
    SpinLockAcquire(&req->SmartBatteryAccess, "&AcpiReq.SmartBatteryAccess @ Emulation\\Mainboard\\Acpi\\SmartBattery\\Battery:45");
    if (RECORD_OF_SELECTION[g_SmartBatteryState.SystemStateRaw >> 12] == 0)
        Transaction(req, protocol, command, data, count);
    SpinLockRelease(&req->SmartBatteryAccess, "&AcpiReq.SmartBatteryAccess @ Emulation\\Mainboard\\Acpi\\SmartBattery\\Battery:70");
}

} // namespace Battery
} // namespace SmartBattery

} // namespace Mon
