// The checkpoint stream of tests/guest/LongModeStretches.s as the
// processor manual's rules give it: the emulator alone and each
// hardware-assisted back end must produce it.
#pragma once

#include <vector>

#include "support/DebugPort.h"

inline const std::vector<DebugPort::Checkpoint>& LongModeStretchesStream()
{
    static const std::vector<DebugPort::Checkpoint> stream = {
        {1, 0x400},         // EFER.LMA once paging is on with LME
        {2, 0x9FD8},        // the IST 1 stack: SS, RSP, RFLAGS, CS, RIP below its top
        {3, 0x9000},        // IRETQ restores RSP
        {4, 0x78},          // #GP: the selector beyond the GDT
        {5, 0},             // #PF on a read of a page not present
        {6, 0x40000000},    // CR2
        {7, 0x20},          // a far return with REX.W to a 32-bit segment
        {8, 0x18},          // a far jump back to 64-bit code
        {9, 0x2B},          // IRETQ to ring 3
        {10, 0xAFD8},       // the gate from ring 3 switches to RSP0
        {11, 0x2B},         // and saves the ring-3 CS
    };
    return stream;
}
