// The monitor's own linear address space: its layout, decided at open, and
// the monitor address descriptors (MADs), each a private set of 4 KB page
// tables covering one contiguous span of at most 2 GB, installed at a
// linear address into any number of address-space contexts.
#pragma once

#include "MonTypes.h"
#include "AtomicOps.h"
#include "Std/List.h"
#include "Core/Pool/LookasideState.h"

namespace Mon {

struct MonitorContext;
struct MonMapRecord;
struct ShadowTable;

// Mapping flags of the MAD operations.
constexpr u32 MAD_MAP_WRITABLE = 0x1;
constexpr u32 MAD_MAP_USER = 0x2;

constexpr u64 MAD_APPEND = ~0ull;        // offset argument: at the current size
constexpr u64 MAD_MAP_FAILED = ~0ull;    // MadMapPages refused the frames
constexpr u64 MAD_MAX_SIZE = 1ull << 31;

// Mode-mask bits: the MAD belongs in the address spaces of VCPUs that run
// in a software engine, or hardware-assisted.
constexpr u32 MAD_MODE_SOFTWARE = 0x2;
constexpr u32 MAD_MODE_HVT = 0x4;

// Monitor page-table entry bits.
constexpr u64 MON_PTE_P = 0x1;
constexpr u64 MON_PTE_RW = 0x2;
constexpr u64 MON_PTE_US = 0x4;
constexpr u64 MON_PTE_PWT = 0x8;
constexpr u64 MON_PTE_PCD = 0x10;
constexpr u64 MON_PTE_A = 0x20;
constexpr u64 MON_PTE_D = 0x40;
constexpr u64 MON_PTE_PS = 0x80;
constexpr u64 MON_PTE_G = 0x100;
constexpr u64 MON_PTE_NX = 1ull << 63;
constexpr u64 MON_PTE_FRAME_LIMIT = 1ull << 40;   // frames the PTE's frame field holds
constexpr u64 MON_PTE_ADDR_MASK = 0x000FFFFFFFFFF000ull;

struct MAD {
    const char* pszName;
    u32 uSize;                  // bytes covered, a multiple of 4 KB
    u32 uPageTableCount;        // one page table per 2 MB
    u32 uModeMask;              // MAD_MODE_SOFTWARE, MAD_MODE_HVT
    u32 _rsv14;
    u64 uMappedAddr;            // where the MAD is installed, 0 while it is not
    u32 uViewFlags;             // MON_VIEW_SUPERVISOR, MON_VIEW_USER
    u32 _rsv24;
    ListLink Link;              // mapped or unmapped list; self-linked for a root's own
    u64 LargeChunks[16];        // bit k: 2 MB chunk k maps as one 2 MB page
    ShadowTable* pOwner;        // shadow root owning the MAD, null for global ones
    u64* pDir[2];               // per GB: 512 page-table addresses
    ListLink CodePages;         // translator code-page attachments
};
MON_CHECK_SIZE(MAD, 224);

// A zone of the monitor's space, and the VCPUs whose address spaces hold it.
struct MonZone {
    u64 uBase;
    u32 uSize;
    u64 uVcpuMask;
};

struct MonLayoutRecord {
    MonZone Zone[2];            // 0 the monitor area, 1 the low zone
    u32 uImagePages;
    u64 uImageHostAddr;
    u64 uMmShAddr;              // the shared area; the buffer registry is at its start
    u64 uMmShHostAddr;
    u64 uReAreaBase;
    u64 uReCacheSize;
    u64 uExtraAreaBase;
    u32 uExtraAreaSize;
    u64 uLowMadBase;
    u32 uLowMadSize;
    u64 uFramesBase;
    u64 uFramesEnd;
    u64 uFrames2End;
    MAD* pSysSeg3USMad;
    MAD* pMonitorMad;
    Lookaside MadList;
    ListLink MappedMads;
    ListLink UnmappedMads;
};

extern MonLayoutRecord MonLayout;
// "kernel.protect_low_mad" as read at open.
extern u32 g_uProtectLowMad;

inline u64 MonBase() { return MonLayout.Zone[0].uBase; }
// Monitor addresses kept in 32 bits, as offsets from the base; 0 is none.
inline u32 MonOffsetOf(const volatile void* p) { return (u32)((uptr)p - MonBase()); }
template <typename T> T* MonAtOffset(u32 offset) { return offset ? (T*)(uptr)(MonBase() + offset) : nullptr; }

// Whether the address lies in zone z while the zone is present in the
// VCPU's address space.
// Every VCPU changes its own bit of the mask with a locked operation while
// others read theirs.
inline bool MonZonePresent(u32 z, u32 vcpu) { return (AtomicReadRelaxed(&MonLayout.Zone[z].uVcpuMask) >> vcpu) & 1; }

inline bool MonZoneHolds(u32 z, u64 linear, u32 vcpu)
{
    const MonZone& zone = MonLayout.Zone[z];
    return linear - zone.uBase < zone.uSize && MonZonePresent(z, vcpu);
}

// --- layout and start-up ---------------------------------------------------

void MonLinSpaceInit();
// Lays out and checks the space at open from the placement the open kept
// in MonState.Param: 0, or -1, -2, -4, -5, -6.
i32 InitMonitorStructure();
u32 GetGuestPhyAddrSpacePages();
// At init: MonitorMad with the image, the shared area and the buffers,
// installed into every VCPU's address space, and VCPU 0's root's own MAD;
// 0 or -1.
i32 InitialMapping();
// Steps of InitialMapping after MonitorMad is filled.
void InitialMappingInstall();
void MonModulePrintInfo();

// --- MAD records -------------------------------------------------------------

MAD* MadCreate(u32 size, const char* name, u32 reserve);
void MadDestroy(MAD* mad);
void MadGrow(MAD* mad, u32 newSize);
u64 MadReserve(MAD* mad, u64 offset, u32 pages);
u32 MadCopy(MAD* source, MAD* target);
// Writes present PTEs for the host page frames; MAD_MAP_FAILED when a frame
// does not fit a PTE (nothing is mapped then).
u64 MadMapPages(MAD* mad, u64 offset, const u64* frames, u32 count, u32 flags);
void MadMapPagesLow(MAD* mad, u64 offset, const u64* frames, u32 count, u32 flags);
void MadUnmapPages(MAD* mad, u64 offset, u32 count);
void MadSetPte(MAD* mad, u64 offset, u64 frame, u32 flags);
// The PTE of the page at the offset, null where no page table exists.
u64* MadGetPte(MAD* mad, u64 offset);
u64 MadPdeValue(MAD* mad, u32 pageTable);
u64 MadTablePfn(MAD* mad, u32 pageTable);
u64 MadLinear(MAD* mad, u64 offset);
u32 MadTestAndClearDirty(MAD* mad, u64 offset);
u32 MadTestAndClearAccessed(MAD* mad, u64 offset);
void MadSetWritable(MAD* mad, u32 offset, u32 length, u32 on);
void MadSetCacheDisable(MAD* mad, u64 offset, u64 length, u32 on);
u32 MadLookupBuffer(MAD* mad, u64 linear);

// --- installing MADs ---------------------------------------------------------

void MapMAD(MonitorContext* context, MAD* mad, u64 linear, u32 views, u32 modeMask);
void UnmapMAD(MonitorContext* context, MAD* mad, u32 views);
void MonLinSpaceMapAllMads(MonitorContext* context, u32 viewMask);
void MonLinSpaceUnmapAllMads(MonitorContext* context, u32 views);
void MonLinSpaceSwitchLowMad(u32 viewMask, u32 on);
void RootLowMadCreate(ShadowTable* root, u32 vcpu);
void RootLowMadDestroy(ShadowTable* root);

// Pages mapped into every address space at once (offsets from the low MAD
// base).
void MonLinSpaceMapPage(u64 offset, u64 frame, u32 flags);
void MonLinSpaceUnmapPages(u64 offset, u32 count);

// --- monitor PTEs and mapping records -----------------------------------------

void MonPteSetFrame(volatile u64* pte, u64 frame);
void MonPteClear(volatile u64* pte);
void MonPteSetWritable(volatile u64* pte, u32 on);
u32 MonPteTestAndClearDirty(volatile u64* pte);
u32 MonPteTestAndClearAccessed(volatile u64* pte);
void MonMapRecordsUndo(MonMapRecord* first);
void MonMapRecordsSetWritable(MonMapRecord* first, u32 on);
u32 MonMapRecordsTestAndClearDirty(MonMapRecord* first);
u32 MonMapRecordsTestAndClearAccessed(MonMapRecord* first);

// --- lookup and diagnostics ------------------------------------------------

u32 MonLinSpaceZoneOf(u64 linear);
MAD* MonLinSpaceFindMad(u64 linear);
void MonVAPrint(u64 linear);
// The mode bit of the current VCPU in MAD mode masks.
u32 MonLinSpaceModeBit();
// This processor's whole TLB, global entries included: CR4 written with
// PGE inverted, then back.
void MonFlushLocalTlbGlobal();

} // namespace Mon
