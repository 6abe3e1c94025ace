// The guest processor's stores to RAM, made cheaper.
//
// unicorn 2.0 keeps no dirty bitmap: every guest store to RAM takes the
// library's self-modifying-code check, and that check first builds a "page
// collection" on the heap (a tree with an entry per page it looks at) for
// page locks that the library never takes, and frees it afterwards. At a
// firmware boot that is millions of allocations and frees, about a fifth of
// the processor time of the VCPU thread. The library calls the two
// functions by name (the shared library through its procedure linkage
// table; in the build's copy of the archive its own definitions are weak),
// so these definitions in the program take their place: under 2.0 no
// collection is built (the library's callers only hand it back to the
// unlock), and the check itself (the translated blocks of the written
// bytes dropped) runs as before.
//
// Even without the collection a store through the check costs about fifty
// nanoseconds, twenty times an unchecked one: the library marks every
// writable RAM entry of its TLB for the check, pages without code alike.
// Its x86 TLB fill calls the library's page setter by name too (through
// the linkage table, or wrapped at the link where the archive is linked
// in), so the setter here lets a page from which the guest processor made
// no block (GuestCpuCodePages.cpp) keep its entry unmarked, as the
// library's own call for a page whose code is gone does; the page's first
// block takes the entry out of the TLB again, so that the next fill marks
// it.
//
// Another version of the library, always the shared one, gets its own
// functions, looked up once.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>

#include "GuestCpuInternal.h"

namespace {

using LockFn = void* (*)(void* uc, uint64_t start, uint64_t end);
using UnlockFn = void (*)(void* set);
using SetPageFn = void (*)(void* cpu, uint64_t vaddr, uint64_t paddr, uint32_t attrs, int prot, int mmuIdx,
                           uint64_t size);
using PageFn = void (*)(void* cpu, uint64_t vaddr);

constexpr int PAGE_WRITE = 2;   // the library's page right

// The library's own functions; the pair of locks, and the two that unmark
// and drop a TLB entry, null where the version does not need them.
struct LibraryCalls {
    LockFn lock = nullptr;
    UnlockFn unlock = nullptr;
    SetPageFn setPage = nullptr;
    PageFn setDirty = nullptr;
    PageFn flushPage = nullptr;
};

#ifdef UNICORN_ARCHIVE_LINKED
} // namespace

extern "C" {
void __real_tlb_set_page_with_attrs_x86_64(void* cpu, uint64_t vaddr, uint64_t paddr, uint32_t attrs, int prot,
                                           int mmuIdx, uint64_t size);
void tlb_set_dirty_x86_64(void* cpu, uint64_t vaddr);
void tlb_flush_page_x86_64(void* cpu, uint64_t vaddr);
}

namespace {

// The archive, which the build links for 2.0 alone: its setter under the
// name the link's wrap leaves it, the other two by name.
const LibraryCalls& Library()
{
    static const LibraryCalls calls = {nullptr, nullptr, __real_tlb_set_page_with_attrs_x86_64, tlb_set_dirty_x86_64,
                                       tlb_flush_page_x86_64};
    return calls;
}
#else
constexpr char kLock[] = "page_collection_lock_x86_64";
constexpr char kUnlock[] = "page_collection_unlock_x86_64";
constexpr char kSetPage[] = "tlb_set_page_with_attrs_x86_64";
constexpr char kSetDirty[] = "tlb_set_dirty_x86_64";
constexpr char kFlushPage[] = "tlb_flush_page_x86_64";

bool Version20()
{
    unsigned int major = 0, minor = 0;
    uc_version(&major, &minor);
    return major == 2 && minor == 0;
}

const LibraryCalls& Library()
{
    static const LibraryCalls calls = [] {
        LibraryCalls l;
        l.setPage = reinterpret_cast<SetPageFn>(dlsym(RTLD_NEXT, kSetPage));
        if (Version20()) {
            l.setDirty = reinterpret_cast<PageFn>(dlsym(RTLD_NEXT, kSetDirty));
            l.flushPage = reinterpret_cast<PageFn>(dlsym(RTLD_NEXT, kFlushPage));
            if (!l.setDirty || !l.flushPage)
                l.setDirty = l.flushPage = nullptr;
        } else {
            l.lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, kLock));
            l.unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, kUnlock));
            if (!l.lock || !l.unlock)
                l.lock = nullptr, l.unlock = nullptr;
        }
        return l;
    }();
    return calls;
}
#endif

void FlushPage(void* cpu, Plat::u64 page) { Library().flushPage(cpu, page); }

} // namespace

extern "C" {

void* page_collection_lock_x86_64(void* uc, uint64_t start, uint64_t end)
{
    const LibraryCalls& l = Library();
    return l.lock ? l.lock(uc, start, end) : nullptr;
}

void page_collection_unlock_x86_64(void* set)
{
    const LibraryCalls& l = Library();
    if (l.unlock)
        l.unlock(set);
}

#ifdef UNICORN_ARCHIVE_LINKED
void __wrap_tlb_set_page_with_attrs_x86_64(void* cpu, uint64_t vaddr, uint64_t paddr, uint32_t attrs, int prot,
                                           int mmuIdx, uint64_t size)
#else
void tlb_set_page_with_attrs_x86_64(void* cpu, uint64_t vaddr, uint64_t paddr, uint32_t attrs, int prot, int mmuIdx,
                                    uint64_t size)
#endif
{
    const LibraryCalls& l = Library();
    l.setPage(cpu, vaddr, paddr, attrs, prot, mmuIdx, size);
    if (l.setDirty && (prot & PAGE_WRITE) && Plat::Uc::StoresUnchecked(cpu, FlushPage, vaddr & ~0xFFFull))
        l.setDirty(cpu, vaddr);
}

} // extern "C"
