// The battery system manager: the system state the guest reads is computed
// from the host's battery record under the record's shared lock.
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBattery.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Emulation/Mainboard/Acpi/Ec.h"
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Std/Runtime.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBatteryState.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Acpi\\SmartBattery\\Manager"

namespace Mon {

namespace {

constexpr u16 SELECTION_MASK = 0xF000;
constexpr u16 SELECT_BATTERY_A = 0x1000;
constexpr u16 SYSTEM_INFO_BASE = 0x1180;

SmartBatteryRecord& Sb() { return g_SmartBatteryState; }

u16 RecordWord(const AcpiReqBlock* req, u32 offset)
{
    u16 v;
    memcpy(&v, req->BatteryRecord + offset, sizeof v);
    return v;
}

// The block holds one record: any nonzero count is one battery.
u32 ClampedCount(const AcpiReqBlock* req) { return req->uBatteryCount ? 1 : 0; }

bool Active(const AcpiReqBlock* req)
{
    u32 flag;
    memcpy(&flag, req->BatteryRecord + BATTERY_STATE_FLAG, sizeof flag);
    return flag != 0;
}

u16 SystemStateWord(AcpiReqBlock* req, const char* acquire, const char* release)
{
    SpinLockAcquire(&req->SmartBatteryAccess, acquire);
    const u32 n = ClampedCount(req);
    u16 w = (u16)((Sb().SystemStateRaw & SELECTION_MASK) | ((1u << n) - 1));
    for (u32 i = 0; i < n; i++) {
        if (!Active(req))
            continue;
        w |= (u16)(0x100 << i);
        if (!(RecordWord(req, BATTERY_WORDS + 2 * SBD_BATTERY_STATUS) & SBD_FULLY_CHARGED))
            w |= (u16)(0x10 << i);
    }
    SpinLockRelease(&req->SmartBatteryAccess, release);
    return w;
}

u16 ManagerSystemState(AcpiReqBlock* req)
{
    return SystemStateWord(req, "&AcpiReq.SmartBatteryAccess @ Emulation\\Mainboard\\Acpi\\SmartBattery\\Manager:184",
                           "&AcpiReq.SmartBatteryAccess @ Emulation\\Mainboard\\Acpi\\SmartBattery\\Manager:195");
}

void PutWord(u8* data, u16 w)
{
    data[0] = (u8)w;
    data[1] = (u8)(w >> 8);
}

} // namespace

void SmartBatteryInit()
{
    if (AcpiReqBlock* req = AcpiReq()) {
        SpinLockInit(&req->SmartBatteryAccess, "&AcpiReq.SmartBatteryAccess @ Emulation\\Mainboard\\Acpi\\SmartBattery\\Manager:40");
        req->SmartBatteryAccess.pStat = nullptr;
    }
    SmartBatteryPowerOn();
}

// The lock is the host's too and may be held by it: only the manager's
// registers start again.
void SmartBatteryPowerOn()
{
    AcpiReqBlock* req = AcpiReq();
    Sb() = {};
    if (!req)
        return;
    const u32 raw = req->uBatteryCount;
    Sb().SystemStateRaw = (u16)((ManagerSystemState(req) & 0x0FFF) | SELECT_BATTERY_A);
    Sb().SystemInfoRaw = (u16)(SYSTEM_INFO_BASE | (((1u << (raw % 32)) - 1) & 0xF));
}

void BatteryStateChanged()
{
    AcpiReqBlock* req = AcpiReq();
    if (!req)
        return;
    const u16 w = ManagerSystemState(req);
    Sb().SystemStateRaw = w;
    SmbHcAlarm(SMBUS_ADDR_MANAGER, w);
}

namespace SmartBattery {
namespace Manager {

u16 ReadWord(u8 command, u8* data)
{
    AcpiReqBlock* req = AcpiReq();
    switch (command) {
    case SBSM_SYSTEM_STATE:
        return req ? ManagerSystemState(req) : Sb().SystemStateRaw;
    case SBSM_SYSTEM_STATE_CONT: {
        if (!req)
            return 0;
        SpinLockAcquire(&req->SmartBatteryAccess, "&AcpiReq.SmartBatteryAccess @ Emulation\\Mainboard\\Acpi\\SmartBattery\\Manager:227");
        const u16 any = ClampedCount(req) && Active(req) ? 1 : 0;
        SpinLockRelease(&req->SmartBatteryAccess, "&AcpiReq.SmartBatteryAccess @ Emulation\\Mainboard\\Acpi\\SmartBattery\\Manager:235");
        return any;
    }
    case SBSM_SYSTEM_INFO:
        return Sb().SystemInfoRaw;
    default:
        OutputToLog(0, "[SmartBattery::Manager::ReadWord] Unknown Command = %#hhx", command);
        return (u16)(data[0] | data[1] << 8);
    }
}

void WriteWord(u8 command, u16 word)
{
    if (command == SBSM_SYSTEM_STATE) {
        Sb().SystemStateRaw = (u16)((Sb().SystemStateRaw & 0x0FFF) | (word & SELECTION_MASK));
        return;
    }
    if (LogLevelOn(3))
        OutputToLog(3, "[SmartBattery::Manager::WriteWord] Uncnown Command = %#hhx, Data = %#hhx", command, word);
}

void ProtocolHandler(u8 protocol, u8 command, u8* data, u8*)
{
    if (protocol == SMB_PRTCL_READ_WORD)
        PutWord(data, ReadWord(command, data));
    else if (protocol == SMB_PRTCL_WRITE_WORD)
        WriteWord(command, (u16)(data[0] | data[1] << 8));
    else
        OutputToLog(0, "[SmartBattery::Manager::ProtocolHandler] Unknown Protocol = %#hhx", protocol);
}

} // namespace Manager
} // namespace SmartBattery

} // namespace Mon
