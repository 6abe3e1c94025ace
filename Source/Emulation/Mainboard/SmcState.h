// The types of Smc.h, by value in monitor state: the prototypes stay
// in Smc.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

constexpr u16 SMC_DATA_PORT = 0x300;
constexpr u16 SMC_COMMAND_PORT = 0x304;
constexpr u16 SMC_ACCESS_PORT = 0x31E;
constexpr u16 SMC_PORT_COUNT = 0x20;
constexpr u32 SMC_MAX_ENTRIES = 512;
constexpr u32 SMC_VALUE_BYTES = 32;

constexpr u8 SMC_CMD_READ_KEY = 0x10;
constexpr u8 SMC_CMD_WRITE_KEY = 0x11;
constexpr u8 SMC_CMD_KEY_INFO = 0x13;

struct SMC_ENTRY {
    u8 Key[4];
    u8 Val[SMC_VALUE_BYTES];
    u8 Type[4];
    u32 ValLen;
    u32 Access;                 // 1 guest writes allowed, 2 status 0 after the length byte
};

// g_SmcState.
struct SmcRecord {
    SMC_ENTRY Entry[SMC_MAX_ENTRIES];
    SMC_ENTRY SmcNullEntry;
    u8 CurrKey[4];
    u32 CurrOffs;
    SMC_ENTRY* CurrEntry;
    u32 MaxEntry;
    u32 State;
    u8 Cmd;
    u8 Status;
};

// The host record of API_READ_SMC_KEY_DATA, a host-shared format.
struct MON_PACKED SmcKeyRequest {
    u32 uTag;                   // 0xFFFFFFFF
    u8 Key[4];
    u8 _rsv08;
    u8 Val[SMC_VALUE_BYTES];
    u8 Type[4];
    u8 _rsv2D;
    u8 ValLen;                  // 0: the host has no such key
    u8 _rsv2F;
};
MON_CHECK_OFFSET(SmcKeyRequest, Val, 0x09);
MON_CHECK_OFFSET(SmcKeyRequest, Type, 0x29);
MON_CHECK_OFFSET(SmcKeyRequest, ValLen, 0x2E);
MON_CHECK_SIZE(SmcKeyRequest, 48);

// The SMC's state, its row's state record.
extern SmcRecord g_SmcState;

} // namespace Mon
