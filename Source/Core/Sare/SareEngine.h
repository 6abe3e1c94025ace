// The save and load engine: walks the descriptor tree to write the state
// image, reads it back, and runs the tree's phase callbacks. It runs on one
// VCPU while the others are held, and takes no locks.
#pragma once

#include "MonTypes.h"
#include "Core/Sare/SareImage.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

// 0 logs failures only; 1 adds trace lines; 2 adds data dumps.
extern u32 g_SareVerbose;

// Clears the buffer, then writes the file header and the root's header
// (area at headerLength + 48). False when size is below headerLength + 64.
bool SaRePrepareSave(u8* buffer, u32 size, u32 headerLength);
// The save pass: callbacks, the tree's data, callbacks.
bool SaReSaveMain(const SareItem* root, u8* buffer, u32 size, u32 passFlags);
// The load pass over an image of size bytes; every offset and length of the
// image is checked against size, and an index or count loaded into a
// table goes through the table's check before the load goes on.
bool SaReLoadMain(const SareItem* root, const u8* buffer, u32 size, u32 passFlags);
// Whether a load pass is walking the tree (getters that stage what loads).
bool SareLoadInProgress();
// One walk of the callbacks the flags select.
bool SaReCallbackOnly(const SareItem* root, u32 passFlags);
// The bytes a saved image occupies (48 plus the root area), or 0 when the
// buffer holds no image header.
u32 SaReImageLength(const u8* buffer, u32 size);

// Only from inside a custom subsystem's save or load function; 1 success.
u32 SareCustomSaveBegin(u32 itemCount);
u32 SareCustomSaveItem(const void* data, u32 size);
u32 SareCustomSaveEnd();
u32 SareCustomLoadBegin();
u32 SareCustomLoadItem(void* dest, u32 capacity, u32* loaded, u32* size);
u32 SareCustomLoadEnd();

} // namespace Mon
