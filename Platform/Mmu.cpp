/*
 * Maps memory-file pages into registered windows of this process on demand, by walking four-level
 * page tables that lie in the same file. MmuResolveFault finds the window, gets the frame from the
 * thread's CR3 or the window's host callback, and maps one page or a run; the flushes unmap, so
 * that the next access has to walk. Windows, resident ranges and the non-global list are shared by
 * the threads, and the mutex serialises only changes to windows and ranges. t_Tlb is per thread
 * and serves MmuTranslate alone. A window must be added before an address in it can resolve.
 */
#include "Mmu.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "Cpu.h"
#include "PhysMem.h"
#include "Traps.h"

namespace Plat {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t PTE_P = 0x1, PTE_RW = 0x2, PTE_US = 0x4, PTE_PS = 0x80, PTE_G = 0x100;
constexpr uint64_t PTE_NX = 1ull << 63;
constexpr uint64_t PTE_FRAME = 0x000FFFFFFFFFF000ull;
constexpr uint32_t kMaxWindows = 8;
constexpr uint32_t kFaultAround = 32;

// A zero base marks a free slot. The base is stored last, with release order, so a lock-free
// reader that sees it also sees the size, callback and context.
struct Window {
    std::atomic<uint64_t> base{0};
    std::atomic<uint64_t> bytes{0};
    MmuHostTranslate host = nullptr;
    void* context = nullptr;
};
Window g_Windows[kMaxWindows];
std::mutex g_WindowMutex;

// The fault path takes no lock: it may run on a thread that was inside
// any of these operations when its own stack (a monitor buffer) went away
// with a flush. Pages of non-global entries are remembered for the next
// CR3 load; when too many are, the load drops every page.
constexpr uint32_t kNonGlobalSlots = 256;
std::atomic<uint64_t> g_NonGlobal[kNonGlobalSlots];
// Keeps rising past 256 although nothing more is stored then; that excess tells MmuLoadCr3 that
// the list is incomplete.
std::atomic<uint32_t> g_NonGlobalCount{0};
std::atomic<uint64_t> g_Resolved{0};

// Resident ranges: flushes unmap around them.
constexpr uint32_t kMaxResident = 64;
struct Range {
    std::atomic<uint64_t> base{0};
    std::atomic<uint64_t> bytes{0};
};
Range g_Resident[kMaxResident];

bool Resident(uint64_t page)
{
    for (Range& r : g_Resident) {
        uint64_t base = r.base.load(std::memory_order_acquire);
        // One unsigned comparison tests both ends: with base 0x10000 and 0x2000 bytes, page
        // 0x11000 gives 0x1000 and is inside, while 0xF000 wraps to a huge value and is not.
        if (base && page - base < r.bytes.load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

struct TlbEntry {
    uint64_t page;
    uint32_t rights;
};
// Keyed by the linear address of the page, low 12 bits clear; the entry's page is a memory-file
// page number.
thread_local std::unordered_map<uint64_t, TlbEntry> t_Tlb;

Window* WindowOf(uint64_t linear)
{
    for (Window& w : g_Windows) {
        uint64_t base = w.base.load(std::memory_order_acquire);
        if (base && linear - base < w.bytes.load(std::memory_order_relaxed))
            return &w;
    }
    return nullptr;
}

volatile uint64_t* EntryAt(uint64_t frame, uint32_t index)
{
    auto* table = static_cast<volatile uint64_t*>(PhysMemPtr(frame));
    return table ? &table[index] : nullptr;
}

void Unmap(uint64_t page)
{
    if (!Resident(page))
        PhysMemUnmapAt(reinterpret_cast<void*>(page), kPage);
}

// [from, to) without the resident ranges in it.
void UnmapSpan(uint64_t from, uint64_t to)
{
    // With 0x3000-0x5000 resident in a span 0x1000-0x9000, the first pass unmaps 0x1000-0x3000 and
    // continues at 0x5000; the second finds no range and unmaps the rest.
    while (from < to) {
        // The first resident range that reaches into what is left.
        uint64_t base = to, end = to;
        for (Range& r : g_Resident) {
            uint64_t b = r.base.load(std::memory_order_acquire);
            uint64_t e = b + r.bytes.load(std::memory_order_relaxed);
            if (b && e > from && b < base) {
                base = b;
                end = e;
            }
        }
        // A resident range that began before the remaining span leaves nothing to unmap in front
        // of it; the loop just moves on to its end.
        if (base > from)
            PhysMemUnmapAt(reinterpret_cast<void*>(from), std::min(base, to) - from);
        from = end;
    }
}

void UnmapWindows()
{
    for (Window& w : g_Windows)
        if (uint64_t base = w.base.load())
            UnmapSpan(base, base + w.bytes.load());
}

void DropThreadTlb(bool global)
{
    if (global) {
        t_Tlb.clear();
        return;
    }
    for (auto it = t_Tlb.begin(); it != t_Tlb.end();)
        it = (it->second.rights & MMU_GLOBAL) ? std::next(it) : t_Tlb.erase(it);
}

// The pages after a global one that map the next file pages with the same
// rights, in the same page table (or from the host's tables), are brought
// in with it, as a processor may fill its TLB ahead: the monitor clears its
// buffers at start-up page by page, and a signal, a mapping and a fault per
// page dominated its start. frames[0] is the faulting page's; the count.
uint32_t FaultAround(Window& w, uint64_t cr3, uint64_t page, bool writable, uint64_t frames[kFaultAround])
{
    MmuWalk walk;
    const uint64_t same = PTE_P | PTE_RW | PTE_US | PTE_G | PTE_NX;
    if (cr3) {
        walk = MmuWalkTables(cr3, page);
        // Only a walk that read the last-level table has location[3]; a large leaf or a missing
        // upper table leaves the faulting page on its own.
        if (walk.levels != 4)
            return 1;
    }
    uint32_t count = 1;
    for (; count < kFaultAround; count++) {
        const uint64_t next = page + count * kPage;
        // Staying within 2 MB keeps the index below inside the same 512-entry table. A fault on
        // entry 510 can bring in 511, but the next page already belongs to another table.
        if ((next >> 21) != (page >> 21) || WindowOf(next) != &w)
            break;
        if (cr3) {
            const uint64_t e = walk.location[3][count];
            if ((e & same) != (walk.entry[3] & same) || (e & PTE_FRAME) >> 12 != frames[0] + count)
                break;
        } else {
            uint64_t frame;
            bool nextWritable;
            if (!w.host(w.context, next, &frame, &nextWritable) || nextWritable != writable || frame != frames[0] + count)
                break;
        }
        frames[count] = frames[0] + count;
    }
    return count;
}

} // namespace

// Write and user rights survive only if every level grants them, and one no-execute bit anywhere
// is enough. A walk that ends at a non-present entry keeps the entries read so far, with present
// false and rights zero.
MmuWalk MmuWalkTables(uint64_t cr3, uint64_t linear)
{
    MmuWalk w;
    uint64_t frame = (cr3 & PTE_FRAME) >> 12;
    uint32_t rights = MMU_WRITABLE | MMU_USER;
    for (int level = 4; level >= 1; level--) {
        uint32_t shift = 12 + 9 * (level - 1);
        volatile uint64_t* at = EntryAt(frame, (linear >> shift) & 511);
        uint64_t e = at ? *at : 0;
        w.location[w.levels] = at;
        w.entry[w.levels++] = e;
        if (!(e & PTE_P))
            return w;
        if (!(e & PTE_RW))
            rights &= ~MMU_WRITABLE;
        if (!(e & PTE_US))
            rights &= ~MMU_USER;
        if (e & PTE_NX)
            rights |= MMU_NO_EXECUTE;
        if (level == 1 || ((level == 2 || level == 3) && (e & PTE_PS))) {
            // A large leaf's frame is aligned to its size; bit 12 is PAT.
            uint64_t span = 1ull << (shift - 12);
            // For a 2 MB leaf the span is 512 pages, so linear 0x403000 is page 3 of the leaf:
            // 0x403 & 511.
            uint64_t base = level == 1 ? (e & PTE_FRAME) >> 12 : ((e & PTE_FRAME) >> 12) & ~(span - 1);
            w.page = base + ((linear >> 12) & (span - 1));
            w.rights = rights | ((e & PTE_G) ? MMU_GLOBAL : 0);
            w.present = true;
            return w;
        }
        frame = (e & PTE_FRAME) >> 12;
    }
    return w;
}

void MmuAddWindow(uint64_t base, uint64_t bytes, MmuHostTranslate host, void* context)
{
    // The handler has to be in place before the window is published, since from then on its pages
    // are filled by faults.
    InstallFaultHandler();
    std::lock_guard<std::mutex> g(g_WindowMutex);
    for (Window& w : g_Windows) {
        if (w.base.load() == 0) {
            w.host = host;
            w.context = context;
            w.bytes.store(bytes);
            w.base.store(base, std::memory_order_release);
            return;
        }
    }
    // All slots are taken; a window that went unregistered would only show up later as faults that
    // nothing resolves.
    abort();
}

void MmuRemoveWindow(uint64_t base)
{
    std::lock_guard<std::mutex> g(g_WindowMutex);
    for (Window& w : g_Windows) {
        if (w.base.load() != base)
            continue;
        // The ranges go first, while the window's size is still there to tell which of them lie in
        // it. No page is unmapped here.
        for (Range& r : g_Resident) {
            if (r.base.load() - base < w.bytes.load()) {
                r.base.store(0);
                r.bytes.store(0);
            }
        }
        w.base.store(0);
        w.bytes.store(0);
        w.host = nullptr;
    }
}

void MmuKeepResident(uint64_t base, uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> g(g_WindowMutex);
        bool known = false;
        for (Range& r : g_Resident)
            known = known || (r.base.load() == base && r.bytes.load() == bytes);
        // Asking again for the same base and size takes no second slot, but still brings in pages
        // that are missing.
        if (!known) {
            Range* free = nullptr;
            for (Range& r : g_Resident)
                if (!free && r.base.load() == 0)
                    free = &r;
            if (!free)
                abort();
            free->bytes.store(bytes);
            free->base.store(base, std::memory_order_release);
        }
    }
    // The range is registered before its pages come in, so a flush on another thread already goes
    // around them. The pages are asked for as reads, yet are mapped writable where the tables
    // allow it; one that does not resolve is skipped silently.
    for (uint64_t page = base & ~(kPage - 1); page < base + bytes; page += kPage)
        MmuResolveFault(page, false);
}

// The new value is not used: later walks read CR3 from the thread's simulated processor.
void MmuLoadCr3(uint64_t)
{
    DropThreadTlb(false);
    uint32_t n = g_NonGlobalCount.exchange(0);
    if (n > kNonGlobalSlots) {
        UnmapWindows();
        return;
    }
    for (uint32_t i = 0; i < n; i++)
        if (uint64_t page = g_NonGlobal[i].exchange(0))
            Unmap(page);
}

void MmuInvlpg(uint64_t linear)
{
    uint64_t page = linear & ~(kPage - 1);
    // This removes a global entry too, but only from the calling thread's TLB; the unmapping below
    // is seen by every thread.
    t_Tlb.erase(page);
    if (WindowOf(page))
        Unmap(page);
}

void MmuFlushAll(bool global)
{
    if (!global) {
        MmuLoadCr3(CurrentCpu().cr[3]);
        return;
    }
    DropThreadTlb(true);
    // Every window is unmapped next, so the remembered pages need no separate pass.
    g_NonGlobalCount.store(0);
    UnmapWindows();
}

bool MmuResolveFault(uint64_t linear, bool write)
{
    Window* w = WindowOf(linear);
    if (!w)
        return false;
    uint64_t page = linear & ~(kPage - 1);
    uint64_t cr3 = CurrentCpu().cr[3];
    uint64_t frame;
    // Host translations stay global: they may be filled ahead, and a CR3 load does not single them
    // out.
    bool writable, global = true;
    if (cr3) {
        MmuWalk walk = MmuWalkTables(cr3, page);
        if (!walk.present || (write && !(walk.rights & MMU_WRITABLE)))
            return false;
        frame = walk.page;
        writable = walk.rights & MMU_WRITABLE;
        global = walk.rights & MMU_GLOBAL;
    } else if (!w->host || !w->host(w->context, page, &frame, &writable) || (write && !writable)) {
        return false;
    }
    uint64_t frames[kFaultAround] = {frame};
    // A non-global page is mapped alone, because each such page needs its own slot in the list for
    // the next CR3 load.
    const uint32_t count = global ? FaultAround(*w, cr3, page, writable, frames) : 1;
    if (!PhysMemMapPagesAt(reinterpret_cast<void*>(page), frames, count, writable, count > 1))
        return false;
    if (!global) {
        uint32_t slot = g_NonGlobalCount.fetch_add(1);
        if (slot < kNonGlobalSlots)
            g_NonGlobal[slot].store(page);
    }
    g_Resolved.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool MmuTranslate(uint64_t linear, bool write, uint64_t* page)
{
    uint64_t vpage = linear & ~(kPage - 1);
    auto it = t_Tlb.find(vpage);
    if (it == t_Tlb.end() || (write && !(it->second.rights & MMU_WRITABLE))) {
        // A miss, or a write through an entry that forbids it: the
        // processor walks again before it faults.
        MmuWalk walk = MmuWalkTables(CurrentCpu().cr[3], vpage);
        if (!walk.present)
            return false;
        it = t_Tlb.insert_or_assign(vpage, TlbEntry{walk.page, walk.rights}).first;
    }
    if (write && !(it->second.rights & MMU_WRITABLE))
        return false;
    *page = it->second.page;
    return true;
}

void MmuResetThread() { t_Tlb.clear(); }

uint64_t MmuFaultsResolved() { return g_Resolved.load(); }

} // namespace Plat
