// The checkpoint stream of tests/guest/LegacyTasks.s as the processor
// manual's rules give it: the emulator alone and each hardware-assisted
// back end must produce it.
#pragma once

#include <cstddef>
#include <vector>

#include "support/DebugPort.h"

inline const std::vector<DebugPort::Checkpoint>& LegacyTasksStream()
{
    static const std::vector<DebugPort::Checkpoint> stream = {
        {1, 0xF000},        // FS loaded in real mode
        {2, 0x5A5A},        // and read through after the checkpoint
        {3, 0x18},          // SLDT after LLDT of an 8-byte descriptor
        {4, 0x1DA7A000},    // a data segment loaded through the LDT
        {5, 0xFFF},         // LSL of it
        {6, 0x20},          // STR after LTR
        {7, 0xB00},         // LTR marked the TSS busy
        {8, 0x08},          // the call gate's code segment
        {9, 0x8FEC},        // ESP0 of the 32-bit TSS, less SS, ESP, the parameter, CS, EIP
        {10, 0x1234},       // the parameter copied from the ring-3 stack
        {11, 0x3B},         // the far return to ring 3
        {12, 0x8000},       // which took the parameter off the ring-3 stack
        {13, 0x3B},         // the ring-3 CS the interrupt gate saved
        {14, 0x7A5C},       // EBX from the new task's TSS
        {15, 0x1DA7A004},   // FS through the LDT the new TSS names
        {16, 0x20},         // the back link
        {17, 0x28},         // STR in the new task
        {18, 0x4000},       // EFLAGS.NT
        {19, 0x20},         // IRET went back to the first task
        {20, 0x900},        // and left the nested task available
        {21, 0x18},         // the first task's LDT from its TSS
    };
    return stream;
}
