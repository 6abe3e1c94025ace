// MMIO claims through the dispatcher, reached as the guest reaches them
// (guest-physical reads and writes): a claim refuses another owner's bytes
// and names both owners; an access is cut into the sizes a claim declared,
// a narrower read answered from the wider element around it; a handler
// never sees a size or alignment it did not declare; a released claim is
// gone. A seeded random sequence of claims, releases and accesses of every
// size at every alignment is compared with a model.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mmio.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

// Two pages of device registers with no memory behind them.
constexpr u32 kPage = 0xF0000;
constexpr u64 kBase = (u64)kPage * PAGE_SIZE;
constexpr u32 kBytes = 2 * PAGE_SIZE;

// Registers behind the claims: an access of size s reads or writes the s
// bytes from its address. A handler given a size or alignment its claim
// does not take counts a violation.
std::array<uint8_t, kBytes> g_regs;
uint32_t g_violations;
std::vector<std::pair<u64, u32>> g_calls;

struct Sizes {
    uint8_t read, write;
};

void Check(u64 address, u32 size, uint8_t sizes)
{
    g_calls.push_back({address, size});
    if (sizes && (!(sizes & size) || address % size))
        g_violations++;
    if (address < kBase || address + size > kBase + kBytes)
        g_violations++;
}

void RegsRead(u64 address, u32 size, void* data, void* context)
{
    Check(address, size, ((Sizes*)context)->read);
    std::memcpy(data, &g_regs[address - kBase], size);
}

void RegsWrite(u64 address, u32 size, void* data, void* context)
{
    Check(address, size, ((Sizes*)context)->write);
    std::memcpy(&g_regs[address - kBase], data, size);
}

u64 NoHostPage(PhyMemRange*, u32, u64, u32) { return PHY_NO_HOST_PAGE; }

class MmioClaims : public PhyMemFixture {
protected:
    void SetUp() override
    {
        Start({});
        MmioTableReset();
        PhyMemCreateGuestPhyPagesRangeEx(kPage, 2, PHY_MEM_TYPE_HOST_WINDOW, PHY_NO_SWAP, infos_, NoHostPage, nullptr,
                                         0);
        g_regs.fill(0);
        g_violations = 0;
        g_calls.clear();
    }

    bool Claim(const char* owner, u64 base, u64 size, Sizes* sizes)
    {
        return MmioClaimRange(owner, {.uBase = base, .uSize = size, .uReadSizes = sizes->read,
                                      .uWriteSizes = sizes->write, .uKey = IOMEM_TYPE_HOST_WINDOW,
                                      .pfnRead = RegsRead, .pfnWrite = RegsWrite, .pContext = sizes});
    }

    static uint64_t Read(u64 address, u32 size)
    {
        uint64_t v = 0x5A5A5A5A5A5A5A5Aull;
        PhyMemRead(address, size, &v);
        return v;
    }

    PhyPageInfo infos_[2] = {};
};

// A claim over another owner's bytes is refused whole, the log naming both
// owners and both ranges; the owner's own claims may be replaced; a
// released claim reads as nothing and may be taken by another owner.
TEST_F(MmioClaims, AnOverlappingClaimIsRefusedAndNamesBothOwners)
{
    Sizes dwords{MMIO_SIZE_4, MMIO_SIZE_4};
    ASSERT_TRUE(Claim("hpet", kBase, 0x400, &dwords));
    {
        LogCapture log;
        EXPECT_FALSE(Claim("rogue", kBase + 0x3F0, 0x400, &dwords));
        EXPECT_TRUE(log.Contains("[MMIO] 0xf00003f0-0xf00007ef of rogue overlaps 0xf0000000-0xf00003ff of hpet: "
                                 "refused"))
            << log.Text();
    }
    EXPECT_STREQ(MmioOwnerOf(kBase + 0x3F0), "hpet");
    EXPECT_EQ(MmioOwnerOf(kBase + 0x400), nullptr) << "nothing of the refused claim was made";
    g_regs[0x400] = 0x11;
    EXPECT_EQ(Read(kBase + 0x400, 1), 0x5A5A5A5A5A5A5AFFull) << "an unclaimed byte of the page reads all ones";

    EXPECT_TRUE(Claim("hpet", kBase + 0x200, 0x400, &dwords)) << "its owner's own bytes";
    EXPECT_EQ(MmioOwnerOf(kBase), nullptr) << "the claim it met was replaced";
    EXPECT_STREQ(MmioOwnerOf(kBase + 0x5FF), "hpet");
    MmioReleaseOwner("hpet");
    g_regs[0x200] = 0x22;
    EXPECT_EQ(Read(kBase + 0x200, 1), 0x5A5A5A5A5A5A5AFFull) << "the released handler is gone";
    EXPECT_TRUE(Claim("rogue", kBase + 0x3F0, 0x400, &dwords));

    // A range beyond the physical address space is refused.
    LogCapture log;
    EXPECT_FALSE(Claim("top", ~0ull - 0xFFF, 0x2000, &dwords));
    EXPECT_TRUE(log.Contains("of top does not fit the address space: refused")) << log.Text();
}

// A dword-only claim answers a byte or word read from the dword around it,
// takes a qword as two dwords and an unaligned dword as a word of each,
// and drops a narrower write; a byte-only claim sees a qword as eight
// bytes; a claim of any size gets the access whole.
TEST_F(MmioClaims, AccessesAreSplitOrJoinedToTheDeclaredSizes)
{
    Sizes dwords{MMIO_SIZE_4, MMIO_SIZE_4}, bytes{MMIO_SIZE_1, MMIO_SIZE_1}, any{MMIO_SIZES_ANY, MMIO_SIZES_ANY};
    ASSERT_TRUE(Claim("dwords", kBase, 0x10, &dwords));
    ASSERT_TRUE(Claim("bytes", kBase + 0x10, 0x10, &bytes));
    ASSERT_TRUE(Claim("any", kBase + 0x20, 0x20, &any));
    for (uint32_t i = 0; i < 0x40; i++)
        g_regs[i] = (uint8_t)(0x10 + i);

    EXPECT_EQ(Read(kBase + 2, 1), 0x5A5A5A5A5A5A5A12ull);
    EXPECT_EQ(Read(kBase + 2, 2), 0x5A5A5A5A5A5A1312ull);
    EXPECT_EQ(Read(kBase + 2, 4), 0x5A5A5A5A15141312ull) << "a word of each dword";
    EXPECT_EQ(Read(kBase + 8, 8), 0x1F1E1D1C1B1A1918ull);
    g_calls.clear();
    EXPECT_EQ(Read(kBase + 0x10, 8), 0x2726252423222120ull);
    EXPECT_EQ(g_calls.size(), 8u);
    g_calls.clear();
    uint8_t wide[16];
    PhyMemRead(kBase + 0x21, 16, wide);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (std::pair<u64, u32>{kBase + 0x21, 16}));
    EXPECT_EQ(wide[0], 0x31);

    uint64_t value = 0xEEEEEEEEEEEEEEEEull;
    PhyMemWrite(kBase + 1, 1, &value);
    EXPECT_EQ(g_regs[1], 0x11) << "a narrower write is dropped";
    PhyMemWrite(kBase + 4, 8, &value);
    EXPECT_EQ(g_regs[4], 0xEE);
    EXPECT_EQ(g_regs[11], 0xEE);
    EXPECT_EQ(g_regs[12], 0x1C);
    EXPECT_EQ(g_violations, 0u);
}

// A claim switched off leaves the guest's own accesses to the page behind
// it (its page no longer trapped) while the monitor's still reach it; only
// the owner's claim at that base switches, and it traps again when asked.
TEST_F(MmioClaims, AClaimSwitchedOffStopsTrappingAndStillTakesTheMonitorsAccesses)
{
    Sizes any{MMIO_SIZES_ANY, MMIO_SIZES_ANY};
    ASSERT_TRUE(Claim("apic", kBase + PAGE_SIZE, PAGE_SIZE, &any));
    ASSERT_TRUE(Claim("other", kBase, 0x10, &any));
    g_regs[PAGE_SIZE + 4] = 0x44;

    EXPECT_FALSE(MmioSetTrapping("other", kBase + PAGE_SIZE, false)) << "another owner's claim";
    EXPECT_FALSE(MmioSetTrapping("apic", kBase + PAGE_SIZE + 0x10, false)) << "not where its claim starts";
    EXPECT_EQ(PhyMemPageHasArmedHandler(kPage + 1), 1u);

    EXPECT_TRUE(MmioSetTrapping("apic", kBase + PAGE_SIZE, false));
    EXPECT_EQ(PhyMemPageHasArmedHandler(kPage + 1), 0u);
    EXPECT_EQ(PhyMemPageHasArmedHandler(kPage), 1u) << "the other claim's page still traps";
    EXPECT_EQ(Read(kBase + PAGE_SIZE + 4, 1), 0x5A5A5A5A5A5A5A44ull);

    EXPECT_TRUE(MmioSetTrapping("apic", kBase + PAGE_SIZE, true));
    EXPECT_EQ(PhyMemPageHasArmedHandler(kPage + 1), 1u);
    EXPECT_EQ(g_violations, 0u);
}

// Random claims over a small window across the pages' boundary (so that
// they collide and span pages), releases, and accesses of every size at
// every alignment, against a model of the owners, the sizes and the
// registers.
TEST_F(MmioClaims, ASeededRandomSequenceMatchesTheModel)
{
    constexpr u32 kFirst = PAGE_SIZE - 0x40, kWindow = 0x80;
    const char* const owners[] = {"alpha", "beta", "gamma", "delta"};
    struct ModelClaim {
        const char* owner;
        u32 first, last;     // offsets from kBase, inclusive
        Sizes* sizes;
    };
    std::vector<ModelClaim> claims;
    std::array<uint8_t, kBytes> model{};
    std::vector<Sizes> sizeSets;
    for (uint8_t r = 0; r < 16; r++)
        for (uint8_t w = 0; w < 16; w++)
            sizeSets.push_back({r, w});

    std::mt19937 rng(20261216);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    auto smallest = [](uint8_t sizes) { return (uint32_t)(sizes & (uint8_t)-sizes); };

    // One aligned element of a claim as the model has it.
    std::function<void(const ModelClaim&, u32, u32, uint8_t*, bool)> element =
        [&](const ModelClaim& c, u32 at, u32 size, uint8_t* d, bool write) {
            const uint8_t sizes = write ? c.sizes->write : c.sizes->read;
            if (sizes & size) {
                if (write)
                    std::memcpy(&model[at], d, size);
                else
                    std::memcpy(d, &model[at], size);
                return;
            }
            if (sizes & (size - 1)) {
                element(c, at, size / 2, d, write);
                element(c, at + size / 2, size / 2, d + size / 2, write);
                return;
            }
            if (write)
                return;
            const u32 wide = smallest(sizes), base = at & ~(wide - 1);
            uint8_t e[8];
            if (base >= c.first && base + wide - 1 <= c.last)
                element(c, base, wide, e, false);
            else
                std::memset(e, 0xFF, sizeof e);
            std::memcpy(d, e + (at - base), size);
        };
    // An access within one page: each claim it meets gets its part.
    auto access = [&](u32 at, u32 length, uint8_t* d, bool write) {
        if (!write)
            std::memset(d, 0xFF, length);
        for (const ModelClaim& c : claims) {
            const u32 from = std::max(at, c.first), to = std::min(at + length - 1, c.last);
            if (from > to)
                continue;
            const uint8_t sizes = write ? c.sizes->write : c.sizes->read;
            uint8_t* part = d + (from - at);
            if (!sizes) {
                if (write)
                    std::memcpy(&model[from], part, to - from + 1);
                else
                    std::memcpy(part, &model[from], to - from + 1);
                continue;
            }
            for (u32 p = from; p <= to;) {
                u32 size = 8;
                while (size > to - p + 1 || p % size)
                    size /= 2;
                element(c, p, size, d + (p - at), write);
                p += size;
            }
        }
    };

    uint32_t refused = 0, claimed = 0;
    for (uint32_t step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        const uint32_t action = pick(16);
        if (action == 0) {
            const char* o = owners[pick(4)];
            const u32 first = kFirst + pick(kWindow), last = first + pick(24);
            Sizes* s = &sizeSets[pick(sizeSets.size())];
            std::vector<std::string> others;
            for (const ModelClaim& c : claims)
                if (c.first <= last && first <= c.last && std::strcmp(c.owner, o) != 0)
                    others.push_back(std::string(" of ") + c.owner + ": refused");
            LogCapture log;
            const bool ok = Claim(o, kBase + first, last - first + 1, s);
            ASSERT_EQ(ok, others.empty());
            if (!ok) {
                refused++;
                EXPECT_TRUE(log.Contains(std::string(" of ") + o + " overlaps ")) << log.Text();
                bool named = false;
                for (const std::string& other : others)
                    named = named || log.Contains(other);
                EXPECT_TRUE(named) << log.Text();
                continue;
            }
            claimed++;
            std::erase_if(claims, [&](const ModelClaim& c) {
                return c.first <= last && first <= c.last && std::strcmp(c.owner, o) == 0;
            });
            claims.push_back({o, first, last, s});
            continue;
        }
        if (action == 1) {
            const char* o = owners[pick(4)];
            const u32 first = kFirst + pick(kWindow), last = first + pick(16);
            MmioReleaseRange(o, kBase + first, last - first + 1);
            std::erase_if(claims, [&](const ModelClaim& c) {
                return c.first <= last && first <= c.last && std::strcmp(c.owner, o) == 0;
            });
            continue;
        }
        // Every length up to a qword, and a 16-byte operand now and then,
        // kept within one page.
        const u32 length = pick(8) == 0 ? 16 : 1 + pick(8);
        u32 at = kFirst - 8 + pick(kWindow + 16);
        if (at / PAGE_SIZE != (at + length - 1) / PAGE_SIZE)
            at = PAGE_SIZE;
        std::vector<uint8_t> data(length), expect;
        for (auto& b : data)
            b = (uint8_t)rng();
        expect = data;
        const bool write = pick(2);
        access(at, length, expect.data(), write);
        if (write) {
            PhyMemWrite(kBase + at, length, data.data());
        } else {
            PhyMemRead(kBase + at, length, data.data());
            ASSERT_EQ(data, expect) << std::hex << "offset " << at << " length " << length;
        }
    }
    for (u32 at = kFirst - 8; at < kFirst + kWindow + 32; at++) {
        ASSERT_EQ(g_regs[at], model[at]) << std::hex << at;
        const char* expect = nullptr;
        for (const ModelClaim& c : claims)
            if (c.first <= at && at <= c.last)
                expect = c.owner;
        if (expect)
            EXPECT_STREQ(MmioOwnerOf(kBase + at), expect) << std::hex << at;
        else
            EXPECT_EQ(MmioOwnerOf(kBase + at), nullptr) << std::hex << at;
    }
    EXPECT_EQ(g_violations, 0u);
    EXPECT_GT(refused, 50u);
    EXPECT_GT(claimed, 50u);
}

} // namespace
