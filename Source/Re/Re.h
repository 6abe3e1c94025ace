// What the exception handlers use of the guest code translator: recovery of
// guest state from translated code, its block lookups and its hooks.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/DpcState.h"
#include "Core/Time/RealTimeState.h"

namespace Mon {

// A translated block.
struct ReBlock {
    u32 uGuestStart;
    u16 uGuestSize;
    u64 uCodePage;
    u32 uRecoveryMarker;        // RE_NO_RECOVERY: the block has no recovery data
    void* pRecoveryList;
};
constexpr u32 RE_NO_RECOVERY = 0xFFFFFFFF;

// Where a guest instruction of a block starts in translated code.
struct ReRecovEntry {
    u32 uTcOffset;              // from the translation cache's start
};

// The translator's context of the code being translated.
struct ReContext {
    u8 uUdReflect;              // RE_UD_REFLECT: a #UD here is the guest's own
};
constexpr u8 RE_UD_REFLECT = 0x2E;

// The translation-mode state.
struct RE_TRANSLATOR {
    u32 bModeActive;            // a translation mode is active
    ReContext* pCurContext;
    ReBlock* pCurBlock;
    u32 m_bReInitialized;       // 1 once the translator is set up
    DpcRecord FlushDpc;         // ReFlushAllDpc
    RTimer CneTimer;            // CneTimerCallback
};
extern RE_TRANSLATOR g_ReTranslator;

// ReRecoverGuestState's results.
enum ReRecoverResult : u32 {
    RE_RECOVER_EMULATE = 1,     // emulate the instruction
    RE_RECOVER_DONE = 2,        // nothing more to do
    RE_RECOVER_REBUILT = 3,     // guest state rebuilt; translated code may continue
};

// Maps interrupted translated code at a monitor-side cache address back to
// guest state, rewriting the VCPU's frame.
u32 ReRecoverGuestState(u64 cacheAddress);
ReBlock* ReFindBlock(u64 codePage, u64 guestAddress, u32 skip);
const ReRecovEntry* ReRecovFindEntry(void* recoveryList, const ReBlock* block, u32 offset);
// 0 when the address lies outside the translation cache, else maps the
// cache page.
u32 ReHandleCachePageFault(u64 address, u32 access);
// Records the faulting instruction for the high-memory stubs.
void ReHiMemRecordAccess();
// Restores the frame's CS, IP, SS and flags saved by the system-segment
// stub.
void ReLeaveSysSegStub();
void ReStatIncEnv(u32 counter);

} // namespace Mon
