// The tools gate: a guest's RDPMC with a gate command in EAX, or an IN/OUT
// on ports 0xE4 and 0xFEB0 with a gate key in BX, reaches the monitor's
// request handlers and, through them, the host application.
#pragma once

#include "MonTypes.h"
#include "Core/IoPortCalls.h"
#include "Emulation/ToolsGate/OtgRequest.h"

namespace Mon {

// RDPMC commands (EAX).
enum OtgRdpmcCode : u32 {
    OTG_CHUNKED_WITH_OUTPUT = 0x5F9E649,
    OTG_CHUNKED_INPUT_ONLY = 0x5F9E650,
    OTG_CHUNKED_OUTPUT = 0x5F9E651,
    OTG_HANDSHAKE = 0x5F9E652,
    OTG_ONE_SHOT = 0x5F9E653,
    OTG_ONE_SHOT_CONTINUE = 0x5F9E654,
    OTG_ONE_SHOT_FLAGGED = 0x5F9E655,
    OTG_RDPMC_SUBCOMMAND = 0x7B6AF8E,
};
// Sub-commands (EBX) of OTG_RDPMC_SUBCOMMAND.
constexpr u32 OTG_SUBCOMMAND_GENERIC = 7;
constexpr u32 OTG_SUBCOMMAND_VMCALL = 22;
constexpr u32 OTG_SUBCOMMAND_TIME_NS = 25;

// The handshake's answer: EAX, protocol version in EBX, chunk size in ECX.
constexpr u32 OTG_HANDSHAKE_ANSWER = 0x4D4F4E54;
constexpr u32 OTG_PROTOCOL_VERSION = 2;
constexpr u32 OTG_CHUNK_BYTES = 0x1000;

// The port gate.
constexpr u16 OTG_PORT_LOW = 0xE4;
constexpr u16 OTG_PORT_HIGH = 0xFEB0;
constexpr u16 OTG_PORT_KEY = 0x564D;
constexpr u16 OTG_PORT_KEY_ALT = 0x4D56;
constexpr u32 OTG_PORT_CHECK_VALUE = 0x5447534D;
constexpr u32 OTG_MONITOR_VERSION = 0x00040000;
constexpr u32 OTG_PRODUCT_ID_BYTES = 47;
constexpr char OTG_OWNER[] = "toolsgate";

enum OtgPortCommand : u32 {
    OTG_PORT_PRESENCE = 0,
    OTG_PORT_MOUSE_RELATIVE = 1,
    OTG_PORT_MOUSE_ABSOLUTE = 2,
    OTG_PORT_POINTER = 6,
    OTG_PORT_NOTHING = 8,
    OTG_PORT_GUI_NOTIFY = 12,
    OTG_PORT_VERSION = 19,
    OTG_PORT_TIME = 0xA1,
};

// One chunked transfer of a VCPU; an interrupted one restarts from the
// guest.
struct OtgTransfer {
    u32 bActive;
    u32 uId;
    u32 uPosition;           // position and phase bits
    u32 uOptions;
    u64 uSegmentBase;        // the guest's ES base when it started
    u64 uBuffer;             // ES-relative
    u32 uCapacity;
    u32 uTotal;
};

extern OtgTransfer g_OtgTransfer[MAX_VCPUS];

// Called by the RDPMC emulation first, unless "tools.rdpmc_tg.disable" is
// set: nonzero when EAX held a gate command and the instruction is
// complete; 0 lets RDPMC proceed. A VCPU that fails the gate's admission
// check gets #GP(0).
u32 OtgRdpmcCommand();
// Validates the block, copies its input from the guest buffer at guest
// linear address G (G 0: no buffer), answers or forwards it and copies the
// output back.
void OtgProcessRequest(OtgRequest* request, u64 buffer, u32 vcpu);
// The VCPU's block, or null before the host gave ASYNC_MEMORY.
OtgRequest* OtgRequestOf(u32 vcpu);
// Sends the VCPU's block to the host, which answers it in place.
void OtgForwardToHost(u32 vcpu);

// The port gate's handlers on 0xE4 and 0xFEB0.
IoPortStatus OtgPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus OtgPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
// The tools-gate mode of the open request: modes 0 and 1 open the port
// gate to every privilege level.
bool OtgPortsOpenToAll();

} // namespace Mon
