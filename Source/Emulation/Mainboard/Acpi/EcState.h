// The types of Ec.h, by value in monitor state: the prototypes stay
// in Ec.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"
#include "SpinLock.h"

namespace Mon {

constexpr u16 EC_DATA_PORT = 0x62;
constexpr u16 EC_COMMAND_PORT = 0x66;

// EC status bits.
constexpr u8 EC_STS_OBF = 0x01;
constexpr u8 EC_STS_IBF = 0x02;
constexpr u8 EC_STS_CMD = 0x08;
constexpr u8 EC_STS_BURST = 0x10;
constexpr u8 EC_STS_SCI_EVT = 0x20;

// EC commands.
constexpr u8 EC_CMD_READ = 0x80;
constexpr u8 EC_CMD_WRITE = 0x81;
constexpr u8 EC_CMD_BURST_ENABLE = 0x82;
constexpr u8 EC_CMD_BURST_DISABLE = 0x83;
constexpr u8 EC_CMD_QUERY = 0x84;
constexpr u8 EC_BURST_ACK = 0x90;

// The SMBus host's registers in the EC's address space.
constexpr u8 EC_SMBUS_FIRST = 0x20;
constexpr u8 EC_SMBUS_END = 0x48;
constexpr u8 SMB_STS_ALRM = 0x40;
constexpr u8 SMB_STS_DONE = 0x80;
constexpr u8 SMB_STS_NO_ACK = 0x10;
constexpr u8 SMB_QUERY_EVENT = 0x30;
constexpr u8 SMB_DATA_BYTES = 32;

// SMBus protocols.
constexpr u8 SMB_PRTCL_WRITE_WORD = 0x08;
constexpr u8 SMB_PRTCL_READ_WORD = 0x09;
constexpr u8 SMB_PRTCL_WRITE_BLOCK = 0x0A;
constexpr u8 SMB_PRTCL_READ_BLOCK = 0x0B;
// SMBus addresses of the smart-battery system.
constexpr u8 SMBUS_ADDR_MANAGER = 0x0A;
constexpr u8 SMBUS_ADDR_BATTERY = 0x0B;

struct MON_PACKED SmbHcRegs {
    u8 SMB_PRTCL;                   // 0x20
    u8 SMB_STS;                     // 0x21
    u8 SMB_ADDR;                    // 0x22
    u8 SMB_CMD;                     // 0x23
    u8 SMB_DATA[SMB_DATA_BYTES];    // 0x24
    u8 SMB_BCNT;                    // 0x44
    u8 SMB_ALRM_ADDR;               // 0x45
    u16 SMB_ALRM_DATA;              // 0x46
};
MON_CHECK_SIZE(SmbHcRegs, EC_SMBUS_END - EC_SMBUS_FIRST);

struct AcpiEcIoRegs {
    u8 OutData;
    u8 Status;
    u8 Query;
};

// g_AcpiEcState.
struct AcpiEcRecord {
    AcpiEcIoRegs IoReg;
    u8 CmdBuffer[3];
    u8 CmdByteIndex;
    u8 CmdByteCount;
    struct {
        SmbHcRegs IoRegs;
    } SmbHc;
    SpinLock Access;
};
namespace EmbeddedController {
IoPortStatus IoPortReadHandler(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus IoPortWriteHandler(u16 port, u32 size, u64 count, void* data, void* context);
} // namespace EmbeddedController

extern AcpiEcRecord g_AcpiEcState;

} // namespace Mon
