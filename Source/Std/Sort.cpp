// In-place heap sort of an array of pointers; needs no memory of its own.
#include "Std/Runtime.h"

namespace Mon {

namespace {

using SortCompare = int (*)(const void* a, const void* b);

// Moves items[root] down until neither child is greater.
void HeapSiftDown(void** items, u64 root, u64 count, SortCompare cmp)
{
    void* item = items[root];
    for (;;) {
        u64 child = 2 * root + 1;
        if (child >= count)
            break;
        if (child + 1 < count && cmp(items[child + 1], items[child]) > 0)
            child++;
        if (cmp(items[child], item) <= 0)
            break;
        items[root] = items[child];
        root = child;
    }
    items[root] = item;
}

} // namespace

void HeapSortPtrs(void** items, u32 count, int (*cmp)(const void* a, const void* b))
{
    for (u64 i = count / 2; i-- > 0;)
        HeapSiftDown(items, i, count, cmp);
    for (u64 end = count; end > 1;) {
        end--;
        void* greatest = items[0];
        items[0] = items[end];
        items[end] = greatest;
        HeapSiftDown(items, 0, end, cmp);
    }
}

} // namespace Mon
