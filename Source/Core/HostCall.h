// The host-call channel: the image's one entry from the host driver.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u64 HPC_CONTEXT_MAGIC = 0xC2;
constexpr u32 HPC_STATUS_BAD_COMMAND = 0x80000003;

enum HpcCallOut : u32 {
    HPC_CALLOUT_LOCK_MEM = 5,
    HPC_CALLOUT_GET_PHY_IDX = 6,
    HPC_CALLOUT_MAP_TO_HPC = 7,
    HPC_CALLOUT_UNLOCK_MEM = 8,
    HPC_CALLOUT_ALLOC_CONT_MEM = 9,
    HPC_CALLOUT_FREE_CONT_MEM = 10,
    HPC_CALLOUT_ALLOC_MEM = 12,
    HPC_CALLOUT_FREE_MEM = 13,
    HPC_CALLOUT_LOG_FLUSH = 14,
};

bool HpcIsActive();
// The request block of the current (or last) host call; call-outs carry
// their data in it.
u8* HpcParamsBlock();
u32 HpcCallHost(u32 code);
void HpcReportFatal();

} // namespace Mon

MON_EXPORT void ProcessRemoteHPCCall(void* context);
