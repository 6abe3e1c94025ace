// Translated blocks: their records and the per-page block hash, the
// incoming-link lists through which linked exits jump straight into a
// block, the indirect-branch cache, the block builder and the removal and
// unmapping of blocks.
#pragma once

#include "MonTypes.h"
#include "Re/Re.h"

namespace Mon {

struct DcInstruction;
struct ReStubMatcher;

constexpr u32 RE_INVALIDATE_DELETE = 0;
constexpr u32 RE_INVALIDATE_UNMAP = 1;

// Records.
ReBlock* ReGetOrCreateBlock(ReCodePage* page, u64 address);
inline bool ReBlockHasCode(const ReBlock* b) { return b->CacheStart != RE_NO_CACHE_START; }
u8 ReBlockMode(const ReBlock* block);
u64 ReCacheGuestSide(u64 monAddress);

// Linking.
u32 ReCanLink(u8 mode, u64 fromCache, u64 toCache);
void ReRegisterExit(ReBlock* block, ReBlock* target, u8 slot);
void ReLinkBlock(ReBlock* block);
u32 ReAddExitLink(ReBlock* block, u64 targetAddress, u8 slot);
u32 ReAddExitLinkToBlock(ReBlock* block, ReBlock* target, u8 slot);
void ReRelinkIncoming(ReBlock* block);
void ReIbCacheClear(u32* cache);
void ReSetIBCacheValue(u32* cache, u64 guestLinear, u32 value);
// Makes a missed indirect target reachable through the cache; 0, or the
// cache allocator's status.
u32 ReTranslateIbTarget(u64 guestIp, ReBlock** block);

// Removal.
void ReDeleteBlock(ReBlock* block);
void ReInvalidateBlock(ReBlock* block, u32 mode);
void ReBlockDropIbDest(ReBlock* block);
// Frees every block record at once (the cache is reset apart).
void ReFreeAllBlocks();

// The decoded instruction at `address` as the builder sees it, in the
// current translation mode with its translator attributes; null when its
// bytes cannot be fetched or it crosses the page end (then `*crosses`).
DcInstruction* ReDc(u64 address, bool* crosses);
// The builder: translates the block at `address`; 0, or the cache
// allocator's status.
u32 ReStubEndsBlock(u64 address, ReBlock* block, const ReStubMatcher** endMatcher, u64* next);
ReCodePage* ReFinishBlock(ReBlock* block, ReCodePage* nextPage, u16 guestLength);
// Places the stub of `matcher` for `instr` in the block; 0, or the cache
// allocator's status.
u32 ReCheckAndPlaceStub(ReBlock* block, const ReStubMatcher* matcher, const DcInstruction* instr);

// Invalidation of a code page: mode 0 deletes it with its blocks, mode 1
// unmaps it.
void ReInvalidateRange(ReCodePage* page, u32 mode);
void ReFlushAll(u32 partial);
// An unmapped page whose blocks still match the guest's bytes is mapped
// again and linked from other pages (1); otherwise it is deleted (0).
u32 ReValidatePage(ReCodePage* page);

} // namespace Mon
