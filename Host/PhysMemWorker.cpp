/*
 * Answers the monitor's requests for guest pages. A page, known by its swap index, has its bytes
 * in a memory-file page while in m_locked and otherwise, once saved, in m_stored. Serve dispatches
 * to LockBlock, Release or Discard, which work on a VCPU's request block in the shared area and
 * publish a status there. Balloon targets and shrink or migration requests go the other way, as
 * shared words followed by an event bit. GuestRead and GuestWrite reach guest memory through the
 * same two maps, which m_mutex guards.
 */
#include "PhysMemWorker.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ByteRing.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/Migrate.h"
#include "Core/PhysMem/HostChangedPages.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "PhysMem.h"

namespace Host {

namespace {

constexpr uint32_t kPage = Mon::PAGE_SIZE;
constexpr uint32_t kStatusFailed = 1;
constexpr uint32_t kPreloadFromBitmap = 1;

template <class T>
T Load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Mon::PmmSharedHeader* HeaderOf(void* area) { return static_cast<Mon::PmmSharedHeader*>(area); }

// The release order makes what was written before, such as a block's page list, visible to a
// reader that sees the new value with acquire.
void Publish(volatile uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

// The page counts the monitor reads while VCPUs run, stored whole; each lies
// on an 8-byte boundary of the page-aligned header.
void PublishCount(void* area, size_t offset, int64_t value)
{
    __atomic_store_n(reinterpret_cast<int64_t*>(static_cast<uint8_t*>(area) + offset), value, __ATOMIC_RELAXED);
}

// The working-set bounds as the monitor reads them (PmmWsBounds): the
// sequence word is odd while the halves change. The caller holds m_mutex,
// so the host writes them alone.
void PublishWsBounds(Mon::PmmSharedHeader* h, int64_t min, int64_t max)
{
    // A reader can accept the halves if it sees the same even number before and after: 6 becomes 7
    // during the change and 8 when done. The fence keeps the odd number ahead of the halves.
    const uint32_t seq = __atomic_load_n(&h->uWsBoundsSeq, __ATOMIC_RELAXED);
    __atomic_store_n(&h->uWsBoundsSeq, seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    auto* words = reinterpret_cast<uint32_t*>(h);
    const uint64_t values[2] = {uint64_t(min), uint64_t(max)};
    const size_t at[2] = {offsetof(Mon::PmmSharedHeader, iWsMin) / 4, offsetof(Mon::PmmSharedHeader, iWsMax) / 4};
    for (int i = 0; i < 2; i++) {
        __atomic_store_n(&words[at[i]], uint32_t(values[i]), __ATOMIC_RELAXED);
        __atomic_store_n(&words[at[i] + 1], uint32_t(values[i] >> 32), __ATOMIC_RELAXED);
    }
    __atomic_store_n(&h->uWsBoundsSeq, seq + 2, __ATOMIC_RELEASE);
}

} // namespace

PhysMemWorker::PhysMemWorker() { Plat::PhysMemInit(); }

PhysMemWorker::~PhysMemWorker()
{
    std::vector<uint64_t> pages;
    pages.reserve(m_locked.size());
    for (const auto& [swap, page] : m_locked)
        pages.push_back(page);
    Plat::PhysMemFreeList(pages.data(), pages.size());
}

// Needed before Serve, as the areas it works on come from here. The used count is published at
// once, so a new header shows the pages already locked.
void PhysMemWorker::Attach(const Shared& shared)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_shared = shared;
    PublishUsed();
}

// An equal or smaller size returns false and changes nothing. The limit rises by the number of
// pages added, so going from 1000 to 1500 pages turns a limit of 2000 into 2500.
bool PhysMemWorker::GrowRam(uint32_t ramPages)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (ramPages <= m_shared.ramPages)
        return false;
    const uint32_t added = ramPages - m_shared.ramPages;
    m_shared.swapPages += added;
    m_shared.ramPages = ramPages;
    if (m_shared.phyMemMan) {
        Mon::PmmSharedHeader* h = HeaderOf(m_shared.phyMemMan);
        PublishCount(h, offsetof(Mon::PmmSharedHeader, iLimit), h->iLimit + added);
        // A minimum of 0 stays 0 rather than becoming the added count.
        PublishWsBounds(h, h->iWsMin ? h->iWsMin + added : 0, h->iWsMax + added);
    }
    return true;
}

void PhysMemWorker::SetLimits(int64_t limit, int64_t min, int64_t max)
{
    std::lock_guard<std::mutex> g(m_mutex);
    Mon::PmmSharedHeader* h = HeaderOf(m_shared.phyMemMan);
    PublishCount(h, offsetof(Mon::PmmSharedHeader, iLimit), limit);
    PublishWsBounds(h, min, max);
}

void PhysMemWorker::SetUsedVmm(int64_t pages)
{
    std::lock_guard<std::mutex> g(m_mutex);
    PublishCount(m_shared.phyMemMan, offsetof(Mon::PmmSharedHeader, iUsedVmm), pages);
}

// False means the request was not handled: an unknown code, a payload too short or an owner beyond
// the VCPUs. A refused lock still returns true, since its outcome goes into the request block.
// LockBlock takes m_mutex itself, whereas Release and Discard rely on the lock taken here.
bool PhysMemWorker::Serve(uint32_t vcpu, uint32_t apiCode, const void* payload, uint32_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(payload);
    switch (apiCode) {
    case Mon::API_PMM_LOCK_PAGE:
    case Mon::API_PMM_LOCK_BLOCK:
        if (size < sizeof(Mon::PmmBlockRequest))
            return false;
        LockBlock(vcpu, bytes, apiCode == Mon::API_PMM_LOCK_PAGE);
        return true;
    case Mon::API_PMM_UNLOCK_PAGE:
    case Mon::API_PMM_DISCARD_PAGE: {
        if (size < 4)
            return false;
        uint32_t owner = Load<uint32_t>(bytes);
        std::lock_guard<std::mutex> g(m_mutex);
        if (owner >= m_shared.vcpuCount)
            return false;
        if (apiCode == Mon::API_PMM_UNLOCK_PAGE)
            Release(owner);
        else
            Discard(owner);
        return true;
    }
    case Mon::API_BALLOON_SIZE: {
        if (size < sizeof(uint64_t))
            return false;
        std::lock_guard<std::mutex> g(m_mutex);
        m_balloon.bytes = Load<uint64_t>(bytes);
        m_balloon.reports++;
        return true;
    }
    case Mon::API_BALLOON_READY: {
        if (size < sizeof(uint32_t))
            return false;
        std::lock_guard<std::mutex> g(m_mutex);
        m_balloon.ready = Load<uint32_t>(bytes) != 0;
        return true;
    }
    case Mon::API_CONTINUE_PAGES_MIGRATION: {
        std::lock_guard<std::mutex> g(m_mutex);
        m_migrationsContinued++;
        return true;
    }
    default:
        return false;
    }
}

// The blocks follow the header back to back. The index is not tested here; callers compare it with
// vcpuCount first.
uint8_t* PhysMemWorker::BlockAt(uint32_t index) const
{
    return static_cast<uint8_t*>(m_shared.phyMemMan) + sizeof(Mon::PmmSharedHeader) +
           uint64_t(index) * sizeof(Mon::PmmRequestBlock);
}

void PhysMemWorker::PublishUsed()
{
    if (m_shared.phyMemMan)
        PublishCount(m_shared.phyMemMan, offsetof(Mon::PmmSharedHeader, iUsedGuest), int64_t(m_locked.size()));
}

// Whether the monitor's working-set bitmap marks a guest RAM page of the span.
bool PhysMemWorker::WsMarked(uint64_t first, uint64_t pages) const
{
    // Pages past the end of RAM are not looked up and count as unmarked. Page 70 is bit 6 of word
    // 2.
    for (uint64_t p = first; p < first + pages && p < m_shared.ramPages; p++)
        if ((m_shared.wsBitmap[p / 32] >> (p % 32)) & 1)
            return true;
    return false;
}

// Replaces the saved copy, padding a short input with zeros and cutting a long one to a page. A
// page that is locked now keeps the bytes it has in the memory file.
void PhysMemWorker::SetContents(uint32_t swap, const uint8_t* bytes, size_t size)
{
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<uint8_t>& page = m_stored[swap];
    page.assign(kPage, 0);
    std::memcpy(page.data(), bytes, std::min<size_t>(size, kPage));
}

// Returns the memory-file page for a swap index, or 0 when none is left; the caller holds m_mutex.
// A page locked already gives the same answer again, so overlapping requests do not allocate
// twice.
uint64_t PhysMemWorker::LockOne(uint32_t swap)
{
    if (auto it = m_locked.find(swap); it != m_locked.end())
        return it->second;
    uint64_t page = Plat::PhysMemAllocPage();
    if (page == Plat::PHYS_NO_PAGE)
        return 0;
    if (auto it = m_stored.find(swap); it != m_stored.end())
        std::memcpy(Plat::PhysMemPtr(page), it->second.data(), kPage);
    // The saved copy stays in m_stored, which lets a clean unlock skip copying the page back.
    m_locked[swap] = page;
    return page;
}

// The page must be in m_locked, as the lookup is not tested; Release checks that first.
void PhysMemWorker::UnlockOne(uint32_t swap, bool dirty)
{
    auto it = m_locked.find(swap);
    uint64_t page = it->second;
    // Clean pages keep the contents saved when they were last written back.
    if (dirty || !m_stored.count(swap)) {
        // Without a saved copy even a clean page is saved, since freeing it would lose its bytes.
        auto* p = static_cast<const uint8_t*>(Plat::PhysMemPtr(page));
        m_stored[swap].assign(p, p + kPage);
    }
    Plat::PhysMemFreePage(page);
    m_locked.erase(it);
}

// Locks the pages of a block and lists them in HostPages. Refusals for size, range or limit come
// before the first page is locked, so they leave m_locked as it was.
void PhysMemWorker::LockBlock(uint32_t vcpu, const uint8_t* payload, bool fromLockPage)
{
    Mon::PmmBlockRequest rq;
    std::memcpy(&rq, payload, sizeof rq);
    std::lock_guard<std::mutex> g(m_mutex);
    LockRequest record{vcpu, rq.uBlock, uint32_t(rq.uFirstByte / kPage), rq.uCount, rq.uPagesPerEntry, rq.uMode,
                       true};
    if (rq.uBlock >= m_shared.vcpuCount) {
        record.answered = false;
        m_lockRequests.push_back(record);
        return;
    }
    // A VCPU that joined a request repeats it; the block is complete once
    // its in-flight flag is clear.
    auto* inFlight = static_cast<volatile uint32_t*>(m_shared.reqSync);
    if (fromLockPage && __atomic_load_n(&inFlight[rq.uBlock], __ATOMIC_ACQUIRE) == 0) {
        record.answered = false;
        m_lockRequests.push_back(record);
        return;
    }
    m_lockRequests.push_back(record);

    auto* block = reinterpret_cast<Mon::PmmRequestBlock*>(BlockAt(rq.uBlock));
    Mon::PmmSharedHeader* h = HeaderOf(m_shared.phyMemMan);
    uint64_t perEntry = rq.uPagesPerEntry;
    uint64_t pages = uint64_t(rq.uCount) * perEntry;
    uint64_t first = rq.uFirstByte / kPage;
    uint32_t status = 0;
    std::vector<bool> wanted;
    // The block maximum bounds the HostPages writes below, and the swap range keeps each index
    // within the pages that exist.
    if (refuseLocks || perEntry == 0 || pages > Mon::PMM_BLOCK_MAX_PAGES || first + pages > m_shared.swapPages) {
        status = kStatusFailed;
    } else {
        // The bitmap preload brings in the entries that hold pages the
        // guest used; the others stay 0 and are fetched when touched.
        wanted.assign(rq.uCount, true);
        if (rq.uMode == kPreloadFromBitmap && m_shared.wsBitmap)
            for (uint32_t e = 0; e < rq.uCount; e++)
                wanted[e] = WsMarked(first + e * perEntry, perEntry);
        // Counts the pages that would be new: of 8 wanted with 3 locked, 5 are added to the used
        // counts and must fit under the limit.
        uint64_t fresh = 0;
        for (uint64_t k = 0; k < pages; k++)
            fresh += wanted[k / perEntry] && m_locked.count(uint32_t(first + k)) == 0;
        if (h->iUsedVmm + h->iUsedGuest + int64_t(fresh) > h->iLimit)
            status = kStatusFailed;
    }
    for (uint64_t k = 0; status == 0 && k < pages; k++) {
        if (!wanted[k / perEntry])
            continue;
        // If the memory file runs out midway, the pages locked so far stay in m_locked and are
        // counted by PublishUsed; the request as a whole fails.
        uint64_t page = LockOne(uint32_t(first + k));
        if (page == 0)
            status = kStatusFailed;
        block->HostPages[k] = page;
    }
    PublishUsed();
    // The order matters: the page list is complete before the status is published, and the
    // in-flight flag is cleared last, so a VCPU that sees it clear finds the answer in place.
    Publish(&block->uStatus, status);
    if (fromLockPage)
        Publish(&inFlight[rq.uBlock], 0);
}

void PhysMemWorker::RequestShrink(int32_t pages)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // The packed header promises no alignment, so a store through the field
    // would be a library call; the field opens the page-aligned area, so it
    // is stored through a pointer of its natural alignment.
    static_assert(offsetof(Mon::PmmSharedHeader, iShrinkRequest) == 0);
    __atomic_store_n(static_cast<int32_t*>(m_shared.phyMemMan), pages, __ATOMIC_SEQ_CST);
    // Raised after the count is stored, so a monitor that sees the event finds the request.
    if (m_shared.asyncEvents)
        __atomic_fetch_or(m_shared.asyncEvents, Mon::ASYNC_EVENT_WS_SHRINK, __ATOMIC_SEQ_CST);
}

void PhysMemWorker::SetBalloonTarget(uint64_t pages)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_shared.phyMemMan)
        return;
    static_assert(offsetof(Mon::PmmSharedHeader, iBalloonTarget) % 8 == 0);
    auto* header = static_cast<uint8_t*>(m_shared.phyMemMan);
    __atomic_store_n(reinterpret_cast<uint64_t*>(header + offsetof(Mon::PmmSharedHeader, iBalloonTarget)), pages,
                     __ATOMIC_SEQ_CST);
    if (m_shared.asyncEvents)
        __atomic_fetch_or(m_shared.asyncEvents, Mon::ASYNC_EVENT_BALLOON, __ATOMIC_SEQ_CST);
}

void PhysMemWorker::SetBalloonMin(int64_t pages)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_shared.phyMemMan)
        PublishCount(m_shared.phyMemMan, offsetof(Mon::PmmSharedHeader, iBalloonMin), pages);
}

PhysMemWorker::BalloonReport PhysMemWorker::Balloon() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    BalloonReport r = m_balloon;
    // The monitor stores it whole with every size the driver writes; it
    // reports only growth past the minimum.
    static_assert(offsetof(Mon::PmmSharedHeader, iBalloonActual) % 8 == 0);
    if (m_shared.phyMemMan)
        r.pages = __atomic_load_n(reinterpret_cast<const int64_t*>(static_cast<const uint8_t*>(m_shared.phyMemMan) +
                                                                   offsetof(Mon::PmmSharedHeader, iBalloonActual)),
                                  __ATOMIC_RELAXED);
    return r;
}

// Puts a changed page's index into the ring for the monitor. False means there is no usable ring,
// or that the mark for all protected pages had to stand in for the index.
bool PhysMemWorker::ReportProtectedChange(uint32_t swap)
{
    std::function<void()> signal;
    bool room;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        Mon::ByteRing* ring = m_shared.dirtyProtected;
        if (!ring || ring->uSize < 2 * sizeof swap)
            return false;
        // The changed bytes are in place before the ring is looked at: an
        // entry still unread there is taken after them.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        const uint32_t committed = ring->uCommittedPos;
        const uint32_t unread = (committed - ring->uReadPos) & ring->uPosMask;
        uint32_t last = 0;
        if (unread)
            std::memcpy(&last, Mon::ByteRingData(ring) + ((committed - sizeof last) & ring->uIndexMask), sizeof last);
        // The last entry is kept for the mark that stands for every
        // protected page: a page that finds no room for its index is
        // covered by the mark.
        room = unread + 2 * sizeof swap <= ring->uSize;
        // In a 16-byte ring, 8 unread bytes leave room for an index (8 + 8 = 16), while 12 do not
        // (12 + 8 = 20) and the mark takes the last four.
        const uint32_t entry = room ? swap : Mon::PHY_DIRTY_PROTECTED_ALL;
        // An unread entry for the page, or the mark, covers it already.
        if (!unread || (last != entry && last != Mon::PHY_DIRTY_PROTECTED_ALL))
            Mon::ByteRingWrite(ring, &entry, sizeof entry);
        // Copied under the lock but called after it is released, so the callback can use this
        // object without a deadlock. It is called even when no entry was added.
        signal = m_shared.signalProtectedChanges;
    }
    if (signal)
        signal();
    return room;
}

// Takes at most MIGRATE_LIST_ENTRIES pages and drops the rest; a shorter list is filled up with
// the end mark, so no entry of an earlier list remains.
void PhysMemWorker::StartMigration(const std::vector<uint32_t>& swaps)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_shared.migratePages)
        return;
    size_t n = std::min<size_t>(swaps.size(), Mon::MIGRATE_LIST_ENTRIES);
    for (size_t k = 0; k < Mon::MIGRATE_LIST_ENTRIES; k++)
        m_shared.migratePages[k] = k < n ? swaps[k] : Mon::MIGRATE_LIST_END;
    if (m_shared.asyncEvents)
        __atomic_fetch_or(m_shared.asyncEvents, Mon::ASYNC_EVENT_MIGRATE_PAGES, __ATOMIC_SEQ_CST);
}

bool PhysMemWorker::MigrationUnwritten(uint32_t swap) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    const uint32_t* bitmap = m_shared.migrateBitmap;
    return bitmap && swap < m_shared.swapPages &&
           ((__atomic_load_n(&bitmap[swap / 32], __ATOMIC_ACQUIRE) >> (swap % 32)) & 1);
}

uint32_t PhysMemWorker::MigrationsContinued() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_migrationsContinued;
}

// Unlocks the pages listed in the VCPU's block, with m_mutex held by Serve. It stops at the first
// page that is not locked; those before it stay released, and the status reports failure.
void PhysMemWorker::Release(uint32_t vcpu)
{
    auto* area = reinterpret_cast<Mon::PmmRequestBlock*>(BlockAt(vcpu));
    uint32_t count = area->uReleaseCount;
    uint32_t status = count > Mon::PMM_BLOCK_MAX_PAGES ? kStatusFailed : 0;
    for (uint32_t i = 0; status == 0 && i < count; i++) {
        uint32_t swap = area->ReleaseIndex[i];
        if (!m_locked.count(swap)) {
            status = kStatusFailed;
            break;
        }
        // One bit per entry, looked up for the first 1024: entry 40 is bit 8 of word 1.
        bool dirty = i < 1024 && (area->ReleaseDirty[i / 32] >> (i % 32)) & 1;
        UnlockOne(swap, dirty);
        m_released.push_back(swap);
    }
    PublishUsed();
    Publish(&area->uReleaseStatus, status);
}

// Forgets the saved contents of the listed pages, so they no longer come back at the next lock. A
// locked page is left alone but still noted in m_discarded. The used count needs no update, as
// m_locked does not change.
void PhysMemWorker::Discard(uint32_t vcpu)
{
    auto* area = reinterpret_cast<Mon::PmmRequestBlock*>(BlockAt(vcpu));
    uint32_t count = area->uReleaseCount;
    uint32_t status = count > Mon::PMM_BLOCK_MAX_PAGES ? kStatusFailed : 0;
    for (uint32_t i = 0; status == 0 && i < count; i++) {
        uint32_t swap = area->ReleaseIndex[i];
        if (!m_locked.count(swap))
            m_stored.erase(swap);
        m_discarded.push_back(swap);
    }
    Publish(&area->uReleaseStatus, status);
}

uint64_t PhysMemWorker::LockedPage(uint32_t swap) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_locked.find(swap);
    return it == m_locked.end() ? Plat::PHYS_NO_PAGE : it->second;
}

bool PhysMemWorker::HasStoredContents(uint32_t swap) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_stored.count(swap) != 0;
}

// Writes each page where its current bytes live, the memory-file page if locked and the saved copy
// if not. With 4096-byte pages, 5000 bytes from index 10 fill page 10 and put 904 in page 11,
// whose rest becomes zero.
void PhysMemWorker::StoreContents(uint32_t firstSwap, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (size_t at = 0; at < bytes.size(); at += kPage) {
        const uint32_t swap = firstSwap + uint32_t(at / kPage);
        const size_t n = std::min<size_t>(kPage, bytes.size() - at);
        std::vector<uint8_t> page(kPage, 0);
        std::memcpy(page.data(), bytes.data() + at, n);
        if (auto it = m_locked.find(swap); it != m_locked.end())
            std::memcpy(Plat::PhysMemPtr(it->second), page.data(), kPage);
        else
            m_stored[swap] = std::move(page);
    }
}

// The locked page comes first because a saved copy beside it may be out of date. A page in neither
// map reads as zeros.
std::vector<uint8_t> PhysMemWorker::CopyContents(uint32_t firstSwap, uint32_t count) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<uint8_t> bytes(size_t(count) * kPage, 0);
    for (uint32_t k = 0; k < count; k++) {
        uint8_t* to = bytes.data() + size_t(k) * kPage;
        if (auto it = m_locked.find(firstSwap + k); it != m_locked.end())
            std::memcpy(to, Plat::PhysMemPtr(it->second), kPage);
        else if (auto kept = m_stored.find(firstSwap + k); kept != m_stored.end())
            std::memcpy(to, kept->second.data(), kPage);
    }
    return bytes;
}

uint32_t PhysMemWorker::SwapPages() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_shared.swapPages;
}

uint64_t PhysMemWorker::LockedCount() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_locked.size();
}

std::vector<PhysMemWorker::LockRequest> PhysMemWorker::LockRequests() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lockRequests;
}

std::vector<uint32_t> PhysMemWorker::Released() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_released;
}

std::vector<uint32_t> PhysMemWorker::Discarded() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_discarded;
}

} // namespace Host

namespace Host {

namespace {

// Guest RAM below 2.75 GB has the swap index of its page; the RAM above
// lies from 4 GB on and continues the indices. The VGA window is no RAM.
constexpr uint64_t kLowRamEndPage = 0xB0000;
constexpr uint64_t kHighRamPage = 0x100000;
constexpr uint64_t kVgaFirstPage = 0xA0, kVgaEndPage = 0xC0;

// Leaves *swap untouched when it returns false. Low indices equal page numbers, so the VGA window
// leaves a gap in them and page 0xC0 still has index 0xC0.
bool SwapOfGuestPage(uint64_t page, uint32_t ramPages, uint32_t* swap)
{
    uint64_t index;
    if (page < kLowRamEndPage) {
        if (page >= kVgaFirstPage && page < kVgaEndPage)
            return false;
        index = page;
    } else if (page >= kHighRamPage) {
        // Page 0x100010 becomes 0xB0000 + 0x10 = 0xB0010.
        index = kLowRamEndPage + (page - kHighRamPage);
    } else {
        return false;
    }
    if (index >= ramPages)
        return false;
    *swap = uint32_t(index);
    return true;
}

} // namespace

// Copies in either direction under one lock. The first pass tests each page touched, so a range
// that leaves RAM fails before a byte is moved. Its step goes to the next page start: with
// 4096-byte pages, 0x1FF0 is followed by 0x2000.
bool PhysMemWorker::GuestCopy(uint64_t phys, uint8_t* bytes, uint32_t length, bool toGuest)
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (uint64_t at = phys; at < phys + length; at = (at | (kPage - 1)) + 1) {
        uint32_t swap;
        if (!SwapOfGuestPage(at / kPage, m_shared.ramPages, &swap))
            return false;
    }
    for (uint32_t done = 0; done < length;) {
        const uint64_t at = phys + done;
        const uint32_t offset = uint32_t(at % kPage);
        // Ends at the page boundary: 0x20 bytes at 0x1FF0 go as 0x10 and 0x10.
        const uint32_t chunk = std::min<uint32_t>(length - done, uint32_t(kPage) - offset);
        uint32_t swap = 0;
        SwapOfGuestPage(at / kPage, m_shared.ramPages, &swap);
        uint8_t* page;
        if (auto it = m_locked.find(swap); it != m_locked.end()) {
            page = static_cast<uint8_t*>(Plat::PhysMemPtr(it->second));
        } else {
            // A page met for the first time gets an entry of zeros, on a read as well.
            std::vector<uint8_t>& kept = m_stored[swap];
            kept.resize(kPage);
            page = kept.data();
        }
        if (toGuest)
            std::memcpy(page + offset, bytes + done, chunk);
        else
            std::memcpy(bytes + done, page + offset, chunk);
        done += chunk;
    }
    return true;
}

bool PhysMemWorker::GuestRead(uint64_t phys, void* dst, uint32_t length)
{
    return GuestCopy(phys, static_cast<uint8_t*>(dst), length, false);
}

bool PhysMemWorker::GuestWrite(uint64_t phys, const void* src, uint32_t length)
{
    if (!GuestCopy(phys, static_cast<uint8_t*>(const_cast<void*>(src)), length, true))
        return false;
    // Every device's DMA comes this way: the protected pages among those
    // written (translated code, watched tables) are reported once their
    // bytes are in place. A page the monitor protects while they land is
    // seen protected here, or reads the new bytes when it looks.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const uint32_t* protection;
    uint32_t ramPages;
    {
        // The lock is dropped again before the loop, as ReportProtectedChange takes m_mutex itself
        // and a std::mutex is not recursive.
        std::lock_guard<std::mutex> g(m_mutex);
        protection = m_shared.protectionBitmap;
        ramPages = m_shared.ramPages;
    }
    if (!protection)
        return true;
    for (uint64_t at = phys; at < phys + length; at = (at | (kPage - 1)) + 1) {
        uint32_t swap;
        // The bitmap goes by swap index, not page number, so each address is translated first.
        if (SwapOfGuestPage(at / kPage, ramPages, &swap) &&
            (__atomic_load_n(&protection[swap / 32], __ATOMIC_RELAXED) >> (swap % 32)) & 1)
            ReportProtectedChange(swap);
    }
    return true;
}

} // namespace Host
