// What the exception handlers use of the guest code translator: recovery of
// guest state from translated code, its block lookups and its hooks.
#pragma once

#include "MonTypes.h"
#include "Re/ReRecov.h"
#include "Re/ReStat.h"
#include "Re/ReTranslatorState.h"

namespace Mon {

// How a block ends (the names are those of the messages).
enum ReBlockExitKind : u32 {
    RE_EXIT_UNDEF = 0,
    RE_EXIT_JCC_00 = 1,         // digits: branch 0 (taken), branch 1 (next) linked
    RE_EXIT_JCC_01 = 2,
    RE_EXIT_JCC_10 = 3,
    RE_EXIT_JCC_11 = 4,
    RE_EXIT_LOOP_00 = 5,
    RE_EXIT_LOOP_01 = 6,
    RE_EXIT_LOOP_10 = 7,
    RE_EXIT_LOOP_11 = 8,
    RE_EXIT_JMP_REL = 9,
    RE_EXIT_JMP_REL_UNLINKED = 10,
    RE_EXIT_CALL_REL = 11,
    RE_EXIT_CALL_REL_UNLINKED = 12,
    RE_EXIT_IB_DEST = 13,
    RE_EXIT_CR_PG = 14,
    RE_EXIT_CR_PG_UNLINKED = 15,
    RE_BLOCK_ALIAS = 16,
    RE_EXIT_INT = 17,
};

struct ReCodePage;

// A translated block: one run of guest code from its guest start, ended by
// a stub. An incoming-list element is a referring block's address with its
// exit slot (0 or 1) in the low two bits; 2 there ends the list and points
// back at the owner.
struct ReBlock {
    ListLink PoolLink;          // the tracked lookaside's link
    ListLink CodePageLink;      // in CodePage->Blocks
    uptr Incoming;
    uptr aExitNext[2];          // 0: the exit is registered nowhere
    u8* ExitStub;
    u64 GuestStart;             // guest linear
    u64 CacheStart;             // monitor side; RE_NO_CACHE_START before any code
    u64 IbDestStub;
    ListLink CrStampLink;
    u64 pCr3Stamp;
    ReCodePage* CodePage;
    ListLink HashLink;          // in CodePage->BlockHash[GuestStart & 15]
    u16 Checksum;
    u16 GuestLength;
    u32 HasStubs;               // code follows a stub: offsets do not map
    u32 Kind;                   // ReBlockExitKind
    u64 aExitTarget[2];         // guest linear: [0] taken or only, [1] fall-through
    ReRecovOwner Recov;         // pieces in the cache; its callback frees the block
    ListLink Aliases;           // alias blocks into this one
    ListLink AliasLink;         // an alias: in its container's Aliases
    ListLink SpillLink;         // crossing into the next page: in its SpillBlocks
};
constexpr u64 RE_NO_CACHE_START = 0xFFFFFFFF;
constexpr uptr RE_LINK_END = 2;

// The translator's context of the code being translated.
struct ReContext {
    u8 uUdReflect;              // RE_UD_REFLECT: a #UD here is the guest's own
};
constexpr u8 RE_UD_REFLECT = 0x2E;

ReBlock* ReFindBlock(ReCodePage* page, u64 guestAddress, u32 skipAlias);
// 0 when the address lies outside the translation cache, else maps the
// cache page.
u32 ReHandleCachePageFault(u64 address, u32 access);
// Records the faulting instruction for the high-memory stubs.
void ReHiMemRecordAccess();
// Restores the frame's CS, IP, SS and flags saved by the system-segment
// stub.
void ReLeaveSysSegStub();

} // namespace Mon
