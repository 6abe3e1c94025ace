// Part of the platform stand-in: the register file of the simulated
// processor of each VCPU thread. The hosted processor layer (HwImpl.h)
// reads its segment registers inline, as the real instructions would.
#pragma once

#include <stdint.h>

namespace Plat {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

struct SegmentState {
    u16 selector;
    u64 base;
    u32 limit;          // in bytes
    u16 attributes;     // access byte in bits 0-7, AVL/L/D/G in bits 12-15
    bool usable;        // false after a null selector load
};

struct TableReg {
    u16 limit;
    u64 base;
};

struct SimCpu {
    bool interruptsEnabled = true;
    bool gif = true;              // SVM's global interrupt flag: clear holds interrupts too
    u64 cr[9] = {};
    u64 dr[8] = {0, 0, 0, 0, 0, 0, 0xFFFF0FF0, 0x400};
    TableReg gdtr{}, idtr{};
    SegmentState ldtr{};
    u16 tr = 0;
    SegmentState seg[6] = {};     // ES, CS, SS, DS, FS, GS
    u64 gsBaseMsr = 0;            // GS base as last written through IA32_GS_BASE
    u64 kernelGsBase = 0;
    u64 xcr0 = 7;                 // x87, SSE and AVX state, as the host OS runs
    u64 pmc[4] = {};              // the general performance counters
    u64 pauseCount = 0;           // PAUSE instructions executed
    u64 ist[8] = {};              // interrupt stack table of the task state (1 to 7)
    bool hostCallIdt = false;     // the IDTR holds a host-call IDT (Traps.h)
    TableReg savedIdtr{};         // the IDTR before it
};

// The calling thread's processor; constant-initialised, so that other
// files reach it without a thread-local initialisation check.
extern constinit thread_local SimCpu t_SimCpu;

} // namespace Plat
