// The types of PagingCache.h, by value in monitor state: the prototypes stay
// in PagingCache.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "RSpinLock.h"
#include "Core/Paging/Cr3CacheState.h"
#include "Core/HostLink/DpcState.h"
#include "Core/Pool/DmmState.h"
#include "Std/List.h"
#include "Core/Pool/LookasideState.h"

namespace Mon {

struct GuestPagingMode;
struct GuestPagingModeInfo;
struct MAD;
struct PhyPageInfo;
struct ShadowTableTree;

// Flags of a shadow table.
enum ShadowTableFlag : u32 {
    SHADOW_LARGE = 0x1,          // stands for a guest large page: lookup handler only
    SHADOW_NO_HANDLER = 0x2,     // identity tables
    SHADOW_DIRTY = 0x4,          // the guest wrote the table since its entries were validated
    SHADOW_CHILD_DIRTY = 0x8,
    SHADOW_DEAD = 0x10,          // freed, waiting for release
    SHADOW_RECENT = 0x20,        // root: installed since the last reclaim; directory: reached recently
    SHADOW_CODE_ROOT = 0x40,
    SHADOW_ROOT = 0x80,
    SHADOW_CODE_GLOBAL = 0x100,
};

// Mode-key bits.
constexpr u32 MODE_KEY_SOFTWARE = 0x1;
constexpr u32 MODE_KEY_PG = 0x2;
constexpr u32 MODE_KEY_WP = 0x4;
constexpr u32 MODE_KEY_NXE = 0x8;
constexpr u32 MODE_KEY_LMA = 0x10;
constexpr u32 MODE_KEY_PSE = 0x20;
constexpr u32 MODE_KEY_PAE = 0x40;
// A large page's table also keys on the page's own cache and global bits.
constexpr u32 MODE_KEY_LARGE_PWT = 0x80;
constexpr u32 MODE_KEY_LARGE_PCD = 0x100;
constexpr u32 MODE_KEY_LARGE_G = 0x200;
constexpr u32 MODE_KEY_LARGE_PAT = 0x400;
constexpr u32 MODE_KEY_LARGE = 0x800;

// The stored value of identity entries.
constexpr u64 SHADOW_IDENTITY_ENTRY = 0xFFFFFFFE;
constexpr u64 SHADOW_NO_GUEST_TABLE = ~0ull;   // the initial roots' guest address

constexpr u32 SHADOW_ENTRIES_PER_PAGE = 64;
constexpr u32 SHADOW_ENTRY_PAGES = 16;

struct ShadowTable;

struct ShadowEntry {
    u64 uGuestEntry;             // as last seen; 0 = empty
    ShadowTable* pOwner;
    ShadowEntry* pTargetPrev;    // chain of the entries that map the same target
    ShadowEntry* pTargetNext;
    union {
        u64 uGuestPage;          // leaf
        ShadowTable* pChild;     // directory
    };
    ShadowEntry* pOwnerPrev;     // the owner's list of filled entries
    ShadowEntry* pOwnerNext;
    u32 uMapping;                // offset from the monitor-area base of the PTE or first mapping record; 0 none
    u32 uIndexWord;              // the index in the guest table, in bits 16-31
};
MON_CHECK_SIZE(ShadowEntry, 64);

inline u32 ShadowEntryIndex(const ShadowEntry* e) { return e->uIndexWord >> 16; }

struct ShadowTable {
    u32 uLevel;
    u32 uModeKey;
    ShadowTableTree* pNodes;     // a root's tree, or the node run of any other table
    u64 uGuestAddr;
    u32 uFlags;
    u32 _rsv1C;
    ShadowEntry* pReferences;    // entries in parent tables that point here
    ShadowEntry* pEntries;       // filled entries
    ShadowEntry* apEntryPages[SHADOW_ENTRY_PAGES];
    const GuestPagingModeInfo* pModeInfo;
    const GuestPagingMode* pMode;
    ListLink Link;               // roots, directory, leaf or release list
    MAD* pLowMad;                // a root's own low-zone MAD in software mode
};
MON_CHECK_SIZE(ShadowTable, 216);

struct VcpuPagingState {
    const GuestPagingMode* pMode;
    const GuestPagingModeInfo* pModeInfo;
    ShadowTable* pCurrentRoot;
    ShadowTable* pHomeRoot;
    u64 uScratchLinear;          // PagingMapTempPage's window
    u64 auRootPair[2];           // supervisor and user roots while the translator is on
    DpcRecord FlushDpc;          // PagingTlbFlushDpc
    volatile u32 uFlushCount;    // times FlushDpc ran
};

struct PagingCacheState {
    RSpinLock PagingCacheLock = {SPINLOCK_INITIALIZER, {}};
    Lookaside TableList;
    ListLink Roots;
    ListLink Directories;
    ListLink Leaves;
    ListLink Release;
    u32 auLiveTables[5];         // by level 1 to 4
    u32 uInvlpgScheme;
    u32 bPml4NxLogged;
    ShadowTable* apIdentity[1024];
    DmmGcHandler ReclaimQuarter;
    DmmGcHandler ReclaimIdle;
    VcpuPagingState Vcpu[MAX_VCPUS];
    Cr3CacheState Cr3Cache;
};

// Results of PagingCacheHandleFault.
enum PagingFaultResult : u32 {
    PF_RESULT_SUCCESSFUL = 0,
    PF_RESULT_WAS_MAPPED = 1,
    PF_RESULT_MONITOR_SPACE = 2,
    PF_RESULT_INVALID_PHY_MEM = 3,
    PF_RESULT_GENERATE_EXC = 4,
    PF_RESULT_PROT_AREA = 5,
    PF_RESULT_RESTART = 6,
    PF_RESULT_RESTART_MAP_PAGE = 7,
    PF_RESULT_FRAME = 8,
};

// Access flags, in the bits of the #PF error code.
constexpr u32 PF_ACCESS_WRITE = 0x2;
constexpr u32 PF_ACCESS_USER = 0x4;
constexpr u32 PF_ACCESS_FETCH = 0x10;

// Lock sites of this module.
#define PAGING_CACHE_LOCK_SITE(line) MON_LOCK_SITE_AT("&(&MonState.PagingCache.PagingCacheLock)->slock", line)

} // namespace Mon
