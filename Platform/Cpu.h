// Part of the platform stand-in: the simulated processor of each VCPU
// thread, its MSR file and its time-stamp counter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Plat {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

// --- the simulated processor of the calling thread --------------------------
struct SegmentState {
    u16 selector;
    u64 base;
    u32 limit;
    u16 attributes;
};

struct TableReg {
    u16 limit;
    u64 base;
};

struct SimCpu {
    bool interruptsEnabled = true;
    u64 cr[9] = {};
    u64 dr[8] = {0, 0, 0, 0, 0, 0, 0xFFFF0FF0, 0x400};
    TableReg gdtr{}, idtr{};
    u16 ldtr = 0, tr = 0;
    SegmentState seg[6] = {};     // ES, CS, SS, DS, FS, GS
    uint8_t* gsBase = nullptr;    // per-VCPU data reached through GS
    u64 pauseCount = 0;           // PAUSE instructions executed
};

SimCpu& CurrentCpu();
void ResetCurrentCpu();

// Gives the calling thread the monitor's per-VCPU GS: the selector and the
// base of its MON_STATE_SHARE record.
void SetPerVcpuGs(void* base);
void ClearPerVcpuGs();

// --- MSR file -----------------------------------------------------------------
u64 ReadMsr(u32 msr);
void WriteMsr(u32 msr, u64 value);

// --- time-stamp counter --------------------------------------------------------
void TscUseReal();
void TscSetVirtual(u64 value, u64 stepPerRead = 0);
void TscAdvance(u64 ticks);
u64 TscRead();

} // namespace Plat
