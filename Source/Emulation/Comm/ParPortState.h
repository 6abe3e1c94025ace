// The types of ParPort.h, by value in monitor state: the prototypes stay
// in ParPort.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/ElementRingState.h"
#include "Core/Time/RealTimeState.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

constexpr u32 LPT_COUNT = 3;
constexpr u32 LPT_RING_BYTES = 4096;
constexpr u32 LPT_SLOT_OFFSET = 0x1BD24;
constexpr u32 LPT_SLOT_STRIDE = 0x1030;
constexpr u16 LPT_PORT_BASES[LPT_COUNT] = {0x378, 0x3BC, 0x278};
constexpr u16 LPT_ECP_OFFSET = 0x400;

// Status register.
constexpr u8 LPT_STATUS_ERROR = 0x08;      // ERROR#, 1: no error
constexpr u8 LPT_STATUS_SELECT = 0x10;
constexpr u8 LPT_STATUS_ACK = 0x40;        // ACK#, 0 while acknowledging
constexpr u8 LPT_STATUS_BUSY = 0x80;       // BUSY#, 1: not busy
// Control register.
constexpr u8 LPT_CONTROL_STROBE = 0x01;
constexpr u8 LPT_CONTROL_INIT = 0x04;      // INIT#
constexpr u8 LPT_CONTROL_SELECT_IN = 0x08;
constexpr u8 LPT_CONTROL_IRQ_ENABLE = 0x10;
constexpr u8 LPT_CONTROL_INPUT = 0x20;

// Host-shared: one per port in ASYNC_MEMORY.
struct LptSharedSlot {
    volatile u32 bAttached;
    volatile u32 bPassThrough;
    volatile u32 uHostBase;
    u32 _rsv0C[2];
    ElementRing OutRing;
    u8 aOut[LPT_RING_BYTES];
    volatile u32 uPending;
};
MON_CHECK_OFFSET(LptSharedSlot, OutRing, 0x14);
MON_CHECK_OFFSET(LptSharedSlot, uPending, 0x102C);
MON_CHECK_SIZE(LptSharedSlot, LPT_SLOT_STRIDE);

inline LptSharedSlot* ParPortSharedSlot(u8* asyncArea, u32 port)
{
    return reinterpret_cast<LptSharedSlot*>(asyncArea + LPT_SLOT_OFFSET + LPT_SLOT_STRIDE * port);
}

struct LPT_DESCRIPTOR {
    u8 cData;
    u8 StatusReg;
    u8 ControlReg;
    i32 iAsyncDev;             // -1: the port is absent
    u32 bInitMode;             // INIT# rose: the next status read ends the busy time
    RTimer WaitTimer;          // "ParPortTimer"
};

// g_ParPortState.
struct ParPortStateRecord {
    LPT_DESCRIPTOR aLpt[LPT_COUNT];
};

// The parallel ports' state, their row's state record.
extern ParPortStateRecord g_ParPortState;

// The request of API_WAIT_LPT.
struct LptWaitRequest {
    u32 uPort;
    u32 _rsv04[6];
};
MON_CHECK_SIZE(LptWaitRequest, 28);

} // namespace Mon
