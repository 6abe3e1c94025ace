// The BusLogic adapter's records: its state in monitor memory, and the
// shared area in ASYNC_MEMORY through which the host's SCSI worker finds
// the mailboxes and keeps their indices.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

struct PCIDevice_t;

constexpr u32 BUSLOGIC_BDF = 0x7800;           // 00:0F.0
constexpr u32 BUSLOGIC_PORTS = 4;
constexpr u32 BUSLOGIC_REPLY_BYTES = 64;

// The shared area, offsets from ASYNC_MEMORY + BUSLOGIC_SHARED_OFFSET.
constexpr u32 BUSLOGIC_SHARED_OFFSET = 0x13B00;
constexpr u32 BL_SH_OUT_BASE = 0x00;
constexpr u32 BL_SH_IN_BASE = 0x04;
constexpr u32 BL_SH_OUT_INDEX = 0x08;
constexpr u32 BL_SH_IN_INDEX = 0x0C;
constexpr u32 BL_SH_INTERRUPTS = 0x10;
constexpr u32 BL_SH_MAILBOX_COUNT = 0x14;
constexpr u32 BL_SH_STATUS = 0x16;
constexpr u32 BL_SH_INTERRUPT = 0x19;
constexpr u32 BL_SH_GEOMETRY = 0x1A;
constexpr u32 BL_SH_HOST_1C = 0x1C;
constexpr u32 BL_SH_INSTALLED = 0x20;
constexpr u32 BL_SH_HOST_30 = 0x30;
constexpr u32 BL_SH_START_COUNT = 0x34;
constexpr u32 BL_SH_HOST_38 = 0x38;
constexpr u32 BL_SH_END = 0x48;

// Status register bits.
constexpr u8 BL_STATUS_DIAGNOSTIC = 0x80;
constexpr u8 BL_STATUS_INIT_REQUIRED = 0x20;
constexpr u8 BL_STATUS_READY = 0x10;
constexpr u8 BL_STATUS_DATA_IN_READY = 0x04;
// Interrupt register bits.
constexpr u8 BL_INT_VALID = 0x80;
constexpr u8 BL_INT_COMMAND_COMPLETE = 0x04;
constexpr u8 BL_INT_MAILBOX_LOADED = 0x01;
// Control register bits.
constexpr u8 BL_CONTROL_HARD_RESET = 0x80;
constexpr u8 BL_CONTROL_SOFT_RESET = 0x40;
constexpr u8 BL_CONTROL_INT_RESET = 0x20;

struct BusLogicState {
    SpinLock regLock;
    u32 dwBaseIoAddr;
    u32 dwBaseMemAddr;
    DevIrqInfo Int;
    PCIDevice_t* pPci;
    u8 ucOperation;
    u8 Parameter[5];
    u8 ucParamCount;
    u8 ucParamIndex;
    u32 bCmdParam;
    u8 Reply[BUSLOGIC_REPLY_BYTES];
    u8 ucReplyLength;
    u8 ucReplyIndex;
    i32 iAsyncIndex;
    u8* pShared;
};

extern BusLogicState g_BusLogic;

} // namespace Mon
