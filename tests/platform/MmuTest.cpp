#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Hw.h"
#include "Platform.h"
#include "support/UcPaging.h"

namespace {

using u64 = uint64_t;

constexpr u64 P = 1, RW = 2, US = 4, PS = 0x80, G = 0x100, NX = 1ull << 63;

u64* Table(u64 page) { return static_cast<u64*>(Plat::PhysMemPtr(page)); }

// Four-level tables in memory-file pages, built entry by entry.
class Tables {
public:
    Tables() : m_root(Alloc()) {}
    ~Tables()
    {
        for (u64 p : m_pages)
            Plat::PhysMemFreePage(p);
    }
    u64 Cr3() const { return m_root << 12; }

    u64 Alloc()
    {
        u64 p = Plat::PhysMemAllocPage();
        EXPECT_NE(p, Plat::PHYS_NO_PAGE);
        std::memset(Table(p), 0, 4096);
        m_pages.push_back(p);
        return p;
    }
    // The entry of `level` (4 to 1) for a linear address; the tables above
    // it are made with `dirBits` where they are missing.
    u64& Entry(u64 linear, int level, u64 dirBits = P | RW | US)
    {
        u64 table = m_root;
        for (int l = 4; l > level; l--) {
            u64& e = Table(table)[(linear >> (12 + 9 * (l - 1))) & 511];
            if (!(e & P))
                e = Alloc() << 12 | dirBits;
            table = (e >> 12) & 0xFFFFFFFFFF;
        }
        return Table(table)[(linear >> (12 + 9 * (level - 1))) & 511];
    }

private:
    std::vector<u64> m_pages;   // before m_root, whose page it holds
    u64 m_root;
};

TEST(Mmu, TheWalkerAgreesWithTheCpuEmulator)
{
    ASSERT_TRUE(Plat::PhysMemInit());
    Tables t;
    std::mt19937_64 rng(12345);
    constexpr u64 kCode = 0x7F00000000ull;
    t.Entry(kCode, 1) = t.Alloc() << 12 | P;

    // 4 KB pages under directories with random rights, large pages and
    // holes. No NX: the library keeps EFER.NXE clear.
    std::vector<u64> probes;
    for (int i = 0; i < 160; i++) {
        u64 linear = (rng() % 4) << 39 | (rng() % 3) << 30 | (rng() % 4) << 21 | (rng() % 64) << 12;
        u64& e = t.Entry(linear, 1, P | (rng() % 4 ? RW : 0) | (rng() % 4 ? US : 0));
        if (i % 7 != 6)   // else a hole under existing directories
            e = t.Alloc() << 12 | P | (rng() % 3 ? RW : 0) | (rng() % 2 ? US : 0) | (i % 2 ? G : 0);
        probes.push_back(linear);
    }
    u64 big = Plat::PhysMemAllocContiguous(1024);
    ASSERT_NE(big, Plat::PHYS_NO_PAGE);
    u64 first = (big + 511) & ~511ull;
    constexpr u64 kLarge = 0x5000000000ull;
    t.Entry(kLarge, 2) = first << 12 | P | PS | US | 0x1000;   // PAT bit: not part of the frame
    t.Entry(kLarge + 0x200000, 2) = first << 12 | P | PS | RW;
    for (u64 k : {0ull, 1ull, 0x1FFull, 0x200ull, 0x3FFull})
        probes.push_back(kLarge + (k << 12));
    probes.push_back(0x123456789000ull);      // nothing at the top level

    Plat::MmuWalk w = Plat::MmuWalkTables(t.Cr3(), kLarge + 0x5000);
    EXPECT_EQ(w.page, first + 5);
    EXPECT_EQ(w.levels, 3u);

    // The library's walk agrees on the fault, and the leaf entry that it
    // marks accessed (and dirty on the store) is the walker's.
    TestHost::UcPaging uc(t.Cr3(), kCode);
    for (u64 linear : probes) {
        w = Plat::MmuWalkTables(t.Cr3(), linear);
        SCOPED_TRACE(testing::Message() << std::hex << "linear " << linear);
        volatile u64* leaf = w.location[w.levels - 1];
        *leaf = *leaf & ~0x60ull;
        ASSERT_EQ(uc.ReadFaults(linear), !w.present);
        if (!w.present)
            continue;
        EXPECT_TRUE(*leaf & 0x20);
        bool writable = w.rights & Plat::MMU_WRITABLE;
        EXPECT_EQ(uc.WriteFaults(linear), !writable);
        EXPECT_EQ((*leaf & 0x40) != 0, writable);
    }
    for (u64 p = big; p < big + 1024; p++)
        Plat::PhysMemFreePage(p);
}

TEST(Mmu, RightsFoldOverTheLevels)
{
    ASSERT_TRUE(Plat::PhysMemInit());
    Tables t;
    constexpr u64 kAt = 0x40201000;
    t.Entry(kAt, 3, P | RW | US) = t.Alloc() << 12 | P | RW | NX;   // PDPTE: supervisor, no execute
    t.Entry(kAt, 1) = 0x1234ull << 12 | P | RW | US | G;
    Plat::MmuWalk w = Plat::MmuWalkTables(t.Cr3(), kAt + 0x123);
    ASSERT_TRUE(w.present);
    EXPECT_EQ(w.page, 0x1234u);
    EXPECT_EQ(w.rights, Plat::MMU_WRITABLE | Plat::MMU_NO_EXECUTE | Plat::MMU_GLOBAL);
    t.Entry(kAt, 2) &= ~RW;
    EXPECT_EQ(Plat::MmuWalkTables(t.Cr3(), kAt).rights & Plat::MMU_WRITABLE, 0u);
    t.Entry(kAt, 3) = 0x40000ull << 12 | P | PS | RW;      // a 1 GB leaf
    w = Plat::MmuWalkTables(t.Cr3(), kAt);
    EXPECT_EQ(w.page, 0x40000u + (kAt >> 12 & 0x3FFFF));
    EXPECT_EQ(w.levels, 2u);
}

// A window of this process whose pages follow the tables of the thread's
// CR3 only as far as the thread flushes.
class MmuWindow : public ::testing::Test {
protected:
    static constexpr u64 kBytes = 4ull << 20;

    void SetUp() override
    {
        ASSERT_TRUE(Plat::PhysMemInit());
        base_ = reinterpret_cast<u64>(Plat::ReserveLinear(kBytes, 4ull << 20));
        ASSERT_NE(base_, 0u);
        Plat::MmuAddWindow(base_, kBytes, &MmuWindow::HostTranslate, this);
        for (int i = 0; i < 3; i++) {
            pages_[i] = t_.Alloc();
            std::memset(Plat::PhysMemPtr(pages_[i]), 'a' + i, 4096);
        }
    }
    void TearDown() override
    {
        Plat::ResetCurrentCpu();
        Plat::MmuRemoveWindow(base_);
        Plat::ReleaseLinear(reinterpret_cast<void*>(base_), kBytes);
    }
    static bool HostTranslate(void* self, u64 linear, u64* page, bool* writable)
    {
        auto& host = static_cast<MmuWindow*>(self)->host_;
        auto it = host.find(linear);
        if (it == host.end())
            return false;
        *page = it->second;
        *writable = false;
        return true;
    }
    char At(u64 offset) { return *reinterpret_cast<volatile char*>(base_ + offset); }
    u64& Pte(u64 offset) { return t_.Entry(base_ + offset, 1); }

    Tables t_;
    u64 base_ = 0;
    u64 pages_[3] = {};
    std::map<u64, u64> host_;
};

TEST_F(MmuWindow, APageTableChangeTakesEffectOnlyWithItsFlush)
{
    Pte(0) = pages_[0] << 12 | P | RW | G;
    Pte(0x1000) = pages_[1] << 12 | P | RW;
    Mon::HwWriteCr(3, t_.Cr3());
    Mon::HwWriteCr(4, 1ull << 7);
    EXPECT_EQ(At(0), 'a');
    EXPECT_EQ(At(0x1000), 'b');

    Pte(0) = pages_[2] << 12 | P | RW | G;
    EXPECT_EQ(At(0), 'a') << "stale until INVLPG";
    Mon::HwInvlpg(base_);
    EXPECT_EQ(At(0), 'c');

    Pte(0x1000) = pages_[2] << 12 | P | RW;
    Pte(0) = pages_[0] << 12 | P | RW | G;
    Mon::HwWriteCr(3, t_.Cr3());
    EXPECT_EQ(At(0x1000), 'c') << "a CR3 load drops the non-global entry";
    EXPECT_EQ(At(0), 'c') << "and keeps the global one";
    Mon::HwWriteCr(4, 0);
    EXPECT_EQ(At(0), 'a') << "a PGE flip drops the global one too";

    // A write through a read-only entry faults even when the page is in;
    // an entry made writable without a flush is found by the new walk.
    Pte(0x2000) = pages_[1] << 12 | P;
    EXPECT_EQ(At(0x2000), 'b');
    EXPECT_FALSE(Plat::MmuResolveFault(base_ + 0x2000, true));
    Pte(0x2000) |= RW;
    EXPECT_TRUE(Plat::MmuResolveFault(base_ + 0x2000, true));
    *reinterpret_cast<volatile char*>(base_ + 0x2000) = 'B';
    EXPECT_EQ(*static_cast<char*>(Plat::PhysMemPtr(pages_[1])), 'B');

    Pte(0x3000) = 0;
    EXPECT_FALSE(Plat::MmuResolveFault(base_ + 0x3000, false)) << "not present: the monitor's own fault";
}

// A fault brings in the global neighbours that continue its run of file
// pages with its rights; each neighbour still reads its own page, and one
// whose rights differ keeps them.
TEST_F(MmuWindow, NeighboursBroughtInWithAFaultKeepTheirPagesAndRights)
{
    const u64 run = Plat::PhysMemAllocContiguous(3);
    ASSERT_NE(run, Plat::PHYS_NO_PAGE);
    for (u64 i = 0; i < 3; i++) {
        std::memset(Plat::PhysMemPtr(run + i), 'x' + static_cast<int>(i), 4096);
        Pte(0x10000 + i * 0x1000) = (run + i) << 12 | P | G | (i < 2 ? RW : 0);
    }
    Mon::HwWriteCr(3, t_.Cr3());
    Mon::HwWriteCr(4, 1ull << 7);
    EXPECT_EQ(At(0x10000), 'x');
    EXPECT_EQ(At(0x11000), 'y');
    EXPECT_EQ(At(0x12000), 'z');
    *reinterpret_cast<volatile char*>(base_ + 0x11000) = 'Y';
    EXPECT_EQ(*static_cast<char*>(Plat::PhysMemPtr(run + 1)), 'Y');
    EXPECT_FALSE(Plat::MmuResolveFault(base_ + 0x12000, true)) << "the read-only neighbour";
    Mon::HwWriteCr(4, 0);
    for (u64 i = 0; i < 3; i++)
        Plat::PhysMemFreePage(run + i);
}

TEST_F(MmuWindow, WithoutAMonitorCr3TheHostsTablesHold)
{
    host_[base_ + 0x5000] = pages_[1];
    EXPECT_EQ(At(0x5000), 'b');
    EXPECT_FALSE(Plat::MmuResolveFault(base_ + 0x5000, true)) << "the host mapped it read-only";
    EXPECT_FALSE(Plat::MmuResolveFault(base_ + 0x6000, false));
}

TEST_F(MmuWindow, EachThreadsSoftwareTlbForgetsOnlyOnItsOwnFlushes)
{
    u64 linear = base_ + 0x4000;
    Pte(0x4000) = pages_[0] << 12 | P | RW;
    Mon::HwWriteCr(3, t_.Cr3());
    u64 page = 0;
    ASSERT_TRUE(Plat::MmuTranslate(linear, false, &page));
    EXPECT_EQ(page, pages_[0]);

    Pte(0x4000) = pages_[1] << 12 | P;
    std::thread other([&] {
        // Another processor loads the same tables and sees the new entry.
        Mon::HwWriteCr(3, t_.Cr3());
        u64 seen = 0;
        EXPECT_TRUE(Plat::MmuTranslate(linear, false, &seen));
        EXPECT_EQ(seen, pages_[1]);
        Mon::HwInvlpg(linear);
        Plat::ResetCurrentCpu();
    });
    other.join();
    ASSERT_TRUE(Plat::MmuTranslate(linear, false, &page));
    EXPECT_EQ(page, pages_[0]) << "another VCPU's INVLPG does not reach this TLB";
    EXPECT_TRUE(Plat::MmuTranslate(linear, true, &page)) << "the stale entry still allows writes";
    Mon::HwInvlpg(linear);
    ASSERT_TRUE(Plat::MmuTranslate(linear, false, &page));
    EXPECT_EQ(page, pages_[1]);
    EXPECT_FALSE(Plat::MmuTranslate(linear, true, &page)) << "the new entry is read-only";
}

// The kernel takes no fault of the simulated MMU: it writes a resident
// range (a VCPU's stack) after any flush, a page that a flush took away not
// at all.
TEST_F(MmuWindow, AResidentRangeStaysForTheKernelThroughFlushes)
{
    Pte(0x7000) = pages_[0] << 12 | P | RW | G;
    Pte(0x8000) = pages_[1] << 12 | P | RW | G;
    Mon::HwWriteCr(3, t_.Cr3());
    Plat::MmuKeepResident(base_ + 0x8000, 0x1000);
    EXPECT_EQ(At(0x7000), 'a');
    Mon::HwWriteCr(4, 1ull << 7);
    Mon::HwWriteCr(4, 0);
    Mon::HwInvlpg(base_ + 0x8000);

    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    auto kernelWrites = [&](u64 offset) {
        EXPECT_EQ(::write(pipe[1], "K", 1), 1);
        ssize_t n = ::read(pipe[0], reinterpret_cast<void*>(base_ + offset), 1);
        if (n != 1) {
            char drain;
            EXPECT_EQ(::read(pipe[0], &drain, 1), 1);
        }
        return n == 1;
    };
    EXPECT_TRUE(kernelWrites(0x8000));
    EXPECT_EQ(*static_cast<char*>(Plat::PhysMemPtr(pages_[1])), 'K');
    EXPECT_FALSE(kernelWrites(0x7000)) << "flushed: the next access of the thread brings it in";
    EXPECT_EQ(At(0x7000), 'a');
    EXPECT_TRUE(kernelWrites(0x7000));
    ::close(pipe[0]);
    ::close(pipe[1]);
}

} // namespace
