#include "Std/Containers.h"

namespace Mon {

MON_CHECK_SIZE(IndexAllocator, 16);
MON_CHECK_SIZE(CountedArray, 16);
MON_CHECK_SIZE(StridedArray, 16);

static u64* ArrayItems(CountedArray* array)
{
    return (u64*)(array + 1);
}

u32 IndexAllocNext(IndexAllocator* alloc)
{
    if (alloc->uNext >= alloc->uLimit)
        return 0xFFFFFFFF;
    return alloc->uNext++;
}

static void ArraySwapOut(CountedArray* array, u32 index)
{
    u64* items = ArrayItems(array);
    u32 last = --array->uCount;
    u64 item = items[index];
    items[index] = items[last];
    items[last] = item;
}

void ArrayRemoveAt(CountedArray* array, u32 index)
{
    if (index < array->uCount)
        ArraySwapOut(array, index);
}

u32 PtrArrayRemove(CountedArray* array, const void* ptr)
{
    u64* items = ArrayItems(array);
    for (u32 i = 0; i < array->uCount; i++) {
        if (items[i] == (u64)ptr) {
            ArraySwapOut(array, i);
            break;
        }
    }
    return array->uCount;
}

u32 StridedArrayInit(StridedArray* array, u64 base, u32 stride, u32 count)
{
    u64* entries = (u64*)(array + 1);
    array->uBase = base;
    array->uCount = count;
    array->uZero = 0;
    for (u32 i = 0; i < count; i++)
        entries[i] = base + (u64)i * stride;
    return count;
}

} // namespace Mon
