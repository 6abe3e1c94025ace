// The translator core: settings, start and release of all its state, and
// its hook on guest CPU-mode changes.
#pragma once

#include "MonTypes.h"
#include "Re/Re.h"

namespace Mon {

// The stub mask for guests other than those that take every stub: the
// high-memory stubs (kinds 37 and 44) are off.
constexpr u64 RE_STUBS_MASK_DEFAULT = 0xFFFFEFDFFFFFFFFFull;

// Reads the kernel.re settings into g_ReTranslator.
void ReReadSettings();
// Creates the translator's lookaside lists.
void ReCreateLists();
void ReDestroyLists();
// Objects of a tracked list: their first two words link them.
void* ReTrackedAlloc(ReTrackedList* list);
void ReTrackedFree(ReTrackedList* list, void* object);

u32 ReInit();
void ReOnModeChange(u32 oldMode, u32 newMode);
// Releases all translator state (a DPC routine).
void ReFlushAllDpc(u64 argument);
// The translator's idle timer.
void CneTimerCallback(u64 argument);

} // namespace Mon
