/*
 * Emulates a byte-wide command and data port pair in front of a small register space that drives
 * smart-battery transactions. Bytes written by the guest gather in a buffer until the command has
 * its full length, then run at once, leaving any result in the output register for a later
 * data-port read. Completed bus transactions and alarms post a query value and an event bit, which
 * the guest collects with the query command. The port handlers hold the Access lock throughout;
 * the functions beneath them take none.
 */
#include "Emulation/Mainboard/Acpi/Ec.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Emulation/Mainboard/Acpi/SmartBattery/SmartBattery.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Std/Runtime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Acpi/EcState.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Acpi\\Ec"

namespace Mon {

constinit AcpiEcRecord g_AcpiEcState{};

namespace {

AcpiEcRecord& Ec() { return g_AcpiEcState; }

// Bytes each command takes, the command byte included; a command outside
// the set takes one byte and executes nothing.
u8 CommandLength(u8 command)
{
    // Indexed from EC_CMD_READ: 0x81 gives index 1 and three bytes, namely command, address and
    // value. A command below 0x80 wraps to a huge unsigned index, so the one bound check covers
    // both sides.
    constexpr u8 LENGTHS[] = {2, 3, 1, 1, 1};
    const u32 i = (u32)command - EC_CMD_READ;
    return i < MON_ARRAY_SIZE(LENGTHS) ? LENGTHS[i] : 1;
}

// Runs after status changes. It only sets the event bit and has the SCI re-evaluated; nothing here
// clears it. Status 0 passes as well, because an empty input buffer counts.
void GpeRule()
{
    const u8 s = Ec().IoReg.Status;
    if ((s & (EC_STS_OBF | EC_STS_SCI_EVT)) || !(s & EC_STS_IBF)) {
        AtomicOr16(&g_PowerManState.ACPIState.GPE0_STS, GPE0_EC);
        PowerUpdateSci();
    }
}

void Execute()
{
    AcpiEcRecord& ec = Ec();
    // For one-byte commands this is left over from an earlier transaction, and their cases do not
    // use it.
    const u8 address = ec.CmdBuffer[1];
    const bool smbus = address >= EC_SMBUS_FIRST && address < EC_SMBUS_END;
    switch (ec.CmdBuffer[0]) {
    case EC_CMD_READ:
        ec.IoReg.OutData = smbus ? SmbHcRead(address - EC_SMBUS_FIRST) : 0xFF;
        ec.IoReg.Status |= EC_STS_OBF;
        break;
    case EC_CMD_WRITE:
        if (smbus)
            SmbHcWrite(address - EC_SMBUS_FIRST, ec.CmdBuffer[2]);
        break;
    case EC_CMD_BURST_ENABLE:
        ec.IoReg.OutData = EC_BURST_ACK;
        ec.IoReg.Status |= EC_STS_OBF | EC_STS_BURST;
        break;
    case EC_CMD_BURST_DISABLE:
        ec.IoReg.Status &= ~EC_STS_BURST;
        break;
    case EC_CMD_QUERY:
        // There is a single query slot: reading it empties it and drops the event bit, so 0 means
        // nothing is pending.
        ec.IoReg.OutData = ec.IoReg.Query;
        ec.IoReg.Query = 0;
        ec.IoReg.Status = (u8)((ec.IoReg.Status | EC_STS_OBF) & ~EC_STS_SCI_EVT);
        break;
    default:
        break;
    }
}

// A data byte with no command in progress starts nothing and is dropped,
// so the transaction buffer never runs past its three bytes.
void WriteByte(u16 port, u8 byte)
{
    AcpiEcRecord& ec = Ec();
    // EC_STS_CMD marks a command in progress. While it is set, a byte on either port counts as the
    // next parameter. Writing 0x81, 0x22, 0x16 runs Execute on the third byte, storing 0x16 in
    // SMB_ADDR.
    if (port == EC_COMMAND_PORT && !(ec.IoReg.Status & EC_STS_CMD)) {
        ec.IoReg.Status |= EC_STS_CMD;
        ec.CmdByteCount = CommandLength(byte);
        ec.CmdByteIndex = 0;
    }
    if (!(ec.IoReg.Status & EC_STS_CMD) || ec.CmdByteIndex >= ec.CmdByteCount ||
        ec.CmdByteIndex >= MON_ARRAY_SIZE(ec.CmdBuffer))
        return;
    ec.CmdBuffer[ec.CmdByteIndex++] = byte;
    if (ec.CmdByteIndex < ec.CmdByteCount) {
        ec.IoReg.Status &= ~EC_STS_IBF;
        return;
    }
    Execute();
    ec.IoReg.Status &= ~EC_STS_CMD;
}

const char* const EC_LOCK_SITE = "&AcpiEcState.Access @ Emulation\\Mainboard\\Acpi\\Ec:36";

} // namespace

void EcInit()
{
    AcpiEcRecord& ec = Ec();
    // Must precede SpinLockInit, since the lock lies inside the cleared record.
    memset(&ec, 0, sizeof ec);
    SpinLockInit(&ec.Access, EC_LOCK_SITE);
    SmartBatteryInit();
}

// A transaction under way is dropped. The host's battery data and the
// general-purpose event status (the resume well's) stay. The other VCPUs
// are parked, so no port access runs beside it.
void EcMachineReset()
{
    AcpiEcRecord& ec = Ec();
    // Fields are cleared one by one to leave the Access lock untouched.
    ec.IoReg = {};
    memset(ec.CmdBuffer, 0, sizeof ec.CmdBuffer);
    ec.CmdByteIndex = ec.CmdByteCount = 0;
    ec.SmbHc = {};
    SmartBatteryPowerOn();
}

namespace EmbeddedController {

// Size and count are ignored because the claim admits single bytes only. Reading status has no
// side effect, while reading data consumes the output byte.
IoPortStatus IoPortReadHandler(u16 port, u32, u64, void* data, void*)
{
    AcpiEcRecord& ec = Ec();
    SpinLockAcquire(&ec.Access, MON_LOCK_SITE("&AcpiEcState.Access"));
    u8 value = 0xFF;
    if (port == EC_COMMAND_PORT) {
        value = ec.IoReg.Status;
    } else if (port == EC_DATA_PORT) {
        value = ec.IoReg.OutData;
        ec.IoReg.Status &= ~EC_STS_OBF;
        GpeRule();
    } else {
        OutputToLog(0, "[EmbeddedController::IoPortReadHandler] Unknown Port = %#hx", port);
    }
    SpinLockRelease(&ec.Access, MON_LOCK_SITE("&AcpiEcState.Access"));
    *static_cast<u8*>(data) = value;
    return IOPORT_DONE;
}

IoPortStatus IoPortWriteHandler(u16 port, u32, u64, void* data, void*)
{
    AcpiEcRecord& ec = Ec();
    SpinLockAcquire(&ec.Access, MON_LOCK_SITE("&AcpiEcState.Access"));
    if (port == EC_COMMAND_PORT || port == EC_DATA_PORT)
        WriteByte(port, *static_cast<const u8*>(data));
    else
        OutputToLog(0, "[EmbeddedController::IoPortWriteHandler] Unknown Port = %#hx", port);
    GpeRule();
    SpinLockRelease(&ec.Access, MON_LOCK_SITE("&AcpiEcState.Access"));
    return IOPORT_DONE;
}

} // namespace EmbeddedController

// A newer query overwrites one not yet collected. The caller must hold Access where it can race
// the ports.
void EcQueryEvent(u8 query)
{
    AcpiEcRecord& ec = Ec();
    ec.IoReg.Query = query;
    ec.IoReg.Status |= EC_STS_SCI_EVT;
    GpeRule();
}

u8 SmbHcRead(u32 index)
{
    const u8* regs = reinterpret_cast<const u8*>(&Ec().SmbHc.IoRegs);
    return index < sizeof(SmbHcRegs) ? regs[index] : 0xFF;
}

void SmbHcWrite(u32 index, u8 value)
{
    SmbHcRegs& r = Ec().SmbHc.IoRegs;
    // Writing the protocol register runs the whole transaction before returning, so address,
    // command and data must be in place first.
    if (index == 0) {
        r.SMB_PRTCL = value;
        r.SMB_STS &= SMB_STS_ALRM;
        // The register holds the 7-bit address shifted left: 0x16 selects the battery at 0x0B.
        const u8 target = r.SMB_ADDR >> 1;
        u8 status = 0;
        if (target == SMBUS_ADDR_MANAGER)
            SmartBattery::Manager::ProtocolHandler(value & 0x7F, r.SMB_CMD, r.SMB_DATA, &r.SMB_BCNT);
        else if (target == SMBUS_ADDR_BATTERY)
            SmartBattery::Battery::ProtocolHandler(value & 0x7F, r.SMB_CMD, r.SMB_DATA, &r.SMB_BCNT);
        else
            status = SMB_STS_NO_ACK;
        // Status is read again here so that an alarm bit set during the transaction survives.
        r.SMB_STS = (u8)((r.SMB_STS & SMB_STS_ALRM) | status | SMB_STS_DONE);
        r.SMB_PRTCL = 0;
        EcQueryEvent(SMB_QUERY_EVENT);
    } else if (index == 1) {
        // Writing zero acknowledges the alarm and leaves the other status bits; any other value is
        // ignored.
        if (value == 0)
            r.SMB_STS &= ~SMB_STS_ALRM;
    } else if (index < sizeof(SmbHcRegs)) {
        reinterpret_cast<u8*>(&r)[index] = value;
    }
}

void SmbHcAlarm(u8 address, u16 data)
{
    SmbHcRegs& r = Ec().SmbHc.IoRegs;
    r.SMB_ALRM_ADDR = (u8)(address << 1);
    r.SMB_STS |= SMB_STS_ALRM;
    r.SMB_ALRM_DATA = data;
    EcQueryEvent(SMB_QUERY_EVENT);
}

// Arrives outside the port handlers, so it takes Access itself to keep the battery update from
// interleaving with a guest transaction.
void EcBatteryEvent()
{
    AcpiEcRecord& ec = Ec();
    SpinLockAcquire(&ec.Access, "&MonState.Emulate.AcpiEcState.Access @ Emulation\\Mainboard\\Acpi\\EcSmbHc:123");
    BatteryStateChanged();
    SpinLockRelease(&ec.Access, "&MonState.Emulate.AcpiEcState.Access @ Emulation\\Mainboard\\Acpi\\EcSmbHc:125");
}

} // namespace Mon
