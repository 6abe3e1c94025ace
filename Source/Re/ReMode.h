// What the run loop and mode control use of the translator: whether it may
// run a VCPU, switching it on and off, the translations of guest code with
// their placement in the translation cache, and its mode hooks.
#pragma once

#include "MonTypes.h"
#include "Ca/CaMode.h"

namespace Mon {

// A translation of guest code.
struct ReTranslation {
    u32 uGuestCodeAddr;         // guest side of the cache; RE_NOT_PLACED when unusable
    u32 uGuestStart;            // the guest address it translates
    const CaMode* pCaMode;
};
constexpr u32 RE_NOT_PLACED = 0xFFFFFFFF;

// Translated code runs in a 64 KB code segment for 16-bit code, in a flat
// one for 32-bit code.
constexpr u32 RE_MODE_SEG64K = RE_MODE_CODE16;
constexpr u32 RE_MODE_FLAT = RE_MODE_CODE32;

// 1 when the translator may run the current VCPU now.
u32 ReCanRun();
// Whether the host, the guest's mode and the VCPU admit the translator.
u32 ReRulesAdmit();
// Off until the block builder translates guest code.
constexpr bool RE_TRANSLATES_BLOCKS = false;
// Switches the translator on or off for a VCPU.
void ReSetActive(u32 on, u32 vcpu);
// The translation of a linear instruction pointer, with the instruction's
// address in the translation cache; null when none.
const ReTranslation* ReGetTranslation(u32 linear, u64* cacheAddress);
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

} // namespace Mon
