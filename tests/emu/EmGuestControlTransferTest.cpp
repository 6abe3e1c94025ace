// The control-transfer guest program (tests/guest/ControlTransfer.s), run by
// EmulateInstruction alone from the reset vector as it appears below 1 MB
// (F000:FFF0, segment F000 at 0xF0000). Each checkpoint the guest writes to
// the debug port is recorded with the registers the step is about; the
// whole stream is compared with the one the processor manual's rules give.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "Core/ExceptionEngine.h"
#include "Core/MonitorState.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/IoPorts.h"
#include "support/DebugPort.h"
#include "support/GuestMachine.h"

extern "C" const uint8_t GuestControlTransfer[], GuestControlTransferEnd[];

using namespace Mon;

namespace {

// TF, IF, IOPL, NT and VM: the flags the transfers are about.
constexpr uint32_t kFlagsShown = 0x27300;

struct Checkpoint {
    uint32_t step, ebx;
    uint16_t cs, ss;
    uint32_t esp, flags;
    bool operator==(const Checkpoint&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Checkpoint& c)
{
    return o << std::hex << "{step " << c.step << ", ebx " << c.ebx << ", cs " << c.cs << ", ss " << c.ss << ", esp "
             << c.esp << ", flags " << c.flags << "}";
}

class ControlTransferGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartAtResetVector(GuestControlTransfer, GuestControlTransferEnd, 0);
        IoPortTableReset();
        DebugPort::Claim();
        MonState.CpuFeatures.Masks.CR4_MASK = 0;
        MonState.Vcpu[VCPU].XcrState.Guest = {1, 7};
        Cpu().uDebugFlags = 0;
    }

    void TearDown() override
    {
        IoPortTableReset();
        GuestMachine::TearDown();
    }

    // Runs until the next instruction is HLT or the stream has `last`.
    std::vector<Checkpoint> Run(uint32_t last, uint32_t limit = 20000)
    {
        std::vector<Checkpoint> stream;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < limit; n++) {
            if (AtHlt())
                break;
            const uint32_t before = port.count;
            // The guest's own faults are part of the program, and so are
            // the debug traps its breakpoints request.
            Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            if (Cpu().uDebugFlags & DEBUG_FLAGS_DB_MASK)
                Catch([] { DeliverPendingDebugTrap(VCPU); });
            if (port.count == before)
                continue;
            const MON_STATE_SHARE& s = MonStateShare[VCPU];
            stream.push_back({port.value, (uint32_t)env.Gpr(3), s.aSegRegSels[SEG_CS], s.aSegRegSels[SEG_SS],
                              (uint32_t)R().rsp, (uint32_t)R().rflags & kFlagsShown});
            if (port.value == last)
                break;
        }
        return stream;
    }
};

// Real mode: the stack is SS 0 from reset, SP 0x7000 once set.
const std::vector<Checkpoint> kRealMode = {
    {1, 0, 0xF000, 0, 0, 0},             // the far jump from the reset vector
    {2, 0, 0xF000, 0, 0x6FFA, 0},        // INT 20h: FLAGS, CS, IP pushed
    {3, 0, 0xF000, 0, 0x7000, 0},        // IRET
    {4, 0, 0xF000, 0, 0x6FFC, 0},        // far call: CS, IP
    {5, 0, 0xF000, 0, 0x7000, 0},        // far return to the instruction after the call
    {6, 0, 0xF000, 0, 0x6FFA, 0},        // far call through memory, a word pushed before
    {7, 0, 0xF000, 0, 0x7000, 0},        // RETF 2 pops it
    {8, 0, 0xF000, 0, 0x6FF8, 0},        // 32-bit far call: two 4-byte slots
    {9, 0, 0xF000, 0, 0x7000, 0},
    {10, 0, 0xF000, 0, 0x6FFA, 0},       // divide error: the DIV's own IP
    {11, 0, 0xF000, 0, 0x7000, 0},
};

// Protected mode, from the far jump to 32-bit code.
const std::vector<Checkpoint> kProtectedMode = {
    {12, 0, 0x08, 0x10, 0x9000, 0},
    {13, 0, 0x08, 0x10, 0x9000 - 12, 0},         // same level: EFLAGS, CS, EIP
    {14, 0, 0x08, 0x10, 0x9000, 0},
    {15, 0, 0x08, 0x10, 0x9000 - 16, 0},         // #GP(78h) through a trap gate
    {16, 0, 0x08, 0x10, 0x9000, 0},
    {17, 0, 0x1B, 0x23, 0x8000, 0x3000},         // IRET to ring 3 with IOPL 3
    {18, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},    // INT 30h: SS, ESP, EFLAGS, CS, EIP on the TSS stack
    {19, 0, 0x1B, 0x23, 0x8000, 0x3000},
    {20, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},    // call gate: SS, ESP, the parameter, CS, EIP
    {21, 0, 0x1B, 0x23, 0x8000, 0x3000},         // RETF 4 pops the parameter on the outer stack
    {22, 0, 0x08, 0x10, 0xA000, 0x4000},         // the other task, nested
    {23, 0, 0x1B, 0x23, 0x8000, 0x3000},         // IRET back to the first task
};

// System state at ring 0 (entered through INT 50h, IOPL 3 kept), then
// ring 3 with IOPL 0 under the TSS I/O bitmap.
const std::vector<Checkpoint> kSystemState = {
    {24, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},    // MOV CR4 reads back
    {25, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},    // CLTS, SMSW, LMSW
    {26, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},    // PAE paging on
    {27, 0, 0x08, 0x10, 0x9000 - 20, 0x3000},    // XSETBV, XGETBV
    {28, 0, 0x08, 0x10, 0x9000 - 32, 0x3000},    // the data breakpoint's #DB, after the store
    {29, 0, 0x1B, 0x23, 0x8000, 0},              // OUT granted by the bitmap
    {30, 0, 0x08, 0x10, 0x9000 - 24, 0},         // IN refused: #GP(0)
    {31, 0, 0x1B, 0x23, 0x8000, 0},              // REP INSB from a port nobody claims
};

TEST_F(ControlTransferGuest, RealModeStretchProducesTheExpectedStream)
{
    EXPECT_EQ(Run(11), kRealMode);
}

TEST_F(ControlTransferGuest, WholeProgramProducesTheExpectedStream)
{
    std::vector<Checkpoint> expected = kRealMode;
    expected.insert(expected.end(), kProtectedMode.begin(), kProtectedMode.end());
    expected.insert(expected.end(), kSystemState.begin(), kSystemState.end());
    EXPECT_EQ(Run(31), expected);
}

} // namespace
