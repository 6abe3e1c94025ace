// Shadow paging coherence under load: 2 to 4 VCPU threads share one guest
// address space with the consistency checks on. Each rewrites its own guest
// page-table entries through the physical write path, swaps its page
// table in the shared page directory, invalidates by INVLPG, by range and
// by whole flushes, revokes and restores access to pages every VCPU maps,
// asks other VCPUs to flush, and runs the shadow cache's reclaim while the
// page pool sits under its low-water mark. After every flush the VCPU's
// simulated TLB, filled by walks of the shadow tables, must give for each of
// its pages nothing or what the guest's own tables say; no table on a path
// in use is ever freed.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Paging/Paging.h"
#include "Core/Paging/PagingDebug.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/VcpuState.h"
#include "Hw.h"
#include "Mmu.h"
#include "Core/Pool/Dmm.h"
#include "shadow/ShadowFixture.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Paging/PagingCacheState.h"

using namespace Mon;

namespace {

constexpr u64 P = 1, RW = 2, US = 4, A = 0x20, D = 0x40;
constexpr u64 FRAME = 0x000FFFFFFFFFF000ull;
constexpr u64 BASE = 0x7F0000000000;    // PD index v is VCPU v's region
constexpr u32 PAGES = 24;               // pages of a region
constexpr u32 OWN_FRAMES = 6;
constexpr u32 SHARED_FRAMES = 4;
constexpr u32 STEPS = 150;

struct StressCase {
    u32 vcpus;
    u32 scheme;
    u32 seed;
};

std::ostream& operator<<(std::ostream& o, const StressCase& c)
{
    return o << c.vcpus << " VCPUs, scheme " << c.scheme << ", seed " << c.seed;
}

class ShadowStress : public ShadowFixture, public testing::WithParamInterface<StressCase> {
protected:
    struct Region {
        u64 pdeAt = 0;
        u64 pt[2] = {};
        u32 current = 0;
        std::vector<u64> frames;        // own guest pages
        bool pending[PAGES] = {};       // rewritten, not invalidated yet
    };

    // Shared frames: bit 0 of the word is "access revoked", the rest counts
    // changes, so that a reader sees whether the state held across its look.
    std::atomic<u64> sharedState_[SHARED_FRAMES] = {};
    std::vector<u64> shared_;
    Region regions_[MAX_VCPUS];
    u64 pml4_ = 0;
    std::atomic<u32> done_{0};

    u64 Linear(u32 v, u32 i) const { return BASE + (u64(v) << 21) + (u64(i) << 12); }
    u64 PteAt(const Region& r, u32 i) const { return r.pt[r.current] + u64(i) * 8; }

    u64 RandomPte(Region& r, std::mt19937_64& rng)
    {
        if (rng() % 8 == 0)
            return 0;
        u64 frame = rng() % 3 == 0 ? shared_[rng() % SHARED_FRAMES] : r.frames[rng() % OWN_FRAMES];
        return frame | P | (rng() % 4 ? RW : 0) | (rng() % 3 ? US : 0) | (rng() % 2 ? A | D : 0);
    }

    int SharedIndex(u64 frame) const
    {
        for (u32 k = 0; k < SHARED_FRAMES; k++)
            if (shared_[k] == frame)
                return int(k);
        return -1;
    }

    void Build(u32 vcpus, std::mt19937_64& rng)
    {
        pml4_ = NewGuestPage();
        for (u32 k = 0; k < SHARED_FRAMES; k++)
            shared_.push_back(NewGuestPage());
        for (u32 v = 0; v < vcpus; v++) {
            Region& r = regions_[v];
            for (u32 k = 0; k < OWN_FRAMES; k++)
                r.frames.push_back(NewGuestPage());
            r.pt[0] = NewGuestPage();
            r.pt[1] = NewGuestPage();
            for (u32 t = 0; t < 2; t++)
                for (u32 i = 0; i < PAGES; i++)
                    WriteGuest(r.pt[t] + i * 8, RandomPte(r, rng), 8);
            // The directories above are shared by every VCPU.
            MapLong(pml4_, Linear(v, 0), 0);
            r.pdeAt = PdeAt(v);
            WriteGuest(r.pdeAt, r.pt[0] | P | RW | US, 8);
        }
    }

    u64 PdeAt(u32 v)
    {
        u64 pdpt = ReadGuest(pml4_ + ((BASE >> 39) & 511) * 8, 8) & FRAME;
        u64 pd = ReadGuest(pdpt + ((BASE >> 30) & 511) * 8, 8) & FRAME;
        return pd + ((Linear(v, 0) >> 21) & 511) * 8;
    }

    // The guest's own translation of page i of VCPU v's region.
    u64 GuestPte(u32 v, u32 i)
    {
        const Region& r = regions_[v];
        return ReadGuest(PteAt(r, i), 8);
    }

    u64 Translate(u64 linear, bool write)
    {
        u64 page = ~0ull;
        return Plat::MmuTranslate(linear, write, &page) ? page : ~0ull;
    }

    // No stale translation of the page through this VCPU's TLB.
    void Check(u32 v, u32 i)
    {
        if (regions_[v].pending[i])
            return;
        const u64 linear = Linear(v, i);
        const u64 pte = GuestPte(v, i);
        const int s = SharedIndex(pte & FRAME);
        const u64 before = s >= 0 ? sharedState_[s].load() : 0;
        const u64 read = Translate(linear, false);
        const u64 write = Translate(linear, true);
        const u64 after = s >= 0 ? sharedState_[s].load() : 0;
        SCOPED_TRACE(testing::Message() << "VCPU " << v << " page " << i << std::hex << " pte " << pte);
        if (read != ~0ull) {
            ASSERT_TRUE(pte & P) << "a translation the guest took away";
            ASSERT_EQ(read, HostPage(u32(pte >> 12))) << "a translation to the old page";
            if (before == after) {
                ASSERT_FALSE(before & 1) << "a translation of a revoked page";
            }
        }
        if (write != ~0ull) {
            ASSERT_TRUE((pte & RW) && (pte & D)) << "writable where the guest does not allow it";
        }
    }

    void CheckAll(u32 v)
    {
        for (u32 i = 0; i < PAGES; i++)
            Check(v, i);
    }

    // Every table on the paths of this VCPU's pages, and every VCPU's root,
    // is alive.
    void CheckNothingInUseFreed(u32 vcpus, u32 v)
    {
        PagingCacheLockAcquire("test");
        for (u32 u = 0; u < vcpus; u++)
            EXPECT_EQ(Root(u)->uFlags & SHADOW_DEAD, 0u) << "the root of VCPU " << u;
        for (u32 i = 0; i < PAGES; i++) {
            ShadowTable* t = Root(v);
            u64 linear = Linear(v, i);
            for (u32 shift = 39; t && t->uLevel > 1; shift -= 9) {
                ShadowEntry* e = ShadowTableEntryAt(t, u32((linear >> shift) & 511));
                if (!e)
                    break;
                t = e->pChild;
                EXPECT_EQ(t->uFlags & SHADOW_DEAD, 0u) << "a freed table under a filled entry";
            }
        }
        PagingCacheLockRelease("test");
    }

    // Faults until the shadow tables allow the access: other VCPUs' range
    // invalidations and reclaim may take the path away again between a
    // fault and the look, so the loop is generous.
    u32 Resolve(u64 linear, u32 access)
    {
        const u32 v = GetCurrentVcpuNumber();
        u32 last = ~0u;
        for (int i = 0; i < 256; i++) {
            if (ShadowAllows(linear, access, v))
                return PF_RESULT_WAS_MAPPED;
            last = Fault(linear, access);
            if (last != PF_RESULT_SUCCESSFUL && last != PF_RESULT_WAS_MAPPED)
                return last;
        }
        ADD_FAILURE() << std::hex << "no resolution for " << linear << " access " << access << ", last " << last;
        return ~0u;
    }

    // The run loop's DPC point; the own queue (the pool's collector among
    // its DPCs) only every few steps, as a guest runs a while between two
    // passes of the run loop.
    void RunDpcs(u32 v, bool queue = true)
    {
        if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)
            DpcProcessBlocking();
        if (queue && (AtomicRead32(&VcpuExecFlags[v].uAsyncWork) & VCPU_ASYNC_DPC))
            DpcProcessQueue();
    }

    void Worker(u32 v, u32 vcpus, u64 seed)
    {
        std::mt19937_64 rng(seed + v);
        Region& r = regions_[v];
        // Back from the host on a fresh processor: nothing to flush yet.
        // The other workers' IPI senders read these already.
        AtomicWrite32(&hyp.Vcpu[v].uPendingIpiKinds, 0);
        AtomicWrite32(&hyp.Vcpu[v].uRunState, VCPU_RUN_IN_MONITOR);
        Guest(v).cr0 = 1 | GUEST_CR0_PG | GUEST_CR0_WP;
        Guest(v).cr4 = GUEST_CR4_PAE;
        Guest(v).cr3 = pml4_;
        SetEfer(v, GUEST_EFER_LME | GUEST_EFER_LMA);
        SwitchMode();
        const u32 accesses[] = {0, PF_ACCESS_WRITE, PF_ACCESS_USER, PF_ACCESS_USER | PF_ACCESS_WRITE};
        for (u32 step = 0; step < STEPS && !HasFatalFailure(); step++) {
            RunDpcs(v, step % 8 == 0);
            const u32 op = u32(rng() % 100);
            const u32 i = u32(rng() % PAGES);
            const u64 linear = Linear(v, i);
            if (op < 35) {
                if (r.pending[i])
                    continue;
                const u32 access = accesses[rng() % 4];
                const u64 pte = GuestPte(v, i);
                const bool allowed = (pte & P) && (!(access & PF_ACCESS_WRITE) || (pte & RW)) &&
                                     (!(access & PF_ACCESS_USER) || (pte & US));
                const u32 result = Resolve(linear, access);
                if (!allowed)
                    EXPECT_EQ(result, PF_RESULT_GENERATE_EXC) << std::hex << linear << " " << pte;
                else if (SharedIndex(pte & FRAME) >= 0)
                    EXPECT_TRUE(result == PF_RESULT_WAS_MAPPED || result == PF_RESULT_PROT_AREA) << result;
                else
                    EXPECT_EQ(result, PF_RESULT_WAS_MAPPED) << std::hex << linear << " " << pte;
                Check(v, i);
            } else if (op < 55) {
                // The guest used the page just before it changes its entry.
                if (!r.pending[i])
                    Translate(linear, false);
                WriteGuest(PteAt(r, i), RandomPte(r, rng), 8);
                r.pending[i] = true;
                if (rng() % 2) {
                    PagingCacheInvlpg(linear);
                    r.pending[i] = false;
                    Check(v, i);
                }
            } else if (op < 65) {
                PagingCacheInvlpg(linear);
                r.pending[i] = false;
                Check(v, i);
            } else if (op < 73) {
                const u32 count = 1 + u32(rng() % 8);
                PagingCacheInvalidateRange(Root(v), linear, count);
                PagingFlushLocalTlbs();
                for (u32 k = i; k < i + count && k < PAGES; k++)
                    r.pending[k] = false;
                for (u32 k = i; k < i + count && k < PAGES; k++)
                    Check(v, k);
            } else if (op < 78) {
                r.current ^= 1;
                WriteGuest(r.pdeAt, r.pt[r.current] | P | RW | US, 8);
                for (bool& p : r.pending)
                    p = true;
            } else if (op < 85) {
                PagingCacheFlushCurrentRoot();
                for (bool& p : r.pending)
                    p = false;
                CheckAll(v);
            } else if (op < 91) {
                // The shared pages this VCPU governs: k with k % vcpus == v.
                const u32 k = u32(rng() % SHARED_FRAMES);
                if (k % vcpus != v)
                    continue;
                const u32 page = u32(shared_[k] >> 12);
                if (sharedState_[k].load() & 1) {
                    sharedState_[k] += 1;   // not revoked from here on
                    PhyMemClearPageFlags(page, PHY_PAGE_NO_ACCESS);
                } else {
                    PhyMemSetPageFlags(page, PHY_PAGE_NO_ACCESS);
                    sharedState_[k] += 1;   // every VCPU has flushed it
                }
                CheckAll(v);
            } else if (op < 96) {
                if (rng() % 2)
                    PagingCacheReclaimQuarter(0);
                else
                    PagingCacheReclaimIdle(0);
                CheckNothingInUseFreed(vcpus, v);
                CheckAll(v);
            } else {
                PagingRemoteTlbFlush(VcpuCountMask(vcpus));
                CheckAll(v);
            }
            if (step % 16 == 0)
                CheckNothingInUseFreed(vcpus, v);
        }
        // Off to the host: nobody waits for this VCPU any more.
        AtomicOr32(&hyp.uHaltedMask, 1u << v);
        AtomicWrite32(&hyp.Vcpu[v].uRunState, VCPU_RUN_AT_HOST);
        done_++;
        // Flushes other VCPUs still ask for are answered until all are done.
        while (done_.load() < vcpus) {
            RunDpcs(v);
            HwPause();
        }
    }
};

TEST_P(ShadowStress, NoFlushLeavesAStaleTranslationAndReclaimSparesTablesInUse)
{
    const StressCase c = GetParam();
    StartShadow(c.vcpus);
    // The other VCPUs stay at the host until their threads run.
    for (u32 v = 1; v < c.vcpus; v++)
        AtomicWrite32(&hyp.Vcpu[v].uRunState, VCPU_RUN_AT_HOST);
    MonState.Param.bVmAssert = PAGING_CHECK_LEVEL;
    MonState.PagingCache.uInvlpgScheme = c.scheme;
    std::mt19937_64 rng(c.seed);
    Build(c.vcpus, rng);

    // The page pool just under its low-water mark: every allocation asks
    // for the collector, whose reclaim runs at the VCPUs' DPC points.
    std::vector<void*> held;
    DpcProcessQueue();
    while (!(AtomicRead32(&VcpuExecFlags[0].uAsyncWork) & VCPU_ASYNC_DPC))
        held.push_back(DmmAllocPage(DMM_POOL_GENERAL));

    for (u32 v = 1; v < c.vcpus; v++)
        SpawnVcpu(v, [this, v, c] { Worker(v, c.vcpus, c.seed); });
    Worker(0, c.vcpus, c.seed);
    JoinVcpus();
    for (void* p : held)
        DmmFreePage(p);
    EXPECT_GT(Plat::MmuFaultsResolved(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShadowStress,
                         testing::Values(StressCase{2, 0, 0x51}, StressCase{3, 1, 0x52}, StressCase{4, 2, 0x53}),
                         [](const testing::TestParamInfo<StressCase>& i) {
                             return "Vcpus" + std::to_string(i.param.vcpus) + "Scheme" + std::to_string(i.param.scheme);
                         });

} // namespace
