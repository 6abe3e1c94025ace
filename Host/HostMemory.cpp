#include "HostMemory.h"

#include <sys/mman.h>

#include "PhysMem.h"

namespace Host {

namespace {
constexpr uint64_t kPage = 4096;
// Descriptors are not canonical addresses, so a handle is never both.
constexpr uint64_t kLockTag = 0xD0C0000000000000ull;

uint64_t PagesFor(uint64_t bytes) { return (bytes + kPage - 1) / kPage; }
} // namespace

HostMemory::~HostMemory()
{
    std::lock_guard<std::mutex> g(m_mutex);
    while (!m_mappings.empty())
        UnmapLocked(m_mappings.begin());
    for (auto& [descriptor, pages] : m_locks)
        Release(pages);
    for (auto& [address, buffer] : m_buffers) {
        Release(buffer.pages);
        Plat::ReleaseLinear(reinterpret_cast<void*>(address), buffer.pages.size() * kPage);
    }
}

void HostMemory::Hold(const std::vector<uint64_t>& pages)
{
    for (uint64_t p : pages)
        m_holds[p]++;
}

void HostMemory::Release(const std::vector<uint64_t>& pages)
{
    std::vector<uint64_t> freed;
    for (uint64_t p : pages) {
        auto it = m_holds.find(p);
        if (it == m_holds.end() || --it->second)
            continue;
        m_holds.erase(it);
        freed.push_back(p);
    }
    Plat::PhysMemFreeList(freed.data(), freed.size());
}

uint64_t HostMemory::Alloc(uint64_t bytes, bool contiguous, bool below4G)
{
    uint64_t count = PagesFor(bytes ? bytes : 1);
    std::vector<uint64_t> pages;
    if (!Plat::PhysMemInit())
        return 0;
    if (contiguous) {
        uint64_t first = Plat::PhysMemAllocContiguous(count, below4G);
        if (first == Plat::PHYS_NO_PAGE)
            return 0;
        for (uint64_t i = 0; i < count; i++)
            pages.push_back(first + i);
    } else {
        for (uint64_t i = 0; i < count; i++) {
            uint64_t p = Plat::PhysMemAllocPage(below4G);
            if (p == Plat::PHYS_NO_PAGE) {
                for (uint64_t q : pages)
                    Plat::PhysMemFreePage(q);
                return 0;
            }
            pages.push_back(p);
        }
    }

    void* linear = Plat::ReserveLinear(count * kPage, kPage);
    bool mapped = linear != nullptr && Plat::PhysMemMapPagesAt(linear, pages.data(), count, true);
    if (!mapped) {
        if (linear)
            Plat::ReleaseLinear(linear, count * kPage);
        for (uint64_t q : pages)
            Plat::PhysMemFreePage(q);
        return 0;
    }

    std::lock_guard<std::mutex> g(m_mutex);
    uint64_t address = reinterpret_cast<uint64_t>(linear);
    Hold(pages);
    m_buffers[address] = Buffer{bytes, std::move(pages)};
    return address;
}

bool HostMemory::Free(uint64_t address)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_buffers.find(address);
    if (it == m_buffers.end())
        return false;
    Plat::ReleaseLinear(reinterpret_cast<void*>(address), it->second.pages.size() * kPage);
    Release(it->second.pages);
    m_buffers.erase(it);
    return true;
}

const HostMemory::Buffer* HostMemory::BufferHolding(uint64_t address, uint64_t* base) const
{
    auto it = m_buffers.upper_bound(address);
    if (it == m_buffers.begin())
        return nullptr;
    --it;
    if (address - it->first >= it->second.pages.size() * kPage)
        return nullptr;
    *base = it->first;
    return &it->second;
}

uint64_t HostMemory::Lock(uint64_t address, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(m_mutex);
    uint64_t base;
    const Buffer* b = BufferHolding(address, &base);
    if (!b || bytes == 0)
        return 0;
    uint64_t first = (address - base) / kPage;
    uint64_t last = (address - base + bytes - 1) / kPage;
    if (last >= b->pages.size())
        return 0;
    std::vector<uint64_t> pages(b->pages.begin() + first, b->pages.begin() + last + 1);
    Hold(pages);
    uint64_t descriptor = kLockTag | m_nextLock++;
    m_locks[descriptor] = std::move(pages);
    return descriptor;
}

bool HostMemory::Unlock(uint64_t descriptor)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_locks.find(descriptor);
    if (it == m_locks.end())
        return false;
    Release(it->second);
    m_locks.erase(it);
    return true;
}

bool HostMemory::PageNumbers(uint64_t handle, uint64_t first, uint64_t count, uint64_t* out) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    const std::vector<uint64_t>* pages = nullptr;
    uint64_t skip = 0;
    if (auto it = m_locks.find(handle); it != m_locks.end()) {
        pages = &it->second;
    } else {
        uint64_t base;
        const Buffer* b = BufferHolding(handle, &base);
        if (!b)
            return false;
        pages = &b->pages;
        skip = (handle - base) / kPage;
    }
    if (first + count < first || skip + first + count > pages->size())
        return false;
    for (uint64_t i = 0; i < count; i++)
        out[i] = (*pages)[skip + first + i];
    return true;
}

uint64_t HostMemory::PageCount(uint64_t handle) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (auto it = m_locks.find(handle); it != m_locks.end())
        return it->second.size();
    uint64_t base;
    const Buffer* b = BufferHolding(handle, &base);
    return b ? b->pages.size() - (handle - base) / kPage : 0;
}

size_t HostMemory::LockCount() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_locks.size();
}

uint64_t HostMemory::HeldPages() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_holds.size();
}

void HostMemory::AddMappableRegion(uint64_t base, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_regions[base] = bytes;
}

bool HostMemory::InMappableRegion(uint64_t linear, uint64_t bytes) const
{
    auto it = m_regions.upper_bound(linear);
    if (it == m_regions.begin())
        return false;
    --it;
    return linear - it->first < it->second && bytes <= it->second - (linear - it->first);
}

bool HostMemory::MapAt(uint64_t linear, const uint64_t* pages, uint64_t count, bool writable)
{
    if (linear % kPage || count == 0 || count > (~0ull - linear) / kPage)
        return false;
    std::lock_guard<std::mutex> g(m_mutex);
    uint64_t bytes = count * kPage;
    auto next = m_mappings.lower_bound(linear);
    if (next != m_mappings.end() && next->first == linear &&
        next->second.pages == std::vector<uint64_t>(pages, pages + count))
        return true;
    if (next != m_mappings.end() && next->first < linear + bytes)
        return false;
    if (next != m_mappings.begin() && std::prev(next)->first + std::prev(next)->second.pages.size() * kPage > linear)
        return false;

    bool reserved = InMappableRegion(linear, bytes);
    void* at = reinterpret_cast<void*>(linear);
    if (!reserved) {
        // Claims the range only when nothing of this process is there.
        void* r = mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (r != at) {
            if (r != MAP_FAILED)
                munmap(r, bytes);
            return false;
        }
    }
    if (!Plat::PhysMemMapPagesAt(at, pages, count, writable)) {
        if (reserved)
            Plat::PhysMemUnmapAt(at, bytes);
        else
            munmap(at, bytes);
        return false;
    }
    std::vector<uint64_t> held(pages, pages + count);
    Hold(held);
    m_mappings[linear] = Mapping{std::move(held), reserved, writable};
    return true;
}

bool HostMemory::Translate(uint64_t linear, uint64_t* page, bool* writable) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_mappings.upper_bound(linear);
    if (it == m_mappings.begin())
        return false;
    --it;
    uint64_t index = (linear - it->first) / kPage;
    if (index >= it->second.pages.size())
        return false;
    *page = it->second.pages[index];
    *writable = it->second.writable;
    return true;
}

void HostMemory::UnmapLocked(std::map<uint64_t, Mapping>::iterator it)
{
    void* at = reinterpret_cast<void*>(it->first);
    uint64_t bytes = it->second.pages.size() * kPage;
    if (it->second.reserved)
        Plat::PhysMemUnmapAt(at, bytes);
    else
        munmap(at, bytes);
    Release(it->second.pages);
    m_mappings.erase(it);
}

void HostMemory::UnmapAt(uint64_t linear)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_mappings.find(linear);
    if (it != m_mappings.end())
        UnmapLocked(it);
}

void* HostMemory::PagePtr(uint64_t page) { return Plat::PhysMemPtr(page); }

} // namespace Host
