/*
 * Backs the guest's linear addresses with host memory, window by window. A mapping request first
 * makes sure its window exists, reserving host addresses and handing them to the library once, and
 * then replaces single pages inside the reservation with mmap, which the library is not told
 * about. The resident map remembers which file page lies where so that repeated requests cost
 * nothing; whatever changes a page by another way has to drop its entry, or a later request would
 * be skipped wrongly.
 */
#include "GuestSpace.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "PhysMem.h"
#include "TsanBuild.h"

namespace Plat {

namespace {

constexpr u64 PAGE = 0x1000;
// Window size, 1 GB; GuestSpaceCover uses it as an alignment mask, so it must stay a power of two.
constexpr u64 WINDOW = 1ull << 30;
// Pages of the stand-in's own: all ones beyond physical memory, HLTs for a
// branch that lands on a page it cannot fetch from.
constexpr u32 PRIVATE_PAGES = 256;

struct Window {
    u64 base = 0, size = 0;   // in the library's map
    u8* host = nullptr;       // the reservation
};

} // namespace

struct GuestSpace {
    uc_engine* uc = nullptr;
    // ownEnd is exclusive.
    u64 ownBase = 0, ownEnd = 0;
    std::vector<Window> windows;
    u64 mappings = 0;
    // The page of the memory file each linear page has in its window: the
    // TLB's refills of a page (after a flush) map nothing again.
    std::unordered_map<u64, u64> resident;
    int privateFd = -1;
    u8* privateView = nullptr;
    // Indices of unused private pages, taken from and returned to the back.
    std::vector<u32> privateFree;
};

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "guest processor: %s\n", what);
    std::abort();
}

const Window* Find(const GuestSpace& s, u64 linear)
{
    // The subtraction is unsigned, so an address below the base wraps to a huge value and one
    // comparison checks both bounds.
    for (const Window& w : s.windows)
        if (linear - w.base < w.size)
            return &w;
    return nullptr;
}

// Where a linear page lies in this process, covering its window first.
u8* HostOf(GuestSpace& s, u64 linear)
{
    if (!GuestSpaceCover(&s, linear))
        return nullptr;
    const Window* w = Find(s, linear);
    return w->host + (linear - w->base);
}

} // namespace

GuestSpace* GuestSpaceOpen(uc_engine* uc, u64 ownBase, u64 ownSize)
{
    GuestSpace* s = new GuestSpace;
    s->uc = uc;
    s->ownBase = ownBase;
    s->ownEnd = ownBase + ownSize;
    s->privateFd = memfd_create("guest-processor-pages", MFD_CLOEXEC);
    if (s->privateFd < 0 || ftruncate(s->privateFd, static_cast<off_t>(PRIVATE_PAGES * PAGE)) != 0)
        Fail("no memory for its own pages");
    void* view = mmap(nullptr, PRIVATE_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, s->privateFd, 0);
    if (view == MAP_FAILED)
        Fail("no memory for its own pages");
    s->privateView = static_cast<u8*>(view);
    // Pushed from the highest down, so page 0 is handed out first.
    for (u32 i = PRIVATE_PAGES; i--;)
        s->privateFree.push_back(i);
    return s;
}

void GuestSpaceClose(GuestSpace* s)
{
    if (!s)
        return;
    for (const Window& w : s->windows)
        ReleaseLinear(w.host, w.size);
    munmap(s->privateView, PRIVATE_PAGES * PAGE);
    close(s->privateFd);
    delete s;
}

bool GuestSpaceCover(GuestSpace* s, u64 linear)
{
    if (Find(*s, linear))
        return true;
    if (linear - s->ownBase < s->ownEnd - s->ownBase)
        return false;
    Window w;
    w.base = linear & ~(WINDOW - 1);
    u64 end = w.base + WINDOW;
    // The owner's region takes part of the window.
    if (s->ownBase < end && s->ownEnd > w.base) {
        // Keeps the side of the owner's region that linear is on. With a region from 0x10000000 to
        // 0x20000000, address 0x5000 gets the window 0 to 0x10000000 and 0x25000000 gets
        // 0x20000000 to 0x40000000.
        if (linear < s->ownBase)
            end = s->ownBase;
        else
            w.base = s->ownEnd;
    }
    w.size = end - w.base;
    void* host = ReserveLinear(w.size, PAGE);
    if (!host)
        return false;
    w.host = static_cast<u8*>(host);
    if (uc_mem_map_ptr(s->uc, w.base, w.size, UC_PROT_ALL, w.host) != UC_ERR_OK) {
        // The window is not listed yet, so its reservation has to be given back here.
        ReleaseLinear(host, w.size);
        return false;
    }
    s->windows.push_back(w);
    return true;
}

u32 GuestSpaceWindows(const GuestSpace* s) { return static_cast<u32>(s->windows.size()); }

void GuestSpaceDropWindows(GuestSpace* s)
{
    for (const Window& w : s->windows) {
        // The library holds a pointer to the reservation, so it must let go of the region before
        // the addresses are released.
        if (uc_mem_unmap(s->uc, w.base, w.size) != UC_ERR_OK)
            Fail("a window would not leave the library");
        ReleaseLinear(w.host, w.size);
    }
    s->windows.clear();
    s->mappings = 0;
    s->resident.clear();
}

bool GuestSpaceMapFile(GuestSpace* s, u64 linear, u64 page, u64 count)
{
    for (u64 i = 0; i < count; i++) {
        const auto known = s->resident.find(linear + i * PAGE);
        if (known != s->resident.end() && known->second == page + i)
            continue;
        u8* at = HostOf(*s, linear + i * PAGE);
        // On failure the pages before this one stay mapped and recorded, so a repeated call goes
        // on from here.
        if (!at || !PhysMemMapAt(at, page + i, true))
            return false;
        s->resident[linear + i * PAGE] = page + i;
        s->mappings++;
    }
    return true;
}

u8* GuestSpaceMapPrivate(GuestSpace* s, u64 linear, u32* index)
{
    u8* at = HostOf(*s, linear);
    if (!at || s->privateFree.empty())
        return nullptr;
    const u32 i = s->privateFree.back();
    TsanForgetMappedRange forget;
    if (mmap(at, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, s->privateFd, static_cast<off_t>(i * PAGE)) != at)
        return nullptr;
    // The index leaves the list only once the mapping stands; a failed mmap loses no page.
    s->privateFree.pop_back();
    // The file page recorded here has just been replaced. With its entry kept, GuestSpaceMapFile
    // would take it as present and leave the private page in place.
    s->resident.erase(linear);
    s->mappings++;
    *index = i;
    // A second view of the same shared page: bytes written through it appear at the linear
    // address.
    return s->privateView + i * PAGE;
}

// The page stays mapped where it was, and the index may be handed out again at once, so its old
// translation must be gone first. Freeing an index twice would give one page to two users.
void GuestSpaceFreePrivate(GuestSpace* s, u32 index) { s->privateFree.push_back(index); }

u64 GuestSpaceMappings(const GuestSpace* s) { return s->mappings; }

// The windows and the library's regions stay, unlike in GuestSpaceDropWindows; the resident map is
// cleared so that later requests map their pages again.
void GuestSpaceUnmapAll(GuestSpace* s)
{
    for (const Window& w : s->windows)
        PhysMemUnmapAt(w.host, w.size);
    s->mappings = 0;
    s->resident.clear();
}

} // namespace Plat
