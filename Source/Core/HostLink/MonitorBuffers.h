// Monitor buffers: host memory known by type and index, each with a
// registry entry that records where the monitor and the host reach it.
#pragma once

#include "Core/HostLink/MonitorBuffersState.h"

namespace Mon {

// The registry in use: the shared area's (MonState.Param.uMmShAddr), from
// MonBufInit on.
extern MonBufRegistry* g_pMonBufRegistry;

// Capacity of a registry area; an empty header of an area of `bytes` (at
// least 4096) is initialised first.
u32 MonBufRegistryInit(MonBufRegistry* registry, u32 bytes);

i32 MonBufInit();
void MonBufRegister(u32 type, u32 count, u32 size, u32 reserve, u32 flags, u64* pageArray, u32 pagesPerItem);
const char* MonBufTypeName(u32 type);
MonBufEntry* MonBufFindEntry(u32 type, u32 index);
void* MonBufGetAddr(u32 type, u32 index);
u32 MonBufGetSize(u32 type, u32 index);
void* MonBufLockAndGetAddr(u32 type, u32 index);
i32 MonBufLock();
void MonBufUnlockAll();
u32 MonBufCountMappedPages();
u32 MonBufGetTotalVmmPageCount();
void MonBufLayout(u64* offset, u64 base);
i32 MonBufMapToHpc();
void MonBufMapToLinSpace(MAD* mad);
void* MonBufAlloc(u32 type, u32 index);
void* MonBufAllocRetry(u32 type, u32 index);
i32 MonBufFree(u32 type, u32 index);
u32 MonBufExtend(u32 type, u32 addedSize, u32 index);
u32 MonBufGetPhyPages(u32 type, u32 index, u64* pages, u32 count);
void MonBufFindByAddr(u64 address);
void MonBufDumpBuffers();

// Reference operations on a registry (not used by the monitor itself).
MonBufEntry* MonBufAddAnonymous(MonBufRegistry* registry, u64 monAddr, u32 size, u32 flags);
MonBufEntry* MonBufGetRef(MonBufRegistry* registry, u32 type, u32 index, u64* monAddr);
i32 MonBufPutRef(MonBufRegistry* registry, u32 type, u32 index);

// Buffer declarations and the pointers fetched after the layout.
void MonBufDeclareAll();
void MonBufFetchPointers();
extern MonBufPointers g_MonBufPtrs;
extern u64 g_SysSeg3PhyPages[MAX_VCPUS * SYSSEG3_PAGES_PER_VCPU];
extern u64 g_PhyPagesHvtPhyPages[PHY_PAGES_HVT_PAGES];
extern u64 g_ShadowApicPhyPages[MAX_VCPUS];
extern u64 g_MsrBitmapsPhyPages[MAX_VCPUS];
extern u64 g_NptPageTablePhyPages[NPT_PAGETABLE_PAGES];
extern u64 g_ReFramePhyPages[RE_FRAME_PAGES];
extern u64 g_ReIbCachePhyPages[RE_IBCACHE_PAGES];
extern u64 g_ReRecovTablePhyPages[1];
// Filled by the hardware-virtualisation module when it allocates them.
extern u64 g_HvtIopmPhyPages[HVT_IOPM_PAGES];
extern u64 g_HvtMsrPhyPages[HVT_MSR_PAGES];

} // namespace Mon
