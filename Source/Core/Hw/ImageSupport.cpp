// What the image alone provides: the memory routines the compiler may emit
// calls to, the image's start address, which only traps, and the host page
// of data outside the image's area, of which it has none.
#include "Hw.h"
#include "HwHostPages.h"
#include "Std/Runtime.h"

using namespace Mon;

u64 Mon::HwHostPageOf(const void*) { return ~0ull; }

extern "C" {

void* memcpy(void* d, const void* s, size_t n) { return Mon::memcpy(d, s, n); }
void* memmove(void* d, const void* s, size_t n) { return Mon::memmove(d, s, n); }
void* memset(void* d, int c, size_t n) { return Mon::memset(d, c, n); }
int memcmp(const void* a, const void* b, size_t n) { return Mon::memcmp(a, b, n); }

__attribute__((visibility("default"))) void MonitorImageEntry()
{
    HwBreakpoint();
}

}
