// The types of Pic.h, by value in monitor state: the prototypes stay
// in Pic.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

constexpr u32 PIC_INPUTS = 8;
// The slave's output drives this master input.
constexpr u32 PIC_CASCADE_INPUT = 2;

struct PicInitModeInfo {
    u32 bInitFl;                // an initialisation sequence is in progress
    u32 bICW4GetCmd;            // ICW4 will follow
    u32 iICWByteType;           // the next word expected: 2, 3 or 4
};

// One 8259A. IRR and the source words change by atomic operations: any
// VCPU raises and lowers lines.
struct PicChip {
    u8 cIntVectorOff;           // ICW2 & 0xF8: the vector of input n is this + n
    u8 cModeAEOI;
    u8 bModeRotateAEOI;
    u8 cRegIMR;
    u8 cRegISR;
    u8 cRegIRR;
    u32 cIRQ[PIC_INPUTS];       // per input, the bits of the sources asserting it
    u8 cELCR;                   // bit n: input n level-triggered
    u8 cLineMinPrior;           // the lowest-priority input
    u8 cCurRegForRead;          // what the command port reads: 0 IRR, 1 ISR
    u8 Irq;                     // the input the next acknowledge serves
    u32 INT;                    // the output is high
    u32 Poll;                   // a poll command is pending
    PicInitModeInfo InitModeInfo;
    u32 bModeSMM;               // special mask mode
};

// g_PicState.
struct PicStateRecord {
    PicChip PicMaster;
    PicChip PicSlave;
};

// The PIC's state, its row's state record.
extern PicStateRecord g_PicState;

} // namespace Mon
