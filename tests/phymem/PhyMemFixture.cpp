/*
 * Builds a small host around the monitor's guest-memory code and takes it down again after the
 * test. Start fills in the parameters, lays out the per-page tables, bitmaps and rings, and hands
 * the same memory to the monitor through its buffer pointers and to the worker through a shared
 * record. It then installs the request handler and runs the monitor's own start-up, which needs
 * all of this in place. From then on a request from a VCPU is recorded, offered to the test's hook
 * and otherwise served by the worker. TearDown undoes this in dependency order: threads,
 * callbacks, monitor state, area, frames, worker, mappings.
 */
#include "phymem/PhyMemFixture.h"

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ByteRing.h"
#include "Core/Migrate.h"
#include "Core/MonLinSpace.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Diag/TestStat.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Emulation/IoPorts.h"
#include "Platform.h"
#include "phymem/MonitorTlb.h"
#include "support/TestHost.h"
#include "Core/Time/RealTime.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhyMemTypes.h"

namespace {

constexpr uint64_t kWindowOffset = 8u << 20;
constexpr uint64_t kAreaBytes = 16u << 20;

// Rounds up to whole 32-bit words: 32 bits give 4 bytes, 33 give 8, and 0 gives 0.
uint32_t BitmapBytes(uint32_t bits) { return ((bits + 31) >> 3) & ~3u; }
// The result is 32 bits wide, so sizes must stay below 4 GB after rounding.
uint32_t PageRound(uint64_t bytes) { return uint32_t((bytes + Mon::PAGE_SIZE - 1) & ~uint64_t(Mon::PAGE_SIZE - 1)); }

// The room of growable buffers in a monitor area that is a window of the
// simulated MMU: memory-file pages, which the area shows where the
// monitor's page tables map them (a process-memory area needs no frames).
struct GrowableRoom {
    bool physical = false;
    // Frames taken by Growable, kept so that TearDown can give each back once the area no longer
    // shows it.
    std::vector<uint64_t> frames;
};
GrowableRoom g_GrowableRoom;

} // namespace

// The kernel supplies these pages zeroed, so tables placed here start out clear, and untouched
// pages cost no memory. Each mapping is remembered at its rounded size because TearDown unmaps it
// with that size.
void* PhyMemFixture::Anonymous(size_t bytes)
{
    bytes = (bytes + Mon::PAGE_SIZE - 1) & ~size_t(Mon::PAGE_SIZE - 1);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        std::abort();
    mappings_.push_back({p, bytes});
    return p;
}

// Needs area_ to exist and the reserves of one Start to fit in the growable part sized there. Only
// `bytes` is registered as the current size, but the whole reserve gets mapped, so later growth
// needs no new mapping and the address stays put.
void* PhyMemFixture::Growable(uint32_t type, uint32_t flags, uint32_t bytes, uint32_t reserve)
{
    reserve = PageRound(reserve);
    Mon::MonBufRegister(type, 1, bytes, reserve, flags, nullptr, 0);
    Mon::MonBufEntry* e = Mon::MonBufFindEntry(type, 0);
    uint8_t* address = area_->Base() + growableOffset_;
    e->uMonAddr = reinterpret_cast<uintptr_t>(address);
    e->uHostAppAddr = 0x7E0000000000 + growableOffset_;
    std::vector<uint64_t> frames(reserve / Mon::PAGE_SIZE);
    for (size_t k = 0; k < frames.size(); k++) {
        // In a process-memory area the frame numbers are just distinct labels: offset 16 MB is
        // page 0x1000, so its first page becomes 0x901000. The offset only moves forward, so no
        // two buffers share a number.
        frames[k] = 0x900000 + growableOffset_ / Mon::PAGE_SIZE + k;
        if (g_GrowableRoom.physical) {
            frames[k] = Plat::PhysMemAllocPage();
            if (frames[k] == Plat::PHYS_NO_PAGE)
                std::abort();
            // A frame may hold old contents, while the tables must begin as zeros like those from
            // Anonymous.
            std::memset(Plat::PhysMemPtr(frames[k]), 0, Mon::PAGE_SIZE);
            g_GrowableRoom.frames.push_back(frames[k]);
        }
    }
    Mon::MadMapPages(area_->Mad(), growableOffset_, frames.data(), uint32_t(frames.size()), Mon::MAD_MAP_WRITABLE);
    growableOffset_ += reserve;
    return address;
}

// Needs Start first, which creates the worker. A failed assertion leaves only this helper; the
// calling test runs on.
void PhyMemFixture::HostGrowsRam(uint32_t ramPages)
{
    ASSERT_TRUE(worker_->GrowRam(ramPages));
}

void PhyMemFixture::Start(const Guest& g)
{
    StartVcpus(g.vcpus);
    // Set before anything is built, so TearDown skips the cleanup only for tests that never called
    // Start.
    started_ = true;
    Mon::MonParamData& p = Mon::MonState.Param;
    p.uGuestMemPages = g.ramPages;
    p.uGuestMem2Pages = g.extraPages;
    p.uGuestMemTotalPages = g.ramPages + g.extraPages;
    p.uFirmwareImage = g.firmware;
    p.uPlatformFlags = g.platformFlags;
    p.uLockWholeMem = g.lockAll;
    p.uResume = g.resume;
    Mon::SystemFlagsSet(g.settings, uint32_t(std::strlen(g.settings)));

    registry_ = std::make_unique<TestHost::BufferRegistry>();
    uint32_t total = p.uGuestMemTotalPages;
    const uint32_t grownTotal = g.growPages + g.extraPages;
    // 48 bytes per page are the 16-byte and 32-byte records, and four bitmaps follow. The extra
    // megabyte absorbs page rounding and the spare page of each bitmap. Growing to 0x8000 pages
    // without extra pages takes 1572864 + 16384 + 1048576 = 2637824 bytes.
    const uint64_t growableBytes = g.growPages ? 48ull * grownTotal + 4ull * BitmapBytes(grownTotal) + (1u << 20) : 0;
    area_ = std::make_unique<TestHost::MonitorArea>(kAreaBytes + PageRound(growableBytes), g.physicalArea, g.poolPages);
    // Growable buffers start behind the fixed 16 MB, clear of the page-cache window at 8 MB.
    growableOffset_ = kAreaBytes;
    g_GrowableRoom.physical = g.physicalArea;
    Mon::MonBufPointers& ptr = Mon::g_MonBufPtrs;
    if (g.growPages) {
        p.uMemHotPlug = 1;
        ptr.pPhyPageInfo = Growable(Mon::PHY_PAGE_INFO_MEMORY, 0xBE04, 16 * total, 16 * grownTotal);
        ptr.pSwapPageDescr = Growable(Mon::SWAP_PAGE_DESCR_MEMORY, 0xBE00, 32 * total, 32 * grownTotal);
        ptr.pDirtyPagesIdxs =
            Growable(Mon::DIRTY_PAGES_IDXS, 0xBE05, BitmapBytes(total), BitmapBytes(grownTotal) + Mon::PAGE_SIZE);
    } else {
        ptr.pPhyPageInfo = Anonymous(16ull * total);
        ptr.pSwapPageDescr = Anonymous(32ull * total);
    }
    ptr.pPhyMemMan = Anonymous(Mon::PmmMemorySize(g.vcpus));
    ptr.pPmmReqSync = Anonymous(128);
    ptr.pSwapRmap = g.extraPages ? Anonymous(32ull * g.extraPages) : nullptr;
    ptr.pPhyPageCache = area_->Base() + kWindowOffset;
    ptr.pAsync = Anonymous(Mon::ASYNC_MEMORY_PAGES * Mon::PAGE_SIZE);
    // The counter storage as the host hands it over.
    auto* counters = static_cast<Mon::PerfCounterStorage*>(Anonymous(sizeof(Mon::PerfCounterStorage)));
    counters->uMagic = Mon::PERF_STORAGE_MAGIC;
    counters->spinlock = SPINLOCK_INITIALIZER;
    ptr.pPerfCounters = counters;
    // Counters registered by an earlier test point into its storage, which
    // is gone: a device's start-up would keep counting through them.
    Mon::g_PerfCounters = {};
    Mon::TestStatClose();   // the statistics records of an earlier monitor, gone too
    uint32_t* protection = nullptr;
    if (g.growPages) {
        // One reserve, sized for RAM plus extra pages, serves all three bitmaps, although two of
        // them currently cover RAM only.
        const uint32_t room = BitmapBytes(grownTotal) + Mon::PAGE_SIZE;
        ptr.pWsBitmap = Growable(Mon::WS_BITMAP_BUF, 0xBE05, BitmapBytes(g.ramPages), room);
        ptr.pMigrateBitmap = Growable(Mon::MIGRATE_BITMAP_MEMORY, 0xBE01, BitmapBytes(total), room);
        protection = static_cast<uint32_t*>(
            Growable(Mon::PROTECTION_BITMAP_MEMORY, 0xBE01, BitmapBytes(g.ramPages), room));
    } else {
        ptr.pWsBitmap = Anonymous((g.ramPages + 31) / 32 * 4);
        ptr.pMigrateBitmap = Anonymous((total + 31) / 32 * 4);
        // Counted in 64-bit words with one to spare: 0x4000 pages give 257 words, registered as
        // 2056 bytes.
        protection_.assign((g.ramPages + 63) / 64 + 1, 0);
        TestHost::ProvideBuffer(Mon::PROTECTION_BITMAP_MEMORY, 0, protection_.data(),
                                uint32_t(protection_.size() * 8));
        protection = reinterpret_cast<uint32_t*>(protection_.data());
    }
    // Every entry starts as the end marker, so the list reads as empty.
    migrateList_.assign(Mon::MIGRATE_LIST_ENTRIES, Mon::MIGRATE_LIST_END);
    TestHost::ProvideBuffer(Mon::MIGRATE_PAGES_MEMORY, 0, migrateList_.data(), uint32_t(migrateList_.size() * 4));
    dirtyRing_.assign((sizeof(Mon::ByteRing) + 4096) / 8, 0);
    Mon::ByteRingInit(DirtyRing(), 4096);
    TestHost::ProvideBuffer(Mon::DIRTY_PROTECTED_PAGES_RBUF, 0, dirtyRing_.data(), uint32_t(dirtyRing_.size() * 8));

    worker_ = std::make_unique<Host::PhysMemWorker>();
    Host::PhysMemWorker::Shared& shared = shared_;
    shared = {};
    shared.phyMemMan = ptr.pPhyMemMan;
    shared.reqSync = ptr.pPmmReqSync;
    shared.vcpuCount = g.vcpus;
    shared.ramPages = g.ramPages;
    shared.swapPages = total;
    shared.migratePages = migrateList_.data();
    shared.migrateBitmap = MigrateBitmap();
    shared.wsBitmap = WsBitmap();
    shared.dirtyProtected = DirtyRing();
    shared.protectionBitmap = protection;
    shared.asyncEvents = &AsyncEvents();
    worker_->Attach(shared);
    worker_->SetLimits(g.limit, g.lockAll ? g.limit : 0, g.limit);
    // Runs after the limits are set and before the monitor starts, so a test can still change the
    // header that start-up will see.
    if (g.header)
        g.header(Header());
    // The message data begins with a 4-byte API code, followed by its arguments; uLength counts
    // both, hence the 4 subtracted for the worker. Other exit reasons and commands are ignored.
    TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
        if (reason != Mon::HOST_RET_REQUEST)
            return;
        Mon::AppMessage& m = TestHost::Exchange(vcpu);
        if (m.uCommand != Mon::APP_CMD_API_REQUEST)
            return;
        uint32_t api;
        std::memcpy(&api, m.Data, 4);
        ApiHook hook;
        {
            // VCPU threads may arrive here together. The hook is copied under the lock but called
            // after its release, so it may itself call Apis or SetApiHook without deadlocking.
            std::lock_guard<std::mutex> lock(mutex_);
            apis_.push_back(api);
            if (api == Mon::API_GUI_MESSAGE) {
                uint32_t code;
                std::memcpy(&code, m.Data + 4, 4);
                gui_.push_back(code);
            }
            hook = hook_;
        }
        if (hook && hook(vcpu, api, m.Data + 4))
            return;
        worker_->Serve(vcpu, api, m.Data + 4, m.uLength - 4);
    });
    // Must precede the start-up calls, so that page-table changes they make already show in the
    // area.
    Plat::SetInvlpgHook(TestHost::FollowMonitorPte);
    Mon::RTimersInit();

    Mon::PhyPageCacheInit();
    Mon::PhyMemInit();
    Mon::PpLockGuestMem();
}

void PhyMemFixture::TearDown()
{
    // Joined first, so no VCPU thread still uses what is released below.
    JoinVcpus();
    if (started_) {
        Plat::SetInvlpgHook(nullptr);
        TestHost::SetRequestHandler(nullptr);
        Mon::GuestPhyMemState& g = Mon::MonState.GuestPhyMem;
        // The lookaside lists are forgotten while their heads are intact; clearing the state first
        // would lose them.
        TestHost::ForgetLookaside(&g.RangeList);
        TestHost::ForgetLookaside(&g.HandlerList);
        TestHost::ForgetLookaside(&g.RmapList);
        TestHost::ForgetLookaside(&g.Grace.RetiredList);
        g = {};
        // The port table's pages came from the pool too.
        Mon::IoPortTableReset();
        TestHost::ProvideBuffer(Mon::PROTECTION_BITMAP_MEMORY, 0, nullptr, 0);
        TestHost::ProvideBuffer(Mon::DIRTY_PROTECTED_PAGES_RBUF, 0, nullptr, 0);
        TestHost::ProvideBuffer(Mon::MIGRATE_PAGES_MEMORY, 0, nullptr, 0);
        area_.reset();
        for (uint64_t frame : g_GrowableRoom.frames)
            Plat::PhysMemFreePage(frame);
        // This global outlives the fixture, so stale frames left here would be freed again by the
        // next test.
        g_GrowableRoom = {};
        registry_.reset();
        worker_.reset();
        // Unmapped after the worker is gone, because its shared record points into these mappings.
        for (const Mapping& m : mappings_)
            munmap(m.p, m.bytes);
        mappings_.clear();
    }
    SmpFixture::TearDown();
}

// Takes effect with the next request that copies the hook; an empty hook leaves every request to
// the worker.
void PhyMemFixture::SetApiHook(ApiHook hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

// Returns a copy, so the caller can examine it while VCPUs keep adding codes.
std::vector<uint32_t> PhyMemFixture::Apis()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return apis_;
}

std::vector<uint32_t> PhyMemFixture::GuiCodes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return gui_;
}

// The blocks lie as an array directly behind the shared header. k is not checked and must stay
// within the room PmmMemorySize gave for the VCPU count.
Mon::PmmRequestBlock& PhyMemFixture::Block(uint32_t k)
{
    auto* base = static_cast<uint8_t*>(Mon::g_MonBufPtrs.pPhyMemMan) + sizeof(Mon::PmmSharedHeader);
    return *reinterpret_cast<Mon::PmmRequestBlock*>(base + k * sizeof(Mon::PmmRequestBlock));
}

// Gives null when the worker holds no locked page for this swap index.
uint8_t* PhyMemFixture::HostBytes(uint32_t swap)
{
    uint64_t page = worker_->LockedPage(swap);
    return page == Plat::PHYS_NO_PAGE ? nullptr : static_cast<uint8_t*>(Plat::PhysMemPtr(page));
}
