// The monitor's address-space contexts: complete sets of x86-64 4-level
// page tables the processor runs on. Every directory node carries two
// table pages, a supervisor view and a user view; leaf page tables are one
// page shared by both. All operations go through the table of operations
// that MonPagingInit makes current.
#pragma once

#include "MonTypes.h"
#include "Std/List.h"
#include "Core/Pool/LookasideState.h"

namespace Mon {

struct MAD;

// Rights of the set-entry operations.
constexpr u32 MON_RIGHTS_WRITABLE = 0x1;
constexpr u32 MON_RIGHTS_EXECUTABLE = 0x2;

// View flags.
constexpr u32 MON_VIEW_USER = 0x1;
constexpr u32 MON_VIEW_SUPERVISOR = 0x2;
constexpr u32 MON_VIEW_BOTH = 0x3;

constexpr u16 MON_NODE_NO_RANGE = 0xFFFF;

struct MonPagingNode {
    u32 uLevel;
    u32 _rsv04;
    MonPagingNode* pNext;        // the following sibling of its run
    MonPagingNode* pFirstChild;  // the first node of the run one level below
    u64* pSupPage;
    u64* pUserPage;              // level 1: the same page as pSupPage
};

// A {child, index} pair of the index arrays of levels 3 and 4; all bytes
// 0xFF while empty.
struct MonChildPair {
    MonPagingNode* pChild;
    u64 uIndex;
};
constexpr u32 MON_L4_PAIRS = 2;
constexpr u32 MON_L3_PAIRS = 3;

// Levels 2 and 3.
struct MonPagingDirNode : MonPagingNode {
    ListLink AliasLink;          // in the alias list of the node it mirrors
    ListLink Aliases;            // the nodes that mirror this one
    ListLink Records;            // mapping records made into this node
    u16 uFirst, uLast;           // the index range it owns itself
};

struct MonPagingPdptNode : MonPagingDirNode {
    u64* pPaePdpt;               // 32 bytes below 4 GB, or null
    MonChildPair* pIndex;        // MON_L3_PAIRS
};

// A level-4 node: one address space.
struct MonitorContext : MonPagingNode {
    MonChildPair* pIndex;        // MON_L4_PAIRS
    MonPagingPdptNode* pOwnMonPdpt;
    MonPagingDirNode* pOwnMonPd[2];
    MonPagingPdptNode* pOwnLowPdpt;
    MonPagingDirNode* pOwnLowPd;
};

// What the set-entry operation of a level returns for one installed node.
struct MonMapRecord {
    u32 uLevel;
    u32 uCount;                  // entries written: 2 both views, 1 the user view only
    volatile u64* pEntry[2];     // count 1: the user-view entry in pEntry[0]
    MonMapRecord* pNext;         // the chain of one installation
    MonPagingNode* pParent;
    MonPagingNode* pChild;
    u32 uIndex;
    u32 bAliased;                // level 2: the record's child was made an alias
    ListLink Link;               // levels 1 and 2: in the parent's record list
};

using MonNodeCreateFn = MonPagingNode* (*)(u32 level);
using MonNodeFreeFn = void (*)(MonPagingNode* node);
using MonSetEntryFn = MonMapRecord* (*)(MonMapRecord** out, MonPagingNode* parent, MonPagingNode* child, u64 linear,
                                        u32 rights, u32 user, u64 extra);
using MonClearEntryFn = void (*)(MonMapRecord* record);
// Level 0: on a PTE; above: on a mapping record.
using MonSetWritableFn = void (*)(void* target, u32 on);
using MonTestAndClearFn = u32 (*)(void* target);

struct MonPagingLevel {
    u32 uLevel;
    u32 uShift;
    u64 uIndexMask;
    u64 uSpan;                   // bytes covered by one table page of the level
    MonNodeCreateFn pfnCreate;   // slot 0
    MonNodeFreeFn pfnFree;       // 1
    MonSetEntryFn pfnSetEntry;   // 2
    void* pfnNone;               // 3
    MonClearEntryFn pfnClearEntry;           // 4
    MonSetWritableFn pfnSetWritable;         // 5
    MonTestAndClearFn pfnTestAndClearDirty;  // 6
    MonTestAndClearFn pfnTestAndClearAccessed;   // 7
};

struct MonPagingOps {
    void (*ChangeMonitorContext)(MonitorContext* context);
    void (*MapMad)(MAD* mad, MonitorContext* context, u64 linear, u32 views);
    u32 (*UnmapMad)(MAD* mad, MonitorContext* context, u64 linear, u32 views);
    void (*CreateMonitorContext)(MonitorContext* context);
    void (*DestroyMonitorContext)(MonitorContext* context);
    void (*SetupVcpuCr3)(MonitorContext* context, u32 vcpu);
    u64 (*GetContextCr3)(MonitorContext* context, u32 which);
    void (*MapMonitorArea)(MonitorContext* context, u32 on);
    void (*MapLowArea)(MonitorContext* context, u32 on);
    const MonPagingLevel* pLevels;   // levels 0 to 4
    u32 uLevelCount;
};

// The lookaside lists of the nodes, records and index arrays, and the list
// of the shadow tables' tree and run records.
struct EM64PagingLists {
    Lookaside Nodes[5];          // by level
    Lookaside Records[4];        // by level 1 to 3
    Lookaside PaePdpts;
    Lookaside L4Index;
    Lookaside L3Index;
    Lookaside Trees;
};
extern EM64PagingLists g_EM64Paging;

// The current operations; set by MonPagingInit.
extern const MonPagingOps* g_pMonPagingOps;
extern const MonPagingOps EM64PagingOps;

inline const MonPagingLevel& MonLevel(u32 level) { return g_pMonPagingOps->pLevels[level]; }

// Monitor initialisation: the 4-level operations with their lookaside
// lists, and the list of the shadow tables' node records.
void MonPagingInit();
void EM64PagingInit();
void EM64FreeObject(void* object);

// The monitor CR3 the VCPU's world switch loads, with the flag that says it
// was set.
constexpr u64 SWITCHER_FLAG_CR3_SET = 0x20;

// With "kernel.re.ringcomp" and the translator, the CPL-driven view switch:
// loads the user-view root (userView set) or the kernel-view root of the
// pair the VCPU's last context switch stored into CR3 and the VCPU's
// monitor context record.
void RingCompLoadRoot(u32 vcpu, u32 userView);

} // namespace Mon
