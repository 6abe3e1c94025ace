// What the run loop and mode control use of the translator: whether it may
// run a VCPU, switching it on and off, the translations of guest code with
// their placement in the translation cache, and its mode hooks.
#pragma once

#include "MonTypes.h"
#include "Ca/CaMode.h"

namespace Mon {

struct ReBlock;

// Translated code runs in a 64 KB code segment for 16-bit code, in a flat
// one for 32-bit code.
constexpr u32 RE_MODE_SEG64K = RE_MODE_CODE16;
constexpr u32 RE_MODE_FLAT = RE_MODE_CODE32;

// 1 when the translator may run the current VCPU now: the machine asked
// for it, and the host, the guest's mode and the VCPU admit it.
u32 ReCanRun();
// "kernel.re.translate", read at open: whether the run loop hands VCPUs to
// the translator at all (the hosted build runs only some guests that way).
extern u32 g_uReTranslate;
// Switches the translator on or off for a VCPU.
void ReSetActive(u32 on, u32 vcpu);
// The block that translates the instruction at a linear address, found or
// built, with the instruction's monitor-side address in the translation
// cache; null when the instruction is to be emulated.
ReBlock* ReGetTranslation(u32 linear, u64* cacheAddress);
// The base of the 64 KB code segment that holds a cache address, on the
// guest side.
u64 ReCacheSegmentBase(u64 cacheAddress);
// Records the exit of a block for diagnostics.
void ReDumpBlockExit(const ReBlock* block);
// The translator's hook at the end of a mode change.
void ReOnModeChange(u32 oldModeCode, u32 newModeCode);
// Before code resumes on a 16-bit stack: the frame goes through the
// monitor's system-segment stub.
void ReEnterViaSysSegStub();

} // namespace Mon
