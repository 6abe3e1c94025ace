// Random guest page tables in each paging mode: guest accesses go through
// the shadow page-fault handler until they resolve, and then an independent
// walk of the shadow tables finds, for every guest linear page, the host
// page behind the guest-physical page of the guest's own walk, never with
// more rights than the guest gives. The shadow walker is checked once
// against the CPU emulator with CR3 on the shadow root.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Core/Paging/ShadowTree.h"
#include "shadow/ShadowFixture.h"
#include "support/UcPaging.h"

using namespace Mon;

namespace {

// These bits sit at the same positions in 4-byte and 8-byte entries, so one set of masks serves
// all three modes.
constexpr u64 P = 1, RW = 2, US = 4, A = 0x20, D = 0x40, PS = 0x80;
constexpr u64 CR0_PE = 1;
constexpr u64 FRAME = 0x000FFFFFFFFFF000ull;

enum class Mode { Legacy, Pae, Long };

const char* Name(Mode m) { return m == Mode::Legacy ? "Legacy" : m == Mode::Pae ? "Pae" : "Long"; }

// What the guest's own walk gives (CR0.WP set, no NXE).
struct GuestWalk {
    bool present = false;
    u64 page = 0;
    // Both start true because each level's bits are ANDed in. They mean something only when
    // present is set: a walk that stops at a hole leaves them half combined.
    bool writable = true, user = true;
    u64 leaf = 0;            // the leaf entry's guest-physical address
    u32 size = 8;
};

// Each check compares two separate readings of the same linear page: Walk reads the guest's
// tables, and ShadowWalk reads what the fault handler built from them. A test starts the shadow
// code, builds the tables, calls EnterMode, and only then makes accesses.
class ShadowRandom : public ShadowFixture, public ::testing::WithParamInterface<Mode> {
protected:
    Mode mode() const { return GetParam(); }
    u32 EntrySize() const { return mode() == Mode::Legacy ? 4 : 8; }

    // Reads guest memory only and changes nothing, so it can be repeated before and after a fault.
    // In long mode linear 0x8000201000 takes entry 1 of the top table, 0 of the next, then 1 and
    // 1.
    GuestWalk Walk(u64 cr3, u64 linear)
    {
        GuestWalk w;
        w.size = EntrySize();
        struct Level {
            u32 shift, mask;
            bool rights;
        };
        std::vector<Level> levels;
        u64 table = 0;
        switch (mode()) {
        case Mode::Legacy:
            levels = {{22, 1023, true}, {12, 1023, true}};
            table = cr3 & 0xFFFFF000;
            break;
        case Mode::Pae:
            // A PAE PDPTE has no write or user bit. Counting its zeros as rights would make every
            // page read-only and supervisor-only.
            levels = {{30, 3, false}, {21, 511, true}, {12, 511, true}};
            // The PAE root is only 32-byte aligned, so bits 5 to 11 of CR3 must survive; a page
            // mask would drop the 0x40 that NewRoot adds.
            table = cr3 & 0xFFFFFFE0;
            break;
        case Mode::Long:
            levels = {{39, 511, true}, {30, 511, true}, {21, 511, true}, {12, 511, true}};
            table = cr3 & FRAME;
            break;
        }
        for (size_t i = 0; i < levels.size(); i++) {
            u64 at = table + ((linear >> levels[i].shift) & levels[i].mask) * w.size;
            u64 e = ReadGuest(at, w.size);
            if (!(e & P))
                return w;
            if (levels[i].rights) {
                w.writable = w.writable && (e & RW);
                w.user = w.user && (e & US);
            }
            bool last = i + 1 == levels.size();
            // PS counts only in a page-directory entry, shift 22 or 21. In a 4 KB leaf the same
            // bit selects a memory type, not a size.
            bool large = levels[i].shift == (mode() == Mode::Legacy ? 22u : 21u) && (e & PS);
            if (last || large) {
                u64 base = large ? (e & (mode() == Mode::Legacy ? 0xFFC00000ull : 0x000FFFFFFFE00000ull)) : (e & FRAME);
                u64 span = large ? (1ull << levels[i].shift) : 0x1000;
                // A large page still yields the 4 KB frame behind the address: base 0x40000000
                // with offset 0x3000 in the page gives frame 0x40003.
                w.page = (base + (linear & (span - 1))) >> 12;
                w.leaf = at;
                w.present = true;
                return w;
            }
            table = e & FRAME;
        }
        return w;
    }

    // Writes an entry, building the tables above it with random rights
    // where they are missing.
    void Map(u64 cr3, u64 linear, u32 level, u64 value, std::mt19937_64& rng)
    {
        // The number counts up from the page table, so level 1 is a 4 KB leaf and level 2 a
        // directory entry in every mode, however many levels lie above.
        struct Level {
            u32 shift, mask, number;
        };
        std::vector<Level> levels;
        u64 table = 0;
        switch (mode()) {
        case Mode::Legacy:
            levels = {{22, 1023, 2}, {12, 1023, 1}};
            table = cr3 & 0xFFFFF000;
            break;
        case Mode::Pae:
            levels = {{30, 3, 3}, {21, 511, 2}, {12, 511, 1}};
            table = cr3 & 0xFFFFFFE0;
            break;
        case Mode::Long:
            levels = {{39, 511, 4}, {30, 511, 3}, {21, 511, 2}, {12, 511, 1}};
            table = cr3 & FRAME;
            break;
        }
        for (const Level& l : levels) {
            u64 at = table + ((linear >> l.shift) & l.mask) * EntrySize();
            // The old entry is overwritten whatever it held. A level 2 write can thus replace a
            // pointer to a page table, and addresses mapped below it then belong to the large
            // page.
            if (l.number == level) {
                WriteGuest(at, value, EntrySize());
                return;
            }
            u64 e = ReadGuest(at, EntrySize());
            // A large page in the way is replaced too, since its address field points at data and
            // not at a table.
            if (!(e & P) || (e & PS)) {
                // The write and user bits are reserved in a PAE PDPTE and must stay clear.
                // Elsewhere four in five tables allow writes and three in four allow user access,
                // so a leaf's rights are often cut from above.
                bool pdpte = mode() == Mode::Pae && l.number == 3;
                e = NewGuestPage() | P | (pdpte ? 0 : (rng() % 5 ? RW : 0) | (rng() % 4 ? US : 0));
                WriteGuest(at, e, EntrySize());
            }
            table = e & FRAME;
        }
    }

    // The upper indexes come from small ranges so that many pages share tables. Legacy addresses,
    // for example, stay within 0x40000000 to 0x41FFFFFF. The same page may be drawn twice; the
    // later entry then wins.
    u64 RandomLinear(std::mt19937_64& rng)
    {
        switch (mode()) {
        case Mode::Legacy: return (0x100 + rng() % 8) << 22 | (rng() % 1024) << 12;
        case Mode::Pae: return (rng() % 3) << 30 | (rng() % 6) << 21 | (rng() % 512) << 12;
        default: return (1 + rng() % 2) << 39 | (rng() % 3) << 30 | (rng() % 4) << 21 | (rng() % 512) << 12;
        }
    }

    u64 NewRoot()
    {
        u64 root = NewGuestPage();
        // A PAE PDPT sits at a 32-byte boundary of its page.
        return mode() == Mode::Pae ? root + 0x40 : root;
    }

    // Random tables: 4 KB pages with random rights and dirty bits, holes,
    // and a few large pages; the linear pages to probe.
    std::vector<u64> BuildTables(u64 cr3, std::mt19937_64& rng, int count)
    {
        std::vector<u64> probes;
        for (int i = 0; i < count; i++) {
            u64 linear = RandomLinear(rng);
            // Accessed and dirty are set together or not at all, so about half of the pages need
            // the fault handler to set them.
            u64 leaf = NewGuestPage() | P | (rng() % 4 ? RW : 0) | (rng() % 3 ? US : 0) | (rng() % 2 ? A | D : 0);
            // Every ninth entry is written as zero: the tables above it exist, but the page is a
            // hole.
            Map(cr3, linear, 1, i % 9 == 8 ? 0 : leaf, rng);
            probes.push_back(linear);
        }
        u64 largeSpan = mode() == Mode::Legacy ? 0x400000 : 0x200000;
        for (int i = 0; i < 2; i++) {
            u64 linear = RandomLinear(rng) & ~(largeSpan - 1);
            // The first large page is read-only and the second writable; both start with accessed
            // and dirty clear.
            u64 pde = NewGuestLargePage(largeSpan) | P | PS | (i ? RW : 0) | US;
            Map(cr3, linear, 2, pde, rng);
            // Probes the first, second and last 4 KB piece, which is piece 511 of a 2 MB page and
            // 1023 of a 4 MB one.
            for (u64 k : {u64(0), u64(1), u64(largeSpan / 0x1000 - 1)})
                probes.push_back(linear + k * 0x1000);
        }
        return probes;
    }

    void EnterMode(u64 cr3)
    {
        // With WP set, supervisor writes also obey the write bit, which is what ResolveAll expects
        // when it works out whether an access is allowed.
        Guest().cr0 = CR0_PE | GUEST_CR0_PG | GUEST_CR0_WP;
        Guest().cr3 = cr3;
        Guest().cr4 = mode() == Mode::Legacy ? GUEST_CR4_PSE : GUEST_CR4_PAE;
        SetEfer(0, mode() == Mode::Long ? GUEST_EFER_LME | GUEST_EFER_LMA : 0);
        SwitchMode();
    }

    // Every access resolves as the guest's walk says, through the fault
    // handler only.
    void ResolveAll(u64 cr3, const std::vector<u64>& probes, std::mt19937_64& rng)
    {
        const u32 accesses[] = {0, PF_ACCESS_WRITE, PF_ACCESS_USER, PF_ACCESS_USER | PF_ACCESS_WRITE};
        // The second round meets pages the first has already mapped, often with another kind of
        // access, such as a write after a read.
        for (int round = 0; round < 2; round++) {
            for (u64 linear : probes) {
                u32 access = accesses[rng() % 4];
                GuestWalk g = Walk(cr3, linear);
                bool allowed = g.present && (!(access & PF_ACCESS_WRITE) || g.writable) &&
                               (!(access & PF_ACCESS_USER) || g.user);
                u32 error = 0;
                u32 r = Access(linear, access, &error);
                SCOPED_TRACE(testing::Message() << std::hex << "linear " << linear << " access " << access);
                if (allowed) {
                    EXPECT_EQ(r, PF_RESULT_WAS_MAPPED);
                } else {
                    EXPECT_EQ(r, PF_RESULT_GENERATE_EXC);
                    // Bit 0 of the error code tells a rights violation on a present page from a
                    // missing page.
                    EXPECT_EQ(error, access | (g.present ? 1u : 0u)) << "the guest's error code";
                }
            }
        }
    }

    // The shadow tables hold nothing the guest does not give.
    void CheckShadow(u64 cr3, const std::vector<u64>& probes, u32* mapped)
    {
        for (u64 linear : probes) {
            SCOPED_TRACE(testing::Message() << std::hex << "linear " << linear);
            Plat::MmuWalk s = ShadowWalk(linear);
            GuestWalk g = Walk(cr3, linear);
            // A missing shadow entry is no error, as the next access can fill it. The count lets
            // the caller rule out a pass on empty tables.
            if (!s.present)
                continue;
            ++*mapped;
            ASSERT_TRUE(g.present);
            EXPECT_EQ(s.page, HostPage(u32(g.page)));
            // A writable shadow entry over a clean guest page would let a write go through without
            // a fault, and the guest's dirty bit would never be set.
            if (s.rights & Plat::MMU_WRITABLE) {
                EXPECT_TRUE(g.writable);
                EXPECT_TRUE(ReadGuest(g.leaf, g.size) & D) << "a clean page stays read-only";
            }
            if (s.rights & Plat::MMU_USER) {
                EXPECT_TRUE(g.user);
            }
            // An entry gets here through an access, so the guest's accessed bit must be set by
            // then.
            EXPECT_TRUE(ReadGuest(g.leaf, g.size) & A);
        }
    }
};

TEST_P(ShadowRandom, GuestAccessesResolveToTheGuestsOwnTranslation)
{
    StartShadow();
    std::mt19937_64 rng(0x5AD0 + int(mode()));
    u64 cr3 = NewRoot();
    std::vector<u64> probes = BuildTables(cr3, rng, 120);
    EnterMode(cr3);
    ResolveAll(cr3, probes, rng);
    u32 mapped = 0;
    CheckShadow(cr3, probes, &mapped);
    // There are 126 probes, 120 small and 6 in large pages, so at least 64 must be mapped. Holes
    // and refused accesses account for the rest.
    EXPECT_GT(mapped, probes.size() / 2);

    // The shadow walker against the CPU emulator, on the root guest code
    // runs on.
    TestHost::UcPaging uc(ViewCr3(), MonBase() + PAGE_SIZE);
    for (u64 linear : probes) {
        SCOPED_TRACE(testing::Message() << std::hex << "linear " << linear);
        Plat::MmuWalk w = ShadowWalk(linear);
        volatile u64* leaf = w.location[w.levels - 1];
        // Clearing both bits first means that finding them set again below proves the emulator
        // used this very entry.
        if (w.present)
            *leaf = *leaf & ~(A | D);
        ASSERT_EQ(uc.ReadFaults(linear), !w.present);
        if (!w.present)
            continue;
        EXPECT_TRUE(*leaf & A);
        bool writable = w.rights & Plat::MMU_WRITABLE;
        EXPECT_EQ(uc.WriteFaults(linear), !writable);
        // A refused write must leave the dirty bit clear.
        EXPECT_EQ((*leaf & D) != 0, writable);
    }
}

TEST_P(ShadowRandom, ReloadingACr3ReusesItsRoot)
{
    StartShadow();
    std::mt19937_64 rng(0xC3 + int(mode()));
    u64 first = NewRoot(), second = NewRoot();
    std::vector<u64> probes = BuildTables(first, rng, 40);
    // Only the second root is needed, so its probes are dropped.
    BuildTables(second, rng, 10);
    EnterMode(first);
    ShadowTable* root = Root();
    for (u64 linear : probes)
        Access(linear, 0);
    u32 before = 0;
    CheckShadow(first, probes, &before);
    ASSERT_GT(before, 0u);

    LoadCr3(second);
    EXPECT_NE(Root(), root);
    // Dropping just the low five bits keeps the offset of a PAE root inside its page.
    EXPECT_EQ(Root()->uGuestAddr, second & ~0x1Full);
    LoadCr3(first);
    EXPECT_EQ(Root(), root) << "the cached root of the CR3";
    u32 after = 0;
    CheckShadow(first, probes, &after);
    EXPECT_EQ(after, before) << "its entries survived, the guest wrote none of its tables";
}

INSTANTIATE_TEST_SUITE_P(Modes, ShadowRandom, ::testing::Values(Mode::Legacy, Mode::Pae, Mode::Long),
                         [](const testing::TestParamInfo<Mode>& i) { return Name(i.param); });

} // namespace
