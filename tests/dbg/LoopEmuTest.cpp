// Loop emulation: the decision of each mode as a VCPU's mode class and
// CR3 change, and guest programs run under each hardware-assisted back end
// with loop emulation on, which must give the stream they give without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorState.h"
#include "Core/Paging/SystemFlags.h"
#include "Dbg/LoopEmu.h"
#include "Emulation/IoPorts.h"
#include "dc/DcTestEnv.h"
#include "support/DebugPort.h"
#include "support/LogCapture.h"
#include "support/LongModeStream.h"
#include "support/Saved.h"
#include "support/GuestRegs.h"
#include "vtx/HvtGuestProgram.h"

extern "C" const uint8_t GuestLongModeStretches[], GuestLongModeStretchesEnd[];

namespace {

using namespace Mon;
using DcTest::Mode;

// Chooses the mode and count as the settings text would.
void UseLoopEmulation(uint32_t mode, uint32_t icnt)
{
    const std::string text = "kernel.emulation_loop=" + std::to_string(mode) +
                             "\nkernel.emu_loop_icnt=" + std::to_string(icnt) + "\n";
    SystemFlagsSet(text.c_str(), (u32)text.size());
    AtomicAnd32(&MonState.MonPendingWork, ~MON_WORK_LOOP_EMULATION);
    LoopEmuInit();
}

class LoopEmuDecision : public ::testing::Test {
protected:
    DcTest::Env env{Mode::Real};
    Saved<SystemFlagsStore> flags_{g_SystemFlags};
    Saved<volatile u32> work_{MonState.MonPendingWork};
    Saved<LoopEmuState> loopEmu_{g_LoopEmu};

    void Enter(Mode mode, uint32_t cpl)
    {
        env.SetMode(mode);
        env.SetCpl(cpl);
    }
};

TEST_F(LoopEmuDecision, ModeClassOfEachCpuMode)
{
    struct Case {
        Mode mode;
        uint32_t cpl, expected;
    };
    const Case cases[] = {
        {Mode::Real, 0, 4},   {Mode::V86, 3, 5},      {Mode::Prot32, 0, 0},   {Mode::Prot16, 3, 3},
        {Mode::Prot32, 2, 2}, {Mode::Compat32, 1, 9}, {Mode::Long64, 0, 12}, {Mode::Long64, 3, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << (int)c.mode << " CPL " << c.cpl);
        Enter(c.mode, c.cpl);
        EXPECT_EQ(LoopEmuModeClass(DcTest::VCPU), c.expected);
    }
}

// Each step changes the VCPU's mode or CR3 and asks; the answers follow the
// mode's triggers, and a decision holds until the next change.
TEST_F(LoopEmuDecision, TriggersOfEachMode)
{
    struct Step {
        Mode mode;
        uint32_t cpl;
        uint64_t cr3;
        uint32_t expected;
    };
    struct Case {
        uint32_t loopMode;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // Every change of class starts it, also one back to real mode.
        {2, {{Mode::Real, 0, 0, 0}, {Mode::Prot32, 0, 0, 1}, {Mode::Prot32, 0, 0, 1}, {Mode::Real, 0, 0, 1}}},
        // CPL 2 in protected, compatibility and 64-bit code; again only
        // after the class changed away and back.
        {18,
         {{Mode::Prot32, 0, 0, 0},
          {Mode::Prot32, 2, 0, 1},
          {Mode::Prot32, 2, 0, 1},
          {Mode::Prot32, 0, 0, 0},
          {Mode::Prot32, 2, 0, 1},
          {Mode::Long64, 1, 0, 0},
          {Mode::Compat32, 2, 0, 1},
          {Mode::Long64, 2, 0, 1},
          {Mode::V86, 3, 0, 0}}},
        // Class 13, 64-bit code at CPL 1, and no other.
        {45, {{Mode::Compat32, 1, 0, 0}, {Mode::Long64, 1, 0, 1}, {Mode::Long64, 1, 0, 1}, {Mode::Long64, 0, 0, 0}}},
        // Class 5, virtual-8086 mode.
        {37, {{Mode::Prot32, 0, 0, 0}, {Mode::V86, 3, 0, 1}, {Mode::Prot32, 3, 0, 0}}},
        // CR3 changes only; a change of mode alone keeps the decision.
        {3,
         {{Mode::Prot32, 0, 0, 0}, {Mode::Prot32, 0, 0x1000, 1}, {Mode::Prot32, 3, 0x1000, 1},
          {Mode::Prot32, 0, 0x2000, 1}}},
        // Off, and values that name no trigger.
        {0, {{Mode::Prot32, 0, 0x1000, 0}, {Mode::Long64, 3, 0x2000, 0}}},
        {15, {{Mode::Prot32, 0, 0x1000, 0}, {Mode::Long64, 3, 0x2000, 0}}},
        {20, {{Mode::Prot32, 0, 0x1000, 0}, {Mode::Long64, 0, 0x2000, 0}}},
        {64, {{Mode::Prot32, 0, 0x1000, 0}, {Mode::Long64, 0, 0x2000, 0}}},
        // Always, from the first question on.
        {1, {{Mode::Real, 0, 0, 1}, {Mode::Prot32, 0, 0x1000, 1}}},
    };
    for (const Case& c : cases) {
        Enter(Mode::Real, 0);
        TestRegs::Of(DcTest::VCPU).cr3 = 0;
        UseLoopEmulation(c.loopMode, 0);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(::testing::Message() << "mode " << c.loopMode << " step " << i);
            Enter(s.mode, s.cpl);
            TestRegs::Of(DcTest::VCPU).cr3 = s.cr3;
            EXPECT_EQ(LoopEmuCheck(), s.expected);
        }
    }
}

// A trigger refills the count; a VCPU whose count ran out emulates no more
// until the next trigger.
TEST_F(LoopEmuDecision, ATriggerRefillsTheCount)
{
    Enter(Mode::Prot32, 0);
    UseLoopEmulation(3, 5);
    g_LoopEmu.Vcpu[DcTest::VCPU].uRemaining = 0;
    EXPECT_EQ(LoopEmuCheck(), 0u);
    TestRegs::Of(DcTest::VCPU).cr3 = 0x3000;
    EXPECT_EQ(LoopEmuCheck(), 1u);
    EXPECT_EQ(g_LoopEmu.Vcpu[DcTest::VCPU].uRemaining, 5u);
}

TEST_F(LoopEmuDecision, OnlyAChosenModeTurnsTheRunLoopsQuestionOnAndWarns)
{
    for (uint32_t mode : {0u, 1u, 15u, 40u}) {
        SCOPED_TRACE(mode);
        LogCapture log;
        UseLoopEmulation(mode, 7);
        EXPECT_EQ(g_LoopEmu.uMode, mode);
        EXPECT_EQ((MonState.MonPendingWork & MON_WORK_LOOP_EMULATION) != 0, mode != 0);
        char warning[160];
        std::snprintf(warning, sizeof warning, "Loop emulation mode (0x%x, icnt=0x7) is enabled", mode);
        EXPECT_EQ(log.Contains(warning), mode != 0);
    }
}

// The real-to-long-mode program (real mode, protected mode at CPL 0, long
// mode with paging, compatibility mode, 64-bit code at CPL 3) under a
// hardware-assisted back end, with loop emulation in each mode: the stream
// is the one the emulator alone gives, and the instructions loop emulation
// ran are those its triggers and count allow.
struct GuestCase {
    uint32_t mode, icnt;
    enum { None, Some, Exactly, MultipleOf } steps;
    uint32_t n;
};

std::vector<GuestCase> GuestCases()
{
    // The program passes through classes 4, 0, 12, 8 and 15.
    std::vector<GuestCase> cases = {
        {1, 0, GuestCase::Some, 0},
        {1, 10, GuestCase::Exactly, 10},
        {2, 0, GuestCase::Some, 0},
        {3, 0, GuestCase::Some, 0},
        {3, 5, GuestCase::MultipleOf, 5},
    };
    for (uint32_t m = 16; m <= 19; m++)
        cases.push_back({m, 0, m == 16 || m == 19 ? GuestCase::Some : GuestCase::None, 0});
    for (uint32_t m = 32; m <= 47; m++)
        cases.push_back({m, 0, m == 32 || m == 40 || m == 44 || m == 47 ? GuestCase::Some : GuestCase::None, 0});
    return cases;
}

std::string GuestCaseName(const ::testing::TestParamInfo<GuestCase>& info)
{
    return "Mode" + std::to_string(info.param.mode) + "Count" + std::to_string(info.param.icnt);
}

template <class BackEnd>
class LoopEmuGuest : public HvtTest::HvtGuestProgram<BackEnd>, public ::testing::WithParamInterface<GuestCase> {
protected:
    Saved<SystemFlagsStore> flags_{g_SystemFlags};
    Saved<volatile u32> work_{MonState.MonPendingWork};
    Saved<LoopEmuState> loopEmu_{g_LoopEmu};

    void RunAndCheck()
    {
        if (!HvtTest::HvtGuestProgram<BackEnd>::ProcessorFollowsPaging())
            GTEST_SKIP() << "the simulated processor does not follow the monitor's shadow tables yet";
        const GuestCase& c = this->GetParam();
        UseLoopEmulation(c.mode, c.icnt);
        DebugPort::Claim(DebugPort::kPort);
        static_cast<uint8_t*>(MonBufGetAddr(HVT_IOPM_MEM, 0))[DebugPort::kPort / 8] |= 1u << (DebugPort::kPort % 8);
        this->Load(GuestLongModeStretches, GuestLongModeStretchesEnd);
        const auto r = this->RunToEnd();
        DebugPort::Release(DebugPort::kPort);
        EXPECT_EQ(r.abortMessage, "");
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.stream, LongModeStretchesStream());
        switch (c.steps) {
        case GuestCase::None:
            EXPECT_EQ(r.loopSteps, 0u);
            break;
        case GuestCase::Some:
            EXPECT_GT(r.loopSteps, 0u);
            break;
        case GuestCase::Exactly:
            EXPECT_EQ(r.loopSteps, c.n);
            break;
        case GuestCase::MultipleOf:
            EXPECT_GT(r.loopSteps, 0u);
            EXPECT_EQ(r.loopSteps % c.n, 0u) << r.loopSteps;
            break;
        }
        // Mode 1 without a count never enters the guest; with one, it
        // does once the count ran out.
        if (c.mode == 1)
            EXPECT_EQ(r.entries == 0, c.icnt == 0) << r.entries << " entries under " << BackEnd::kName;
    }
};

using LoopEmuVtx = LoopEmuGuest<HvtTest::VtxBackEnd>;
using LoopEmuAmdV = LoopEmuGuest<HvtTest::SvmBackEnd>;

TEST_P(LoopEmuVtx, TheProgramGivesItsStream) { RunAndCheck(); }
TEST_P(LoopEmuAmdV, TheProgramGivesItsStream) { RunAndCheck(); }

INSTANTIATE_TEST_SUITE_P(Modes, LoopEmuVtx, ::testing::ValuesIn(GuestCases()), GuestCaseName);
INSTANTIATE_TEST_SUITE_P(Modes, LoopEmuAmdV, ::testing::ValuesIn(GuestCases()), GuestCaseName);

} // namespace
