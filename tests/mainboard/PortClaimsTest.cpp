// Port claims through the dispatcher: a claim refuses another owner's
// ports and names both owners; an access of a size the claim does not take
// is split into the sizes it takes, or a narrower read is answered from
// the wider element around it; a handler never sees a size it did not
// declare. A seeded random sequence of claims, releases and accesses of
// every size at every alignment is compared with a model.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "mainboard/FabricFixture.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"

using namespace Mon;

namespace {

// Registers behind the claimed ports: an access of size s at a port reads
// or writes the s bytes from that port on. A handler called with a size
// its claim does not take counts a violation.
std::array<uint8_t, 0x10000> g_bytes;
uint32_t g_violations;

struct Sizes {
    uint8_t read, write;
};

IoPortStatus BytesRead(u16 port, u32 size, u64 count, void* data, void* context)
{
    if (count != 1 || !(((Sizes*)context)->read & size))
        g_violations++;
    for (u32 i = 0; i < size; i++)
        ((uint8_t*)data)[i] = g_bytes[(uint16_t)(port + i)];
    return IOPORT_DONE;
}

IoPortStatus BytesWrite(u16 port, u32 size, u64 count, void* data, void* context)
{
    if (count != 1 || !(((Sizes*)context)->write & size))
        g_violations++;
    for (u32 i = 0; i < size; i++)
        g_bytes[(uint16_t)(port + i)] = ((uint8_t*)data)[i];
    return IOPORT_DONE;
}

class PortClaims : public FabricFixture {
protected:
    void SetUp() override
    {
        StartFabric(1);
        IoPortTableReset();
        g_bytes.fill(0);
        g_violations = 0;
    }

    bool Claim(const char* owner, uint16_t first, uint16_t count, Sizes* sizes)
    {
        return IoPortClaimRange(owner, {.uFirst = first, .uCount = count, .uReadSizes = sizes->read,
                                        .uWriteSizes = sizes->write, .uFlags = 0, .pfnRead = BytesRead,
                                        .pfnWrite = BytesWrite, .pContext = sizes});
    }

    static uint32_t Read(uint16_t port, uint32_t size)
    {
        uint32_t v = 0x5A5A5A5A;
        IoPortRead(port, size, &v, 1);
        return v;
    }
};

// A claim over another owner's port is refused whole, the log naming both
// owners and both ranges; the owner's own claims may be replaced; what a
// release gives back may be claimed by another owner.
TEST_F(PortClaims, AnOverlappingClaimIsRefusedAndNamesBothOwners)
{
    Sizes bytes{IOPORT_SIZE_1, IOPORT_SIZE_1};
    ASSERT_TRUE(Claim("uart", 0x3F8, 8, &bytes));
    {
        LogCapture log;
        EXPECT_FALSE(Claim("modem", 0x3FC, 8, &bytes));
        EXPECT_TRUE(log.Contains("[IO] ports 0x3fc-0x403 of modem overlap ports 0x3f8-0x3ff of uart: refused"))
            << log.Text();
    }
    EXPECT_STREQ(IoPortOwnerOf(0x3FC), "uart");
    EXPECT_EQ(IoPortOwnerOf(0x400), nullptr) << "nothing of the refused claim was made";
    EXPECT_EQ(IoPortGetReadHandler(0x400), NULL_READ_HANDLER);

    EXPECT_TRUE(Claim("uart", 0x3F8, 4, &bytes)) << "its owner's own ports";
    IoPortReleaseRange("uart", 0x3FC, 4);
    EXPECT_STREQ(IoPortOwnerOf(0x3FB), "uart");
    EXPECT_EQ(IoPortOwnerOf(0x3FC), nullptr);
    EXPECT_TRUE(Claim("modem", 0x3FC, 8, &bytes));
    IoPortReleaseRange("modem", 0x3F8, 4);
    EXPECT_STREQ(IoPortOwnerOf(0x3F8), "uart") << "another owner's ports are left alone";

    // A range that leaves the port space is refused.
    LogCapture log;
    EXPECT_FALSE(Claim("top", 0xFFFE, 4, &bytes));
    EXPECT_TRUE(log.Contains("[IO] ports 0xfffe+4 of top do not fit the port space: refused")) << log.Text();
}

// A byte-only claim sees a dword as four bytes; a dword-only claim answers
// a byte or word read from the dword around it, drops a narrower write,
// and a word read across two dwords takes a byte from each.
TEST_F(PortClaims, AccessesAreSplitOrJoinedToTheDeclaredSizes)
{
    Sizes bytes{IOPORT_SIZE_1, IOPORT_SIZE_1}, dwords{IOPORT_SIZE_4, IOPORT_SIZE_4};
    ASSERT_TRUE(Claim("bytes", 0x60, 4, &bytes));
    ASSERT_TRUE(Claim("dwords", 0xCF8, 8, &dwords));
    for (uint32_t i = 0; i < 8; i++)
        g_bytes[0xCF8 + i] = (uint8_t)(0x10 + i);
    for (uint32_t i = 0; i < 4; i++)
        g_bytes[0x60 + i] = (uint8_t)(0xA0 + i);

    EXPECT_EQ(Read(0x60, 4), 0xA3A2A1A0u);
    EXPECT_EQ(Read(0x62, 2), 0x5A5AA3A2u);
    EXPECT_EQ(Read(0xCFA, 1), 0x5A5A5A12u);
    EXPECT_EQ(Read(0xCFA, 2), 0x5A5A1312u);
    EXPECT_EQ(Read(0xCFB, 2), 0x5A5A1413u) << "one byte of each dword";
    EXPECT_EQ(Read(0xCFC, 4), 0x17161514u);
    uint32_t value = 0xEEEEEEEE;
    IoPortWrite(0xCF9, 1, &value, 1);
    EXPECT_EQ(g_bytes[0xCF9], 0x11) << "a narrower write is dropped";
    IoPortWrite(0x61, 2, &value, 1);
    EXPECT_EQ(g_bytes[0x61], 0xEE);
    EXPECT_EQ(g_bytes[0x62], 0xEE);
    EXPECT_EQ(g_bytes[0x63], 0xA3);
    EXPECT_EQ(g_violations, 0u);

    // Released, the ports take every size again and read all ones.
    IoPortReleaseOwner("dwords");
    EXPECT_EQ(Read(0xCFA, 1), 0x5A5A5AFFu);
    EXPECT_EQ(IoPortOwnerOf(0xCF8), nullptr);
}

// Random claims over a small window (so that they collide), releases, and
// accesses of every size at every alignment and of short strings, against
// a model of the owners, the sizes and the registers.
TEST_F(PortClaims, ASeededRandomSequenceMatchesTheModel)
{
    constexpr uint16_t kFirst = 0x200, kPorts = 0x40;
    const char* const owners[] = {"alpha", "beta", "gamma", "delta"};
    std::array<const char*, 0x10000> owner{};
    std::array<uint8_t, 0x10000> readSizes{}, writeSizes{}, model{};
    std::vector<Sizes> sizeSets;
    for (uint8_t r = 1; r <= 7; r++)
        for (uint8_t w = 1; w <= 7; w++)
            sizeSets.push_back({r, w});

    std::mt19937 rng(20261216);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    auto smallest = [](uint8_t sizes) { return (uint32_t)(sizes & (uint8_t)-sizes); };

    // One element as the model has it; unclaimed ports take every size.
    std::function<void(uint16_t, uint32_t, uint8_t*, bool)> element = [&](uint16_t p, uint32_t size, uint8_t* d,
                                                                          bool write) {
        const uint8_t sizes = owner[p] ? (write ? writeSizes[p] : readSizes[p]) : 0;
        if (!sizes || (sizes & size)) {
            for (uint32_t i = 0; i < size; i++) {
                if (!owner[p])
                    d[i] = write ? d[i] : 0xFF;
                else if (write)
                    model[(uint16_t)(p + i)] = d[i];
                else
                    d[i] = model[(uint16_t)(p + i)];
            }
            return;
        }
        const uint32_t wide = smallest(sizes);
        if (wide > size) {
            if (write)
                return;
            const uint16_t base = (uint16_t)(p & ~(wide - 1));
            if (p + size <= base + wide) {
                uint8_t e[4];
                if (owner[base] && (readSizes[base] & wide))
                    element(base, wide, e, false);
                else
                    std::memset(e, 0xFF, sizeof e);
                std::memcpy(d, e + (p - base), size);
                return;
            }
        }
        element(p, size / 2, d, write);
        element((uint16_t)(p + size / 2), size / 2, d + size / 2, write);
    };

    uint32_t refused = 0, claimed = 0;
    for (uint32_t step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        const uint32_t action = pick(16);
        if (action == 0) {
            const char* o = owners[pick(4)];
            const uint16_t first = (uint16_t)(kFirst + pick(kPorts));
            const uint16_t count = (uint16_t)(1 + pick(8));
            Sizes* s = &sizeSets[pick(sizeSets.size())];
            std::vector<std::string> others;
            for (uint32_t p = first; p < (uint32_t)first + count; p++)
                if (owner[p] && std::strcmp(owner[p], o) != 0)
                    others.push_back(std::string(" of ") + owner[p] + ": refused");
            LogCapture log;
            const bool ok = Claim(o, first, count, s);
            ASSERT_EQ(ok, others.empty());
            if (!ok) {
                refused++;
                EXPECT_TRUE(log.Contains(std::string(" of ") + o + " overlap ")) << log.Text();
                bool named = false;
                for (const std::string& other : others)
                    named = named || log.Contains(other);
                EXPECT_TRUE(named) << log.Text();
                continue;
            }
            claimed++;
            for (uint32_t p = first; p < (uint32_t)first + count; p++) {
                owner[p] = o;
                readSizes[p] = s->read;
                writeSizes[p] = s->write;
            }
            continue;
        }
        if (action == 1) {
            const char* o = owners[pick(4)];
            const uint16_t first = (uint16_t)(kFirst + pick(kPorts));
            const uint16_t count = (uint16_t)(1 + pick(16));
            IoPortReleaseRange(o, first, count);
            for (uint32_t p = first; p < (uint32_t)first + count; p++)
                if (owner[p] && std::strcmp(owner[p], o) == 0)
                    owner[p] = nullptr;
            continue;
        }
        const uint16_t p = (uint16_t)(kFirst - 4 + pick(kPorts + 8));
        const uint32_t size = 1u << pick(3);
        const uint32_t count = pick(4) == 0 ? 3 : 1;
        std::vector<uint8_t> data(size * count), expect(size * count);
        for (auto& b : data)
            b = (uint8_t)rng();
        expect = data;
        const bool write = pick(2);
        for (uint32_t i = 0; i < count; i++)
            element(p, size, &expect[i * size], write);
        if (write) {
            IoPortWrite(p, size, data.data(), count);
        } else {
            IoPortRead(p, size, data.data(), count);
            ASSERT_EQ(data, expect) << std::hex << "port " << p << " size " << size;
        }
    }
    for (uint32_t p = kFirst - 4; p < kFirst + kPorts + 12; p++) {
        ASSERT_EQ(g_bytes[p], model[p]) << std::hex << p;
        if (owner[p])
            EXPECT_STREQ(IoPortOwnerOf((uint16_t)p), owner[p]) << std::hex << p;
        else
            EXPECT_EQ(IoPortOwnerOf((uint16_t)p), nullptr) << std::hex << p;
    }
    EXPECT_EQ(g_violations, 0u);
    EXPECT_GT(refused, 50u);
    EXPECT_GT(claimed, 50u);
}

} // namespace
