#include "PhysMem.h"
#include "TsanBuild.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace Plat {

namespace {
constexpr uint64_t kPage = 4096;
constexpr uint64_t kPagesBelow4G = (4ull << 30) / kPage;

std::mutex g_Mutex;
int g_Fd = -1;
uint64_t g_Pages;
uint8_t* g_Window;
std::vector<bool> g_Used;
uint64_t g_FreeCount;
uint64_t g_Hint;

uint64_t Limit(bool below4G) { return below4G && g_Pages > kPagesBelow4G ? kPagesBelow4G : g_Pages; }
} // namespace

bool PhysMemInit(uint64_t maxPages)
{
    std::lock_guard<std::mutex> g(g_Mutex);
    if (g_Fd >= 0)
        return true;
    int fd = memfd_create("host-physical-memory", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    if (ftruncate(fd, (off_t)(maxPages * kPage)) != 0) {
        close(fd);
        return false;
    }
    void* w = mmap(nullptr, maxPages * kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (w == MAP_FAILED) {
        close(fd);
        return false;
    }
    g_Fd = fd;
    g_Pages = maxPages;
    g_Window = static_cast<uint8_t*>(w);
    g_Used.assign(maxPages, false);
    // Page 0 is never handed out: a page index of 0 means "none" in places.
    g_Used[0] = true;
    g_FreeCount = maxPages - 1;
    g_Hint = 1;
    return true;
}

uint64_t PhysMemTotalPages() { return g_Pages; }

uint64_t PhysMemFreePages()
{
    std::lock_guard<std::mutex> g(g_Mutex);
    return g_FreeCount;
}

uint64_t PhysMemAllocPage(bool below4G)
{
    PhysMemInit();
    std::lock_guard<std::mutex> g(g_Mutex);
    uint64_t limit = Limit(below4G);
    for (uint64_t n = 0; n < limit; n++) {
        uint64_t p = (g_Hint + n) % limit;
        if (!g_Used[p]) {
            g_Used[p] = true;
            g_FreeCount--;
            g_Hint = p + 1;
            return p;
        }
    }
    return PHYS_NO_PAGE;
}

uint64_t PhysMemAllocContiguous(uint64_t count, bool below4G)
{
    PhysMemInit();
    std::lock_guard<std::mutex> g(g_Mutex);
    uint64_t limit = Limit(below4G), run = 0;
    for (uint64_t p = 1; p < limit && count; p++) {
        run = g_Used[p] ? 0 : run + 1;
        if (run == count) {
            uint64_t first = p + 1 - count;
            for (uint64_t q = first; q <= p; q++)
                g_Used[q] = true;
            g_FreeCount -= count;
            return first;
        }
    }
    return PHYS_NO_PAGE;
}

void PhysMemFreePage(uint64_t page) { PhysMemFreeList(&page, 1); }

void PhysMemFreeList(const uint64_t* pages, size_t count)
{
    std::lock_guard<std::mutex> g(g_Mutex);
    uint64_t first = 0, run = 0;
    auto punch = [&] {
        // Freed pages read as zeros when handed out again, as fresh host
        // pages do.
        if (run)
            fallocate(g_Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)(first * kPage), (off_t)(run * kPage));
    };
    for (size_t i = 0; i < count; i++) {
        const uint64_t page = pages[i];
        if (page == 0 || page >= g_Pages || !g_Used[page])
            continue;
        g_Used[page] = false;
        g_FreeCount++;
        if (run && page == first + run) {
            run++;
            continue;
        }
        punch();
        first = page;
        run = 1;
    }
    punch();
}

bool PhysMemIsAllocated(uint64_t page)
{
    std::lock_guard<std::mutex> g(g_Mutex);
    return page < g_Pages && g_Used[page];
}

void* PhysMemPtr(uint64_t page)
{
    return page < g_Pages ? g_Window + page * kPage : nullptr;
}

bool PhysMemMapAt(void* linear, uint64_t page, bool writable) { return PhysMemMapPagesAt(linear, &page, 1, writable); }

bool PhysMemMapPagesAt(void* linear, const uint64_t* pages, uint64_t count, bool writable, bool populated)
{
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    // Another thread may map the same file page here at the same time, or
    // map it again after a flush: the bytes stay the same, so the mapping
    // is no write that could race with the other threads' accesses.
    TsanForgetMappedRange forget;
    for (uint64_t i = 0; i < count;) {
        uint64_t run = 1;
        while (i + run < count && pages[i + run] == pages[i] + run)
            run++;
        if (pages[i] >= g_Pages || pages[i] + run > g_Pages)
            return false;
        void* at = static_cast<char*>(linear) + i * kPage;
        if (mmap(at, run * kPage, prot, MAP_SHARED | MAP_FIXED | (populated ? MAP_POPULATE : 0), g_Fd, (off_t)(pages[i] * kPage)) != at)
            return false;
        i += run;
    }
    return true;
}

void PhysMemUnmapAt(void* linear, size_t bytes)
{
    TsanForgetMappedRange forget;
    mmap(linear, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

void* ReserveLinear(size_t size, size_t align)
{
    size_t span = size + align;
    // Ask for a place far above 4 GB: the monitor keeps its low area just
    // below 4 GB, and a reservation that happened to land there would
    // collide with it (the hint also clears the sanitizers' shadow).
    void* hint = reinterpret_cast<void*>(LINEAR_RESERVE_HINT);
    void* p = mmap(hint, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = (a + align - 1) & ~(uintptr_t)(align - 1);
    if (base > a)
        munmap(p, base - a);
    uintptr_t end = a + span, used = base + size;
    if (end > used)
        munmap(reinterpret_cast<void*>(used), end - used);
    return reinterpret_cast<void*>(base);
}

void ReleaseLinear(void* base, size_t size) { munmap(base, size); }

} // namespace Plat
