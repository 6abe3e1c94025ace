// The guest's power-on MTRRs and the memory types they give, checked
// against the processor manual's rules: fixed ranges, overlapping variable
// ranges, the PCI hole below 4 GB, and the combination with PAT types.
#include <gtest/gtest.h>

#include "Core/HostCpu.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/PhysMem/Mtrr.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

using namespace Mon;

namespace {

// Sets up VCPU 0's MTRR registers for a chosen RAM size, then asks MtrrGetMemType for the type of
// single pages. Several answers are also compared with ManualType, a second calculation that reads
// nothing but the stored register values, so the lookup and what the registers say are checked
// against each other. Two further tests need no registers: one combines MTRR and PAT types, the
// other decides where a large page may be mapped.
constexpr u32 UC = MEM_TYPE_UC, WC = MEM_TYPE_WC, WT = MEM_TYPE_WT, WP = MEM_TYPE_WP, WB = MEM_TYPE_WB,
              UCM = MEM_TYPE_UC_MINUS;
constexpr u32 NO_MATCH = 0xFF;

class Mtrrs : public ::testing::Test {
protected:
    // The RAM size and address width must be in place before GuestMsrInitVcpu, whose register
    // values depend on them. With 40 address bits, the range masks reach up to bit 39.
    void Init(u32 ramPages)
    {
        MonState.Param.uGuestMemPages = ramPages;
        MonState.CpuFeatures.Masks.uPhysAddrWidth = 40;
        GuestMsrInitVcpu(0);
    }

    GUEST_MSR_STORE& Store() { return MonState.Vcpu[0].MsrState.Guest; }

    // The type by the manual's rules, from the MSR values alone.
    static u32 ManualType(const GUEST_MSR_STORE& s, u64 address)
    {
        if (!(s.IA32_MTRR_DEF_TYPE & 0x800))
            return UC;
        // Bit 10 switches on the fixed ranges, which take priority over the variable ones below 1
        // MB.
        if ((s.IA32_MTRR_DEF_TYPE & 0x400) && address < 0x100000) {
            static const struct {
                u64 start, size;
                u32 reg;
            } kFixed[] = {{0, 0x10000, 0}, {0x80000, 0x4000, 1}, {0xA0000, 0x4000, 2}, {0xC0000, 0x1000, 3}};
            const u32 i = address < 0x80000 ? 0 : address < 0xA0000 ? 1 : address < 0xC0000 ? 2 : 3;
            const u64 unit = (address - kFixed[i].start) / kFixed[i].size;
            // Each register holds eight one-byte types. The 4 KB area spans eight registers, so
            // address 0xC8000 is unit 8, which is register 4, byte 0.
            const u32 reg = kFixed[i].reg + (i == 3 ? (u32)(unit / 8) : 0);
            return (u32)(s.IA32_MTRR_FIX[reg] >> (unit % 8 * 8)) & 0xFF;
        }
        u32 type = NO_MATCH;
        for (u32 i = 0; i < MTRR_VAR_COUNT; i++) {
            const u64 base = s.IA32_MTRR_PHYS[2 * i], mask = s.IA32_MTRR_PHYS[2 * i + 1];
            // Bit 11 of the mask marks the pair as in use. The low 12 bits are left out of the
            // comparison because they hold that flag and the type, not address bits.
            if (!(mask & 0x800) || (address & mask & ~0xFFFull) != (base & mask & ~0xFFFull))
                continue;
            const u32 t = (u32)(base & 0xFF);
            // Folds each further match into the result: UC wins over everything, WT wins over WB,
            // and other mixes, which the manual leaves undefined, count as UC.
            if (type == NO_MATCH || type == t)
                type = t;
            else if (type == UC || t == UC)
                type = UC;
            else if ((type == WT && t == WB) || (type == WB && t == WT))
                type = WT;
            else
                type = UC;
        }
        return type == NO_MATCH ? (u32)(s.IA32_MTRR_DEF_TYPE & 0xFF) : type;
    }

    // Init and the tests write to these three parts of the global state.
    Saved<MonParamData> param{MonState.Param};
    Saved<CPU_FEATURES_INFO> features{MonState.CpuFeatures};
    Saved<VCPU_MSR_STATE> msrs{MonState.Vcpu[0].MsrState};
};

// 6 GB of RAM: the hole from 2.75 GB to 4 GB is uncached whole, the RAM
// below and above it write-back.
TEST_F(Mtrrs, PowerOnRangesCoverRamAndTheHole)
{
    // The 1.25 GB hole pushes the displaced RAM above 4 GB, so RAM ends at 6 + 1.25 = 7.25 GB,
    // address 0x1D0000000.
    Init(0x180000);
    struct {
        u64 address;
        u32 type;
    } const cases[] = {
        {0, WB},          {0x9F000, WB},     {0xA0000, UC},        {0xC0000, WP},        {0xC8000, UC},
        {0xF0000, WP},    {0xFF000, WP},     {0x100000, WB},       {0xAFFFF000, WB},     {0xB0000000, UC},
        {0xC0000000, UC}, {0xE0000000, UC},  {0xFFFFF000, UC},     {0x100000000, WB},    {0x1CFFFF000, WB},
        {0x1D0000000, UC},   // beyond RAM: the default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        // No memory type has this value, so a lookup that leaves the output unwritten fails the
        // check.
        u32 type = 0xEE;
        MtrrGetMemType((u32)(c.address >> 12), &type);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(ManualType(Store(), c.address), c.type);
    }
    // Eight variable pairs in the low byte, plus the bits for fixed-range (8) and write-combining
    // (10) support.
    EXPECT_EQ(Store().IA32_MTRRCAP, 0x508u);
    EXPECT_EQ(Store().IA32_CR_PAT, 0x0007040600070406u);
}

TEST_F(Mtrrs, RamOfExactly0xB0000PagesNeedsNoHole)
{
    Init(0xB0000);
    const u64* p = Store().IA32_MTRR_PHYS;
    // 2.75 GB is not a power of two, so it takes three pairs: 2 GB at 0, 512 MB at 0x80000000 and
    // 256 MB at 0xA0000000. Each mask is the size negated within 40 bits, plus the in-use bit
    // 0x800.
    EXPECT_EQ(p[0], 0x6u);
    EXPECT_EQ(p[1], 0xFF80000800u);
    EXPECT_EQ(p[2], 0x80000006u);
    EXPECT_EQ(p[3], 0xFFE0000800u);
    EXPECT_EQ(p[4], 0xA0000006u);
    EXPECT_EQ(p[5], 0xFFF0000800u);
    EXPECT_EQ(p[7], 0u) << "three pairs in use";
    // The address space still reaches 4 GB although RAM ends at page 0xB0000.
    EXPECT_EQ(GetGuestPhyAddrSpacePages(), 0x100000u);
}

TEST_F(Mtrrs, AddRangeBuildsTheMaskFromTheSize)
{
    Init(0x1000);
    ASSERT_TRUE(MtrrAddRange(0, 0xC0000, 0x40000, UC));
    u32 type;
    EXPECT_EQ(MtrrGetMemType(0xBFFFF, &type), 0u) << "below the range: no match";
    EXPECT_EQ(MtrrGetMemType(0xC0000, &type), 1u);
    EXPECT_EQ(type, UC);
    EXPECT_EQ(MtrrGetMemType(0xFFFFF, &type), 1u);
    EXPECT_EQ(type, UC);
    // Every pair used: the next range is refused.
    u32 added = 0;
    while (MtrrAddRange(0, 0x200000 + added * 0x1000, 0x1000, WB))
        added++;
    // Two pairs were already taken, one by the 16 MB of RAM and one by the range added above.
    EXPECT_EQ(added, MTRR_VAR_COUNT - 2u);
}

// Overlapping variable ranges, fixed ranges switched off, and MTRRs off.
TEST_F(Mtrrs, OverlapsFollowThePrecedence)
{
    struct {
        const char* name;
        u32 first, second;   // the types of two ranges over the same 16 MB
        u32 type;
    } const cases[] = {
        {"WB and UC", WB, UC, UC}, {"UC and WB", UC, WB, UC}, {"WB and WT", WB, WT, WT}, {"WT and WB", WT, WB, WT},
        {"WC and WC", WC, WC, WC}, {"WB and WC: undefined, uncached", WB, WC, UC},
        {"WP and WT: undefined, uncached", WP, WT, UC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Init(0x1000);
        GUEST_MSR_STORE& s = Store();
        // Drops the RAM range Init created, so that the two ranges added below are the only ones
        // that can match.
        for (u64& pair : s.IA32_MTRR_PHYS)
            pair = 0;
        s.IA32_MTRR_DEF_TYPE = 0x800 | WB;   // fixed ranges off
        ASSERT_TRUE(MtrrAddRange(0, 0x1000, 0x1000, c.first));
        // Covers just the first 0x400 pages of the first range: page 0x1200 lies in both, page
        // 0x1800 only in the first.
        ASSERT_TRUE(MtrrAddRange(0, 0x1000, 0x400, c.second));
        u32 type;
        EXPECT_EQ(MtrrGetMemType(0x1200, &type), 1u);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(ManualType(s, 0x1200000), c.type);
        EXPECT_EQ(MtrrGetMemType(0x1800, &type), 1u);
        EXPECT_EQ(type, c.first);
        EXPECT_EQ(MtrrGetMemType(0x10, &type), 0u) << "fixed ranges off: the default";
        EXPECT_EQ(type, WB);
    }
    Store().IA32_MTRR_DEF_TYPE = 0x406;
    u32 type;
    EXPECT_EQ(MtrrGetMemType(0x1200, &type), 0u) << "MTRRs off";
    EXPECT_EQ(type, WB);
}

// The effective type of MTRR type and PAT entry type, as the processor
// manual's table gives it.
TEST(MemTypes, PatCombinesWithTheMtrrType)
{
    const u32 pats[] = {UC, UCM, WC, WT, WB, WP};
    // PAT WC gives WC in every row and PAT UC gives UC, while UC_MINUS yields to WC under MTRR
    // types WC and WP.
    const struct {
        u32 mtrr;
        u32 effective[6];   // for the PAT types in the order above
    } table[] = {
        {UC, {UC, UC, WC, UC, UC, UC}}, {WC, {UC, WC, WC, UC, WC, UC}}, {WT, {UC, UC, WC, WT, WT, WP}},
        {WB, {UC, UC, WC, WT, WB, WP}}, {WP, {UC, WC, WC, WT, WP, WP}},
    };
    for (const auto& row : table)
        for (u32 i = 0; i < 6; i++)
            EXPECT_EQ(MemTypeWithPat(row.mtrr, pats[i]), row.effective[i]) << "MTRR " << row.mtrr << " PAT " << pats[i];
}

TEST(MemTypes, LargePagesOnlyOverWholeUnprotectedRamBlocks)
{
    // One entry per page from 0x200 to 0x7FF, three blocks of 512 pages, indexed by the distance
    // from uFirstPage.
    PhyPageInfo info[0x600] = {};
    PhyMemRange range{};
    range.uFirstPage = 0x200;
    range.uLastPage = 0x7FF;
    range.uType = GUEST_PHY_MEM_TYPE_HIGH;
    range.pPageInfo = info;
    range.uSwapStart = PHY_NO_SWAP;
    EXPECT_EQ(PhyMemCanMapLargePage(0x234, &range), 1u);
    // Page 0x407, in the block 0x400 to 0x5FF. Asking about 0x5FF shows that the whole block is
    // examined, not just the page given.
    info[0x400 - 0x200 + 7].uFlags = PHY_PAGE_WRITE_PROTECT;
    EXPECT_EQ(PhyMemCanMapLargePage(0x5FF, &range), 0u) << "one write-protected page";
    EXPECT_EQ(PhyMemCanMapLargePage(0x600, &range), 1u);
    // uLastPage is inclusive, so the block ending at 0x7FF now sticks out by one page.
    range.uLastPage = 0x7FE;
    EXPECT_EQ(PhyMemCanMapLargePage(0x600, &range), 0u) << "crosses the end of the range";
    range.uType = PHY_MEM_TYPE_VGA;
    EXPECT_EQ(PhyMemCanMapLargePage(0x234, &range), 0u);
}

} // namespace
