// The per-VCPU counters of hardware-assisted execution: plain increments
// by the VCPU's own thread; the statistics printer reports them under the
// labels given here and clears them.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"
#include "Vanderpool/Vmcs.h"

namespace Mon {

constexpr u32 HVT_STAT_CRS = 16;
constexpr u32 HVT_STAT_EXCEPTIONS = 32;
constexpr u32 HVT_STAT_VECTORS = 256;

struct HvtVcpuStatistics {
    u32 uStart;                                // "|Start    =%u": VtxStart calls
    u32 uChecks;                               // "|Checks   =%u": mode re-checks
    u32 uChangeCr3;                            // "|ChangeCr3=%u": CR3 loads that changed it
    u32 uAllocCpu;                             // "|Alloc CPU=%u": activations
    u32 uLaunch;                               // "|Launch   =%u"
    u32 uResume;                               // "|Resume   =%u"
    u32 auExitReason[VMX_EXIT_REASONS];        // "| * %-20s =%u"
    u32 uStringIo;                             // "|String I/O =%u"
    u32 auCrRead[HVT_STAT_CRS];                // "|cr%u read   =%u"
    u32 auCrWrite[HVT_STAT_CRS];               // "|cr%u write  =%u"
    u32 auSelSync[SEG_COUNT];                  // "|SelSync[%u] =%u"
    u32 auDescSync[SEG_COUNT];                 // "|DescSync[%u]=%u"
    u32 auHostException[HVT_STAT_EXCEPTIONS];  // "| H.Exception[%02x]=%u"
    u32 auGuestException[HVT_STAT_EXCEPTIONS]; // "| G.Exception[%02x]=%u"
    u32 auHostInterrupt[HVT_STAT_VECTORS];     // "| H.Interrupt[%02x]=%u"
    u32 auGuestInterrupt[HVT_STAT_VECTORS];    // "| G.Interrupt[%02x]=%u"
    u32 uVmxTimer;                             // "|VmxTimer=%u"
    u32 uEptInvalidations;                     // INVEPT of the tagged-TLB flush
    u32 uNestedFaults;                         // EPT violations and nested page faults
};

extern HvtVcpuStatistics g_HvtVcpuStatistics[MAX_VCPUS];

} // namespace Mon
