// What the exception handlers use of the guest code translator: recovery of
// guest state from translated code, its block lookups and its hooks.
#pragma once

#include "MonTypes.h"
#include "Re/ReRecov.h"
#include "Re/ReStat.h"
#include "Re/ReTranslatorState.h"

namespace Mon {

// A translated block.
struct ReBlock {
    u32 uGuestStart;
    u16 uGuestSize;
    u64 uCodePage;
    u32 uRecoveryMarker;        // RE_NO_RECOVERY: the block has no recovery data
    ListLink* pRecoveryList;
    u64 uCacheStart;            // monitor side of its first code; RE_NO_CACHE_START before any
};
constexpr u64 RE_NO_CACHE_START = 0xFFFFFFFF;
constexpr u32 RE_NO_RECOVERY = 0xFFFFFFFF;

// The translator's context of the code being translated.
struct ReContext {
    u8 uUdReflect;              // RE_UD_REFLECT: a #UD here is the guest's own
};
constexpr u8 RE_UD_REFLECT = 0x2E;

ReBlock* ReFindBlock(u64 codePage, u64 guestAddress, u32 skip);
// 0 when the address lies outside the translation cache, else maps the
// cache page.
u32 ReHandleCachePageFault(u64 address, u32 access);
// Records the faulting instruction for the high-memory stubs.
void ReHiMemRecordAccess();
// Restores the frame's CS, IP, SS and flags saved by the system-segment
// stub.
void ReLeaveSysSegStub();

} // namespace Mon
