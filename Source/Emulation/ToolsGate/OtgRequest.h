// The tools gate's host-shared formats in ASYNC_MEMORY: the per-VCPU
// request block, its request codes and statuses, the suspend/resume polling
// words and the EFI variable exchange area.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 OTG_PAYLOAD_BYTES = 4096;
constexpr u32 OTG_REQUEST_OFFSET = 0x1F1DC;
constexpr u32 OTG_REQUEST_STRIDE = 0x1028;
// The host owns a request whose id is not this one.
constexpr u32 OTG_NEW_REQUEST = 0xFFFFFFFF;

// uPosition
constexpr u32 OTG_POSITION_MASK = 0x3FFFFFFF;
constexpr u32 OTG_PHASE_INPUT = 0x40000000;
constexpr u32 OTG_PHASE_OUTPUT = 0x80000000;
// uOptions
constexpr u32 OTG_OPTION_OUTPUT = 0x80000000;

struct OtgRequest {
    u32 uRequestId;
    u32 uPosition;
    u32 uOptions;
    u32 uInSize;
    u32 uInTotal;
    u32 uOutSize;
    u32 uOutTotal;
    u32 uCapacity;
    i32 iStatus;
    u32 uOneShotFlags;
    u8 aPayload[OTG_PAYLOAD_BYTES];
};
MON_CHECK_OFFSET(OtgRequest, iStatus, 0x20);
MON_CHECK_OFFSET(OtgRequest, aPayload, 0x28);
MON_CHECK_SIZE(OtgRequest, OTG_REQUEST_STRIDE);

// The first u32 of the payload.
enum OtgRequestCode : u32 {
    OTG_CODE_NONE = 0,
    OTG_CODE_MOUSE = 1,
    OTG_CODE_PING = 2,
    OTG_CODE_PV_REGISTER = 8,
    OTG_CODE_PV_UNREGISTER = 9,
    OTG_CODE_RESOLUTION = 11,
    OTG_CODE_TIME = 12,
    OTG_CODE_SUSPEND_POLL = 20,
    OTG_CODE_FREE_PAGES = 21,
};

enum OtgStatus : i32 {
    OTG_STATUS_DONE = 0,
    OTG_STATUS_HOST = 3,
    // A code or command that needs CPL 0, asked from above it.
    OTG_STATUS_PRIVILEGED = -1,
    OTG_STATUS_BAD_SUBCOMMAND = -2,
    OTG_STATUS_NOT_HERE = -5,
    OTG_STATUS_BAD_DATA = -7,
    OTG_STATUS_BAD_SIZE = -8,
    OTG_STATUS_NO_BUFFER = -12,
    OTG_STATUS_NO_ROOM = -13,
    // A chunked command that does not continue this VCPU's transfer.
    OTG_STATUS_BAD_TRANSFER = -14,
    OTG_STATUS_PENDING = -666,
};

// Suspend/resume polling words.
constexpr u32 OTG_POLL_FLAGS_OFFSET = 0x3F6DC;
constexpr u32 OTG_POLL_EVENTS_OFFSET = 0x3F6E0;
constexpr u32 OTG_POLL_SUPPORTED = 0x1;
constexpr u32 OTG_POLL_REGISTERED = 0x2;
constexpr u32 OTG_POLL_PENDING = 0x4;

// The EFI variable exchange area.
constexpr u32 EFI_EXCHANGE_OFFSET = 0x3F7A4;
constexpr u32 EFI_NAME_UNITS = 256;
constexpr u32 EFI_DATA_BYTES = 4096;
constexpr u32 EFI_OP_WRITE = 0x11;
constexpr u32 EFI_OP_READ = 0x10;

struct EfiVarExchange {
    u32 uOperation;
    u16 aName[EFI_NAME_UNITS];
    u8 aGuid[16];
    u32 uAttributes;
    u32 uStatus;
    u32 uDataSize;
    u8 aData[EFI_DATA_BYTES];
};
MON_CHECK_OFFSET(EfiVarExchange, aGuid, 0x3F9A8 - EFI_EXCHANGE_OFFSET);
MON_CHECK_OFFSET(EfiVarExchange, uStatus, 0x3F9BC - EFI_EXCHANGE_OFFSET);
MON_CHECK_OFFSET(EfiVarExchange, aData, 0x3F9C4 - EFI_EXCHANGE_OFFSET);

// The guest's 48-byte request of generic command 9.
struct MON_PACKED EfiVarGuestRequest {
    u16 uOperation;
    u16 _rsv02;
    u64 uNameAddress;
    u32 uNameUnits;
    u8 aGuid[16];
    u32 uAttributes;
    u64 uDataAddress;
    u32 uDataSize;
};
MON_CHECK_OFFSET(EfiVarGuestRequest, aGuid, 16);
MON_CHECK_OFFSET(EfiVarGuestRequest, uDataAddress, 36);
MON_CHECK_SIZE(EfiVarGuestRequest, 48);

// EFI status words the host answers with.
constexpr u32 EFI_STATUS_SUCCESS = 0;
constexpr u32 EFI_STATUS_BUFFER_TOO_SMALL = 0x80000005;
constexpr u32 EFI_STATUS_DEVICE_ERROR = 0x80000007;
constexpr u32 EFI_STATUS_NOT_FOUND = 0x8000000E;
constexpr u32 EFI_STATUS_UNSUPPORTED = 0x80000003;

// The PCI "tg" device's completion word.
constexpr u32 TOOLS_GATE_PCI_COMPLETION_OFFSET = 0x1EDB4;

// The pointer event the host posts into the mouse queue's event ring.
constexpr u32 OTG_HID_EVENTS_OFFSET = 24;
// The Mouse request's type word.
enum OtgMouseType : u32 {
    OTG_MOUSE_FLUSH_ABSOLUTE = 0,
    OTG_MOUSE_FLUSH_RELATIVE = 1,
    OTG_MOUSE_POINTER = 2,
    OTG_MOUSE_HID = 8,
};

// Both ends' view of one VCPU's block.
inline OtgRequest* OtgRequestIn(void* asyncArea, u32 vcpu)
{
    return reinterpret_cast<OtgRequest*>(static_cast<u8*>(asyncArea) + OTG_REQUEST_OFFSET +
                                         (u64)vcpu * OTG_REQUEST_STRIDE);
}

} // namespace Mon
