// What the run loop and mode control use of the translator: whether it may
// run a VCPU, switching it on and off, the translations of guest code with
// their placement in the translation cache, and its mode hooks.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct CaMode;

// A translation of guest code.
struct ReTranslation {
    u32 uGuestCodeAddr;         // guest side of the cache; RE_NOT_PLACED when unusable
    u32 uGuestStart;            // the guest address it translates
    const CaMode* pCaMode;
};
constexpr u32 RE_NOT_PLACED = 0xFFFFFFFF;

// Bits of ReGetModeCode.
constexpr u32 RE_MODE_SEG64K = 0x1;     // translated code runs in a 64 KB code segment
constexpr u32 RE_MODE_FLAT = 0x2;       // translated code runs in a flat code segment

// 1 when the translator may run the current VCPU now.
u32 ReCanRun();
// Switches the translator on or off for a VCPU.
void ReSetActive(u32 on, u32 vcpu);
// The translation of a linear instruction pointer, with the instruction's
// address in the translation cache; null when none.
const ReTranslation* ReGetTranslation(u32 linear, u64* cacheAddress);
u32 ReGetModeCode(const CaMode* mode);
// The base of the 64 KB code segment that holds a cache address, on the
// guest side.
u64 ReCacheSegmentBase(u64 cacheAddress);
// Records the exit of a block for diagnostics.
void ReDumpBlockExit(const ReTranslation* translation);
// The translator's hook at the end of a mode change.
void ReOnModeChange(u32 oldModeCode, u32 newModeCode);
// Before code resumes on a 16-bit stack: the frame goes through the
// monitor's system-segment stub.
void ReEnterViaSysSegStub();

// A translated block as the cache address recovery sees it.
struct ReCacheBlock {
    u8 uKind;
    u32 uGuestStart;
    u32 uCacheStart;            // offset of its code in the cache
};
// Block kinds whose RIP maps back inside the block.
constexpr u8 RE_BLOCK_KIND_STUB_A = 19;
constexpr u8 RE_BLOCK_KIND_STUB_B = 20;
constexpr u8 RE_BLOCK_KIND_STUB_C = 46;
// The block that contains a translation-cache address, or null.
const ReCacheBlock* ReRecovFindBlock(u64 cacheAddress);

} // namespace Mon
