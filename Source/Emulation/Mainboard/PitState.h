// The types of Pit.h, by value in monitor state: the prototypes stay
// in Pit.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/Time/VirtTimeState.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

constexpr u32 PIT_CHANNELS = 3;
constexpr u64 PIT_CLOCK_HZ = 1193182;
// A full cycle of 0x10000 counts, in microseconds.
constexpr u64 PIT_FULL_CYCLE_USEC = 54925;

constexpr u16 PIT_PORT_COUNTER0 = 0x40;
constexpr u16 PIT_PORT_CONTROL = 0x43;
constexpr u16 PIT_PORT_61 = 0x61;

// PIT_CHANNEL::Flags.
constexpr u32 PIT_WRITE_HIGH_NEXT = 0x1;     // the low byte of a two-byte count was written
constexpr u32 PIT_READ_HIGH_NEXT = 0x2;      // the low byte of a two-byte read was returned
constexpr u32 PIT_COUNT_LATCHED = 0x4;
constexpr u32 PIT_STATUS_LATCHED = 0x8;
constexpr u32 PIT_BCD = 0x10;
constexpr u32 PIT_GATE = 0x20;
constexpr u32 PIT_OUT = 0x40;
constexpr u32 PIT_TIMER_RUNNING = 0x80;
constexpr u32 PIT_EXPIRED = 0x100;           // since the last count write or mode change
constexpr u32 PIT_COUNT_WRITTEN = 0x200;     // since the last mode change
constexpr u32 PIT_TERMINAL = 0x400;          // runs free from CntTimeStamp

// The host's own speaker ports, written by the pass-through.
constexpr u16 HOST_SPEAKER_PORT_COUNTER2 = 0x42;
constexpr u16 HOST_SPEAKER_PORT_CONTROL = 0x43;
constexpr u16 HOST_SPEAKER_PORT_61 = 0x61;

// Port 0x61 bits.
constexpr u8 PORT61_GATE2 = 0x01;
constexpr u8 PORT61_SPEAKER_DATA = 0x02;
constexpr u8 PORT61_WRITABLE = 0x0F;
constexpr u8 PORT61_REFRESH = 0x10;
constexpr u8 PORT61_OUT2 = 0x20;

struct PIT_CHANNEL {
    u8 uIndex;
    u8 Mode;                        // 0-5
    u8 cModeLatch;                  // 1 low byte, 2 high byte, 3 low then high
    u32 InCounter;                  // 1 to 0x10000
    u32 CurCounter;                 // held while stopped or waiting for the gate
    u32 LatchedCounter;
    u8 uOutRegCounterLatchStatus;
    u32 uSavedCounter;              // the second byte of a two-byte read comes from it
    SysTimer PitTimer;
    u64 CntTimeStamp;               // virtual time the free-running count stood at 0x10000; 0 none
    u32 Flags;
    i32 iPitReads;                  // step of the counter-2 read workaround
    SpinLock Lock;
};

// The PIT and port 0x61: g_PitState, its row's state record.
struct PitStateRecord {
    PIT_CHANNEL aPitChannel[PIT_CHANNELS];
    u8 ucControlWord;
    u8 Port61h;
    u32 uDramRefreshCounter;        // port 0x61 reads so far
    i32 iMode0ForOS2;               // step of the counter-0 read workaround
    // Counter 0's late ticks: expiries whose IRQ 0 edge found the last one
    // still requested, each raised again at an acknowledge of IRQ 0.
    u32 uLateTicks;
};
extern PitStateRecord g_PitState;


} // namespace Mon
