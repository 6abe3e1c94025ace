// The guest back end's register block: the 32-bit layout with whole 80-bit
// x87 registers, and the 64-bit layout of compatibility mode with linear
// RIP and RSP.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/FpuState.h"
#include "Dbg/Debugger.h"
#include "Dbg/GuestDebugger.h"
#include "support/GuestRegs.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

// Checks the register block that `GuestDbgVcpuReadRegisters` builds for one VCPU from state kept
// in several places: the guest frame, the register access layer, the cached segment descriptors
// and the saved FPU area. `SetUp` plants recognizable values in each source, so a wrong offset or
// source shows as a wrong number. Each test then chooses the layout through EFER and the CS
// descriptor, and reads fields from `block` by byte offset.
class GuestDbgRegs : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::BecomeVcpu(0);
        MonState.SmpData.uVcpuCount = 1;
        MonState.Vcpu[0].pGuestFrame = &frame;
        memset(&frame, 0, sizeof frame);
        EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[0];
        // Marks all six segment registers as loaded, so that the descriptors filled in below are
        // the ones in force.
        cpu.uSegSelLoadedMask = cpu.uSegDescrLoadedMask = 0x3F;
        for (u32 s = 0; s < 6; s++) {
            MonStateShare[0].aSegRegDescrs[s] = {};
            // Every segment gets a base of its own, 0x100 to 0x600; CS has 0x200 and SS has 0x300.
            MonStateShare[0].aSegRegDescrs[s].uBase = 0x100 * (s + 1);
            MonStateShare[0].aSegRegDescrs[s].uLimitInBytes = 0xFFFF;
        }
        // With the guest's FPU state not loaded, its registers are those in `g_FxGuestSave`.
        g_FpuGuestStateLoaded[0] = 0;
        // Registers lie 16 bytes apart in the save area but 10 apart in the block. Byte 9 of ST7
        // is 0x70 + 9 + 1 = 0x7A.
        for (u32 i = 0; i < 8; i++)
            for (u32 b = 0; b < 10; b++)
                g_FxGuestSave[0].abBytes[FPU_AREA_ST0 + 16 * i + b] = u8(0x10 * i + b + 1);
        frame.uEax = 0x11111111;
        frame.uR9 = 0x9999;
        TestRegs::Of(0).rip = 0x10;
        TestRegs::Of(0).rsp = 0x20;
    }

    TestRegs::Scope regs;
    // These members put the shared monitor state back when the fixture is destroyed.
    Saved<u32> count{MonState.SmpData.uVcpuCount};
    Saved<std::remove_reference_t<decltype(MonState.Vcpu[0])>> vcpu{MonState.Vcpu[0]};
    Saved<EMULATED_CPU_STATE> cpu{MonState.Emulate.Cpu[0]};
    Saved<FpuSaveArea[MAX_VCPUS]> fpu{g_FxGuestSave};
    Saved<MON_STATE_SHARE> share{MonStateShare[0]};
    GuestSwitchStack frame;
    u8 block[DBG_REGS_SIZE];
};

template <typename T>
T At(const u8* b, u32 off)
{
    T v;
    // Copied bytewise, since a field may lie at an offset not aligned for `T`.
    memcpy(&v, b + off, sizeof v);
    return v;
}

} // namespace

TEST_F(GuestDbgRegs, ProtectedModeBlockCarriesWholeX87Registers)
{
    MonStateShare[0].aSegRegDescrs[SEG_CS].Descr64[0] = DESCR_DB_BIT;
    ASSERT_EQ(GuestDbgVcpuReadRegisters(block, 0), 0);
    EXPECT_EQ(At<u32>(block, 0), 0x11111111u);
    EXPECT_EQ(At<u32>(block, 32), 0x200u + 0x10) << "EIP linear with CS";
    EXPECT_EQ(At<u32>(block, 16), 0x300u + 0x20) << "ESP linear with SS";
    EXPECT_EQ(At<u32>(block, 40), 0x200u) << "CS base";
    for (u32 i = 0; i < 8; i++)
        for (u32 b = 0; b < 10; b++)
            EXPECT_EQ(block[112 + 10 * i + b], u8(0x10 * i + b + 1)) << "ST" << i << " byte " << b;
    // The VCPU count is 1, so index 1 is out of range.
    EXPECT_EQ(GuestDbgVcpuReadRegisters(block, 1), DBG_STATUS_INVALID);
}

TEST_F(GuestDbgRegs, CompatibilityModeUsesTheWideLayoutWithLinearValues)
{
    // `SetUp` left the CS descriptor without its L bit, so long mode being active means
    // compatibility mode here.
    MonState.Emulate.Cpu[0].Efer = EFER_LMA;
    ASSERT_EQ(GuestDbgVcpuReadRegisters(block, 0), 0);
    EXPECT_EQ(At<u64>(block, 0), 0x11111111u);
    EXPECT_EQ(At<u64>(block, 128), 0x210u);
    EXPECT_EQ(At<u64>(block, 56), 0x320u);
    EXPECT_EQ(At<u64>(block, 72), 0x9999u) << "R9";
    EXPECT_EQ(block[264], 0x01);
    EXPECT_EQ(block[264 + 10 * 7 + 9], 0x7A);

    // With the L bit set, CS counts as base 0 even though its cached base is still 0x200.
    MonStateShare[0].aSegRegDescrs[SEG_CS].Descr64[0] = DESCR_L_BIT;
    ASSERT_EQ(GuestDbgVcpuReadRegisters(block, 0), 0);
    EXPECT_EQ(At<u64>(block, 128), 0x10u) << "64-bit code: the register itself";
    EXPECT_EQ(At<u64>(block, 144), 0u) << "CS base 0";
}
