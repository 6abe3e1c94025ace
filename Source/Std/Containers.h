// Small containers over records that belong to their users: only the
// fields named here are touched. Callers serialise access.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct IndexAllocator {
    u8 abUser[8];
    u32 uLimit;
    u32 uNext;
};

// Items (u64 or pointers) follow the header at byte 16.
struct CountedArray {
    u8 abUser[12];
    u32 uCount;
};

// uCount u64 entries follow the header.
struct StridedArray {
    u64 uBase;
    u32 uCount;
    u32 uZero;
};

// The next index below the limit, or 0xFFFFFFFF when they are used up.
u32 IndexAllocNext(IndexAllocator* alloc);
// Removes item index by swapping it with the last one; larger indexes are
// ignored.
void ArrayRemoveAt(CountedArray* array, u32 index);
// Removes the first item equal to ptr the same way; returns the count.
u32 PtrArrayRemove(CountedArray* array, const void* ptr);
// Entry i := base + i * stride for i < count; returns count.
u32 StridedArrayInit(StridedArray* array, u64 base, u32 stride, u32 count);

} // namespace Mon
