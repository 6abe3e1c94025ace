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
// bytes dropped) runs as before. Another version of the library, always
// the shared one, gets its own functions, looked up once.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>

namespace {

using LockFn = void* (*)(void* uc, uint64_t start, uint64_t end);
using UnlockFn = void (*)(void* set);

constexpr char kLock[] = "page_collection_lock_x86_64";
constexpr char kUnlock[] = "page_collection_unlock_x86_64";

// The library's own pair, or null where the collection is not needed.
struct LibraryLocks {
    LockFn lock = nullptr;
    UnlockFn unlock = nullptr;
};

bool CollectionUnused()
{
    unsigned int major = 0, minor = 0;
    uc_version(&major, &minor);
    return major == 2 && minor == 0;
}

const LibraryLocks& Library()
{
    static const LibraryLocks locks = [] {
        LibraryLocks l;
        if (!CollectionUnused()) {
            l.lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, kLock));
            l.unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, kUnlock));
            if (!l.lock || !l.unlock)
                l = {};
        }
        return l;
    }();
    return locks;
}

} // namespace

extern "C" {

void* page_collection_lock_x86_64(void* uc, uint64_t start, uint64_t end)
{
    const LibraryLocks& l = Library();
    return l.lock ? l.lock(uc, start, end) : nullptr;
}

void page_collection_unlock_x86_64(void* set)
{
    const LibraryLocks& l = Library();
    if (l.unlock)
        l.unlock(set);
}

} // extern "C"
