// The translator's global state.
#pragma once

#include "MonTypes.h"
#include "Std/List.h"
#include "Core/Pool/LookasideState.h"
#include "Core/HostLink/DpcState.h"
#include "Core/Time/RealTimeState.h"
#include "Re/ReCacheState.h"
#include "Re/ReStub.h"

namespace Mon {

struct ReBlock;
struct ReContext;
struct ReRecovEntry;

// A lookaside list that also keeps its live objects on a list of its own,
// so that the release can free them all; the link is each object's first
// two words.
struct ReTrackedList {
    Lookaside List;
    ListLink Live;
};

struct RE_TRANSLATOR {
    u32 m_bReInitialized;       // 1 once ReInit has run
    u32 m_bUsed;                // set by every entry into translated code
    // Settings.
    u64 m_uStubsMask;           // "kernel.re.stubs_mask"
    u32 m_uPwn;                 // "kernel.re.pwn"
    u32 m_bDebug;               // "kernel.re.debug"
    u32 m_bOpt;                 // "kernel.re.opt"
    i32 m_iOsType;
    // 1: "kernel.re.opt" is read; the open request's configuration block
    // does not give it yet, so it stays 0.
    u32 m_uReOptMode;
    ReCacheState Cache;
    // Indirect-branch cache and the translation context it is valid for.
    u8* m_pIbCache;
    u64 m_uIbPendingTarget;     // 0: none
    u64 m_uIbCodeBase;
    u32 m_uIbSegMask;
    u32 m_uIbPagingKey;
    // Head of the cache.
    u8* m_pSysSegStubs;
    u8* m_pFmcStub;
    u8* m_pIbMissStub;
    u32 m_uHeadLength;
    ReRecovTable* m_pRecovTable;
    u64 m_u16CodeBase;          // of the last 16-bit code segment built; 0 after a 32-bit entry
    u32 m_uFastSysState;
    u64 m_uLastSysTarget;
    ReRecovEntry* m_pLastRecovEntry;
    // Fast system-call counters of the statistics dump.
    u32 m_aFastSysCount[4];
    RTimer CneTimer;            // CneTimerCallback
    DpcRecord FlushDpc;         // ReFlushAllDpc
    // Code-page groups, window records and the lookaside lists.
    ListLink m_LargeGroups;
    ListLink m_InvalPages;
    ListLink m_WindowRecords;
    ReTrackedList m_Blocks;
    ReTrackedList m_CodePages;
    Lookaside m_RecovEntries;
    Lookaside m_Attachments;
    Lookaside m_WindowPages;

    // What the run loop and the exception handlers keep of the block
    // being run.
    u32 bModeActive;            // a translation mode is active
    ReContext* pCurContext;
    ReBlock* pCurBlock;
};
extern RE_TRANSLATOR g_ReTranslator;

// Lookaside list ids.
constexpr u8 RE_LIST_BLOCKS = 0x1F;
constexpr u8 RE_LIST_CODE_PAGES = 0x20;
constexpr u8 RE_LIST_RECOV = 0x21;
constexpr u8 RE_LIST_ATTACH = 0x23;
constexpr u8 RE_LIST_WINDOW = 0x24;

} // namespace Mon
