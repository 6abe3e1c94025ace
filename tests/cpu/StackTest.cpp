// Guest stack operations: the width and room rules of pushes and pops in
// 16-, 32- and 64-bit stacks, and the stack instructions run through the
// decoder. Sequences on a flat 32-bit stack are checked against the CPU
// emulator library; the segment rules it does not model (limits,
// expand-down stacks) follow the processor manual.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstring>
#include <string>
#include <vector>

#include "Diag.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/Cpu-64/StackOps.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

using DcTest::Bytes;
constexpr u64 kGdt = 0x10000;
constexpr u32 GPRS = 8;

class GuestStack : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        SetGdt(kGdt, 0xFF);
    }

    // SS from a descriptor at GDT selector 0x18, with the CPL as RPL.
    void StackSegment(u32 base, u32 limit, u32 access, u32 flags = 0)
    {
        PutDescriptor(kGdt, 0x18, Descriptor(base, limit, access, flags));
        const u16 selector = (u16)(0x18 | GetGuestCpl(VCPU));
        ASSERT_FALSE(Catch([&] { SetSegReg(SEG_SS, selector); }).raised);
    }
    // Real mode on a 16-bit stack (B clear, which real-mode loads keep).
    void RealModeStack(u16 ss)
    {
        StackSegment(0, 0xFFFF, 0x93);
        env.SetMode(DcTest::Mode::Real);
        ASSERT_FALSE(Catch([&] { SetSegReg(SEG_SS, ss); }).raised);
    }

    struct Run {
        bool raised;
        u32 vector, errorCode;
    };
    Run Exec(const char* hex)
    {
        const auto out = env.Execute(Bytes(hex));
        EXPECT_EQ(out.status == 0, out.raised) << hex;
        return {out.raised, out.vector, out.errorCode};
    }

    u64& Gpr(u32 n) { return env.Gpr(n); }
};

TEST_F(GuestStack, SixteenBitStackWrapsAtZero)
{
    env.SetMode(DcTest::Mode::Prot16);
    StackSegment(0x20000, 0xFFFF, 0x93);
    R().rsp = 0x12340000;
    Gpr(0) = 0xBEEF;
    ASSERT_FALSE(Exec("50").raised);                  // push ax
    EXPECT_EQ(R().rsp, 0x1234FFFEu);
    EXPECT_EQ(Peek<u16>(0x2FFFE), 0xBEEFu);

    // The room check at SP = 0 accepts the wrap only with a limit of 64 KB.
    R().rsp = 0;
    EXPECT_EQ(CheckStackPush(2), 1u);
    StackSegment(0x20000, 0x8000, 0x93);
    LogCapture log;
    g_LogLevel = 1;
    EXPECT_EQ(CheckStackPush(2), 0u);
    g_LogLevel = 0;
    EXPECT_TRUE(log.Contains("[CheckStackPush]\tEsp = 0, Limit = 0x8000."));
    const Run r = Exec("50");
    EXPECT_TRUE(r.raised) << "the write's limit check";
    EXPECT_EQ(r.vector, VEC_SS);
    EXPECT_EQ(R().rsp, 0u);
}

TEST_F(GuestStack, ThirtyTwoBitStackWrapsAndKeepsTheUpperHalf)
{
    StackSegment(0x20000, 0xFFFFF, 0x93, 0xC0);
    R().rsp = 0xAAAAAAAA00000002ull;
    Gpr(0) = 0x11223344;
    ASSERT_FALSE(Exec("50").raised);                  // push eax
    EXPECT_EQ(R().rsp, 0xAAAAAAAAFFFFFFFEull);
    EXPECT_EQ(Peek<u32>(0x1FFFE), 0x11223344u) << "base + offset, in 32 bits";
    ASSERT_FALSE(Exec("5B").raised);                  // pop ebx
    EXPECT_EQ(Gpr(3), 0x11223344u);
    EXPECT_EQ(R().rsp, 0xAAAAAAAA00000002ull);
}

TEST_F(GuestStack, SixtyFourBitStackIgnoresTheSegment)
{
    env.SetMode(DcTest::Mode::Long64);
    UsePaging(Paging::Long);
    Map(0x00400000, 0x00800000, GPTE_P | GPTE_RW);
    R().rsp = 0x00401000;
    ASSERT_FALSE(Exec("6A FE").raised);               // push -2: 8 bytes
    EXPECT_EQ(R().rsp, 0x00400FF8u);
    EXPECT_EQ(Peek<u64>(0x00800FF8), ~1ull);
    ASSERT_FALSE(Exec("68 78 56 34 12").raised);      // push imm32: 8 bytes
    EXPECT_EQ(Peek<u64>(0x00800FF0), 0x12345678ull);
    ASSERT_FALSE(Exec("66 6A 05").raised);            // 16-bit operand: 2 bytes
    EXPECT_EQ(R().rsp, 0x00400FEEu);
    EXPECT_EQ(Peek<u16>(0x00800FEE), 5u);

    // A push that leaves canonical space fails the room check; the page
    // fault of an unmapped stack leaves RSP as it was.
    R().rsp = 0xFFFF800000000004ull;
    EXPECT_EQ(CheckStackPush(8), 0u);
    R().rsp = 0x00500000;
    const Run r = Exec("6A 01");
    EXPECT_EQ(r.vector, VEC_PF);
    EXPECT_EQ(r.errorCode, PF_ERR_WRITE);
    EXPECT_EQ(R().rsp, 0x00500000u);
}

TEST_F(GuestStack, ExpandDownRoomRules)
{
    LogCapture log;
    g_LogLevel = 1;
    StackSegment(0x20000, 0x0FFF, 0x97);
    R().rsp = 0x1002;
    EXPECT_EQ(CheckStackPush(2), 1u);
    EXPECT_EQ(CheckStackPush(4), 0u);
    EXPECT_TRUE(log.Contains("[CheckStackPush]\tExpand down segment, out of limit."));
    R().rsp = 0;
    EXPECT_EQ(CheckStackPush(2), 0u);
    EXPECT_TRUE(log.Contains("[CheckStackPush]\tuEsp = 0."));

    // A pop at the top of a 16-bit stack fails, expand-down or up.
    R().rsp = 0xFFFF;
    EXPECT_EQ(CheckStackPop(2), 0u);
    StackSegment(0x20000, 0xFFFF, 0x93);
    EXPECT_EQ(CheckStackPop(2), 0u);
    EXPECT_TRUE(log.Contains("[CheckStackPush]\tSP = expand limit."));
    R().rsp = 0xFFFE;
    EXPECT_EQ(CheckStackPop(2), 1u);
    EXPECT_EQ(CheckStackPop(4), 0u);
    g_LogLevel = 0;

    // A stack about to be entered: the same rules, with the level-0 texts.
    DESCRIPTOR_INFO ss{};
    ss.Descr64[0] = Descriptor(0, 0x0FFF, 0x97);
    GatherDescriptorInfo(&ss);
    EXPECT_EQ(CheckStackPushAt(&ss, 0x1004, 4), 1u);
    EXPECT_EQ(CheckStackPushAt(&ss, 0x1003, 4), 0u);
    EXPECT_TRUE(log.Contains("PANIC@82.4"));
    ss.Descr64[0] &= ~DESCR_PRESENT;
    EXPECT_EQ(CheckStackPushAt(&ss, 0x2000, 4), 0u);
    EXPECT_TRUE(log.Contains("PANIC@82.1"));
}

TEST_F(GuestStack, PrimitivesCheckRoomAndWidth)
{
    StackSegment(0x20000, 0x0FFF, 0x93, 0x40);
    R().rsp = 0x1001;
    const u8 frame[6] = {1, 2, 3, 4, 5, 6};
    Raised r = Catch([&] { PushStack(frame, 6); });    // SP - 1 is above the limit
    EXPECT_EQ(r.vector, VEC_SS);
    EXPECT_EQ(r.errorCode, 0u);
    EXPECT_EQ(R().rsp, 0x1001u);
    R().rsp = 0x0FFE;
    ASSERT_FALSE(Catch([&] { PushStack(frame, 6); }).raised) << "any size";
    EXPECT_EQ(R().rsp, 0x0FF8u);
    u8 back[6] = {};
    ASSERT_FALSE(Catch([&] { PopStack(back, 6); }).raised);
    EXPECT_EQ(std::memcmp(back, frame, 6), 0);
    LogCapture log;
    R().rsp = 0x0FFE;
    r = Catch([&] { PopStack(back, 4); });
    EXPECT_EQ(r.vector, VEC_SS);
    EXPECT_TRUE(log.Contains("PANIC@82.19(4)"));

    auto abort = TestHost::RunCatchingAbort([&] { StackPushRaw(1, 3); });
    EXPECT_EQ(abort.message, "PANIC@82.16(3,4)");
    abort = TestHost::RunCatchingAbort([&] { StackPopRaw(6); });
    EXPECT_EQ(abort.message, "PANIC@82.17(6,4)");
}

TEST_F(GuestStack, PopIntoAnRspAddressUsesTheRspAfterThePop)
{
    Gpr(4) = 0;
    R().rsp = 0x40000;
    Poke<u32>(0x40000, 0xDEADBEEF);
    ASSERT_FALSE(Exec("8F 44 24 08").raised);         // pop dword [esp+8]
    EXPECT_EQ(Peek<u32>(0x40004 + 8), 0xDEADBEEFu);
    EXPECT_EQ(R().rsp, 0x40004u);

    // 16-bit addressing never names rSP.
    R().rsp = 0x40000;
    Gpr(5) = 0x40010;
    Gpr(6) = 0;
    ASSERT_FALSE(Exec("67 8F 02").raised);            // pop dword [bp+si]
    EXPECT_EQ(Peek<u32>(0x0010), 0xDEADBEEFu) << "BP+SI in 16 bits, through DS";

    // A faulting destination puts RSP back.
    StackSegment(0, 0xFFFFF, 0x93, 0xC0);
    PutDescriptor(kGdt, 0x20, Descriptor(0, 0xFF, 0x93));
    ASSERT_FALSE(Catch([&] { SetSegReg(SEG_DS, 0x20); }).raised);
    R().rsp = 0x40000;
    Gpr(3) = 0x1000;
    const Run r = Exec("8F 03");                      // pop dword [ebx]: beyond DS
    EXPECT_EQ(r.vector, VEC_GP);
    EXPECT_EQ(R().rsp, 0x40000u);
}

TEST_F(GuestStack, PushaAndPopaInRealMode)
{
    RealModeStack(0x3000);
    R().rsp = 7;
    Run r = Exec("60");
    EXPECT_EQ(r.vector, VEC_GP);
    EXPECT_EQ(r.errorCode, 0u);
    R().rsp = 8;
    for (u32 i = 0; i < GPRS; i++)
        if (i != 4)
            Gpr(i) = 0x1110 * (i + 1);
    ASSERT_FALSE(Exec("60").raised);
    EXPECT_EQ(R().rsp, 0xFFF8u);
    EXPECT_EQ(Peek<u16>(0x30000 + 0xFFFE), 8u) << "the SP before the instruction";
    EXPECT_EQ(Peek<u16>(0x30000 + 6), 0x1110u);
    EXPECT_EQ(Peek<u16>(0x30000 + 0xFFF8), 0x8880u);

    // POPA discards the fourth value and ends 16 bytes higher.
    for (u32 i = 0; i < GPRS; i++)
        if (i != 4)
            Gpr(i) = 0;
    ASSERT_FALSE(Exec("61").raised);
    EXPECT_EQ(R().rsp, 8u);
    EXPECT_EQ(Gpr(0), 0x1110u);
    EXPECT_EQ(Gpr(7), 0x8880u);
}

TEST_F(GuestStack, LeaveChecksTheFramePointerAgainstTheStack)
{
    env.SetMode(DcTest::Mode::Long64);
    UsePaging(Paging::Long);
    Map(0x00400000, 0x00800000, GPTE_P | GPTE_RW);
    Poke<u64>(0x00800100, 0x1234);
    Gpr(5) = 0x00400100;
    ASSERT_FALSE(Exec("C9").raised);                  // no limit check in 64-bit code
    EXPECT_EQ(R().rsp, 0x00400108u);
    EXPECT_EQ(Gpr(5), 0x1234u);

    // Real mode: a 16-bit stack never fails the check; with SS.B set an
    // EBP of 64 KB or more does.
    UsePaging(Paging::Off);
    env.SetMode(DcTest::Mode::Prot32);
    RealModeStack(0x3000);
    Gpr(5) = 0x12340010;
    EXPECT_FALSE(Exec("C9").raised);
    EXPECT_EQ(R().rsp & 0xFFFF, 0x12u);
    MonStateShare[VCPU].aSegRegDescrs[SEG_SS].Descr64[0] |= DESCR_DB_BIT;
    Gpr(5) = 0x10000;
    const Run r = Exec("66 C9");
    EXPECT_EQ(r.vector, VEC_SS);

    // Protected mode, expand-down SS: a frame pointer at or below the
    // limit faults.
    env.SetMode(DcTest::Mode::Prot32);
    StackSegment(0x20000, 0x0FFF, 0x97, 0x40);
    Gpr(5) = 0x0FFF;
    EXPECT_EQ(Exec("C9").vector, VEC_SS);
}

TEST_F(GuestStack, FlagsThroughTheStack)
{
    // POPF at CPL 3 with IOPL 0 changes neither IOPL nor IF.
    env.SetCpl(3);
    StackSegment(0, 0xFFFFF, 0xF3, 0xC0);
    R().rflags = 0x202;
    R().rsp = 0x40000;
    Poke<u32>(0x40000, 0x3000 | 0x4 | 0x1 | 0x40000);
    ASSERT_FALSE(Exec("9D").raised);
    EXPECT_EQ(R().rflags, 0x40207u) << "CF, PF and AC changed; IF stays, IOPL stays 0";

    // At CPL 0 with a 16-bit operand: IOPL and NT change, never AC or ID.
    env.SetCpl(0);
    StackSegment(0, 0xFFFFF, 0x93, 0xC0);
    R().rflags = 0x2;
    R().rsp = 0x40000;
    Poke<u16>(0x40000, 0x7202);
    ASSERT_FALSE(Exec("66 9D").raised);
    EXPECT_EQ(R().rflags, 0x7202u);
    // A 32-bit POPF changes AC and ID; the 16-bit one cannot reach them.
    R().rflags = 0x2;
    R().rsp = 0x40000;
    Poke<u32>(0x40000, 0x240002);
    ASSERT_FALSE(Exec("9D").raised);
    EXPECT_EQ(R().rflags, 0x240002u);

    // PUSHF in virtual-8086 mode: #GP(0) below IOPL 3; at IOPL 3 the
    // 32-bit image has VM and RF clear.
    env.SetMode(DcTest::Mode::V86);
    ASSERT_FALSE(Catch([&] { SetSegReg(SEG_SS, 0x4000); }).raised);
    R().rsp = 0x100;
    R().rflags = 0x20002 | 0x10000 | 0x1000;
    EXPECT_EQ(Exec("66 9C").vector, VEC_GP);
    EXPECT_EQ(Exec("66 9D").vector, VEC_GP);
    R().rflags = 0x20002 | 0x10000 | 0x3000;
    ASSERT_FALSE(Exec("66 9C").raised);
    EXPECT_EQ(Peek<u32>(0x40000 + 0xFC), 0x3002u);
}

// Instruction sequences on a flat 32-bit stack, run here and through the
// reference, compare every general register and the stack's bytes.
TEST_F(GuestStack, FlatStackInstructionsAgreeWithTheReference)
{
    constexpr u64 kStack = 0x40000;
    constexpr u32 kStackBytes = 0x200;
    const char* const sequences[] = {
        "6A 80",              // push -128
        "66 6A 7F",           // push word 127
        "68 44 33 22 11",     // push imm32
        "54",                 // push esp
        "5C",                 // pop esp
        "8F 44 24 08",        // pop [esp+8]
        "8F 44 24 FC",        // pop [esp-4]
        "60",                 // pusha
        "61",                 // popa
        "66 60",              // pushaw
        "C8 08 00 00",        // enter 8, 0
        "C8 08 00 01",        // enter 8, 1
        "C8 08 00 03",        // enter 8, 3
        "66 C8 04 00 02",     // enter 4, 2 with 16-bit operands
        "C9",                 // leave
        "66 C9",              // leave with a 16-bit operand
        "FF 74 24 04",        // push [esp+4]
    };
    static const int kUcRegs[GPRS] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                      UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    for (const char* hex : sequences) {
        SCOPED_TRACE(hex);
        const std::vector<u8> code = Bytes(hex);
        u64 regs[GPRS] = {0x11, 0x22, 0x33, 0x44, kStack + 0x100, kStack + 0x180, 0x77, 0x88};
        std::vector<u8> stack(kStackBytes);
        for (u32 i = 0; i < kStackBytes; i++)
            stack[i] = (u8)(i * 7);
        Poke(kStack, stack.data(), kStackBytes);
        for (u32 i = 0; i < GPRS; i++)
            Gpr(i) = regs[i];

        uc_engine* uc = nullptr;
        ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), UC_ERR_OK);
        uc_mem_map(uc, 0, 0x100000, UC_PROT_ALL);
        uc_mem_write(uc, kStack, stack.data(), kStackBytes);
        uc_mem_write(uc, 0x1000, code.data(), code.size());
        for (u32 i = 0; i < GPRS; i++)
            uc_reg_write(uc, kUcRegs[i], &regs[i]);
        ASSERT_EQ(uc_emu_start(uc, 0x1000, 0, 0, 1), UC_ERR_OK);

        ASSERT_FALSE(env.Execute(code).raised);
        for (u32 i = 0; i < GPRS; i++) {
            u64 v = 0;
            uc_reg_read(uc, kUcRegs[i], &v);
            EXPECT_EQ(Gpr(i), v) << "register " << i;
        }
        std::vector<u8> ref(kStackBytes);
        uc_mem_read(uc, kStack, ref.data(), kStackBytes);
        EXPECT_EQ(Peek(kStack, kStackBytes), ref);
        uc_close(uc);
    }
}

} // namespace
