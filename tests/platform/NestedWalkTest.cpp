// The stand-in's nested translation: EPT and NPT entries and what each
// produces (mapping, violation qualification or nested #PF error code,
// misconfiguration), and the per-processor cache that only the flushes
// empty.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Hw.h"
#include "NestedWalk.h"
#include "Platform.h"
#include "Vanderpool/Vmcs.h"
#include "support/NestedTables.h"

namespace {

using Plat::NestedFormat;
using Plat::NestedOutcome;
using Plat::NestedResult;
using Mon::u16;
using Mon::u32;
using Mon::u64;

// The same bits ask for an access and report rights. The case tables also write full rights as 7,
// so these three must add up to 7.
constexpr u32 R = Plat::NESTED_READ;
constexpr u32 W = Plat::NESTED_WRITE;
constexpr u32 X = Plat::NESTED_FETCH;
constexpr u32 TABLE = Plat::NESTED_GUEST_TABLE;
constexpr u32 LIN = Plat::NESTED_LINEAR;

constexpr u64 WB = 6 << 3;                // EPT memory type write-back
// Its offset is 0x678 in a 4-KB page, 0x145678 in a 2-MB page and 0x12345678 in a 1-GB page; a
// mapped address is the leaf's frame with one of these.
constexpr u64 GPA = 0x12345678ull;        // in a 2-MB block no other case uses
constexpr u64 BIT51 = 1ull << 51;

using TestHost::NestedTables;

class NestedWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Plat::PhysMemInit());
        Plat::SetVmxProfile(nullptr);
        Plat::NestedCacheReset();
    }
    void TearDown() override
    {
        Plat::SetVmxProfile(nullptr);
        Plat::NestedCacheReset();
    }
};

// A frame for a leaf of the given size, inside the memory file or not: the
// walk never touches the page a leaf names.
constexpr u64 FRAME_4K = 0x7654000ull;
constexpr u64 FRAME_2M = 0x40000000ull;
constexpr u64 FRAME_1G = 0x80000000ull;

// One entry placed at a chosen level, one access and the expected result. The loops check
// qualification only for a violation, and rights and hostPhys only for a mapping; in other rows
// these columns are fillers.
struct WalkCase {
    const char* what;
    u32 level;          // level of the chosen entry
    u64 entry;
    // Applied to the level-2 entry, so it suits level-1 cases only. NPT rows give raw entry bits:
    // 0x5 is present and user without write.
    u32 above;          // rights of the entry one level up (EPT), 7 for all
    u32 access;
    NestedOutcome outcome;
    u64 qualification;  // violations
    u32 rights;         // mappings
    u64 hostPhys;       // mappings
};

// A violation's qualification has the access in bits 0 to 2 and the rights common to the whole
// path in bits 3 to 5. Bit 7 marks a known linear address, bit 8 that the access was to its final
// translation and not to a guest table entry. For a leaf of 7 under a directory of 5, a write
// finds 7 & 5 = 5, hence 0x2 | 0x28 = 0x2A.
TEST_F(NestedWalk, EptEntriesGiveMappingsViolationQualificationsAndMisconfigurations)
{
    const NestedOutcome M = NestedOutcome::MAPPED, V = NestedOutcome::VIOLATION, C = NestedOutcome::MISCONFIG;
    const u64 off4k = GPA & 0xFFF, off2m = GPA & 0x1FFFFF, off1g = GPA & 0x3FFFFFFF;
    // Misconfiguration depends on the entry, not on the access: write without read (2 and 6),
    // memory types 2, 3 and 7, a frame beyond the address width, or a reserved bit. In a directory
    // entry the memory-type field is itself reserved. The row of ignored bits also checks, through
    // hostPhys, that they stay out of the frame.
    const WalkCase cases[] = {
        {"read-only leaf, read", 1, FRAME_4K | WB | 0x1, 7, R, M, 0, R, FRAME_4K | off4k},
        {"read-only leaf, write", 1, FRAME_4K | WB | 0x1, 7, W, V, 0x2 | 0x1 << 3, 0, 0},
        {"read-only leaf, write of a linear address", 1, FRAME_4K | WB | 0x1, 7, W | LIN, V, 0x2 | 0x8 | 0x180, 0, 0},
        {"read-only leaf, write of a guest table entry", 1, FRAME_4K | WB | 0x1, 7, W | TABLE, V, 0x2 | 0x8 | 0x80, 0, 0},
        {"read-write leaf, fetch", 1, FRAME_4K | WB | 0x3, 7, X, V, 0x4 | 0x3 << 3, 0, 0},
        {"read-execute leaf, fetch", 1, FRAME_4K | WB | 0x5, 7, X, M, 0, R | X, FRAME_4K | off4k},
        {"all rights, uncached type and ignore-PAT", 1, FRAME_4K | 0x40 | 0x7, 7, W, M, 0, R | W | X, FRAME_4K | off4k},
        {"rights are those of the whole path", 1, FRAME_4K | WB | 0x7, 0x5, W, V, 0x2 | 0x5 << 3, 0, 0},
        {"not present leaf, read", 1, 0, 7, R, V, 0x1, 0, 0},
        {"not present directory, fetch", 2, 0, 7, X | LIN, V, 0x4 | 0x180, 0, 0},
        {"execute-only leaf, fetch", 1, FRAME_4K | WB | 0x4, 7, X, M, 0, X, FRAME_4K | off4k},
        {"execute-only leaf, read", 1, FRAME_4K | WB | 0x4, 7, R, V, 0x1 | 0x4 << 3, 0, 0},
        {"write without read", 1, FRAME_4K | WB | 0x2, 7, R, C, 0, 0, 0},
        {"write-execute without read", 1, FRAME_4K | WB | 0x6, 7, X, C, 0, 0, 0},
        {"memory type 2", 1, FRAME_4K | 2 << 3 | 0x7, 7, R, C, 0, 0, 0},
        {"memory type 3", 1, FRAME_4K | 3 << 3 | 0x7, 7, R, C, 0, 0, 0},
        {"memory type 7", 1, FRAME_4K | 7 << 3 | 0x7, 7, R, C, 0, 0, 0},
        {"frame above the address width", 1, BIT51 | FRAME_4K | WB | 0x7, 7, R, C, 0, 0, 0},
        {"bits 8-11 and 52-62 are ignored", 1, 0x7FF0000000000F00ull | FRAME_4K | WB | 0x7, 7, R, M, 0, 7, FRAME_4K | off4k},
        {"2-MB leaf", 2, FRAME_2M | 0x80 | WB | 0x7, 7, W, M, 0, 7, FRAME_2M | off2m},
        {"2-MB leaf with a reserved bit 12", 2, FRAME_2M | 0x1000 | 0x80 | WB | 0x7, 7, R, C, 0, 0, 0},
        {"2-MB leaf, read-only, write", 2, FRAME_2M | 0x80 | WB | 0x1, 7, W, V, 0x2 | 0x1 << 3, 0, 0},
        {"1-GB leaf", 3, FRAME_1G | 0x80 | WB | 0x7, 7, R, M, 0, 7, FRAME_1G | off1g},
        {"1-GB leaf with a reserved bit 21", 3, FRAME_1G | 0x200000 | 0x80 | WB | 0x7, 7, R, C, 0, 0, 0},
        {"page-size bit in the PML4 entry", 4, FRAME_1G | 0x80 | 0x7, 7, R, C, 0, 0, 0},
        {"memory type in a directory entry", 2, FRAME_4K | WB | 0x7, 7, R, C, 0, 0, 0},
        {"write-only directory entry", 2, FRAME_4K | 0x2, 7, R, C, 0, 0, 0},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.what);
        NestedTables t(NestedFormat::EPT);
        // Goes before the chosen entry, which is then set in this new table. The other way round,
        // the level-2 entry would lead to a table without the leaf.
        if (c.above != 7)
            t.Set(GPA, 2, t.Page() | c.above);
        t.Set(GPA, c.level, c.entry);
        const NestedResult r = Plat::NestedWalk(NestedFormat::EPT, t.Root(), GPA, c.access);
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome == NestedOutcome::VIOLATION) {
            EXPECT_EQ(r.qualification, c.qualification);
        }
        if (c.outcome == NestedOutcome::MAPPED) {
            EXPECT_EQ(r.rights, c.rights);
            EXPECT_EQ(r.hostPhys, c.hostPhys);
        }
    }
}

// The same three leaves map in the test above, so their refusal here comes from the capabilities
// alone. Each grants fetch, so a missing right cannot be the cause.
TEST_F(NestedWalk, EptCapabilitiesDecideExecuteOnlyAndLargeLeaves)
{
    Plat::VmxProfile plain = Plat::kVmxProfileRecent;
    // Bit 0 offers execute-only entries, bit 16 2-MB leaves and bit 17 1-GB leaves.
    plain.eptVpidCap &= ~((1ull << 0) | (1ull << 16) | (1ull << 17));
    Plat::SetVmxProfile(&plain);
    struct {
        const char* what;
        u32 level;
        u64 entry;
    } cases[] = {
        {"execute-only leaf", 1, FRAME_4K | WB | 0x4},
        {"2-MB leaf", 2, FRAME_2M | 0x80 | WB | 0x7},
        {"1-GB leaf", 3, FRAME_1G | 0x80 | WB | 0x7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NestedTables t(NestedFormat::EPT);
        t.Set(GPA, c.level, c.entry);
        EXPECT_EQ(Plat::NestedWalk(NestedFormat::EPT, t.Root(), GPA, X).outcome, NestedOutcome::MISCONFIG);
    }
}

// These sit above the page-fault code: bit 32 for a fault on the final guest-physical address, bit
// 33 for one on a guest table's address.
constexpr u64 NPF_FINAL = 1ull << 32;
constexpr u64 NPF_TABLE = 1ull << 33;

// The low bits are a #PF error code: 1 present, 2 write, 4 user, 8 reserved bit, 0x10 fetch.
// Nested accesses count as user, so 4 is in every code here and a supervisor leaf refuses even a
// read. A write to a read-only leaf gives 1 + 2 + 4 = 7. NPT has no misconfiguration: a reserved
// bit is a fault too, 1 + 4 + 8 = 0xD.
TEST_F(NestedWalk, NptEntriesGiveMappingsAndNestedFaultErrorCodes)
{
    const NestedOutcome M = NestedOutcome::MAPPED, V = NestedOutcome::VIOLATION;
    const u64 off4k = GPA & 0xFFF, off2m = GPA & 0x1FFFFF, off1g = GPA & 0x3FFFFFFF;
    const u64 NX = 1ull << 63;
    const WalkCase cases[] = {
        {"writable leaf, write", 1, FRAME_4K | 0x67, 7, W, M, 0, R | W | X, FRAME_4K | off4k},
        {"read-only leaf, read", 1, FRAME_4K | 0x25, 7, R, M, 0, R | X, FRAME_4K | off4k},
        {"read-only leaf, write", 1, FRAME_4K | 0x25, 7, W, V, NPF_FINAL | 0x7, 0, 0},
        {"not present leaf, read", 1, 0, 7, R, V, NPF_FINAL | 0x4, 0, 0},
        {"not present leaf, guest table write", 1, 0, 7, W | TABLE, V, NPF_TABLE | 0x6, 0, 0},
        {"not present directory, fetch", 2, 0, 7, X, V, NPF_FINAL | 0x14, 0, 0},
        {"no-execute leaf, fetch", 1, NX | FRAME_4K | 0x67, 7, X, V, NPF_FINAL | 0x15, 0, 0},
        {"supervisor leaf, read", 1, FRAME_4K | 0x63, 7, R, V, NPF_FINAL | 0x5, 0, 0},
        {"read-only directory, write", 1, FRAME_4K | 0x67, 0x5, W, V, NPF_FINAL | 0x7, 0, 0},
        {"frame above the address width", 1, BIT51 | FRAME_4K | 0x67, 7, R, V, NPF_FINAL | 0xD, 0, 0},
        {"2-MB leaf", 2, FRAME_2M | 0xE7, 7, W, M, 0, 7, FRAME_2M | off2m},
        {"2-MB leaf with a reserved bit 13", 2, FRAME_2M | 0x2000 | 0xE7, 7, R, V, NPF_FINAL | 0xD, 0, 0},
        {"2-MB leaf keeps its PAT bit 12", 2, FRAME_2M | 0x1000 | 0xE7, 7, R, M, 0, 7, FRAME_2M | off2m},
        {"1-GB leaf", 3, FRAME_1G | 0xE7, 7, R, M, 0, 7, FRAME_1G | off1g},
        {"page-size bit in the PML4 entry", 4, FRAME_1G | 0xE7, 7, R, V, NPF_FINAL | 0xD, 0, 0},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.what);
        NestedTables t(NestedFormat::NPT);
        if (c.above != 7)
            t.Set(GPA, 2, t.Page() | c.above);
        t.Set(GPA, c.level, c.entry);
        const NestedResult r = Plat::NestedWalk(NestedFormat::NPT, t.Root(), GPA, c.access);
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome == NestedOutcome::VIOLATION) {
            EXPECT_EQ(r.qualification, c.qualification) << std::hex << r.qualification;
        }
        if (c.outcome == NestedOutcome::MAPPED) {
            EXPECT_EQ(r.rights, c.rights);
            EXPECT_EQ(r.hostPhys, c.hostPhys);
        }
    }
}

TEST_F(NestedWalk, NptWalkSetsAccessedOnThePathAndDirtyOnAWrittenLeaf)
{
    NestedTables t(NestedFormat::NPT);
    u64* leaf = t.Entry(GPA, 1);
    *leaf = FRAME_4K | 0x07;
    // The directory's accessed bit (0x20) is cleared by hand, so that finding it set below proves
    // that the walk did it.
    u64* dir = t.Entry(GPA, 2);
    *dir &= ~0x20ull;

    // NestedWalk reads the tables at every call, so the changes below take effect with no flush.
    ASSERT_EQ(Plat::NestedWalk(NestedFormat::NPT, t.Root(), GPA, R).outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(*leaf & 0x60, 0x20u);
    EXPECT_EQ(*dir & 0x60, 0x20u);
    ASSERT_EQ(Plat::NestedWalk(NestedFormat::NPT, t.Root(), GPA, W).outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(*leaf & 0x60, 0x60u);
    EXPECT_EQ(*dir & 0x40, 0u);

    // A fault marks nothing.
    *leaf = FRAME_4K | 0x05;
    ASSERT_EQ(Plat::NestedWalk(NestedFormat::NPT, t.Root(), GPA, W).outcome, NestedOutcome::VIOLATION);
    EXPECT_EQ(*leaf, FRAME_4K | 0x05);
}

// NestedTranslate answers from the cached entry as long as that grants the access, whatever the
// tables say by now. A refusal is not taken from the cache: the access walks the tables again. So
// taking rights away needs a flush and granting them does not.
TEST_F(NestedWalk, EptCacheKeepsStaleTranslationsUntilInvept)
{
    NestedTables t(NestedFormat::EPT);
    u64* leaf = t.Entry(GPA, 1);
    *leaf = FRAME_4K | WB | 0x7;
    const Plat::NestedContext ctx{NestedFormat::EPT, t.Root(), 0};

    EXPECT_EQ(Plat::NestedTranslate(ctx, GPA, W).hostPhys >> 12, FRAME_4K >> 12);
    const u64 generation = Plat::NestedFlushGeneration();

    // Re-pointed and made read-only without a flush: the old mapping stays.
    *leaf = (FRAME_4K + 0x1000) | WB | 0x1;
    NestedResult r = Plat::NestedTranslate(ctx, GPA, W);
    EXPECT_EQ(r.outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(r.hostPhys >> 12, FRAME_4K >> 12);

    // INVEPT of another EPT pointer leaves it; of this one drops it.
    Plat::NestedFlushEpt(Mon::VMX_INV_SINGLE_CONTEXT, t.Root() + 0x10000);
    EXPECT_EQ(Plat::NestedTranslate(ctx, GPA, W).outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(Plat::NestedFlushGeneration(), generation);
    Plat::NestedFlushEpt(Mon::VMX_INV_SINGLE_CONTEXT, t.Root());
    EXPECT_NE(Plat::NestedFlushGeneration(), generation);
    r = Plat::NestedTranslate(ctx, GPA, W);
    EXPECT_EQ(r.outcome, NestedOutcome::VIOLATION);
    EXPECT_EQ(r.qualification, 0x2u | 0x1 << 3);
    r = Plat::NestedTranslate(ctx, GPA, R);
    // One page on, from 0x7654 to 0x7655. This read also caches the read-only mapping that the
    // next step starts from.
    EXPECT_EQ(r.hostPhys >> 12, (FRAME_4K >> 12) + 1);

    // Rights granted later need no flush: the refused access walks again.
    *leaf = (FRAME_4K + 0x1000) | WB | 0x3;
    EXPECT_EQ(Plat::NestedTranslate(ctx, GPA, W).outcome, NestedOutcome::MAPPED);

    // All-context INVEPT empties the cache.
    Plat::NestedFlushEpt(Mon::VMX_INV_ALL_CONTEXT, 0);
    EXPECT_EQ(Plat::NestedCachedCount(), 0u);
}

// INVVPID drops combined translations, those cached with a linear page. Guest-physical ones have
// no linear page and outlast even the all-context type.
TEST_F(NestedWalk, InvvpidDropsCombinedTranslationsOfItsVpidOnly)
{
    NestedTables t(NestedFormat::EPT);
    t.Set(GPA, 1, FRAME_4K | WB | 0x7);
    const u64 gpa2 = GPA + 0x1000;
    t.Set(gpa2, 1, (FRAME_4K + 0x1000) | WB | 0x7);
    const Plat::NestedContext vpid5{NestedFormat::EPT, t.Root(), 5};
    const Plat::NestedContext vpid6{NestedFormat::EPT, t.Root(), 6};
    const u64 linA = 0x400000, linB = 0x800000;

    // Refilled for each case, since a flush changes the cache. The four entries are VPID 5 at linA
    // and linB, VPID 6 at linA, and the guest-physical one.
    auto fill = [&] {
        Plat::NestedCacheReset();
        Plat::NestedTranslate(vpid5, GPA, R | LIN, linA);
        Plat::NestedTranslate(vpid5, gpa2, R | LIN, linB);
        Plat::NestedTranslate(vpid6, GPA, R | LIN, linA);
        Plat::NestedTranslate(vpid5, GPA + 0x2000, R);    // not mapped: never cached
        Plat::NestedTranslate(vpid6, gpa2, R | TABLE);      // no linear page: guest-physical only
        ASSERT_EQ(Plat::NestedCachedCount(), 4u);
    };
    struct {
        const char* what;
        u32 type;
        u16 vpid;
        u64 linear;
        // Entries left of the four. The address type drops VPID 5 at linA alone, whatever the
        // offset in the page, and leaves 3; the single-context type drops both of VPID 5 and
        // leaves 2; the all-context type drops the three combined ones and leaves 1.
        size_t left;
    } cases[] = {
        {"one address of VPID 5", Mon::VMX_INVVPID_ADDRESS, 5, linA + 0x123, 3},
        {"an address of VPID 5 nothing uses", Mon::VMX_INVVPID_ADDRESS, 5, 0xC00000, 4},
        {"VPID 5", Mon::VMX_INV_SINGLE_CONTEXT, 5, 0, 2},
        {"VPID 7", Mon::VMX_INV_SINGLE_CONTEXT, 7, 0, 4},
        {"every VPID", Mon::VMX_INV_ALL_CONTEXT, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fill();
        Plat::NestedFlushVpid(c.type, c.vpid, c.linear);
        EXPECT_EQ(Plat::NestedCachedCount(), c.left);
    }
}

TEST_F(NestedWalk, VmxInstructionsFlushTheCallingProcessorsCache)
{
    NestedTables t(NestedFormat::EPT);
    t.Set(GPA, 1, FRAME_4K | WB | 0x7);
    const Plat::NestedContext ctx{NestedFormat::EPT, t.Root(), 3};
    Plat::VmxReset();
    // VMXON wants CR4.VMXE set and a region that begins with the revision id; INVVPID and INVEPT
    // work only in VMX operation.
    Plat::CurrentCpu().cr[4] |= Mon::CR4_VMXE;
    const u64 vmxon = t.Page();
    const u32 revision = Plat::VMCS_REVISION_ID;
    std::memcpy(Plat::PhysMemPtr(vmxon >> 12), &revision, sizeof revision);
    ASSERT_EQ(Plat::VmxOn(vmxon), Plat::VMX_SUCCEED);

    Plat::NestedTranslate(ctx, GPA, R | LIN, 0x1000);
    ASSERT_EQ(Plat::NestedCachedCount(), 1u);
    EXPECT_EQ(Mon::HwInvvpid(Mon::VMX_INV_SINGLE_CONTEXT, 3, 0), Plat::VMX_SUCCEED);
    EXPECT_EQ(Plat::NestedCachedCount(), 0u);

    // Without a linear address this is a guest-physical translation, the kind left to INVEPT.
    // INVEPT has just the single- and all-context types, so INVVPID's address type must fail.
    Plat::NestedTranslate(ctx, GPA, R);
    // A type the processor does not offer fails and flushes nothing.
    EXPECT_NE(Mon::HwInvept(Mon::VMX_INVVPID_ADDRESS, t.Root()), Plat::VMX_SUCCEED);
    EXPECT_EQ(Plat::NestedCachedCount(), 1u);
    EXPECT_EQ(Mon::HwInvept(Mon::VMX_INV_SINGLE_CONTEXT, t.Root()), Plat::VMX_SUCCEED);
    EXPECT_EQ(Plat::NestedCachedCount(), 0u);
    Plat::VmxReset();
}

// An NPT translation is cached with its dirty state. A write through a clean one walks again to
// set the bit; once it is cached dirty, writes leave the tables alone. Bit 0x40 of the leaf
// therefore tells below whether a write walked.
TEST_F(NestedWalk, NptCacheFollowsDirtyBitsAndAsidFlushes)
{
    NestedTables t(NestedFormat::NPT);
    u64* leaf = t.Entry(GPA, 1);
    *leaf = FRAME_4K | 0x27;    // writable, clean
    const Plat::NestedContext asid1{NestedFormat::NPT, t.Root(), 1};
    const Plat::NestedContext asid2{NestedFormat::NPT, t.Root(), 2};

    // Read first (cached clean), then a write walks again to set D.
    Plat::NestedTranslate(asid1, GPA, R);
    EXPECT_EQ(*leaf & 0x40, 0u);
    Plat::NestedTranslate(asid1, GPA, W);
    EXPECT_EQ(*leaf & 0x40, 0x40u);

    // D cleared behind the cache's back: writes go unseen until a flush.
    *leaf &= ~0x40ull;
    Plat::NestedTranslate(asid1, GPA, W);
    EXPECT_EQ(*leaf & 0x40, 0u);
    Plat::NestedTranslate(asid2, GPA, R);

    Plat::NestedFlushAsid(0, 1);              // TLB_CONTROL 0: nothing
    EXPECT_EQ(Plat::NestedCachedCount(), 2u);
    Plat::NestedFlushAsid(3, 2);              // this guest's ASID only
    EXPECT_EQ(Plat::NestedCachedCount(), 1u);
    // ASID 1 kept its dirty translation through the flush of ASID 2, so this write does not walk.
    Plat::NestedTranslate(asid1, GPA, W);
    EXPECT_EQ(*leaf & 0x40, 0u);
    // ASID 2 is passed, yet ASID 1 loses its translation too: the next write walks and sets the
    // dirty bit.
    Plat::NestedFlushAsid(1, 2);              // every ASID
    EXPECT_EQ(Plat::NestedCachedCount(), 0u);
    Plat::NestedTranslate(asid1, GPA, W);
    EXPECT_EQ(*leaf & 0x40, 0x40u);

    // INVLPGA drops the combined translation of its page and ASID.
    Plat::NestedCacheReset();
    Plat::NestedTranslate(asid1, GPA, R | LIN, 0x5000);
    Plat::NestedTranslate(asid2, GPA, R);
    // ASID 2 has nothing cached under a linear page, so both translations stay.
    Plat::NestedFlushAsidPage(2, 0x5000);
    EXPECT_EQ(Plat::NestedCachedCount(), 2u);
    // 0x5FFF lies in the page of 0x5000, so the low 12 bits do not matter; ASID 1's translation
    // goes and ASID 2's stays.
    Plat::NestedFlushAsidPage(1, 0x5FFF);
    EXPECT_EQ(Plat::NestedCachedCount(), 1u);
}

} // namespace
