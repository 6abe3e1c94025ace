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

} // namespace
