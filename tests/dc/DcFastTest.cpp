// The code-pattern fast paths against the instructions they stand for:
// each pattern runs once through the fast path and once instruction by
// instruction through the emulator, from the same state, and must leave
// the same registers, flags, RIP and local-APIC state. Then the cases in
// which the fast path must decline and leave everything to the emulator.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Dc/Dc.h"
#include "Dc/DcInternal.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/TestLapic.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Mode;

namespace {

constexpr u32 RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSI = 6, RDI = 7, R8 = 8;
constexpr u64 CF = RFLAGS_CF, ZF = RFLAGS_ZF;

// The guest's APIC window and its code; the page after the window aliases
// the APIC page too, so that an offset past the page reaches the same
// registers both ways.
constexpr u64 kWindow = 0xFFFFFFFFFFFE0000ull;
constexpr u64 kCode = 0xFFFFF80000100000ull;
constexpr u64 kCodePhys = 0x30000;
constexpr u32 kFast = DC_FLAG_FAST_PATH | DC_FLAG_EMULATED_ACCESS;

// Fixed IPIs: to itself by shorthand, and with shorthand "all including
// self" (bit 19) or "all excluding self" (bits 18-19).
constexpr u64 kSelf = 1u << 18;

struct GuestState {
    u64 gpr[16];
    u64 rip, rflags;
    u64 icr;
    u32 irr[8], isr[8];
    u32 esr;
};

class CodePatterns : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        env.SetMode(Mode::Long64);
        UsePaging(Paging::Long);
        MonState.CpuFeatures.uLeaf1Edx |= 1u << 15;   // CMOV, for child 3
        MonState.CpuFeatures.Masks.FEATURES_MASK |= 1u << 15;
        MonState.SmpData.uVcpuCount = 1;
        MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
        APICInit();
        apic0_ = Apic();
        Map(kWindow, APIC_DEFAULT_BASE, GPTE_P | GPTE_RW);
        Map(kWindow + 0x1000, APIC_DEFAULT_BASE, GPTE_P | GPTE_RW);
        Map(kCode, kCodePhys, GPTE_P | GPTE_RW);
        UseOsType(0x808);
    }
    void TearDown() override
    {
        TestLapic::Clear();
        // The switch follows the OS type and the settings given back.
        MonState.Param.iOsType = osType_.copy;
        g_SystemFlags = settings_.copy;
        DcFastDecodeInit();
        GuestMachine::TearDown();
    }

    APIC_REGISTERS& Apic() { return g_Lapic[VCPU].Registers; }

    void UseOsType(i32 type, const char* settings = "")
    {
        MonState.Param.iOsType = type;
        SystemFlagsSet(settings, (u32)std::strlen(settings));
        DcFastDecodeInit();
    }

    // The case's code at kCode (or at), its registers over distinct values
    // in all others, and the APIC as start-up left it.
    struct Start {
        std::vector<uint8_t> code;
        std::vector<std::pair<u32, u64>> regs = {};
        u64 flags = 0;
        std::function<void(APIC_REGISTERS&)> apic = {};
        u64 at = kCode;
    };
    void Prepare(const Start& s)
    {
        Poke(kCodePhys + (s.at - kCode), s.code.data(), (u32)s.code.size());
        for (u32 n = 0; n < 16; n++)
            if (n != 4)
                env.Gpr(n) = 0x5A5A000000000000ull | (u64)n << 40 | n;
        for (auto [n, v] : s.regs)
            env.Gpr(n) = v;
        R().rflags = 0x2 | s.flags;
        R().rip = s.at;
        Apic() = apic0_;
        if (s.apic)
            s.apic(Apic());
        LinPhysCacheFlush(VCPU);
    }

    GuestState State()
    {
        GuestState g{};
        for (u32 n = 0; n < 16; n++)
            g.gpr[n] = n == 4 ? 0 : env.Gpr(n);
        g.rip = R().rip;
        g.rflags = R().rflags;
        g.icr = Apic().ICR;
        for (u32 i = 0; i < 8; i++) {
            g.irr[i] = Apic().IRR[i];
            g.isr[i] = Apic().ISR[i];
        }
        g.esr = Apic().EsrShadow;
        return g;
    }

    // DcFastEmulate's answer, or ~0 with a failure when it raised.
    u32 Fast(u64 address, u32 flags = kFast, u32 source = DC_FETCH_GUEST)
    {
        u32 result = 0;
        EXPECT_FALSE(Catch([&] { result = DcFastEmulate(VCPU, address, source, flags); }).raised);
        return result;
    }
    void EmulateOne(u32 flags = DC_FLAG_EMULATED_ACCESS)
    {
        LinPhysCacheFlush(VCPU);
        const Raised r = Catch([flags] { EmulateInstruction(EMULATE_REASON_RESTART, flags); });
        ASSERT_FALSE(r.raised) << "vector " << r.vector << " at " << std::hex << R().rip;
    }

private:
    APIC_REGISTERS apic0_{};
    Saved<u32> vcpuCount_{MonState.SmpData.uVcpuCount};
    Saved<u32> platformFlags_{MonState.Param.uPlatformFlags};
    Saved<u32> mpState0_{MonStateShare[0].uVcpuMpState};
    Saved<SystemFlagsStore> settings_{g_SystemFlags};
    Saved<i32> osType_{MonState.Param.iOsType};
};

void ExpectSame(const GuestState& fast, const GuestState& slow)
{
    for (u32 n = 0; n < 16; n++)
        EXPECT_EQ(fast.gpr[n], slow.gpr[n]) << "register " << n;
    EXPECT_EQ(fast.rip, slow.rip);
    EXPECT_EQ(fast.rflags, slow.rflags);
    EXPECT_EQ(fast.icr, slow.icr);
    for (u32 i = 0; i < 8; i++) {
        EXPECT_EQ(fast.irr[i], slow.irr[i]) << "IRR word " << i;
        EXPECT_EQ(fast.isr[i], slow.isr[i]) << "ISR word " << i;
    }
    EXPECT_EQ(fast.esr, slow.esr);
}

void InService(APIC_REGISTERS& r) { r.ISR[0x51 / 32] |= 1u << (0x51 % 32); }

#define BT_ICR "0F BA 24 25 00 03 FE FF 0C 72 F5 "
#define CHILD1 "48 85 F9 74 0F 41 0F BA E8 13 44 89 04 25 00 03 FE FF EB 1F 41 81 C8 00 00 0C 00 44 89 04 25 00 03 FE FF"
#define CHILD2 "89 04 25 10 03 FE FF 89 14 25 00 03 FE FF"
#define CHILD3 "48 85 F9 B8 E1 00 0C 00 B9 E1 00 08 00 0F 45 C1 89 04 25 00 03 FE FF"
#define NOPS " 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90"

TEST_F(CodePatterns, EachPatternLeavesTheStateOfItsInstructionsRunOneByOne)
{
    struct Case {
        const char* name;
        const char* code;
        std::vector<std::pair<u32, u64>> regs;
        u64 flags;
        u32 length;   // where the fast path leaves RIP, and the one-by-one run stops
        void (*apic)(APIC_REGISTERS&) = nullptr;
    } const cases[] = {
        {"MOV [ICR], EDX", "89 14 25 00 03 FE FF", {{RDX, 0xFFFFFFFF00000051 | kSelf}}, 0, 7},
        {"MOV [ICR], EAX", "89 04 25 00 03 FE FF", {{RAX, 0x52 | kSelf}}, 0, 7},
        {"MOV [ICR], ECX", "89 0C 25 00 03 FE FF", {{RCX, 0x53 | kSelf}}, 0, 7},
        {"MOV [ICR], R8D", "44 89 04 25 00 03 FE FF", {{R8, 0x1234567800000054 | kSelf}}, 0, 8},
        {"MOV EAX, [RDX*4 + window] clears RAX's upper half", "8B 04 95 00 00 FE FF",
         {{RDX, 0xF0 / 4}, {RAX, ~0ull}}, 0, 7},
        {"MOV EAX, [RDX*4 + window] past the page reads within it", "8B 04 95 00 00 FE FF",
         {{RDX, (0x1000 + 0xF0) / 4}}, 0, 7},
        {"MOV DWORD [EOI], 0", "C7 04 25 B0 00 FE FF 00 00 00 00", {}, 0, 11, InService},
        {"BT [ICR], 12; JB with the ICR idle", BT_ICR NOPS, {}, CF | ZF, 11},
        {"BT; JB; child 1 not taken: BTS and the ICR write, stopping at the JMP", BT_ICR CHILD1,
         {{RCX, 3}, {RDI, 1}, {R8, 0xFFFFFFFF00080051}}, 0, 11 + 18},
        {"BT; JB; child 1 taken: OR and the ICR write", BT_ICR CHILD1, {{RCX, 2}, {RDI, 1}, {R8, 0xFFFF000000000051}},
         CF, 11 + 35},
        {"BT; JB; child 2: ICR high, then low", BT_ICR CHILD2, {{RAX, 0}, {RDX, 0x55}}, 0, 11 + 14},
        {"BT; JB; child 3 not zero", BT_ICR CHILD3, {{RCX, 3}, {RDI, 1}}, 0, 11 + 23},
        {"BT; JB; child 3 zero", BT_ICR CHILD3, {{RCX, 2}, {RDI, 1}}, 0, 11 + 23},
        {"BT; JB; child 4: MOV [ICR], EDX", BT_ICR "89 14 25 00 03 FE FF" NOPS, {{RDX, 0x56 | kSelf}}, 0, 11 + 7},
        {"MOV ECX, [RSI+RBX]", "8B 0C 1E", {{RSI, kWindow}, {RBX, 0xF0}}, 0, 3},
        {"MOV R9D, [RSI+RBX]", "44 8B 0C 1E", {{RSI, kWindow + 0x30}, {RBX, 0}}, 0, 4},
        {"MOV R10D, [RSI+RBX]", "44 8B 14 1E", {{RSI, 0x80}, {RBX, kWindow}}, 0, 4},
        {"MOV R11D, [RSI+RBX]", "44 8B 1C 1E", {{RSI, kWindow}, {RBX, 0x300}}, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Start s{Bytes(c.code), c.regs, c.flags, c.apic};

        Prepare(s);
        ASSERT_EQ(Fast(kCode), 0u);
        ASSERT_EQ(R().rip, kCode + c.length);
        const GuestState fast = State();

        Prepare(s);
        for (u32 i = 0; i < 8 && R().rip != kCode + c.length; i++)
            EmulateOne();
        ASSERT_EQ(R().rip, kCode + c.length);
        ExpectSame(fast, State());
    }
}

// Nothing matches and nothing changes; the emulator then runs the
// instruction as usual.
TEST_F(CodePatterns, DeclinesWhereItMustNotAct)
{
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* code = "89 14 25 00 03 FE FF";
        u32 flags = kFast;
        u32 source = DC_FETCH_GUEST;
        u64 at = kCode;
        i64 addressDelta = 0;
    };
    const Case cases[] = {
        {"switched off", [this] { UseOsType(0x808, "kernel.fast_emu=0"); }},
        {"another guest OS type", [this] { UseOsType(0x800); }},
        {"OS type 807h has the EOI write alone", [this] { UseOsType(0x807); }},
        {"without the fast-path flag", [] {}, "89 14 25 00 03 FE FF", DC_FLAG_EMULATED_ACCESS},
        {"another fetch source", [] {}, "89 14 25 00 03 FE FF", kFast, DC_FETCH_GUEST_MAPPED},
        {"an address other than RIP", [] {}, "89 14 25 00 03 FE FF", kFast, DC_FETCH_GUEST, kCode, 1},
        {"32-bit code", [] { MonStateShare[VCPU].aSegRegDescrs[SEG_CS].Descr64[0] &= ~DESCR_L_BIT; }},
        // The group's longest pattern (11 bytes) reaches the next page,
        // which is not present.
        {"the group's bytes reach a page not present", [] {}, "89 14 25 00 03 FE FF", kFast, DC_FETCH_GUEST,
         kCode + 0x1000 - 7},
        {"the ICR stays busy", [this] { Apic().ICR |= 1u << 12; }, BT_ICR NOPS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseOsType(0x808);
        const Start s{Bytes(c.code), {{RDX, 0x57 | kSelf}}, 0, nullptr, c.at};
        Prepare(s);
        c.setup();
        const GuestState before = State();
        EXPECT_EQ(Fast(c.at + c.addressDelta, c.flags, c.source), 0xFFFFFFFFu);
        ExpectSame(before, State());
    }
}

TEST_F(CodePatterns, OsType807HasItsEoiWriteDoneAndTheEmulatorTheRest)
{
    UseOsType(0x807);
    Prepare({Bytes("C7 04 25 B0 00 FE FF 00 00 00 00"), {}, 0, InService});
    EXPECT_EQ(Fast(kCode), 0u);
    EXPECT_EQ(R().rip, kCode + 11);
    EXPECT_EQ(Apic().ISR[0x51 / 32], 0u);

    // Declined, the same ICR write still happens through the emulator.
    Prepare({Bytes("89 14 25 00 03 FE FF"), {{RDX, 0x58 | kSelf}}});
    EmulateOne(kFast);
    EXPECT_EQ(R().rip, kCode + 7);
    EXPECT_EQ((u32)Apic().ICR, 0x58 | kSelf);
}

// A busy ICR is polled a bounded number of times; then BT runs as an
// instruction and the guest's own JB loops.
TEST_F(CodePatterns, ABusyIcrEndsThePollAndTheBtRunsAlone)
{
    Prepare({Bytes(BT_ICR NOPS)});
    Apic().ICR |= 1u << 12;
    EmulateOne(kFast);
    EXPECT_EQ(R().rip, kCode + 9);
    EXPECT_EQ(R().rflags & CF, CF);
}

TEST_F(CodePatterns, ThePrintSettingLogsEachPattern)
{
    Saved<u32> print{g_DcPrintInstr};
    g_DcPrintInstr = 1;
    LogCapture log;
    Prepare({Bytes(BT_ICR CHILD2), {{RAX, 0x01000000}, {RDX, 0x59}}});
    EXPECT_EQ(Fast(kCode), 0u);
    EXPECT_TRUE(log.Contains("func_w2k3_sp2_64_bt_d_ICR_0C ICR 0")) << log.Text();
    EXPECT_TRUE(log.Contains("func_w2k3_sp2_64_bt_d_ICR_0C_child2 write ICR LOW 59, HI 1000000")) << log.Text();
}

} // namespace
