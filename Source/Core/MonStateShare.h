// MON_STATE_SHARE: the per-VCPU record shared with the host driver. The
// offsets are a format; the host reads these records through the exports.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct MON_PACKED MON_STATE_SHARE {
    u32 uMonLinearSelf;        // 0x000 low 32 bits of the record's address in the frames area
    u32 uVcpuMpState;          // 0x004 2 not started, 4 started, 8 stopped
    u32 uVcpuNumber;           // 0x008
    u8 _rsv00C[0x1268 - 0x00C];
    u64 DbgCtx[0xC0 / 8];      // 0x1268 world-switch save area
    u64 MonCtx[0xC0 / 8];      // 0x1328 monitor register context
    u8 _rsv13E8[0x2000 - 0x13E8];
};
MON_CHECK_SIZE(MON_STATE_SHARE, 0x2000);
MON_CHECK_OFFSET(MON_STATE_SHARE, uVcpuNumber, 0x008);
MON_CHECK_OFFSET(MON_STATE_SHARE, DbgCtx, 0x1268);

// uVcpuMpState
enum VcpuMpState : u32 {
    VCPU_MP_NOT_STARTED = 2,
    VCPU_MP_STARTED = 4,
    VCPU_MP_STOPPED = 8,
};

constexpr u64 MON_STATE_SHARE_SIZE = 0x2000;
constexpr u16 MON_PER_VCPU_SELECTOR = 0xFF70;

} // namespace Mon

MON_EXPORT Mon::MON_STATE_SHARE MonStateShare[Mon::MAX_VCPUS];
