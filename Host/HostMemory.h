// The host driver's memory services, on the stand-in's host-physical memory
// (Platform/PhysMem.h): every host buffer is pages of the memory file mapped
// at a host address, so its page numbers are real and stay the same while
// anything holds the pages (the buffer, a lock, a mapping).
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace Host {

class HostMemory {
public:
    HostMemory() = default;
    ~HostMemory();
    HostMemory(const HostMemory&) = delete;
    HostMemory& operator=(const HostMemory&) = delete;

    // A buffer of whole pages at a fresh host address (0 when there is no
    // memory). Contiguous buffers have consecutive page numbers.
    uint64_t Alloc(uint64_t bytes, bool contiguous = false, bool below4G = false);
    // Frees the buffer that starts at address; false when there is none.
    bool Free(uint64_t address);

    // Locks the pages of [address, address + bytes) of one buffer; returns
    // the descriptor, or 0 when the range is not inside a buffer.
    uint64_t Lock(uint64_t address, uint64_t bytes);
    bool Unlock(uint64_t descriptor);

    // Page numbers first .. first + count - 1 of a lock or of the buffer at
    // a host address (from that address's page on); false when the handle
    // names neither or the range passes its end.
    bool PageNumbers(uint64_t handle, uint64_t first, uint64_t count, uint64_t* out) const;
    // Pages of the lock or buffer in total; 0 when the handle names neither.
    uint64_t PageCount(uint64_t handle) const;
    // Locks held now.
    size_t LockCount() const;
    // Memory-file pages the host holds for buffers, locks and mappings.
    uint64_t HeldPages() const;

    // Maps pages at a page-aligned linear address of this process (what the
    // monitor sees inside a host call). The range must be unmapped, or lie in
    // a region given to AddMappableRegion (a reservation of the host's own).
    // Mapping the same pages at the same place again succeeds.
    bool MapAt(uint64_t linear, const uint64_t* pages, uint64_t count, bool writable = true);
    // Takes away the mapping MapAt made at linear.
    void UnmapAt(uint64_t linear);
    void AddMappableRegion(uint64_t base, uint64_t bytes);

    // The host's own view of a page.
    static void* PagePtr(uint64_t page);

private:
    struct Buffer {
        uint64_t bytes;
        std::vector<uint64_t> pages;
    };
    struct Mapping {
        std::vector<uint64_t> pages;
        bool reserved;   // inside a mappable region: becomes inaccessible again
    };

    void Hold(const std::vector<uint64_t>& pages);
    void Release(const std::vector<uint64_t>& pages);
    const Buffer* BufferHolding(uint64_t address, uint64_t* base) const;
    bool InMappableRegion(uint64_t linear, uint64_t bytes) const;
    void UnmapLocked(std::map<uint64_t, Mapping>::iterator it);

    mutable std::mutex m_mutex;
    std::map<uint64_t, Buffer> m_buffers;    // by host address
    std::map<uint64_t, std::vector<uint64_t>> m_locks;   // by descriptor
    std::map<uint64_t, Mapping> m_mappings;  // by linear address
    std::map<uint64_t, uint64_t> m_regions;  // base -> bytes
    std::map<uint64_t, uint32_t> m_holds;    // page -> holders
    uint64_t m_nextLock = 1;
};

} // namespace Host
