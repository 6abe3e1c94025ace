// The host's memory-manager worker: it answers the monitor's page lock,
// release and discard requests (API_PMM_LOCK_PAGE, API_PMM_LOCK_BLOCK,
// API_PMM_UNLOCK_PAGE, API_PMM_DISCARD_PAGE) through the request blocks of
// PHY_MEM_MAN_MEMORY, with pages of the stand-in's memory file. A locked
// swap page is one memory-file page, so the host and the monitor see the
// same bytes. The contents of a page given back are kept (a clean page
// keeps those saved when it was last written back) until it is discarded.
// It also asks the monitor for pages back, tells it of protected pages the
// host changed, and drives page migration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace Mon {
struct ByteRing;
}

namespace Host {

class PhysMemWorker {
public:
    // The host's views of the monitor's shared memory-manager buffers.
    struct Shared {
        void* phyMemMan = nullptr;             // PHY_MEM_MAN_MEMORY: header and one block per VCPU
        void* reqSync = nullptr;               // PMM_REQ_SYNC_DATA
        uint32_t vcpuCount = 0;
        uint32_t ramPages = 0;                 // swap indices below are guest RAM
        uint32_t swapPages = 0;                // all swap indices
        uint64_t* asyncEvents = nullptr;       // the event word of ASYNC_MEMORY
        uint32_t* migratePages = nullptr;      // MIGRATE_PAGES_MEMORY
        const uint32_t* migrateBitmap = nullptr;
        const uint32_t* wsBitmap = nullptr;    // WS_BITMAP_BUF
        Mon::ByteRing* dirtyProtected = nullptr;   // DIRTY_PROTECTED_PAGES_RBUF
        // PROTECTION_BITMAP_MEMORY: a bit a guest RAM swap page whose owners
        // hear of every change the host makes to it (GuestWrite reports
        // such pages into dirtyProtected).
        const uint32_t* protectionBitmap = nullptr;
        // Tells the monitor that the ring has entries (its clear-pages device).
        std::function<void()> signalProtectedChanges;
    };

    PhysMemWorker();
    ~PhysMemWorker();   // gives every page back to the memory file
    PhysMemWorker(const PhysMemWorker&) = delete;
    PhysMemWorker& operator=(const PhysMemWorker&) = delete;

    void Attach(const Shared& shared);
    // Guest RAM grows to ramPages: the swap pages behind RAM follow it, and
    // the header's limit and working-set bounds (the minimum only while it
    // is not 0) grow by the pages added. False when RAM is that large already.
    bool GrowRam(uint32_t ramPages);
    // The words of the shared header that the host keeps.
    void SetLimits(int64_t limit, int64_t min, int64_t max);
    void SetUsedVmm(int64_t pages);

    // Serves one API request of VCPU vcpu; false when it is not one of the
    // manager's (nothing is done then).
    bool Serve(uint32_t vcpu, uint32_t apiCode, const void* payload, uint32_t size);

    // Asks the monitor for pages back (the shrink request and its event).
    void RequestShrink(int32_t pages);
    // The balloon's target in pages (the header's word and its event); what
    // the monitor last reported of it: the size in bytes and whether the
    // guest's driver is ready.
    void SetBalloonTarget(uint64_t pages);
    // The size at which the monitor reports the balloon as it grows.
    void SetBalloonMin(int64_t pages);
    struct BalloonReport {
        uint64_t bytes = 0;
        bool ready = false;
        uint32_t reports = 0;      // size reports received
        int64_t pages = 0;         // the size the monitor publishes, in pages
    };
    BalloonReport Balloon() const;
    // The host changed a protected guest RAM page: its swap index goes into
    // the ring; false when the ring is full.
    bool ReportProtectedChange(uint32_t swap);
    // Lists up to 512 swap pages to migrate and raises the event; the
    // monitor answers with API_CONTINUE_PAGES_MIGRATION.
    void StartMigration(const std::vector<uint32_t>& swaps);
    // Whether a listed page is still protected and unwritten.
    bool MigrationUnwritten(uint32_t swap) const;
    uint32_t MigrationsContinued() const;

    // Guest RAM as the host's device workers reach it: `length` bytes at a
    // guest-physical address, page by page through the locked page or the
    // contents the host keeps for a page the monitor has not locked (so the
    // monitor finds them when it locks the page). False, with nothing
    // moved, when the range leaves guest RAM.
    bool GuestRead(uint64_t phys, void* dst, uint32_t length);
    bool GuestWrite(uint64_t phys, const void* src, uint32_t length);

    // What a swap page holds when the monitor first locks it (a page of
    // bytes; the rest of a shorter page reads 0).
    void SetContents(uint32_t swap, const uint8_t* bytes, size_t size);
    // The memory-file page locked for a swap index, or ~0 when none is.
    uint64_t LockedPage(uint32_t swap) const;
    // Whether the host keeps contents for a swap page that is not locked.
    bool HasStoredContents(uint32_t swap) const;
    // Gives swap pages from firstSwap the bytes (the rest of the last page
    // zero), as if the guest had written them: an image the host places in
    // guest memory before the guest runs.
    void StoreContents(uint32_t firstSwap, const std::vector<uint8_t>& bytes);
    // The current bytes of count swap pages from firstSwap (locked or kept
    // contents; zeros for a page never written).
    std::vector<uint8_t> CopyContents(uint32_t firstSwap, uint32_t count) const;
    uint64_t LockedCount() const;
    // All swap indices: guest RAM and the pages behind it.
    uint32_t SwapPages() const;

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
    bool WsMarked(uint64_t first, uint64_t pages) const;
    uint8_t* BlockAt(uint32_t index) const;
    void PublishUsed();
    bool GuestCopy(uint64_t phys, uint8_t* bytes, uint32_t length, bool toGuest);

    mutable std::mutex m_mutex;
    Shared m_shared;
    std::map<uint32_t, uint64_t> m_locked;                 // swap index -> memory-file page
    std::map<uint32_t, std::vector<uint8_t>> m_stored;     // contents of pages not locked
    std::vector<LockRequest> m_lockRequests;
    std::vector<uint32_t> m_released;
    std::vector<uint32_t> m_discarded;
    uint32_t m_migrationsContinued = 0;
    BalloonReport m_balloon;
};

} // namespace Host
