// The decoder keeps the guest page it fetches from between instructions.
// Each case runs one instruction from the page, changes what the code's
// linear address means (or what the page cache holds), and runs the next:
// it must come from where the guest now sees its code, not from the page
// kept before the change.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "support/GuestMachine.h"

using namespace Mon;

namespace {

constexpr uint8_t kInc = 0x40, kDec = 0x48;   // INC EAX, DEC EAX in 32-bit code
constexpr uint32_t kStartEax = 5;

class EmCodePage : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        env.SetMode(DcTest::Mode::Prot32);
        R().rflags = 0x2;
    }

    // Runs the instruction at RIP; false when it raised a guest exception.
    bool Step()
    {
        const Raised r = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
        EXPECT_FALSE(r.raised) << "vector " << r.vector;
        return !r.raised;
    }

    void Fill(uint64_t phys, uint8_t op) { Poke(phys, std::vector<uint8_t>(2, op).data(), 2); }
};

struct Change {
    const char* what;
    uint64_t code;         // linear address of the two instructions
    uint64_t first;        // guest-physical page the first one is fetched from (INCs)
    uint64_t second;       // where the second one is then (DECs), 0: still the first page
    std::function<void()> setup, change;
};

TEST_F(EmCodePage, TheNextFetchFollowsEveryChangeOfTheCodePage)
{
    constexpr uint64_t kCode = 0x400000, kPageA = 0x300000, kPageB = 0x310000, kOther = 0x50000;
    const std::vector<Change> cases = {
        {"a CR3 load maps the code elsewhere", kCode, kPageA, kPageB,
         [this] {
             UsePaging(Paging::Legacy);
             Map(kCode, kPageA, GPTE_P | GPTE_RW);
         },
         [this] {
             R().cr3 = NewPage();
             Map(kCode, kPageB, GPTE_P | GPTE_RW);
             LinPhysCacheFlush(VCPU);   // as the load of CR3 does
         }},
        {"paging is turned off", kCode, kPageA, kCode,
         [this] {
             UsePaging(Paging::Legacy);
             Map(kCode, kPageA, GPTE_P | GPTE_RW);
         },
         [this] { UsePaging(Paging::Off); }},
        {"the page cache gives the code's slot to another page", kCode, kCode, 0,
         [this] { UsePaging(Paging::Off); },
         [this] {
             PhyPageCacheFlushVcpu(VCPU);
             Fill(kOther, kDec);
             Peek(kOther, 2);   // maps kOther into the first free slot
         }},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        Fill(c.first, kInc);
        if (c.second)
            Fill(c.second, kDec);
        R().rip = c.code;
        env.Gpr(0) = kStartEax;
        ASSERT_TRUE(Step());
        ASSERT_EQ(env.Gpr(0), kStartEax + 1);
        c.change();
        ASSERT_TRUE(Step());
        EXPECT_EQ((uint32_t)env.Gpr(0), c.second ? kStartEax : kStartEax + 2);
        Fill(c.first, 0);
        if (c.second)
            Fill(c.second, 0);
    }
}

TEST_F(EmCodePage, AnInstructionRewritingTheNextOneOnItsPageIsSeen)
{
    constexpr uint64_t kCode = 0x10000;
    UsePaging(Paging::Off);
    // MOV BYTE [10007h], INC EAX; then DEC EAX, which it overwrites.
    const std::vector<uint8_t> code = {0xC6, 0x05, 0x07, 0x00, 0x01, 0x00, kInc, kDec};
    Poke(kCode, code.data(), (uint32_t)code.size());
    R().rip = kCode;
    env.Gpr(0) = kStartEax;
    ASSERT_TRUE(Step());
    ASSERT_TRUE(Step());
    EXPECT_EQ((uint32_t)env.Gpr(0), kStartEax + 1);
}

// The decoder keeps the records it decoded by address; a record serves a
// later run only while the bytes and the code's mode are the same.
TEST_F(EmCodePage, ARunAtTheSameAddressDecodesWhatIsThereNow)
{
    constexpr uint64_t kCode = 0x1000;   // an IP for 16-bit code as well
    struct Run {
        DcTest::Mode mode;
        std::vector<uint8_t> bytes;
        uint32_t eax;       // after the run, from kStartEax before the first
        uint32_t length;    // RIP's advance
    };
    struct Case {
        const char* what;
        Run first, second;
    };
    const std::vector<Case> cases = {
        {"the same instruction again", {DcTest::Mode::Prot32, {kInc}, kStartEax + 1, 1},
         {DcTest::Mode::Prot32, {kInc}, kStartEax + 2, 1}},
        {"the byte was rewritten", {DcTest::Mode::Prot32, {kInc}, kStartEax + 1, 1},
         {DcTest::Mode::Prot32, {kDec}, kStartEax, 1}},
        {"a longer instruction took its place", {DcTest::Mode::Prot32, {kInc}, kStartEax + 1, 1},
         {DcTest::Mode::Prot32, {0x05, 0x10, 0x00, 0x00, 0x00}, kStartEax + 0x11, 5}},
        {"an immediate byte was rewritten", {DcTest::Mode::Prot32, {0x05, 0x10, 0x00, 0x00, 0x00}, kStartEax + 0x10, 5},
         {DcTest::Mode::Prot32, {0x05, 0x10, 0x00, 0x00, 0x01}, kStartEax + 0x01000020, 5}},
        {"the code became 32-bit", {DcTest::Mode::Prot16, {0xB8, 0x34, 0x12, 0x78, 0x56}, 0x1234, 3},
         {DcTest::Mode::Prot32, {0xB8, 0x34, 0x12, 0x78, 0x56}, 0x56781234, 5}},
        {"the code became 16-bit", {DcTest::Mode::Prot32, {0xB8, 0x34, 0x12, 0x78, 0x56}, 0x56781234, 5},
         {DcTest::Mode::Prot16, {0xB8, 0xCD, 0xAB, 0x78, 0x56}, 0x5678ABCD, 3}},
    };
    UsePaging(Paging::Off);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.Gpr(0) = kStartEax;
        for (const Run* run : {&c.first, &c.second}) {
            env.SetMode(run->mode);
            Poke(kCode, run->bytes.data(), (uint32_t)run->bytes.size());
            R().rip = kCode;
            ASSERT_TRUE(Step());
            EXPECT_EQ((uint32_t)env.Gpr(0), run->eax);
            EXPECT_EQ(R().rip, kCode + run->length);
        }
    }
}

// A record served again keeps its operands but forms its addresses from the
// registers of the run: each case loads from memory that holds its own
// address, so EAX (AX) shows the effective address.
TEST_F(EmCodePage, ARunAgainFormsItsAddressesFromTheRegistersOfNow)
{
    constexpr uint64_t kCode = 0x1000, kData = 0x8000;
    struct Case {
        const char* what;
        DcTest::Mode mode;
        std::vector<uint8_t> bytes;
        uint32_t fixedReg;       // set once to fixedValue
        uint64_t fixedValue;
        uint32_t reg;            // set to values[i] before run i
        uint64_t values[2];
        uint32_t eax[2];
    };
    const std::vector<Case> cases = {
        {"a ModRM base (mov eax,[ebx])", DcTest::Mode::Prot32, {0x8B, 0x03}, 6, 0, 3, {0x8010, 0x8020},
         {0x8010, 0x8020}},
        {"a SIB index (mov eax,[ebx+esi*4+8])", DcTest::Mode::Prot32, {0x8B, 0x44, 0xB3, 0x08}, 3, 0x8000, 6,
         {1, 3}, {0x800C, 0x8014}},
        {"the string source (lodsd)", DcTest::Mode::Prot32, {0xAD}, 3, 0, 6, {0x8030, 0x8040}, {0x8030, 0x8040}},
        {"16-bit base and index (mov ax,[bp+si])", DcTest::Mode::Prot16, {0x8B, 0x02}, 5, 0x8000, 6,
         {0x10, 0x20}, {0x8010, 0x8020}},
    };
    UsePaging(Paging::Off);
    std::vector<uint32_t> data(0x100);
    for (uint32_t i = 0; i < data.size(); i++)
        data[i] = (uint32_t)kData + 4 * i;
    Poke(kData, data.data(), (uint32_t)(data.size() * 4));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.SetMode(c.mode);
        Poke(kCode, c.bytes.data(), (uint32_t)c.bytes.size());
        env.Gpr(c.fixedReg) = c.fixedValue;
        for (int i = 0; i < 2; i++) {
            env.Gpr(c.reg) = c.values[i];
            env.Gpr(0) = 0;
            R().rip = kCode;
            ASSERT_TRUE(Step());
            const uint32_t mask = c.mode == DcTest::Mode::Prot16 ? 0xFFFF : 0xFFFFFFFF;
            EXPECT_EQ((uint32_t)env.Gpr(0) & mask, c.eax[i] & mask) << "run " << i;
        }
    }
}

} // namespace
