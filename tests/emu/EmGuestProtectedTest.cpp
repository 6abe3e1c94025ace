// The protected-mode and long-mode guest programs
// (tests/guest/ProtectedStretches.s, LongModeStretches.s, LegacyTasks.s), run by
// EmulateInstruction alone from the reset vector: segment faults with their
// error codes, the selector instructions, conforming code called from ring
// 3, a stay in virtual-8086 mode, page faults, repeated string instructions
// that fault in the middle of a page crossing and resume; in long mode an
// IST gate, IRETQ, a far return to compatibility mode and a ring-3 stay;
// in legacy protected mode an LDT, a TSS, a call gate and a task switch.
// The stream of (step, EBX) is compared with the one the processor
// manual's rules give.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/IoPorts.h"
#include "support/DebugPort.h"
#include "support/GuestMachine.h"
#include "support/LegacyTasksStream.h"
#include "support/LongModeStream.h"

extern "C" const uint8_t GuestProtectedStretches[], GuestProtectedStretchesEnd[];
extern "C" const uint8_t GuestLongModeStretches[], GuestLongModeStretchesEnd[];
extern "C" const uint8_t GuestLegacyTasks[], GuestLegacyTasksEnd[];

using namespace Mon;

namespace {

struct Checkpoint {
    uint32_t step, ebx;
    bool operator==(const Checkpoint&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Checkpoint& c)
{
    return o << std::hex << "{" << std::dec << c.step << ", 0x" << std::hex << c.ebx << "}";
}

class ProtectedGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        IoPortTableReset();
        DebugPort::Claim();
        Cpu().uDebugFlags = 0;
    }

    void TearDown() override
    {
        IoPortTableReset();
        GuestMachine::TearDown();
    }

    // Runs until the next instruction is HLT; the guest's faults are part
    // of the program.
    std::vector<Checkpoint> Run(const uint8_t* program, const uint8_t* end, uint32_t limit = 50000)
    {
        StartAtResetVector(program, end, 0);
        std::vector<Checkpoint> stream;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < limit && !AtHlt(); n++) {
            const uint32_t before = port.count;
            Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            if (port.count != before)
                stream.push_back({port.value, (uint32_t)env.Gpr(3)});
        }
        return stream;
    }
};

TEST_F(ProtectedGuest, FaultsSelectorsPrivilegeVirtual8086AndStringsFollowTheProcessorsRules)
{
    const std::vector<Checkpoint> expected = {
        {1, 0},
        {2, 0x10},          // PUSH DS, POP ES, MOV from ES
        {3, 0x40},          // #NP: the selector of the descriptor not present
        {4, 0x10},          // DS unchanged by the failed load
        {5, 0},             // #SS(0) beyond the stack segment's limit
        {6, 0x50},          // #TS: the selector of a TSS below 67h bytes
        {7, 0x38},          // SLDT after LLDT
        {8, 0x30},          // STR
        {9, 0x00C0FA00},    // LAR of the ring-3 code segment: P, DPL 3, code, G and D
        {10, 0xFFF},        // LSL of a byte-granular segment
        {11, 2},            // VERR sets ZF for readable code, VERW clears it
        {12, 0x1B},         // conforming code called from ring 3 runs at CPL 3
        {13, 0x23},         // and returns to ring 3
        {14, 0x23},         // the ring-3 CS the interrupt gate saved
        {15, 0xF000},       // CS inside virtual-8086 mode
        {16, 0x20000},      // EFLAGS.VM in the frame the ring-0 gate saved
        {17, 0},            // DS null after leaving virtual-8086 mode
        {18, 0},            // #PF on a read of a page not present
        {19, 0x300010},     // CR2
        {20, 2},            // #PF on a write
        {21, 1},            // REP MOVSB: one fault at the page crossing
        {22, 8},            // ESI ends past the 16 bytes
        {23, 0},            // REPE CMPSB: the copy is whole
        {24, 1},            // REP STOSD backward: one fault at the crossing
        {25, 4},            // EDI went down by 16
        {26, 6},            // REPNE SCASB stopped at the second byte
        {27, 1},            // REP LODSD: one fault at the crossing
        {28, 0xDDCCBBAA},   // and the last element loaded
    };
    EXPECT_EQ(Run(GuestProtectedStretches, GuestProtectedStretchesEnd), expected);
    EXPECT_TRUE(AtHlt());
}

TEST_F(ProtectedGuest, LongModeGatesReturnsAndFaultsFollowTheProcessorsRules)
{
    std::vector<Checkpoint> expected;
    for (const DebugPort::Checkpoint& c : LongModeStretchesStream())
        expected.push_back({c.step, c.observed});
    // A processor with long mode (the fixture's features are restored).
    MonState.CpuFeatures.uExtEdx |= CPUIDX_EDX_LM;
    MonState.CpuFeatures.Masks.uExtEdxMask |= CPUIDX_EDX_LM;
    EXPECT_EQ(Run(GuestLongModeStretches, GuestLongModeStretchesEnd), expected);
    EXPECT_TRUE(AtHlt());
}

TEST_F(ProtectedGuest, LegacySystemDescriptorsGatesAndTasksFollowTheProcessorsRules)
{
    std::vector<Checkpoint> expected;
    for (const DebugPort::Checkpoint& c : LegacyTasksStream())
        expected.push_back({c.step, c.observed});
    EXPECT_EQ(Run(GuestLegacyTasks, GuestLegacyTasksEnd), expected);
    EXPECT_TRUE(AtHlt());
}

} // namespace
