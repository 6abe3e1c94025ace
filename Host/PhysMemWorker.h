// The host's memory-manager worker: it answers the monitor's page lock,
// release and discard requests (API_PMM_LOCK_PAGE, API_PMM_LOCK_BLOCK,
// API_PMM_UNLOCK_PAGE, API_PMM_DISCARD_PAGE) through the request blocks of
// PHY_MEM_MAN_MEMORY, with pages of the stand-in's memory file. A locked
// swap page is one memory-file page, so the host and the monitor see the
// same bytes. The contents of a page given back are kept (a clean page
// keeps those saved when it was last written back) until it is discarded.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace Host {

class PhysMemWorker {
public:
    PhysMemWorker();
    ~PhysMemWorker();   // gives every page back to the memory file
    PhysMemWorker(const PhysMemWorker&) = delete;
    PhysMemWorker& operator=(const PhysMemWorker&) = delete;

    // The monitor's PHY_MEM_MAN_MEMORY (header and one request block per
    // VCPU) and PMM_REQ_SYNC_DATA, and its total swap page count.
    void Attach(void* phyMemMan, void* reqSync, uint32_t vcpuCount, uint32_t swapPages);
    // The words of the shared header that the host keeps.
    void SetLimits(int64_t limit, int64_t min, int64_t max);
    void SetUsedVmm(int64_t pages);

    // Serves one API request of VCPU vcpu; false when it is not one of the
    // manager's (nothing is done then).
    bool Serve(uint32_t vcpu, uint32_t apiCode, const void* payload, uint32_t size);

    // The memory-file page locked for a swap index, or ~0 when none is.
    uint64_t LockedPage(uint32_t swap) const;
    // Whether the host keeps contents for a swap page that is not locked.
    bool HasStoredContents(uint32_t swap) const;
    uint64_t LockedCount() const;

    struct LockRequest {
        uint32_t vcpu;
        uint32_t block;
        uint32_t firstSwap;
        uint32_t count;
        uint32_t pagesPerEntry;
        uint32_t mode;
        bool answered;      // false: the block was already complete
    };
    std::vector<LockRequest> LockRequests() const;
    // Swap indices given back (601) and discarded (606), in order.
    std::vector<uint32_t> Released() const;
    std::vector<uint32_t> Discarded() const;

    // Answer every lock request with a failure status.
    bool refuseLocks = false;

private:
    void LockBlock(uint32_t vcpu, const uint8_t* payload, bool fromLockPage);
    void Release(uint32_t vcpu);
    void Discard(uint32_t vcpu);
    uint64_t LockOne(uint32_t swap);
    void UnlockOne(uint32_t swap, bool dirty);
    uint8_t* BlockAt(uint32_t index) const;
    void PublishUsed();

    mutable std::mutex m_mutex;
    uint8_t* m_phyMemMan = nullptr;
    volatile uint32_t* m_reqSync = nullptr;
    uint32_t m_vcpuCount = 0;
    uint32_t m_swapPages = 0;
    std::map<uint32_t, uint64_t> m_locked;                 // swap index -> memory-file page
    std::map<uint32_t, std::vector<uint8_t>> m_stored;     // contents of pages not locked
    std::vector<LockRequest> m_lockRequests;
    std::vector<uint32_t> m_released;
    std::vector<uint32_t> m_discarded;
};

} // namespace Host
