// Lookaside lists: pools of fixed-size objects carved from page-pool pages.
// Every object carries an 8-byte guard and free slots a fill pattern, both
// checked, so that overruns and double frees abort at once. Lists of
// objects that can be dropped (caches) have an eviction callback, and the
// page pool's collector shrinks them when it runs low.
#pragma once

#include "Core/Pool/LookasideState.h"

namespace Mon {

extern SpinLock LA_list_lock;

void LookasideInit(Lookaside* list, u32 objectSize, u8 listId, LookasideEvictFn callback, u32 minObjects,
                   u32 flags, u8 pool, u32 alignment);
void* LookasideAlloc(Lookaside* list);
void LookasideFree(void* object);
void LookasideTouchPage(void* object);
void LookasidePinPage(void* object);
void LookasideUnpinPage(void* object);
void LookasideReclaimAll();
void LookasideShrink(Lookaside* list);
void LookasideEvictAll(Lookaside* list);
void LookasideDestroy(Lookaside* list);
// Forgets every list without touching it: the lists go with the image when
// the host unloads it, and a host process that starts the monitor afresh
// in the same image (the hosted build) starts without them.
void LookasideForgetAll();

} // namespace Mon
