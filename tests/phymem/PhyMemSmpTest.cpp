// Two VCPUs read and write guest memory at once: pages come in from the
// host's worker in prefetch blocks on demand, VCPUs that need a page of a
// block another one is loading join it, and the host sees every byte in
// the page it locked for it.
#include <gtest/gtest.h>

#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "phymem/PhyMemFixture.h"

using namespace Mon;

namespace {

constexpr u64 kRegion = 0x2000000;          // guest page 0x2000
constexpr u32 kRegionBytes = 0x180000;      // 384 pages per VCPU, more than its cache holds
constexpr u32 kChunk = 1000;                // pieces straddle page ends

u8 Pattern(u64 address) { return u8(address * 7 + (address >> 12)); }

class PhyMemSmpT : public PhyMemFixture {};

TEST_F(PhyMemSmpT, TwoVcpusFaultGuestMemoryInThroughTheHost)
{
    Start({.vcpus = 2, .settings = "kernel.pp.prefetch_pages=16"});
    auto work = [](u32 vcpu) {
        u64 mine = kRegion + vcpu * kRegionBytes, theirs = kRegion + (1 - vcpu) * kRegionBytes;
        std::vector<u8> buf(kChunk);
        for (u64 a = mine; a < mine + kRegionBytes; a += kChunk) {
            u32 n = u32(std::min<u64>(kChunk, mine + kRegionBytes - a));
            for (u32 k = 0; k < n; k++)
                buf[k] = Pattern(a + k);
            EXPECT_EQ(PhyMemWrite(a, n, buf.data()), 1u);
            // Touch the other VCPU's pages too, so that both load the same blocks.
            PhyMemRead(theirs + (a - mine), n, buf.data());
        }
        for (u64 a = mine; a < mine + kRegionBytes; a += kChunk) {
            u32 n = u32(std::min<u64>(kChunk, mine + kRegionBytes - a));
            PhyMemRead(a, n, buf.data());
            for (u32 k = 0; k < n; k++)
                if (buf[k] != Pattern(a + k)) {
                    ADD_FAILURE() << "VCPU " << vcpu << " reads back " << std::hex << a + k;
                    return;
                }
        }
    };
    SpawnVcpu(1, [&] {
        work(1);
        AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_AT_HOST);
    });
    work(0);
    JoinVcpus();

    auto locks = worker_->LockRequests();
    ASSERT_FALSE(locks.empty());
    for (const auto& l : locks) {
        EXPECT_LE(l.count, 16u);
        EXPECT_LE(l.firstSwap % 256 + l.count, 256u) << std::hex << l.firstSwap;
    }
    // Every page of both regions is present, once, in the page the host locked.
    u32 firstPage = u32(kRegion >> 12), pages = 2 * kRegionBytes / PAGE_SIZE;
    EXPECT_EQ(Header().iUsedGuest, i64(pages));
    for (u32 p = firstPage; p < firstPage + pages; p++) {
        ASSERT_EQ(Record(p).uHostPage, worker_->LockedPage(p)) << std::hex << p;
        ASSERT_EQ(Record(p).uFlags & SWAP_PAGE_LOADING, 0);
        const u8* host = HostBytes(p);
        for (u32 k = 0; k < PAGE_SIZE; k++)
            if (host[k] != Pattern((u64(p) << 12) + k)) {
                ADD_FAILURE() << "host byte " << std::hex << (u64(p) << 12) + k;
                return;
            }
    }
    for (u32 b = 0; b < 2; b++)
        EXPECT_EQ(Block(b).uUsers, 0u);
}

} // namespace
