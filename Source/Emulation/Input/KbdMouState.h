// The types of KbdMou.h, by value in monitor state: the prototypes stay
// in KbdMou.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/HostLink/ElementRingState.h"
#include "Core/Time/RealTimeState.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

constexpr u16 KBD_PORT_DATA = 0x60;
constexpr u16 KBD_PORT_COMMAND = 0x64;

// Status register bits.
constexpr u8 KBD_STATUS_OBF = 0x01;           // output buffer full
constexpr u8 KBD_STATUS_IBF = 0x02;           // input buffer full (never set)
constexpr u8 KBD_STATUS_SYSTEM = 0x04;
constexpr u8 KBD_STATUS_COMMAND = 0x08;       // the last write went to port 0x64
constexpr u8 KBD_STATUS_UNLOCKED = 0x10;
constexpr u8 KBD_STATUS_AUX = 0x20;           // the output buffer holds a mouse byte
constexpr u8 KBD_STATUS_AT_INIT = KBD_STATUS_COMMAND | KBD_STATUS_UNLOCKED;

// Types of the controller FIFO's entries.
constexpr u8 KBD_ENTRY_KEYBOARD = 0xF0;
constexpr u8 KBD_ENTRY_MOUSE = 0x0F;

constexpr u32 KBD_FIFO_ENTRIES = 50;

struct KbdFifoEntry {
    u8 uType;
    u8 uByte;
};

struct KbdControllerState {
    u8 Status;
    u32 bEnableKeyboard;
    u32 bEnableAux_IbmMode;
    u32 bConvertIbmScanCode;
    u32 bKbdIrqEnable;
    u32 bMouIrqEnable;
    u32 bFollowByteTo60h;
    u32 bFollowMouByte;
    u8 cKbdOutBuf;
    u8 cMouOutBuf;
    u8 cMouCommandValue;
    u8 cCommandValue;
    KbdFifoEntry aBuffer[KBD_FIFO_ENTRIES];
    // Positions modulo KBD_FIFO_ENTRIES; a state image may hold others.
    u8 cHead;
    u8 cTail;
    SpinLock lckData;
};

struct KbdMouseState {
    u32 bEnable;           // kept 0: the enable lives in MouReq.uFlags bit 0
    u8 cSRate;
    u8 cResolution;        // 1, 2, 4 or 8
    u8 cScale;             // 1 or 2
    u8 cButtonsState;
};

// g_KbdMouState.
struct KbdMouStateRecord {
    KbdControllerState Controller;
    KbdMouseState MouseState;
    u32 bFollowTypematic;
    u32 bFollowLedStatus;
    u8 aSRates[3];         // newest first
    u8* pAsyncReq;         // ASYNC_MEMORY, or null before the host gave it
    u8 bIsInitialized;     // the firmware has reached boot
    // Not saved: the pacing of host keyboard bytes.
    RTimer kbd_timer;
    u32 uKbdDelay;         // microseconds, "devices.kbd.delay"
    u64 uLastKbdTime;      // system time of the last byte taken from the host queue
    u32 bKbdTimerPending;
    u32 bFifoFullWarned;
    u32 bFollowScanSet;    // the next keyboard byte is 0xF0's parameter
};

// The host's queues in ASYNC_MEMORY.
constexpr u32 KBD_REQ_OFFSET = 0x13790;
constexpr u32 MOU_REQ_OFFSET = 0x11110;
constexpr u32 HOST_QUEUE_BYTES = 256;
constexpr u32 KBD_REQ_MARKER = 0x01020304;
constexpr u32 MOU_REQ_MARKER = 0x04030201;
constexpr u32 MOU_EVENT_BYTES = 44;
constexpr u32 MOU_EVENT_SLOTS = 216;

struct KbdReq {
    u8 aBytes[HOST_QUEUE_BYTES];
    volatile u32 uHead;        // the monitor's
    volatile u32 uTail;        // the host's
    volatile u32 uLeds;
    u32 uMarker;
};
MON_CHECK_OFFSET(KbdReq, uHead, 0x100);
MON_CHECK_SIZE(KbdReq, 0x110);

// MouReq.uFlags.
constexpr u32 MOU_FLAG_REPORTING = 0x1;
constexpr u32 MOU_FLAG_WHEEL = 0x80000000;
constexpr u32 MOU_FLAG_FIVE_BUTTONS = 0xC0000000;
constexpr u32 MOU_FLAG_MODE_MASK = 0xC0000000;

struct MouReq {
    u8 aBytes[HOST_QUEUE_BYTES];
    volatile u32 uHead;
    volatile u32 uTail;
    volatile u32 uFlags;
    volatile u32 uButtons;
    volatile u32 aPointer[5];
    volatile u32 bPointerValid;
    ElementRing EvRing;
    u8 aEvents[MOU_EVENT_SLOTS * MOU_EVENT_BYTES];
    SpinLock ev_lock;
    u32 _rsv13780;
    u32 uMarker;
};
MON_CHECK_OFFSET(MouReq, uHead, 0x100);
MON_CHECK_OFFSET(MouReq, EvRing, 0x11238 - MOU_REQ_OFFSET);
MON_CHECK_OFFSET(MouReq, ev_lock, 0x13770 - MOU_REQ_OFFSET);
MON_CHECK_OFFSET(MouReq, uMarker, 0x13784 - MOU_REQ_OFFSET);

// API_KBD_COMMAND's request.
struct KbdCommandRequest {
    u32 _rsv00;
    u32 uLeds;
    u32 _rsv08;
    u32 uKind;             // KBD_COMMAND_LEDS
    u32 _rsv10[3];
};
MON_CHECK_SIZE(KbdCommandRequest, 28);
constexpr u32 KBD_COMMAND_LEDS = 6;

// The controller's state, its row's state record.
extern KbdMouStateRecord g_KbdMouState;

} // namespace Mon
