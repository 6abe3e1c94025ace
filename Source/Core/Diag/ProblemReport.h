// Problem reports and the saved guest contexts the host reads.
#pragma once

#include "MonTypes.h"

namespace Mon {

// One VCPU's guest registers in CPU_STATE_BUF (192 bytes a VCPU), for the
// host's memory dump of the guest.
struct VcpuContextRecord {
    u64 uRip;                   // 0x00
    u64 uRax, uRcx, uRdx, uRbx; // 0x08
    u64 uRsp, uRbp, uRsi, uRdi; // 0x28
    u64 auR8ToR15[8];           // 0x48
    u64 uRflags;                // 0x88
    u64 uFsBase;                // 0x90
    u64 uGsBase;                // 0x98
    u64 uCr3;                   // 0xA0
    u64 uCr4;                   // 0xA8
    u16 uCs, uDs, uEs, uFs, uGs, uSs;   // 0xB0
    u16 uCodeBits;              // 0xBC 64 or 32
    u16 _rsvBE;
};
MON_CHECK_OFFSET(VcpuContextRecord, auR8ToR15, 0x48);
MON_CHECK_OFFSET(VcpuContextRecord, uRflags, 0x88);
MON_CHECK_OFFSET(VcpuContextRecord, uCs, 0xB0);
MON_CHECK_OFFSET(VcpuContextRecord, uCodeBits, 0xBC);
MON_CHECK_SIZE(VcpuContextRecord, 192);

// Copies VCPU vcpu's guest registers into its record of CPU_STATE_BUF.
void SaveVcpuContext(u32 vcpu);

// The host's requests carried in the asynchronous event word (bits 27 and
// 29): a problem report, and the guest contexts saved for one.
void ProblemReportFromInterrupt();
void SaveVcpuContextsForReport();
// The full report, run on the blocking DPC queue.
void ProblemReportDpc(u64 argument);

} // namespace Mon
