// Guest paging modes and guest page walks in the four modes: translations,
// accessed and dirty bits and page-fault error codes, checked against the
// same guest state run through the CPU emulator library where it models
// the rule, and against the processor manual where it does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "support/GuestMachine.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Paging/PagingCacheState.h"

using namespace Mon;

namespace {

constexpr u64 P = GPTE_P, RW = GPTE_RW, US = GPTE_US, A = GPTE_A, D = GPTE_D, XD = GPTE_NX;
constexpr u32 READ = 0, WRITE = PF_ERR_WRITE, USER = PF_ERR_USER, FETCH = PF_ERR_FETCH;
constexpr u32 E_P = PF_ERR_P, E_W = PF_ERR_WRITE, E_U = PF_ERR_USER, E_RSVD = PF_ERR_RSVD, E_I = PF_ERR_FETCH;
constexpr u64 CR4_SMEP = 1ull << 20;
constexpr u64 CR4_PSE = 1ull << 4;

// The data page the tests map and the linear address they probe.
constexpr u64 kLinear = 0x00400123;
constexpr u64 kData = 0x00800000;

using Paging = GuestMachine::Paging;

const char* Name(Paging p)
{
    switch (p) {
    case Paging::Legacy: return "legacy";
    case Paging::Pae: return "PAE";
    case Paging::Long: return "long";
    default: return "off";
    }
}

class GuestPaging : public GuestMachine {
protected:
    void Use(Paging mode, u64 cr4 = 0, bool nxe = false, bool wp = true)
    {
        UsePaging(mode, cr4, nxe, wp);
        Map(kRefCode, kRefCode, P | RW);
    }

    struct Walk {
        bool faulted;
        u64 phys;
        u32 error;
    };
    Walk Mine(u64 linear, u32 access)
    {
        Walk w{};
        const GuestPagingModeInfo* mode = GuestPagingModeInfoOf(VCPU);
        w.faulted = mode->pfnWalk(linear, &w.phys, &w.error, access) != 0;
        return w;
    }

    // The entries on the way to a linear address, top level first.
    std::vector<u64> Path(u64 linear)
    {
        std::vector<u64> out;
        for (u32 l = Levels(); l >= 1; l--) {
            u64 at = EntryAddress(linear, l);
            if (!at)
                break;
            out.push_back(at);
            u64 e = Entry(linear, l);
            if (!(e & P) || (l == 2 && (e & GPTE_PS)))
                break;
        }
        return out;
    }
    std::vector<u64> Values(const std::vector<u64>& at)
    {
        std::vector<u64> out;
        for (u64 a : at)
            out.push_back(EntrySize() == 4 ? Peek<u32>(a) : Peek<u64>(a));
        return out;
    }
};

// One probe: a mapping, an access, and what the walk must give.
struct Case {
    const char* what;
    Paging mode;
    u64 leaf;            // flags of the leaf entry
    u32 level;           // 1: 4 KB page; 2: large page
    u32 access;
    bool faults;
    u32 error;           // when it faults
    u64 cr4 = 0;
    bool wp = true;
    u64 tableFlags = P | RW | US;
};

const Case kCases[] = {
    {"read", Paging::Legacy, P | RW, 1, READ, false, 0},
    {"write sets dirty", Paging::Legacy, P | RW, 1, WRITE, false, 0},
    {"write read-only with WP", Paging::Legacy, P, 1, WRITE, true, E_P | E_W},
    {"write read-only without WP", Paging::Legacy, P, 1, WRITE, false, 0, 0, false},
    {"write through read-only table with WP", Paging::Legacy, P | RW, 1, WRITE, true, E_P | E_W, 0, true, P | US},
    {"not present", Paging::Legacy, RW, 1, READ, true, 0},
    {"not present write", Paging::Legacy, RW, 1, WRITE, true, E_W},
    {"4 MB page", Paging::Legacy, P | RW, 2, WRITE, false, 0},
    {"4 MB page PAT bit", Paging::Legacy, P | RW | GPTE_PDE_PAT, 2, READ, false, 0},
    {"4 MB page reserved bit 21", Paging::Legacy, P | RW | (1ull << 21), 2, READ, true, E_P | E_RSVD},
    {"SMEP fetch from user page", Paging::Legacy, P | RW | US, 1, FETCH, true, E_P | E_I, CR4_SMEP},
    {"SMEP fetch from supervisor page", Paging::Legacy, P | RW, 1, FETCH, false, 0, CR4_SMEP},
    {"fetch without SMEP", Paging::Legacy, P | US, 1, FETCH, false, 0},

    {"read", Paging::Pae, P | RW, 1, READ, false, 0},
    {"write sets dirty", Paging::Pae, P | RW, 1, WRITE, false, 0},
    {"write read-only with WP", Paging::Pae, P, 1, WRITE, true, E_P | E_W},
    {"write read-only without WP", Paging::Pae, P, 1, WRITE, false, 0, 0, false},
    {"not present fetch keeps no fetch bit", Paging::Pae, RW, 1, FETCH, true, 0},
    {"2 MB page", Paging::Pae, P | RW, 2, WRITE, false, 0},
    {"2 MB page PAT bit", Paging::Pae, P | RW | GPTE_PDE_PAT, 2, READ, false, 0},
    {"2 MB page reserved bit 13", Paging::Pae, P | RW | (1ull << 13), 2, READ, true, E_P | E_RSVD},
    {"XD without NXE is reserved", Paging::Pae, P | RW | XD, 1, READ, true, E_P | E_RSVD},
    {"address bit above the width", Paging::Pae, P | RW | (1ull << 40), 1, WRITE, true, E_P | E_W | E_RSVD},
    {"SMEP fetch from user page", Paging::Pae, P | US, 1, FETCH, true, E_P | E_I, CR4_SMEP},

    {"read", Paging::Long, P | RW, 1, READ, false, 0},
    {"write sets dirty", Paging::Long, P | RW, 1, WRITE, false, 0},
    {"write read-only with WP", Paging::Long, P | US, 1, WRITE, true, E_P | E_W},
    {"write read-only without WP", Paging::Long, P, 1, WRITE, false, 0, 0, false},
    {"write through read-only directory", Paging::Long, P | RW, 1, WRITE, true, E_P | E_W, 0, true, P | US},
    {"not present", Paging::Long, RW, 1, WRITE, true, E_W},
    {"2 MB page", Paging::Long, P | RW, 2, WRITE, false, 0},
    {"2 MB page reserved bit 20", Paging::Long, P | RW | (1ull << 20), 2, READ, true, E_P | E_RSVD},
    {"XD without NXE is reserved", Paging::Long, P | RW | XD, 1, FETCH, true, E_P | E_RSVD},
    {"address bit above the width", Paging::Long, P | RW | (1ull << 45), 1, READ, true, E_P | E_RSVD},
    {"SMEP fetch from user page", Paging::Long, P | RW | US, 1, FETCH, true, E_P | E_I, CR4_SMEP},
    {"SMEP fetch from supervisor page", Paging::Long, P | RW, 1, FETCH, false, 0, CR4_SMEP},
};

TEST_F(GuestPaging, WalksAgreeWithTheReference)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(Name(c.mode)) + " " + c.what);
        Use(c.mode, c.cr4, false, c.wp);
        Map(kLinear, c.level == 2 ? kData & ~0x3FFFFFull : kData, c.leaf, c.level, c.tableFlags);
        const std::vector<u64> path = Path(kLinear);
        const RefRun ref = Reference(kLinear, c.access, path);

        const std::vector<u64> before = Values(path);
        const Walk w = Mine(kLinear, c.access);
        EXPECT_EQ(w.faulted, c.faults);
        EXPECT_EQ(w.faulted, ref.faulted);
        if (ref.faulted) {
            EXPECT_EQ(ref.cr2, kLinear);
        }
        if (w.faulted) {
            // The reference reports no error code: the manual's rule. It
            // also marks the upper entries a faulting walk went through,
            // which the processor may do; a failed walk here leaves the
            // tables alone.
            EXPECT_EQ(w.error, c.error);
            EXPECT_EQ(Values(path), before);
        } else {
            const u64 largeMask = c.mode == Paging::Legacy ? 0x3FFFFF : 0x1FFFFF;
            const u64 page = c.level == 2 ? kData & ~largeMask : kData;
            EXPECT_EQ(w.phys, page + (kLinear & (c.level == 2 ? largeMask : 0xFFF)));
            // Accessed and dirty bits exactly where the processor puts them.
            EXPECT_EQ(Values(path), ref.entries);
        }
    }
}

TEST_F(GuestPaging, ModeFollowsPgPaeAndLme)
{
    struct {
        u64 cr0, cr4, efer;
        u32 mode;
    } const cases[] = {
        {CR0_PE, 1ull << 5, 1ull << 8, GUEST_PAGING_OFF},
        {CR0_PE | 1ull << 31, 0, 1ull << 8, GUEST_PAGING_LEGACY},
        {CR0_PE | 1ull << 31, 1ull << 5, 0, GUEST_PAGING_PAE},
        {CR0_PE | 1ull << 31, 1ull << 5, 1ull << 8, GUEST_PAGING_LONG},
    };
    for (const auto& c : cases) {
        R().cr0 = c.cr0;
        R().cr4 = c.cr4;
        Cpu().Efer = c.efer;
        EXPECT_EQ(GetGuestPagingMode(VCPU), c.mode);
        SetGuestPagingMode(VCPU);
        EXPECT_EQ(GuestPagingModeInfoOf(VCPU), &g_GuestPagingModeInfo[c.mode]);
        EXPECT_EQ(GuestPagingModeInfoOf(VCPU)->pfnWalk == nullptr, c.mode == GUEST_PAGING_OFF);
    }
}

// The user/supervisor rules and execute-disable: the reference runs at CPL
// 0 only and cannot enable EFER.NXE, so these follow the manual.
TEST_F(GuestPaging, UserAndExecuteDisableRulesFollowTheManual)
{
    struct {
        Paging mode;
        u64 leaf, table;
        u32 access;
        bool nxe, wp;
        bool faults;
        u32 error;
    } const cases[] = {
        // A user write to a read-only page faults with P whatever WP says.
        {Paging::Long, P | US, P | RW | US, USER | WRITE, true, false, true, E_P | E_W | E_U},
        {Paging::Legacy, P | US, P | RW | US, USER | WRITE, false, false, true, E_P | E_W | E_U},
        // A user access to a supervisor page, or through a supervisor table.
        {Paging::Pae, P | RW, P | RW | US, USER, true, true, true, E_P | E_U},
        {Paging::Long, P | RW | US, P | RW, USER | WRITE, true, true, true, E_P | E_W | E_U},
        {Paging::Long, P | RW | US, P | RW | US, USER | WRITE, true, true, false, 0},
        // Not present: W and U of the access; the fetch bit with NXE.
        {Paging::Long, RW | US, P | RW | US, USER | FETCH, true, true, true, E_U | E_I},
        {Paging::Legacy, RW | US, P | RW | US, USER | FETCH, false, true, true, E_U},
        // Below a table whose rights the access lacks, a missing page or a
        // reserved bit is what is reported: rights count only for a
        // translation that exists.
        {Paging::Long, RW | US, P | RW, USER, true, true, true, E_U},
        {Paging::Legacy, RW, P | US, WRITE, false, true, true, E_W},
        {Paging::Pae, RW | US, P | RW | XD, FETCH, true, true, true, E_I},
        {Paging::Long, P | RW | US | (1ull << 45), P | RW, USER, true, true, true, E_P | E_U | E_RSVD},
        // With NXE, XD forbids fetches only, at any level.
        {Paging::Long, P | RW | XD, P | RW, FETCH, true, true, true, E_P | E_I},
        {Paging::Long, P | RW | XD, P | RW, WRITE, true, true, false, 0},
        {Paging::Pae, P | RW, P | RW | XD, FETCH, true, true, true, E_P | E_I},
        {Paging::Long, P | RW, P | RW | US | XD, READ, true, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Name(c.mode)) + " access " + std::to_string(c.access));
        Use(c.mode, 0, c.nxe, c.wp);
        Map(kLinear, kData, c.leaf, 1, c.table);
        const Walk w = Mine(kLinear, c.access);
        EXPECT_EQ(w.faulted, c.faults);
        if (c.faults) {
            EXPECT_EQ(w.error, c.error);
        } else {
            EXPECT_EQ(w.phys, kData + 0x123);
        }
    }
}

TEST_F(GuestPaging, ReservedBitsOfUpperLevels)
{
    // A PAE PDPTE with any of bits 1, 2, 5-8, and a PML4E with bit 7.
    for (u64 bit : {1ull << 1, 1ull << 2, 1ull << 5, 1ull << 6, 1ull << 7, 1ull << 8}) {
        Use(Paging::Pae);
        Map(kLinear, kData, P | RW);
        SetEntry(kLinear, 3, Entry(kLinear, 3) | bit);
        const Walk w = Mine(kLinear, WRITE);
        EXPECT_TRUE(w.faulted) << bit;
        EXPECT_EQ(w.error, E_P | E_W | E_RSVD) << bit;
    }
    Use(Paging::Long);
    Map(kLinear, kData, P | RW);
    SetEntry(kLinear, 4, Entry(kLinear, 4) | GPTE_PS);
    EXPECT_EQ(Mine(kLinear, READ).error, E_P | E_RSVD);
    EXPECT_EQ(Entry(kLinear, 4) & A, 0u) << "a failed walk sets no accessed bit";

    // A long-mode PDPTE with bit 7 set still points to a page directory.
    Use(Paging::Long);
    Map(kLinear, kData, P | RW);
    SetEntry(kLinear, 3, Entry(kLinear, 3) | GPTE_PS);
    const Walk w = Mine(kLinear, READ);
    EXPECT_FALSE(w.faulted);
    EXPECT_EQ(w.phys, kData + 0x123);
}

TEST_F(GuestPaging, Pse36GivesAddressBitsAboveFourGigabytes)
{
    MonState.CpuFeatures.uLeaf1Edx |= 1u << 17;
    MonState.CpuFeatures.Masks.FEATURES_MASK |= 1u << 17;
    MonState.CpuFeatures.Masks.uPhysAddrWidth = 36;
    InitGuestPteReservedMasks();
    Use(Paging::Legacy);
    // PDE bits 16-13 are physical bits 35-32; bit 17 is at the width.
    Map(kLinear, 0x00C00000 | 0x5ull << 13, P | RW, 2);
    Walk w = Mine(kLinear, READ);
    EXPECT_FALSE(w.faulted);
    EXPECT_EQ(w.phys, 0x500C00000ull + (kLinear & 0x3FFFFF));
    SetEntry(kLinear, 2, Entry(kLinear, 2) | 1ull << 17);
    EXPECT_EQ(Mine(kLinear, READ).error, E_P | E_RSVD);

    // Without PSE-36 every bit from 13 to 21 is reserved, and without
    // CR4.PSE the PDE points to a page table whatever its bit 7.
    MonState.CpuFeatures.Masks.FEATURES_MASK &= ~(1u << 17);
    InitGuestPteReservedMasks();
    Use(Paging::Legacy);
    Map(kLinear, 0x00C00000 | 1ull << 13, P | RW, 2);
    EXPECT_EQ(Mine(kLinear, READ).error, E_P | E_RSVD);
    R().cr4 &= ~CR4_PSE;
    SetEntry(kLinear, 2, NewPage() | P | RW | GPTE_PS);
    EXPECT_EQ(Mine(kLinear, READ).error, 0u) << "the page table is empty";
}

TEST_F(GuestPaging, A20OffClearsBit20OfEveryTableAndFinalAddress)
{
    // CR3, a directory pointer and the final frame carry bit 20; with A20
    // off the walk finds everything where bit 20 is clear.
    Use(Paging::Long);
    Map(kLinear, kData, P | RW);
    R().cr3 |= 1ull << 20;
    SetEntry(kLinear, 3, Entry(kLinear, 3) | 1ull << 20);
    SetEntry(kLinear, 1, Entry(kLinear, 1) | 1ull << 20);
    MonState.System.uLineA20PhyPageAddrMask = 0xFFFFFFFFFFull & ~(1ull << 20);
    MonState.System.uLineA20PhyPageIndexMask = 0x0FFFFFFF & ~(1u << 8);
    const Walk w = Mine(kLinear, READ);
    MonState.System.uLineA20PhyPageAddrMask = 0xFFFFFFFFFFull;
    MonState.System.uLineA20PhyPageIndexMask = 0x0FFFFFFF;
    EXPECT_FALSE(w.faulted);
    EXPECT_EQ(w.phys, kData + 0x123);
}

TEST_F(GuestPaging, HighLinearBitsTakeNoPartInTheWalk)
{
    Use(Paging::Long);
    Map(kLinear, kData, P | RW);
    const Walk w = Mine(0xABCD000000000000ull | kLinear, READ);
    EXPECT_FALSE(w.faulted);
    EXPECT_EQ(w.phys, kData + 0x123);
}

// Tables outside guest RAM read as all ones, as unbacked memory does: the
// guest gets a page fault (or the all-ones entry's mapping), the monitor
// does not stop.
TEST_F(GuestPaging, TablesOutsideGuestRamReadAsAllOnes)
{
    Use(Paging::Long);
    R().cr3 = 0x7F00000000ull;           // far beyond guest RAM
    Walk w = Mine(kLinear, WRITE);
    EXPECT_TRUE(w.faulted);
    EXPECT_EQ(w.error, E_P | E_W | E_RSVD);

    Use(Paging::Pae);
    Map(kLinear, kData, P | RW);
    SetEntry(kLinear, 2, 0x7F000000ull | P | RW | US);    // a page table outside RAM
    w = Mine(kLinear, READ);
    EXPECT_TRUE(w.faulted);
    EXPECT_EQ(w.error, E_P | E_RSVD);

    // A legacy page table outside RAM: its all-ones PTE maps the last page
    // of the 4 GB space, writable, for users too.
    Use(Paging::Legacy);
    Map(kLinear, kData, P | RW);
    SetEntry(kLinear, 2, 0x7F000000ull | P | RW | US);
    w = Mine(kLinear, USER | WRITE);
    EXPECT_FALSE(w.faulted);
    EXPECT_EQ(w.phys, 0xFFFFF123ull);
}

// The table-driven walk of the shadow page cache and the translator.
TEST_F(GuestPaging, TableDrivenTranslateCombinesRightsAndMarksTheLeaf)
{
    Use(Paging::Pae, 0, true);
    MonState.PagingCache.Vcpu[VCPU].pMode = &GuestPagingModePae;
    MonState.PagingCache.Vcpu[VCPU].pModeInfo = &g_GuestPagingModeInfo[GUEST_PAGING_PAE];
    Map(kLinear, kData, P | RW | US | XD | GPTE_G, 1, P | US);
    u64 combined = 0;
    u32 error = 0;
    ASSERT_EQ(GuestPagingTranslate(kLinear, READ, &combined, &error), 1u);
    EXPECT_EQ(combined, kData | P | US | XD | GPTE_G) << "RW comes from the directory";
    EXPECT_EQ(Entry(kLinear, 1) & (A | D), A);
    EXPECT_EQ(Entry(kLinear, 2) & A, A);
    EXPECT_EQ(Entry(kLinear, 3), Entry(kLinear, 3) & ~A) << "a PDPTE has no accessed bit: bit 5 is reserved there";
    EXPECT_FALSE(Mine(kLinear, READ).faulted) << "the PDPTE is still valid for the processor's walk";

    EXPECT_EQ(GuestPagingTranslate(kLinear, WRITE, &combined, &error), 0u);
    EXPECT_EQ(error, E_P | E_W);
    EXPECT_EQ(GuestPagingTranslate(kLinear, FETCH, &combined, &error), 0u);
    EXPECT_EQ(error, E_P | E_I);
    EXPECT_EQ(Entry(kLinear, 1) & D, 0u);

    // A large page gives the 4 KB page that holds the address.
    Use(Paging::Pae, 0, true);
    Map(kLinear, 0x00E00000, P | RW, 2);
    ASSERT_EQ(GuestPagingTranslate(kLinear, WRITE, &combined, &error), 1u);
    EXPECT_EQ(combined & ~0xFFFull, 0x00E00000ull + (kLinear & 0x1FF000));
    EXPECT_TRUE(combined & GPTE_PS);
    EXPECT_EQ(Entry(kLinear, 2) & (A | D), A | D);
}

TEST_F(GuestPaging, TableDrivenWalkFailsBelowTheTopForPagesOutsideRam)
{
    Use(Paging::Long);
    MonState.PagingCache.Vcpu[VCPU].pMode = &GuestPagingModeLong;
    MonState.PagingCache.Vcpu[VCPU].pModeInfo = &g_GuestPagingModeInfo[GUEST_PAGING_LONG];
    Map(kLinear, kData, P | RW);
    SetEntry(kLinear, 2, 0x7F000000ull | P | RW);
    u64 combined = 0;
    u32 error = 0;
    EXPECT_EQ(GuestPagingLookup(kLinear, &combined, &error), nullptr);
    EXPECT_EQ(GuestPagingTranslate(kLinear, WRITE, &combined, &error), 0u);
    EXPECT_EQ(error, E_P | E_W) << "the error code is left as seeded";

    // The final page too.
    Map(kLinear + 0x200000, 0x7F000000ull, P | RW);
    EXPECT_EQ(GuestPagingLookup(kLinear + 0x200000, &combined, &error), nullptr);
    EXPECT_EQ(GuestPagingTranslate(kLinear + 0x200000, READ, &combined, &error), 0u);
}

} // namespace
