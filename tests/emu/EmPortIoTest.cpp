// IN, OUT, INS and OUTS through the decoder and the port table: the I/O
// privilege rule and the TSS permission bitmap, the element size, the
// repeated string forms in both directions, and what a port handler is
// given per call.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Dc/Dc.h"
#include "Emulation/IoPorts.h"
#include "dc/DcTestEnv.h"
#include "support/GuestMachine.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

constexpr uint32_t RAX = 0, RCX = 1, RDX = 2, RSI = 6, RDI = 7;
constexpr uint64_t kTss = 0x10000;
constexpr uint16_t kMapBase = 0x88;
constexpr uint64_t kBuffer = 0x20000;

// Every call a port handler received; reads answer 0x11, 0x12, ... per
// byte in call order.
struct Call {
    uint16_t port;
    uint32_t size;
    uint64_t count;
    uint64_t stringLeft = 0;   // of a write
    bool operator==(const Call&) const = default;
};
std::vector<Call> g_calls;
std::vector<uint8_t> g_written;
uint8_t g_next;

IoPortStatus RecordRead(u16 port, u32 size, u64 count, void* data, void*)
{
    g_calls.push_back({port, size, count});
    for (uint64_t i = 0; i < size * count; i++)
        ((uint8_t*)data)[i] = g_next++;
    return IOPORT_DONE;
}

IoPortStatus RecordWrite(u16 port, u32 size, u64 count, void* data, void*)
{
    g_calls.push_back({port, size, count, IoPortStringLeft()});
    g_written.insert(g_written.end(), (uint8_t*)data, (uint8_t*)data + size * count);
    return IOPORT_DONE;
}

class PortIo : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        UsePaging(Paging::Off);
        MonState.System.Vcpu[VCPU].bAsyncFlag = 0;
        IoPortTableReset();
        g_calls.clear();
        g_written.clear();
        g_next = 0x11;
        // A TSS whose bitmap grants every port but those a test denies.
        std::vector<uint8_t> tss(kMapBase + 0x2000 + 1, 0);
        std::memcpy(&tss[0x66], &kMapBase, 2);
        tss.back() = 0xFF;
        Poke(kTss, tss.data(), (uint32_t)tss.size());
        R().trBase = kTss;
        R().trLimit = kMapBase + 0x2000;
        R().trValid = 1;
    }
    void TearDown() override
    {
        IoPortTableReset();
        GuestMachine::TearDown();
    }

    void Claim(uint16_t port, uint32_t flags = 0)
    {
        IoPortSetReadHandler(RecordRead, port, nullptr, flags);
        IoPortSetWriteHandler(RecordWrite, port, nullptr, flags);
    }
    void Deny(uint16_t port) { Poke<uint8_t>(kTss + kMapBase + port / 8, Peek<uint8_t>(kTss + kMapBase + port / 8) | 1 << (port & 7)); }
    void UserWithoutIopl()
    {
        env.SetCpl(3);
        env.SetIopl(0);
    }
    Env::Outcome Run(const char* hex, uint32_t flags = 0) { return env.Execute(Bytes(hex), flags); }
};

// IN AL,60h and OUT 60h,AL at CPL 3 with IOPL 0: the bitmap decides, and
// a refused access reaches no handler.
TEST_F(PortIo, TheBitmapDecidesAboveIopl)
{
    Claim(0x60);
    UserWithoutIopl();
    auto out = Run("e4 60");
    ASSERT_FALSE(out.raised);
    EXPECT_EQ(env.Gpr(RAX) & 0xFF, 0x11u);
    Deny(0x60);
    for (const char* hex : {"e4 60", "e6 60", "ec", "ee"}) {
        env.Gpr(RDX) = 0x60;
        out = Run(hex);
        EXPECT_TRUE(out.raised) << hex;
        EXPECT_EQ(out.vector, VEC_GP) << hex;
        EXPECT_EQ(out.errorCode, 0u) << hex;
    }
    EXPECT_EQ(g_calls.size(), 1u);
    // With IOPL 3 the bitmap is not consulted; neither is it when the
    // caller already checked the access.
    env.SetIopl(3);
    EXPECT_FALSE(Run("e4 60").raised);
    env.SetIopl(0);
    EXPECT_FALSE(Run("e4 60", DC_FLAG_NO_CHECKS).raised);
    EXPECT_EQ(g_calls.size(), 3u);
}

// A word at port 3FFh needs bit 7 of the byte for 3F8h-3FFh and bit 0 of
// the next one.
TEST_F(PortIo, AWideAccessChecksEveryPortItCovers)
{
    Claim(0x3FF);
    UserWithoutIopl();
    env.Gpr(RDX) = 0x3FF;
    EXPECT_FALSE(Run("66 ed").raised);
    Deny(0x400);
    EXPECT_EQ(Run("66 ed").vector, VEC_GP);
    EXPECT_FALSE(Run("ec").raised) << "a byte at 3FFh does not reach 400h";
}

// TSS shapes a guest can build: each gives the fault the processor gives,
// and none stops the monitor.
TEST_F(PortIo, BadTaskStateRefusesTheAccess)
{
    struct Case {
        const char* what;
        uint64_t limit;
        uint16_t mapBase;
        uint32_t trValid;
        uint32_t vector;
    } cases[] = {
        {"limit below the map base word", 0x66, kMapBase, 1, VEC_GP},
        {"map base at the limit", kMapBase, kMapBase, 1, VEC_GP},
        {"port beyond the map", kMapBase + 4, kMapBase, 1, VEC_GP},
        {"no task register", kMapBase + 0x2000, kMapBase, 0, VEC_GP},
    };
    Claim(0x60);
    UserWithoutIopl();
    for (const Case& c : cases) {
        R().trLimit = c.limit;
        R().trValid = c.trValid;
        Poke<uint16_t>(kTss + 0x66, c.mapBase);
        const auto out = Run("e4 60");
        EXPECT_TRUE(out.raised) << c.what;
        EXPECT_EQ(out.vector, c.vector) << c.what;
        EXPECT_EQ(out.errorCode, 0u) << c.what;
    }
    EXPECT_TRUE(g_calls.empty());
}

// A map base inside the TSS's own fields is legal: the bitmap is read
// wherever it points, and only the limit bounds it.
TEST_F(PortIo, AMapInsideTheTssFieldsIsRead)
{
    Claim(0x60);
    UserWithoutIopl();
    for (uint16_t mapBase : {0x00, 0x40, 0x67}) {
        const uint64_t byte = kTss + mapBase + 0x60 / 8;
        Poke<uint16_t>(kTss + 0x66, mapBase);
        Poke<uint16_t>(byte, 0);
        EXPECT_FALSE(Run("e4 60").raised) << mapBase;
        Poke<uint8_t>(byte, 1);
        const auto out = Run("e4 60");
        EXPECT_TRUE(out.raised) << mapBase;
        EXPECT_EQ(out.vector, VEC_GP) << mapBase;
    }
    EXPECT_EQ(g_calls.size(), 3u);
}

// Virtual-8086 mode consults the bitmap whatever IOPL is.
TEST_F(PortIo, Virtual8086ModeAlwaysConsultsTheBitmap)
{
    Claim(0x60);
    env.SetMode(Mode::V86);
    env.SetIopl(3);
    EXPECT_FALSE(Run("e4 60").raised);
    Deny(0x60);
    EXPECT_EQ(Run("e4 60").vector, VEC_GP);
}

// The element size, and what the rest of RAX keeps.
TEST_F(PortIo, InWritesTheAccumulatorAtItsSize)
{
    Claim(0x70);
    env.SetMode(Mode::Long64);
    struct Case {
        const char* hex;
        uint32_t size;
        uint64_t rax;
    } cases[] = {
        {"e4 70", 1, 0xFFFFFFFFFFFFFF11},
        {"66 e5 70", 2, 0xFFFFFFFFFFFF1211},
        {"e5 70", 4, 0x14131211},
        {"48 e5 70", 4, 0x14131211},      // REX.W still moves 4 bytes
    };
    for (const Case& c : cases) {
        g_next = 0x11;
        g_calls.clear();
        env.Gpr(RAX) = ~0ull;
        ASSERT_FALSE(Run(c.hex).raised) << c.hex;
        EXPECT_EQ(env.Gpr(RAX), c.rax) << c.hex;
        EXPECT_EQ(g_calls, (std::vector<Call>{{0x70, c.size, 1}})) << c.hex;
    }
    env.Gpr(RAX) = 0x1122334455667788;
    ASSERT_FALSE(Run("48 e7 70").raised);
    EXPECT_EQ(g_written, (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55}));
}

// A handler that does not take blocks gets one element a call, however
// long the string; one that takes blocks gets a slice in one call.
TEST_F(PortIo, RepeatedInsGivesBlocksOnlyToHandlersThatTakeThem)
{
    for (uint32_t flags : {0u, IOPORT_BLOCK_TRANSFER}) {
        IoPortTableReset();
        Claim(0x1F0, flags);
        g_calls.clear();
        g_next = 0;
        env.Gpr(RDX) = 0x1F0;
        env.Gpr(RDI) = kBuffer;
        env.Gpr(RCX) = 8;
        R().rip = 0x1000;
        uint32_t runs = 0;
        while (R().rip == 0x1000 && runs < 100) {
            ASSERT_FALSE(Run("f3 66 6d").raised);
            runs++;
        }
        EXPECT_EQ(env.Gpr(RCX), 0u);
        EXPECT_EQ(env.Gpr(RDI), kBuffer + 16);
        std::vector<uint8_t> expected(16);
        for (uint32_t i = 0; i < 16; i++)
            expected[i] = (uint8_t)i;
        EXPECT_EQ(Peek(kBuffer, 16), expected);
        for (const Call& c : g_calls)
            EXPECT_TRUE(flags || c.count == 1) << "count " << c.count;
        if (flags) {
            EXPECT_EQ(g_calls, (std::vector<Call>{{0x1F0, 2, 8}}));
        } else {
            EXPECT_EQ(g_calls.size(), 8u);
        }
    }
}

// REP INSB with RCX 0 completes at once; REP OUTSW with DF set moves one
// word per execution, down, until RCX is 0.
TEST_F(PortIo, RepeatCountsAndDirection)
{
    Claim(0x61);
    env.Gpr(RDX) = 0x61;
    env.Gpr(RCX) = 0;
    R().rip = 0x1000;
    ASSERT_FALSE(Run("f3 6c").raised);
    EXPECT_EQ(R().rip, 0x1002u);
    EXPECT_TRUE(g_calls.empty());

    Poke<uint64_t>(kBuffer, 0x4433221100AABBCC);
    R().rflags |= RFLAGS_DF;
    env.Gpr(RSI) = kBuffer + 4;
    env.Gpr(RCX) = 3;
    R().rip = 0x1000;
    for (uint64_t left = 2; R().rip == 0x1000; left--) {
        ASSERT_FALSE(Run("f3 66 6f").raised);
        EXPECT_EQ(env.Gpr(RCX), left);
        EXPECT_EQ(env.Gpr(RSI), kBuffer + 4 - 2 * (3 - left));
        if (!left)
            break;
    }
    EXPECT_EQ(R().rip, 0x1003u);
    EXPECT_EQ(g_calls, (std::vector<Call>{{0x61, 2, 1, 3}, {0x61, 2, 1, 2}, {0x61, 2, 1, 1}}));
    EXPECT_EQ(g_written, (std::vector<uint8_t>{0x11, 0x22, 0xAA, 0x00, 0xCC, 0xBB}));
}

// A block handler given a long REP OUTSB in slices learns, per slice, how
// much of the string is left from that slice on; a single OUT says 0.
TEST_F(PortIo, EachSliceOfAStringTellsWhatIsLeft)
{
    Claim(0x300, IOPORT_BLOCK_TRANSFER);
    env.Gpr(RDX) = 0x300;
    env.Gpr(RSI) = kBuffer + 0xF00;   // the page ends after 256 bytes
    env.Gpr(RCX) = 1000;
    R().rip = 0x1000;
    for (uint32_t runs = 0; R().rip == 0x1000 && runs < 10; runs++)
        ASSERT_FALSE(Run("f3 6e").raised);
    EXPECT_EQ(g_calls, (std::vector<Call>{{0x300, 1, 256, 1000}, {0x300, 1, 512, 744}, {0x300, 1, 232, 232}}));
    g_calls.clear();
    R().rip = 0x1000;
    ASSERT_FALSE(Run("ee").raised);
    EXPECT_EQ(g_calls, (std::vector<Call>{{0x300, 1, 1, 0}}));
}

// A destination fault is raised before the port is read, with the
// registers as they were.
TEST_F(PortIo, InsFaultsBeforeTheDeviceIsTouched)
{
    UsePaging(Paging::Legacy);
    Map(0x1000, 0x1000, GPTE_P | GPTE_RW);
    Map(kBuffer, kBuffer, GPTE_P);     // read-only
    Claim(0x1F0);
    env.Gpr(RDX) = 0x1F0;
    for (uint64_t linear : {kBuffer, kBuffer + 0x3000}) {
        env.Gpr(RDI) = linear;
        env.Gpr(RCX) = 4;
        const auto out = Run("f3 6d");
        EXPECT_TRUE(out.raised);
        EXPECT_EQ(out.vector, VEC_PF);
        EXPECT_TRUE(out.errorCode & 2) << "a write fault";
        EXPECT_EQ(env.Gpr(RCX), 4u);
        EXPECT_EQ(env.Gpr(RDI), linear);
    }
    EXPECT_TRUE(g_calls.empty());
}

} // namespace
