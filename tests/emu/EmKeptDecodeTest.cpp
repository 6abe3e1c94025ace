// An instruction run again at the same address comes from the decoder's
// kept record, which skips the checks that hold in every mode: those that
// depend on the privilege level or the prefixes must still be made each
// time, against the state the instruction runs under now.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Emulation/Cpu-64/Emulate.h"
#include "support/GuestMachine.h"

using namespace Mon;

namespace {

constexpr uint64_t kCode = 0x10000;

class EmKeptDecode : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        env.SetMode(DcTest::Mode::Prot32);
    }

    // Runs the bytes at kCode once: the vector raised, or -1.
    int RunOnce(const std::vector<uint8_t>& bytes)
    {
        Poke(kCode, bytes.data(), (uint32_t)bytes.size());
        R().rip = kCode;
        const Raised r = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
        return r.raised ? (int)r.vector : -1;
    }
};

struct TwoRuns {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t firstCpl, secondCpl;
    int first, second;   // vector raised each time, -1 none
};

TEST_F(EmKeptDecode, ChecksThatDependOnTheStateAreMadeEachTime)
{
    constexpr int kNone = -1, kUd = 6, kGp = 13;
    const TwoRuns runs[] = {
        {"CLI at CPL 0, then at CPL 3 with IOPL 0", {0xFA}, 0, 3, kNone, kGp},
        {"CLI at CPL 3, then at CPL 0", {0xFA}, 3, 0, kGp, kNone},
        {"LOCK on a register destination", {0xF0, 0x01, 0xD8}, 0, 0, kUd, kUd},
        {"LOCK on a row that takes none", {0xF0, 0x8B, 0x03}, 0, 0, kUd, kUd},
        {"a plain ADD at either level", {0x01, 0xD8}, 0, 3, kNone, kNone},
    };
    for (const TwoRuns& run : runs) {
        env.SetIopl(0);
        env.SetCpl(run.firstCpl);
        R().rflags = 0x202;
        EXPECT_EQ(RunOnce(run.bytes), run.first) << run.what << ": first run";
        env.SetCpl(run.secondCpl);
        R().rflags = 0x202;
        EXPECT_EQ(RunOnce(run.bytes), run.second) << run.what << ": second run, from the kept record";
    }
}

struct AddressCase {
    const char* what;
    DcTest::Mode mode;
    std::vector<uint8_t> bytes;   // LEA into rAX
    uint64_t first, second;       // rAX after the run with each register set
};

// The kept record forms its effective address again from the registers of
// each run: every addressing form, run twice with different registers.
TEST_F(EmKeptDecode, AddressesAreFormedFromTheRegistersOfEachRun)
{
    // RCX, RBX, RSP, RBP, RSI, RDI, R12, R13 of the two runs.
    const uint64_t regs[2][8] = {
        {0x100, 0x2000, 0x7FF0, 0x30, 0x4, 0x8, 0x1000, 0x20},
        {0xFFFFFFF0, 0xFFFF0010, 0x12345678, 0xFFF0, 0x20, 0x40, 0x8000000000ull, 0x100000000ull},
    };
    const uint32_t regNumbers[8] = {1, 3, 4, 5, 6, 7, 12, 13};
    const uint64_t rip = kCode;
    // Flat 32-bit code first, as the fixture starts; real mode last, as it
    // moves CS.
    const AddressCase cases[] = {
        {"lea eax,[ebx+ecx*4-4]", DcTest::Mode::Prot32, {0x8D, 0x44, 0x8B, 0xFC}, 0x23FC, 0xFFFF0000 - 0x34},
        {"lea eax,[ecx*4+12345678h]", DcTest::Mode::Prot32, {0x8D, 0x04, 0x8D, 0x78, 0x56, 0x34, 0x12},
         0x12345A78, 0x12345638},
        {"lea eax,[esp+8]", DcTest::Mode::Prot32, {0x8D, 0x44, 0x24, 0x08}, 0x7FF8, 0x12345680},
        {"lea eax,[ebp+esi*8+1000h]", DcTest::Mode::Prot32, {0x8D, 0x84, 0xF5, 0x00, 0x10, 0x00, 0x00}, 0x1050,
         0x110F0},
        {"lea eax,[12345678h]", DcTest::Mode::Prot32, {0x8D, 0x05, 0x78, 0x56, 0x34, 0x12}, 0x12345678,
         0x12345678},
        {"lea rax,[rip+10h]", DcTest::Mode::Long64, {0x48, 0x8D, 0x05, 0x10, 0x00, 0x00, 0x00}, rip + 0x17,
         rip + 0x17},
        {"lea rax,[r13+r12*4-80h]", DcTest::Mode::Long64, {0x4B, 0x8D, 0x44, 0xA5, 0x80}, 0x4000 + 0x20 - 0x80,
         0x20000000000ull + 0x100000000ull - 0x80},
        {"lea rax,[ebx+ecx] (addr32)", DcTest::Mode::Long64, {0x67, 0x48, 0x8D, 0x04, 0x0B}, 0x2100,
         0xFFFF0000},
        {"lea rax,[rsp]", DcTest::Mode::Long64, {0x48, 0x8D, 0x04, 0x24}, 0x7FF0, 0x12345678},
        {"lea rax,[rbx+rcx*2]", DcTest::Mode::Long64, {0x48, 0x8D, 0x04, 0x4B}, 0x2200,
         0xFFFF0010ull + 0x1FFFFFFE0ull},
        {"lea ax,[bp+si+10h]", DcTest::Mode::Real, {0x8D, 0x42, 0x10}, 0x44, 0x20},
        {"lea ax,[1234h]", DcTest::Mode::Real, {0x8D, 0x06, 0x34, 0x12}, 0x1234, 0x1234},
        {"lea ax,[bx-10h]", DcTest::Mode::Real, {0x8D, 0x87, 0xF0, 0xFF}, 0x1FF0, 0x0000},
        {"lea ax,[bx+di-1]", DcTest::Mode::Real, {0x8D, 0x41, 0xFF}, 0x2007, 0x004F},
    };
    for (const AddressCase& c : cases) {
        if (c.mode == DcTest::Mode::Long64) {
            env.SetMode(c.mode);
            UsePaging(Paging::Long);
            Map(kCode, kCode, GPTE_P | GPTE_RW);
        } else {
            UsePaging(Paging::Off);
            env.SetMode(c.mode);
        }
        if (c.mode == DcTest::Mode::Real)
            env.SetSegment(SEG_CS, (uint16_t)(kCode >> 4), kCode, 0xFFFF);
        Poke(kCode, c.bytes.data(), (uint32_t)c.bytes.size());
        for (int run = 0; run < 2; run++) {
            for (int i = 0; i < 8; i++)
                env.Gpr(regNumbers[i]) = regs[run][i];
            env.Gpr(0) = 0;
            R().rip = c.mode == DcTest::Mode::Real ? 0 : kCode;
            const Raised r = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            ASSERT_FALSE(r.raised) << c.what;
            EXPECT_EQ(env.Gpr(0), run ? c.second : c.first) << c.what << ", run " << run;
        }
    }
}

// A memory operand of the kept record takes the address formed again.
TEST_F(EmKeptDecode, MemoryOperandsTakeTheAddressOfEachRun)
{
    constexpr uint64_t kData = 0x20000;
    Poke(kCode, std::vector<uint8_t>{0x01, 0x44, 0x4B, 0x08}.data(), 4);   // add [ebx+ecx*2+8],eax
    Poke<uint32_t>(kData + 0x08, 100);
    Poke<uint32_t>(kData + 0x28, 200);
    for (uint32_t ecx : {0u, 0x10u}) {
        env.Gpr(0) = 5;
        env.Gpr(1) = ecx;
        env.Gpr(3) = kData;
        R().rip = kCode;
        const Raised r = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
        ASSERT_FALSE(r.raised);
    }
    EXPECT_EQ(Peek<uint32_t>(kData + 0x08), 105u);
    EXPECT_EQ(Peek<uint32_t>(kData + 0x28), 205u);
}

} // namespace
