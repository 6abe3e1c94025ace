// The profiler's buffer shared with the host (PRFL_MEMORY) and its sample
// records: a host-shared format, read by the host program's profile end.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/ByteRingState.h"

namespace Mon {

constexpr u32 PRFL_HOST_CPUS = 256;
constexpr u32 PRFL_VECTORS = 256;
constexpr u32 PRFL_CTX_ELEM_MAX_COUNT = 512;
constexpr u32 PRFL_RING_BYTES = 0x100000;
constexpr u32 PRFL_HEAD_BYTES = 0x31C0;
constexpr u32 PRFL_MEMORY_BYTES = 0x1031C0;
constexpr u32 PRFL_MAX_FRAMES = 32;

// vm.profiler bits.
enum PrflFlag : u32 {
    PRFL_SAMPLE_MONITOR = 0x1,
    PRFL_SAMPLE_GUEST = 0x2,
};

// Context kinds: the top two bits of a context id.
enum PrflCtxKind : u16 {
    PRFL_CTX_MONITOR = 0,
    PRFL_CTX_GUEST_CR3 = 2,
};
constexpr u16 PRFL_CTX_KIND_SHIFT = 14;
constexpr u16 PRFL_CTX_INDEX_MASK = 0x3FFF;
// No descriptor left: the sample that needed one is dropped.
constexpr u16 PRFL_CTX_NONE = 0xFFFF;

// The key in two halves: the table lies at an offset that is not a
// multiple of 8.
struct PrflCtxDescr {
    u32 uKeyLow;
    u32 uKeyHigh;
    u16 uId;            // kind << 14 | index
    u16 uExtra2;
    u16 uExtra1;
    u16 _rsv;
};
MON_CHECK_SIZE(PrflCtxDescr, 16);
inline u64 PrflCtxKey(const PrflCtxDescr& d) { return (u64)d.uKeyHigh << 32 | d.uKeyLow; }

struct PrflMemory {
    u32 uFlags;                                   // 0x0000 vm.profiler; 0: off
    u32 uOverflowReported;                        // 0x0004
    u32 auTimerVector[PRFL_HOST_CPUS];            // 0x0008 0: not calibrated
    u32 auExactRate[PRFL_HOST_CPUS];              // 0x0408 interrupts a second
    u32 auApproxRate[PRFL_HOST_CPUS];             // 0x0808 m x 10^k
    u32 auSvmGuestPending[MAX_VCPUS];             // 0x0C08
    u64 auVcpuMonTime[MAX_VCPUS];                 // 0x0C88 TSC ticks in the monitor
    u32 auUncalibratedSamples[PRFL_HOST_CPUS];    // 0x0D88
    u32 uCtxCount;                                // 0x1188
    PrflCtxDescr aCtx[PRFL_CTX_ELEM_MAX_COUNT];   // 0x118C
    u32 _rsv318C;
    ByteRing Ring;                                // 0x3190, its data follows
};
MON_CHECK_OFFSET(PrflMemory, auTimerVector, 0x0008);
MON_CHECK_OFFSET(PrflMemory, auExactRate, 0x0408);
MON_CHECK_OFFSET(PrflMemory, auApproxRate, 0x0808);
MON_CHECK_OFFSET(PrflMemory, auSvmGuestPending, 0x0C08);
MON_CHECK_OFFSET(PrflMemory, auVcpuMonTime, 0x0C88);
MON_CHECK_OFFSET(PrflMemory, auUncalibratedSamples, 0x0D88);
MON_CHECK_OFFSET(PrflMemory, uCtxCount, 0x1188);
MON_CHECK_OFFSET(PrflMemory, aCtx, 0x118C);
MON_CHECK_OFFSET(PrflMemory, Ring, 0x3190);
static_assert(sizeof(PrflMemory) + PRFL_RING_BYTES <= PRFL_MEMORY_BYTES, "the ring's data fits the buffer");

// A sample record: this header, then uValues 64-bit values.
struct PrflSampleHeader {
    u8 uCountFlags;     // bits 2-7: the values; bit 0: no timer vector yet
    u8 uVcpu;
    u8 uHostCpu;        // only when uncalibrated
    u8 uVector;         // only when uncalibrated
    u16 uSelector;      // CS of the interrupted code
    u16 uCtxId;         // 0 for monitor code
};
MON_CHECK_SIZE(PrflSampleHeader, 8);
constexpr u8 PRFL_SAMPLE_UNCALIBRATED = 0x1;
constexpr u32 PRFL_SAMPLE_COUNT_SHIFT = 2;

inline u32 PrflSampleValues(const PrflSampleHeader& h) { return h.uCountFlags >> PRFL_SAMPLE_COUNT_SHIFT; }
inline u32 PrflSampleBytes(const PrflSampleHeader& h) { return 8 + 8 * PrflSampleValues(h); }

} // namespace Mon
