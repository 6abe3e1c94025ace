// Requests for host memory: lock, page indices, map, unlock, allocate and
// free. Inside a host call they are call-outs through the request block;
// otherwise requests through the VCPU's exchange area and HostRet. Both
// channels use the same request layout, u64 words from the data area.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct MAD;

// Page numbers per page-index request: the room in the host-call request
// block, or the VCPU's MON_DYN_PHY_IDX_BUF.
constexpr u32 HOST_PHY_IDX_PACKAGE_HPC = 32760;
constexpr u32 HOST_PHY_IDX_PACKAGE = 4096;
constexpr u32 HOST_LOCK_ATTEMPTS = 16;

// All return 0 on success, -1 or the host's non-zero result on failure.
i32 HostLockMem(u64 hostAddr, u32 pages, u64* lockDesc);
// Makes a host buffer usable: locks it unless the host has it resident
// (kernelAddr), fetches its page numbers and maps them into space at
// monOffset when a space is given.
i32 GatherPhyPages(u64 kernelAddr, u64 appAddr, u32 pages, u64* lockDesc, u64* pageArray, MAD* space,
                   u64 monOffset, u32 mapFlags);
i32 HostGetMapPhyIdx(u64 handle, u64 value, u32 pages, u64* pageArray, MAD* space, u64 monOffset, u32 mapFlags);
i32 HostUnlockMem(u64 lockDesc);
// Inside a host call only.
i32 HostAllocContMem(u32 size, u64* address, u64* sizeOut);
i32 HostFreeContinMem(u64 address, u32 size);
i32 HostAllocMem(u32 size, u64 value, u64* first, u64* second);
i32 HostFreeMem(u32 size, u64 value, u64 first, u64 second);
// Inside a host call only.
i32 MapPagesToMonHpcContext(u64 lockDesc, u64 kernelAddr, u32 pages, u64 monAddr);

} // namespace Mon
