// The integer, shift, move and branch handlers and the emulation entry case
// by case: the edges their rules name (guest OS substitutions of DIV,
// counter widths, branch-target checks, the flags each instruction keeps)
// and the places where the handlers follow the processor rather than a
// literal reading of their rules. The random comparisons with unicorn and
// the processor are in EmSemanticsTest.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Dc/InstrTable.h"
#include "dc/DcTestEnv.h"
#include "support/GuestMachine.h"
#include "support/GuestRegs.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/Saved.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

constexpr u64 CF = RFLAGS_CF, PF = RFLAGS_PF, AF = RFLAGS_AF, ZF = RFLAGS_ZF, SF = RFLAGS_SF, OF = RFLAGS_OF;
constexpr u32 RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSP = 4, RBP = 5, R8 = 8;
constexpr u32 RIP = 16;   // in a case's registers: the RIP it starts at
constexpr u32 NONE = ~0u;

// One instruction on registers: the state before, what it must leave.
struct RegCase {
    const char* name;
    Mode mode;
    const char* bytes;
    std::vector<std::pair<u32, u64>> in;    // registers
    u64 flagsIn;
    std::vector<std::pair<u32, u64>> out;
    u64 flagsMask;                          // flags compared
    u64 flagsOut;
    u32 vector = NONE;                      // the exception raised
    u64 rip = 0;                            // RIP afterwards (0: past the instruction, or on it when raised)
    i32 osType = 0;
};

void PrintTo(const RegCase& c, std::ostream* os) { *os << c.name; }

const RegCase kRegCases[] = {
    // Divide: the substitution for two guest OS types, overflow and widths.
    {"DIV by 1 of 100000h under OS type 802h divides by 100", Mode::Prot32, "F7 F1",
     {{RCX, 1}, {RDX, 0}, {RAX, 0x100000}}, 0, {{RAX, 0x100000 / 100}, {RDX, 0x100000 % 100}}, 0, 0, NONE, 0, 0x802},
    {"the same DIV under another OS type divides by 1", Mode::Prot32, "F7 F1",
     {{RCX, 1}, {RDX, 0}, {RAX, 0x100000}}, 0, {{RAX, 0x100000}, {RDX, 0}}, 0, 0},
    {"DIV by 0 of 2:540BE400h under OS type 803h gives 100000000", Mode::Prot32, "F7 F1",
     {{RCX, 0}, {RDX, 2}, {RAX, 0x540BE400}}, 0, {{RAX, 100000000}, {RDX, 0}}, 0, 0, NONE, 0, 0x803},
    {"DIV of a word by 0 under OS type 802h is #DE", Mode::Prot32, "66 F7 F1",
     {{RCX, 0}, {RDX, 0}, {RAX, 0x100000}}, 0, {}, 0, 0, VEC_DE, 0, 0x802},
    {"DIV with the high half not below the divisor is #DE", Mode::Prot32, "F7 F1",
     {{RCX, 5}, {RDX, 5}, {RAX, 0}}, 0, {}, 0, 0, VEC_DE},
    {"32-bit DIV in 32-bit code clears the upper halves of RAX and RDX", Mode::Prot32, "F7 F1",
     {{RCX, 7}, {RDX, 0xFFFFFFFF00000000}, {RAX, 0xFFFFFFFF00000064}}, 0, {{RAX, 14}, {RDX, 2}}, 0, 0},
    {"IDIV of -128 by -1 (bytes) is #DE", Mode::Prot32, "F6 F9", {{RAX, 0xFF80}, {RCX, 0xFF}}, 0, {}, 0, 0, VEC_DE},
    {"IDIV of AX = FF80h by 1 gives AL = 80h", Mode::Prot32, "F6 F9", {{RAX, 0xFF80}, {RCX, 1}}, 0,
     {{RAX, 0x0080}}, 0, 0},
    {"IDIV with the most negative quotient fits", Mode::Prot32, "66 F7 F9", {{RAX, 0x8000}, {RDX, 0}, {RCX, 0xFFFF}},
     0, {{RAX, 0x8000}, {RDX, 0}}, 0, 0},
    {"IDIV of -32768 by -1 is #DE", Mode::Prot32, "66 F7 F9", {{RAX, 0x8000}, {RDX, 0xFFFF}, {RCX, 0xFFFF}}, 0, {}, 0,
     0, VEC_DE},
    {"IDIV of -32768 by 1 fits", Mode::Prot32, "66 F7 F9", {{RAX, 0x8000}, {RDX, 0xFFFF}, {RCX, 1}}, 0,
     {{RAX, 0x8000}, {RDX, 0}}, 0, 0},
    // Multiply.
    {"IMUL with three operands overflowing 16 bits sets CF and OF", Mode::Prot32, "66 69 C1 00 40",
     {{RCX, 4}}, 0, {{RAX, 0}}, CF | OF, CF | OF},
    {"32-bit MUL stores EDX:EAX zero-extended", Mode::Long64, "F7 E1",
     {{RAX, 0xFFFFFFFF80000000}, {RCX, 4}, {RDX, ~0ull}}, 0, {{RAX, 0}, {RDX, 2}}, CF | OF, CF | OF},
    // Decimal adjust.
    {"AAS of 03h with AF set", Mode::Prot32, "3F", {{RAX, 0x0503}}, AF, {{RAX, 0x030D}}, AF | CF, AF | CF},
    {"DAA of 9Ah", Mode::Prot32, "27", {{RAX, 0x9A}}, 0, {{RAX, 0x00}}, CF | AF | ZF, CF | AF | ZF},
    {"AAM 10 of 9Ch", Mode::Prot32, "D4 0A", {{RAX, 0x9C}}, 0, {{RAX, 0x0F06}}, ZF | SF, 0},
    {"AAM 0 is #DE", Mode::Prot32, "D4 00", {{RAX, 0x9C}}, 0, {}, 0, 0, VEC_DE},
    {"AAD 10 of 0906h", Mode::Prot32, "D5 0A", {{RAX, 0x0906}}, CF | OF | AF, {{RAX, 96}}, CF | OF | AF | ZF, 0},
    // Arithmetic and logic.
    {"ADC of FFh and FFh with CF set", Mode::Prot32, "10 C8", {{RAX, 0xFF}, {RCX, 0xFF}}, CF, {{RAX, 0xFF}},
     CF | AF | OF | ZF, CF | AF},
    {"INC of 7FFFFFFFh sets OF and SF, keeps CF", Mode::Prot32, "40", {{RAX, 0x7FFFFFFF}}, CF, {{RAX, 0x80000000}},
     OF | SF | CF | ZF, OF | SF | CF},
    {"XADD of a register with itself leaves the sum, as the processor does", Mode::Long64, "0F C1 C0",
     {{RAX, 0xFFFFFFFF00000003}}, 0, {{RAX, 6}}, 0, 0},
    {"CMPXCHG mismatch in 64-bit code: EAX zero-extended, destination kept", Mode::Long64, "0F B1 CA",
     {{RAX, 0xFFFFFFFF00000005}, {RDX, 0xFFFFFFFF00000007}, {RCX, 9}}, 0,
     {{RAX, 7}, {RDX, 0xFFFFFFFF00000007}}, ZF, 0},
    {"CMPXCHG mismatch in 32-bit code keeps RAX's upper half", Mode::Prot32, "0F B1 CA",
     {{RAX, 0xFFFFFFFF00000005}, {RDX, 7}, {RCX, 9}}, 0, {{RAX, 0xFFFFFFFF00000007}}, ZF, 0},
    {"CMPXCHG match writes the source", Mode::Prot32, "0F B1 CA", {{RAX, 7}, {RDX, 7}, {RCX, 9}}, 0,
     {{RAX, 7}, {RDX, 9}}, ZF, ZF},
    {"BSF of 0 sets ZF and leaves the destination", Mode::Long64, "0F BC C1", {{RAX, 0x1234}, {RCX, 0}}, 0,
     {{RAX, 0x1234}}, ZF, ZF},
    {"BSR of 12345h", Mode::Long64, "0F BD C1", {{RAX, 0}, {RCX, 0x12345}}, ZF, {{RAX, 16}}, ZF, 0},
    {"BT of a 32-bit register in 64-bit code writes nothing", Mode::Long64, "0F A3 C8",
     {{RAX, 0xFFFFFFFF00000002}, {RCX, 33}}, 0, {{RAX, 0xFFFFFFFF00000002}}, CF, CF},
    {"BTS of a register takes the offset modulo its width", Mode::Prot32, "0F AB C8", {{RAX, 0}, {RCX, 35}}, CF,
     {{RAX, 8}}, CF, 0},
    // Sign extension, flag instructions.
    {"CDQE of 80000000h", Mode::Long64, "48 98", {{RAX, 0x80000000}}, 0, {{RAX, 0xFFFFFFFF80000000}}, 0, 0},
    {"CWDE in 32-bit code writes only EAX", Mode::Prot32, "98", {{RAX, 0xAAAAAAAA00008000}}, 0,
     {{RAX, 0xAAAAAAAAFFFF8000}}, 0, 0},
    {"CQO", Mode::Long64, "48 99", {{RAX, 1ull << 63}, {RDX, 5}}, 0, {{RDX, ~0ull}}, 0, 0},
    {"SAHF never changes OF", Mode::Prot32, "9E", {{RAX, 0xFF00}}, OF, {}, OF | 0xD5, OF | 0xD5},
    {"LAHF copies bit 1, which is always set", Mode::Prot32, "9F", {{RAX, 0}}, CF | ZF, {{RAX, 0x4300}}, 0, 0},
    {"SALC with CF set", Mode::Prot32, "D6", {{RAX, 0x1234}}, CF, {{RAX, 0x12FF}}, 0, 0},
    {"CMC", Mode::Prot32, "F5", {}, CF, {}, CF, 0},
    // Moves.
    {"CMOV with a false condition writes nothing", Mode::Prot32, "0F 44 C1",
     {{RAX, 0xAAAAAAAA11111111}, {RCX, 2}}, 0, {{RAX, 0xAAAAAAAA11111111}}, 0, 0},
    {"CMOV of a 32-bit register in 64-bit code clears its upper half even when false", Mode::Long64, "0F 44 C1",
     {{RAX, 0xAAAAAAAA11111111}, {RCX, 2}}, 0, {{RAX, 0x11111111}}, 0, 0},
    {"MOVZX under a 16-bit operand size writes 16 bits", Mode::Prot32, "66 0F B7 C1",
     {{RAX, 0x12345678}, {RCX, 0xFFFFABCD}}, 0, {{RAX, 0x1234ABCD}}, 0, 0},
    {"MOVZX with REX.W takes a word", Mode::Long64, "48 0F B7 C1", {{RAX, ~0ull}, {RCX, 0xFFFFABCD}}, 0,
     {{RAX, 0xABCD}}, 0, 0},
    {"MOVSXD", Mode::Long64, "48 63 C1", {{RCX, 0x80000001}}, 0, {{RAX, 0xFFFFFFFF80000001}}, 0, 0},
    {"63 without REX.W moves a dword", Mode::Long64, "63 C1", {{RAX, ~0ull}, {RCX, 0x80000001}}, 0,
     {{RAX, 0x80000001}}, 0, 0},
    {"66 63 moves a word", Mode::Long64, "66 63 C1", {{RAX, ~0ull}, {RCX, 0x80000001}}, 0,
     {{RAX, 0xFFFFFFFFFFFF0001}}, 0, 0},
    {"XCHG R8, RAX (90 with REX.B)", Mode::Long64, "49 90", {{RAX, 1}, {R8, 2}}, 0, {{RAX, 2}, {R8, 1}}, 0, 0},
    {"XCHG R8D, EAX zero-extends both", Mode::Long64, "41 90", {{RAX, ~0ull}, {R8, 2ull << 32 | 2}}, 0,
     {{RAX, 2}, {R8, 0xFFFFFFFF}}, 0, 0},
    {"90 alone changes nothing", Mode::Long64, "90", {{RAX, ~0ull}}, 0, {{RAX, ~0ull}}, 0, 0},
    {"LEA with a 32-bit address in 64-bit code: REX.B extends, the sum wraps", Mode::Long64, "67 41 8D 40 10",
     {{R8, 0x12FFFFFFF8}}, 0, {{RAX, 0x8}}, 0, 0},
    // Shifts and rotates.
    {"a count of 32 on a 32-bit operand changes nothing", Mode::Prot32, "C1 E0 20",
     {{RAX, 0xAAAAAAAA80000001}}, OF | CF, {{RAX, 0xAAAAAAAA80000001}}, 0x8D5, OF | CF},
    {"in 64-bit code it still clears the upper half", Mode::Long64, "C1 E0 20", {{RAX, 0xAAAAAAAA80000001}}, OF | CF,
     {{RAX, 0x80000001}}, 0x8D5, OF | CF},
    {"a count of 33 shifts by 1", Mode::Prot32, "C1 E0 21", {{RAX, 0x80000001}}, 0, {{RAX, 2}}, CF | OF, CF | OF},
    {"RCL of a 64-bit register through CF", Mode::Long64, "48 D1 D0", {{RAX, 1ull << 63}}, CF, {{RAX, 1}},
     CF | OF, CF | OF},
    {"ROL by 1 keeps SF, ZF and PF", Mode::Prot32, "D1 C0", {{RAX, 0x40000000}}, ZF | PF, {{RAX, 0x80000000}},
     CF | OF | SF | ZF | PF, OF | ZF | PF},
    // Near branches and loops.
    {"a 16-bit Jcc wraps IP", Mode::Prot16, "74 20", {{RIP, 0xFFF0}}, ZF, {}, 0, 0, NONE, 0x0012},
    {"LOOP with ECX = 0 branches and leaves FFFFFFFFh", Mode::Prot32, "E2 10", {{RCX, 0}}, 0, {{RCX, 0xFFFFFFFF}}, 0,
     0, NONE, 0x1012},
    {"LOOP in 64-bit code counts in RCX", Mode::Long64, "E2 10", {{RCX, 1ull << 32}}, 0, {{RCX, 0xFFFFFFFF}}, 0, 0,
     NONE, 0x1012},
    {"LOOP with an address-size prefix counts in ECX", Mode::Long64, "67 E2 10", {{RCX, 1ull << 32 | 1}}, 0,
     {{RCX, 0}}, 0, 0, NONE, 0x1003},
    {"LOOPNE with ZF set counts and falls through", Mode::Prot32, "E0 10", {{RCX, 5}}, ZF, {{RCX, 4}}, 0, 0, NONE,
     0x1002},
    {"LOOPE with ZF set branches", Mode::Prot32, "E1 10", {{RCX, 5}}, ZF, {{RCX, 4}}, 0, 0, NONE, 0x1012},
    {"JRCXZ tests all of RCX", Mode::Long64, "E3 10", {{RCX, 1ull << 32}}, 0, {}, 0, 0, NONE, 0x1002},
    {"JECXZ tests ECX", Mode::Long64, "67 E3 10", {{RCX, 1ull << 32}}, 0, {}, 0, 0, NONE, 0x1013},
    {"JMP in 32-bit code beyond a CS limit of FFFFh is #GP", Mode::Prot32, "E9 FB EF 00 00", {}, 0, {}, 0, 0, VEC_GP,
     0x1000},
    {"the same JMP in real mode sets EIP", Mode::Real, "66 E9 FA EF 00 00", {}, 0, {}, 0, 0, NONE, 0x10000},
    {"JMP RAX to a non-canonical address is #GP", Mode::Long64, "FF E0", {{RAX, 0x0000800000000000}}, 0, {}, 0, 0,
     VEC_GP, 0x1000},
    {"CALL to a bad target pushes nothing", Mode::Long64, "FF D0", {{RAX, 0x0000800000000000}, {RSP, 0x8000}}, 0,
     {{RSP, 0x8000}}, 0, 0, VEC_GP, 0x1000},
    // Trapping instructions.
    {"UD2", Mode::Prot32, "0F 0B", {}, 0, {}, 0, 0, VEC_UD, 0x1000},
};

class RegisterCases : public ::testing::TestWithParam<RegCase> {};

TEST_P(RegisterCases, LeaveWhatTheProcessorLeaves)
{
    const RegCase& c = GetParam();
    Env env(c.mode);
    Saved<i32> os{MonState.Param.iOsType};
    MonState.Param.iOsType = c.osType;
    Saved<CPU_FEATURES_INFO> features{MonState.CpuFeatures};
    MonState.CpuFeatures.uLeaf1Edx |= 1u << 15;   // CMOV
    MonState.CpuFeatures.Masks.FEATURES_MASK |= 1u << 15;
    if (c.mode == Mode::Prot32 && c.vector == VEC_GP)
        env.SetSegment(SEG_CS, 8, 0, 0xFFFF);
    for (const auto& [n, v] : c.in)
        (n == RIP ? env.R().rip : env.Gpr(n)) = v;
    const u64 start = env.R().rip;
    env.R().rflags = 0x2 | c.flagsIn;
    const std::vector<u8> bytes = Bytes(c.bytes);
    const Env::Outcome out = env.Execute(bytes);
    if (c.vector != NONE) {
        ASSERT_TRUE(out.raised);
        EXPECT_EQ(out.vector, c.vector);
    } else {
        ASSERT_FALSE(out.raised) << "vector " << out.vector;
    }
    for (const auto& [n, v] : c.out)
        EXPECT_EQ(env.Gpr(n), v) << "register " << n;
    EXPECT_EQ(env.R().rflags & c.flagsMask, c.flagsOut);
    EXPECT_EQ(env.R().rip, c.rip ? c.rip : c.vector != NONE ? start : start + bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Em, RegisterCases, ::testing::ValuesIn(kRegCases));

TEST(EmHandlers, MessagesOfTheSubstitutionAndTheChecks)
{
    LogCapture log;
    Env env(Mode::Prot32);
    Saved<i32> os{MonState.Param.iOsType};
    MonState.Param.iOsType = 0x802;
    env.Gpr(RCX) = 1;
    env.Gpr(RAX) = 0x7D000000;
    env.Gpr(RDX) = 0;
    env.Execute(Bytes("F7 F1"));
    EXPECT_TRUE(log.Contains("[Div32]\t#DE in win 95 (cs =")) << log.Text();

    env.SetSegment(SEG_CS, 8, 0, 0xFFFF);
    env.Execute(Bytes("E9 FB EF 00 00"));
    EXPECT_TRUE(log.Contains("PANIC@67.1(")) << "a log line, not an abort";
    env.SetMode(Mode::Long64);
    env.Gpr(RAX) = 0x0000800000000000;
    env.Execute(Bytes("FF E0"));
    EXPECT_TRUE(log.Contains("PANIC@67.2("));

    // Without CMOV for the guest, CMOVcc is #UD.
    Saved<CPU_FEATURES_INFO> features{MonState.CpuFeatures};
    MonState.CpuFeatures.uLeaf1Edx |= 1u << 15;
    MonState.CpuFeatures.Masks.FEATURES_MASK &= ~(1u << 15);
    Saved<i32> level{g_LogLevel};
    g_LogLevel = 1;
    const Env::Outcome out = env.Execute(Bytes("0F 44 C1"));
    EXPECT_TRUE(out.raised);
    EXPECT_EQ(out.vector, (u32)VEC_UD);
    EXPECT_TRUE(log.Contains("cmov is not supported by CPU ("));
}

namespace {

// The host offers the feature bit of word; the guest's mask takes it away
// or lets it through.
void OfferFeature(DcFeatureWord word, u32 bit, bool toGuest)
{
    CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    u32 mask = word == DC_CPUID_1_EDX ? f.Masks.FEATURES_MASK
               : word == DC_CPUID_1_ECX ? f.Masks.EXT_FEATURES_MASK
                                        : f.Masks.uExtEdxMask;
    mask = toGuest ? mask | bit : mask & ~bit;
    if (word == DC_CPUID_1_EDX) {
        f.uLeaf1Edx |= bit;
        f.Masks.FEATURES_MASK = mask;
    } else if (word == DC_CPUID_1_ECX) {
        f.uLeaf1Ecx |= bit;
        f.Masks.EXT_FEATURES_MASK = mask;
    } else {
        f.uExtEdx |= bit;
        f.Masks.uExtEdxMask = mask;
    }
}

} // namespace

// A row that names a CPUID feature is #UD, with its row's log line and
// before its handler does anything, when the guest's CPUID lacks the
// feature; with it, the instruction runs.
TEST(EmHandlers, RowsWithACpuidFeatureNeedItInTheGuestsCpuid)
{
    struct Case {
        const char* what;
        const char* bytes;
        DcFeatureWord word;
        u32 bit;
        const char* refused;
        bool runs;   // with the feature: runs without a fault in this fixture
    };
    const Case cases[] = {
        {"CMOVE", "0F 44 C1", DC_CPUID_1_EDX, 1u << 15, "cmov is not supported by CPU (", true},
        {"POPCNT", "F3 0F B8 C1", DC_CPUID_1_ECX, 1u << 23, "[Em_POPCNT_func] POPCNT not supported -> #UD(", true},
        {"CLFLUSH", "0F AE 38", DC_CPUID_1_EDX, 1u << 19, "[CLFLUSH] Generated #UD because command is not supported",
         true},
        {"RDRAND", "0F C7 F0", DC_CPUID_1_ECX, 1u << 30, "[Rdrand] Not supported by CPU -> #UD", false},
        {"FEMMS", "0F 0E", DC_CPUID_X1_EDX, 1u << 31, "[AmdCheckException]\t\tAMD 3DNow! not supported! (", false},
    };
    Env env(Mode::Prot32);
    Saved<CPU_FEATURES_INFO> features{MonState.CpuFeatures};
    Saved<i32> level{g_LogLevel};
    g_LogLevel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OfferFeature(c.word, c.bit, false);
        env.Gpr(RAX) = 0x1000;
        env.Gpr(RCX) = 0xF0F0;
        LogCapture log;
        const Env::Outcome out = env.Execute(Bytes(c.bytes));
        EXPECT_TRUE(out.raised);
        EXPECT_EQ(out.vector, (u32)VEC_UD);
        EXPECT_TRUE(log.Contains(c.refused)) << log.Text();
        EXPECT_EQ(env.Gpr(RAX), 0x1000u) << "the handler did not run";

        OfferFeature(c.word, c.bit, true);
        if (c.runs) {
            const Env::Outcome ran = env.Execute(Bytes(c.bytes));
            EXPECT_FALSE(ran.raised) << ran.vector;
        }
    }
}

TEST(EmHandlers, SoftwareInterruptsAreDelivered)
{
    struct {
        const char* bytes;
        u64 flags;
        u32 vector;       // NONE: nothing delivered
    } const cases[] = {
        {"CD 21", 0, 0x21}, {"CC", 0, 3}, {"F1", 0, 1}, {"CE", OF, 4}, {"CE", 0, NONE},
    };
    Env env(Mode::Prot32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const EmulationCalls& calls = g_EmulationCalls[DcTest::VCPU];
        const u32 before = calls.uDeliverCount;
        env.R().rflags = 0x2 | c.flags;
        env.R().rip = 0x1000;
        const Env::Outcome out = env.Execute(Bytes(c.bytes));
        EXPECT_FALSE(out.raised);
        if (c.vector == NONE) {
            EXPECT_EQ(calls.uDeliverCount, before);
            continue;
        }
        ASSERT_EQ(calls.uDeliverCount, before + 1);
        EXPECT_EQ(calls.uDeliverVector, c.vector);
        EXPECT_EQ(calls.bDeliverSoftware, 1u);
        // This VCPU has no IDT: the delivery ends in a triple fault, which
        // delivers nothing and leaves RIP at the instruction.
        EXPECT_EQ(env.R().rip, 0x1000u);
    }
}

// --- the emulation entry ---------------------------------------------------------------------

class EmulationEntry : public GuestMachine {
protected:
    // The run loop's emulation of the instruction at the guest's RIP.
    Raised Emulate(u32 flags = 0)
    {
        LinPhysCacheFlush(VCPU);
        return Catch([flags] { EmulateInstruction(EMULATE_REASON_RESTART, flags); });
    }
};

// The instruction is fetched at its linear address, CS base + RIP wrapping
// at 4 GB outside 64-bit code: CMC placed there runs. Not present there,
// the fetch raises its own #PF.
TEST_F(EmulationEntry, FetchesAtTheLinearRipAndRaisesTheFetchFault)
{
    struct {
        Mode mode;
        Paging paging;
        u64 csBase, rip, linear;
        bool lBit = false;
    } const cases[] = {
        {Mode::Long64, Paging::Long, 0x12340000, 0xFFFF800000001000, 0xFFFF800000001000},   // the base plays no part
        {Mode::Prot32, Paging::Legacy, 0xFFFF0000, 0x10010, 0x10},                          // wraps at 4 GB
        {Mode::Prot32, Paging::Legacy, 0xFFFF0000, 0x10010, 0x10, true},   // CS.L outside long mode is ignored
        {Mode::Real, Paging::Off, 0xF0000, 0xFFF0, 0xFFFF0},
    };
    constexpr u64 kCodePage = 0x30000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linear);
        UsePaging(Paging::Off);
        env.SetMode(c.mode);
        u64 phys = c.linear;
        if (c.paging != Paging::Off) {
            UsePaging(c.paging);
            Map(c.linear & ~0xFFFull, kCodePage, GPTE_P | GPTE_RW);
            phys = kCodePage | (c.linear & 0xFFF);
        }
        env.SetSegment(SEG_CS, 0xF000, c.csBase);
        if (c.lBit)
            MonStateShare[VCPU].aSegRegDescrs[SEG_CS].Descr64[0] |= DESCR_L_BIT;
        Poke<u8>(phys, 0xF5);
        R().rip = c.rip;
        R().rflags = 0x2;
        EXPECT_FALSE(Emulate().raised);
        EXPECT_EQ(R().rip, c.rip + 1);
        EXPECT_EQ(R().rflags & CF, CF);
        if (c.paging == Paging::Off)
            continue;

        SetEntry(c.linear, 1, 0);
        R().rip = c.rip;
        const Raised r = Emulate();
        EXPECT_TRUE(r.raised);
        EXPECT_EQ(r.vector, (u32)VEC_PF);
        EXPECT_EQ(R().cr2, c.linear) << "the fetch's own fault";
        EXPECT_EQ(R().rip, c.rip) << "RIP unchanged";
    }
}

// The failure report dumps the bytes the decoder fetched: the guest's
// address is never read as a monitor address.
TEST_F(EmulationEntry, AnUndefinedOpcodeIsUdAndItsBytesAreReported)
{
    LogCapture log;
    std::vector<u8> code(16, 0x0F);   // 0F 0F ...: not in the tables
    Poke(R().rip, code.data(), (u32)code.size());
    const Raised r = Emulate();
    EXPECT_EQ(r.vector, (u32)VEC_UD);
    EXPECT_EQ(R().rip, 0x1000u);
    EXPECT_TRUE(log.Contains("[Dc] FAILED(5)")) << log.Text();
    EXPECT_TRUE(log.Contains(": 0f 0f 0f 0f")) << log.Text();
}

TEST_F(EmulationEntry, UnderAmdVTheCapturedBytesAreDecoded)
{
    Saved<VMCB*> vmcbPointer{g_apVmcb[VCPU]};
    static VMCB vmcb;
    vmcb = {};
    vmcb.Ctrl.uNumBytesFetched = 2;
    vmcb.Ctrl.abGuestInstrBytes[0] = 0x31;   // XOR EAX, EAX
    vmcb.Ctrl.abGuestInstrBytes[1] = 0xC0;
    g_apVmcb[VCPU] = &vmcb;
    // The guest's own bytes at RIP are an undefined opcode. Written before
    // the VCPU claims AMD-V: a page fetched from the host on the way would
    // switch off hardware virtualisation that this fixture never set up.
    Poke<u16>(R().rip, 0xFFFF);
    VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_SVM;
    env.Gpr(RAX) = 5;
    EXPECT_FALSE(Emulate(DC_FLAG_FAST_PATH).raised);
    VcpuExecFlags[VCPU].uFlags = 0;
    EXPECT_EQ(env.Gpr(RAX), 0u);
    EXPECT_EQ(R().rip, 0x1002u);
}

// --- memory forms --------------------------------------------------------------------------------

class MemoryCases : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        UsePaging(Paging::Off);
        env.SetMode(Mode::Prot32);
    }
    Raised Run(const char* bytes)
    {
        Raised r;
        const Env::Outcome out = env.Execute(Bytes(bytes));
        r.raised = out.raised;
        r.vector = out.vector;
        r.errorCode = out.errorCode;
        return r;
    }
};

TEST_F(MemoryCases, XlatWithSixteenBitAddressesWraps)
{
    env.SetSegment(SEG_DS, 0x2000, 0x20000);
    Poke<u8>(0x20001, 0x5A);
    env.Gpr(RBX) = 0xFFFF;
    env.Gpr(RAX) = 2;
    ASSERT_FALSE(Run("67 D7").raised);
    EXPECT_EQ(env.Gpr(RAX) & 0xFF, 0x5Au);
}

TEST_F(MemoryCases, BitOffsetsOfMemoryOperands)
{
    // An immediate offset stays within the operand: bit 4 of the word.
    Poke<u16>(0x20000, 0x0010);
    env.Gpr(RBX) = 0x20000;
    ASSERT_FALSE(Run("66 0F BA 23 14").raised);   // BT word [EBX], 20
    EXPECT_TRUE(env.R().rflags & CF);
    // A register offset of -1 sets bit 31 of the dword 4 bytes below.
    Poke<u32>(0x20000, 0);
    env.Gpr(RBX) = 0x20004;
    env.Gpr(RCX) = 0xFFFFFFFF;
    ASSERT_FALSE(Run("0F AB 0B").raised);         // BTS [EBX], ECX
    EXPECT_EQ(Peek<u32>(0x20000), 0x80000000u);
    EXPECT_EQ(Peek<u32>(0x20004), 0u);
}

TEST_F(MemoryCases, Cmpxchg8b)
{
    Poke<u64>(0x20000, 0x1111111122222222);
    env.Gpr(RBX) = 0x20000;
    env.Gpr(RAX) = 0xAAAAAAAA00000001;
    env.Gpr(RDX) = 0xAAAAAAAA00000002;
    env.R().rflags = 0x2 | ZF | CF | OF;
    // A mismatch loads EDX:EAX and clears ZF only.
    ASSERT_FALSE(Run("0F C7 0B").raised);
    EXPECT_EQ(env.Gpr(RAX), 0xAAAAAAAA22222222u);
    EXPECT_EQ(env.Gpr(RDX), 0xAAAAAAAA11111111u);
    EXPECT_EQ(env.R().rflags, 0x2 | CF | OF);
    // A match stores ECX:EBX, even under a 16-bit operand size.
    env.Gpr(RCX) = 0x33333333;
    ASSERT_FALSE(Run("66 F0 0F C7 0B").raised);
    EXPECT_EQ(Peek<u64>(0x20000), 0x3333333300020000u);
    EXPECT_TRUE(env.R().rflags & ZF);
    // In 64-bit code a mismatch writes EAX and EDX zero-extended.
    env.SetMode(Mode::Long64);
    UsePaging(Paging::Long);
    Map(0x20000, 0x20000, GPTE_P | GPTE_RW);
    env.Gpr(RAX) = ~0ull;
    env.Gpr(RDX) = ~0ull;
    ASSERT_FALSE(Run("0F C7 0B").raised);
    EXPECT_EQ(env.Gpr(RAX), 0x00020000u);
    EXPECT_EQ(env.Gpr(RDX), 0x33333333u);
}

TEST_F(MemoryCases, ALockedWriteOutsideGuestRamCompletes)
{
    // Memory that takes no compare-exchange: the locked ADD ends (a plain
    // write, dropped there) instead of retrying for ever.
    env.Gpr(RBX) = 0xF0000000;
    env.Gpr(RAX) = 1;
    EXPECT_FALSE(Run("F0 01 03").raised);
    EXPECT_EQ(env.R().rip, 0x1003u);
}

// LOCK is allowed only on the read-modify-write instructions with a memory
// destination; anywhere else it is #UD before anything is written.
TEST_F(MemoryCases, LockWhereTheProcessorRefusesItIsUndefined)
{
    struct Case {
        const char* bytes;
        bool undefined;
    } const cases[] = {
        {"F0 89 03", true},      // MOV [EBX], EAX
        {"F0 8B 03", true},      // MOV EAX, [EBX]
        {"F0 C7 03 01 00 00 00", true},   // MOV dword [EBX], 1
        {"F0 8D 03", true},      // LEA EAX, [EBX]
        {"F0 90", true},         // NOP
        {"F0 01 D8", true},      // ADD EAX, EBX: no memory operand
        {"F0 01 03", false},     // ADD [EBX], EAX
        {"F0 87 03", false},     // XCHG [EBX], EAX
    };
    for (const Case& c : cases) {
        Poke<u32>(0x20000, 0x100);
        env.Gpr(RBX) = 0x20000;
        env.Gpr(RAX) = 0x5A;
        env.R().rip = 0x1000;
        const Raised r = Run(c.bytes);
        EXPECT_EQ(r.raised, c.undefined) << c.bytes;
        if (c.undefined) {
            EXPECT_EQ(r.vector, VEC_UD) << c.bytes;
            EXPECT_EQ(Peek<u32>(0x20000), 0x100u) << c.bytes;
            EXPECT_EQ(env.Gpr(RAX), 0x5Au) << c.bytes;
            EXPECT_EQ(env.R().rip, 0x1000u) << c.bytes;
        }
    }
}

// ENTER with a 32-bit operand size on a 16-bit stack pushes the whole old
// EBP but walks the display and writes the new frame pointer as BP, the
// upper halves of EBP and ESP untouched.
TEST_F(MemoryCases, EnterOnASixteenBitStackWritesOnlyBp)
{
    constexpr u64 kSs = 0x30000;
    struct Case {
        const char* bytes;
        u64 ebp, esp;
        u64 wantEbp, wantEsp;
        std::vector<std::pair<u64, u32>> stack;   // offset in SS, dword
    } const cases[] = {
        {"C8 08 00 00", 0x12345678, 0xAAAA0100, 0x123400FC, 0xAAAA00F4, {{0xFC, 0x12345678}}},
        {"C8 08 00 01", 0x12345678, 0x00000100, 0x123400FC, 0x000000F0, {{0xFC, 0x12345678}, {0xF8, 0xFC}}},
        // Level 2 copies the dword at BP-4, found with 16-bit arithmetic.
        {"C8 00 00 02", 0xBEEF0080, 0x00000100, 0xBEEF00FC, 0x000000F4,
         {{0xFC, 0xBEEF0080}, {0xF8, 0xCAFEF00D}, {0xF4, 0xFC}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        env.SetSegment(SEG_SS, 0x10, kSs, 0xFFFF);
        MonStateShare[VCPU].aSegRegDescrs[SEG_SS].Descr64[0] &= ~DESCR_DB_BIT;
        Poke<u32>(kSs + 0x7C, 0xCAFEF00D);
        env.Gpr(RBP) = c.ebp;
        env.Gpr(RSP) = c.esp;
        ASSERT_FALSE(Run(c.bytes).raised);
        EXPECT_EQ(env.Gpr(RBP), c.wantEbp);
        EXPECT_EQ(env.Gpr(RSP), c.wantEsp);
        for (const auto& [offset, value] : c.stack)
            EXPECT_EQ(Peek<u32>(kSs + offset), value) << offset;
    }
}

// A shift or rotate whose count masks to 0 changes nothing, but the
// processor still accesses a memory destination with its write checks, so
// that a limit, a read-only segment or a read-only page faults as with any
// other count.
TEST_F(MemoryCases, AZeroCountShiftStillAccessesItsMemoryOperand)
{
    constexpr u32 RSI = 6;
    struct Case {
        const char* bytes;
        u64 cl;
    };
    // Word forms at DS:FFFF: the count is an immediate or CL, masked to 0.
    const Case words[] = {
        {"C1 04 80", 0},          // ROL word [SI], 80h
        {"D3 24", 0x20},          // SHL word [SI], CL
        {"D3 3C", 0},             // SAR word [SI], CL
        {"0F A4 04 20", 0},       // SHLD [SI], AX, 20h
        {"0F AD 04", 0x40},       // SHRD [SI], AX, CL
    };
    env.SetMode(Mode::Real);
    env.SetSegment(SEG_DS, 0x3656, 0x36560, 0xFFFF);
    Poke<u16>(0x36560 + 0xFFFE, 0xA55A);
    for (const Case& c : words) {
        SCOPED_TRACE(c.bytes);
        env.R().rip = 0x1000;
        env.R().rflags = 0x2 | CF | OF;
        env.Gpr(RCX) = c.cl;
        env.Gpr(RSI) = 0xFFFF;
        const Raised beyond = Run(c.bytes);
        EXPECT_TRUE(beyond.raised);
        EXPECT_EQ(beyond.vector, (u32)VEC_GP);
        EXPECT_EQ(env.R().rip, 0x1000u);
        // Within the limit nothing changes: operand, flags.
        env.Gpr(RSI) = 0xFFFE;
        ASSERT_FALSE(Run(c.bytes).raised);
        EXPECT_EQ(Peek<u16>(0x36560 + 0xFFFE), 0xA55Au);
        EXPECT_EQ(env.R().rflags, 0x2 | CF | OF);
        EXPECT_EQ(env.R().rip, 0x1000 + Bytes(c.bytes).size());
    }

    // A read-only data segment: the write check of the access is #GP(0).
    env.SetMode(Mode::Prot32);
    env.SetSegment(SEG_DS, 0x10, 0);
    MonStateShare[DcTest::VCPU].aSegRegDescrs[SEG_DS].Descr64[0] &= ~(2ull << 40);
    env.Gpr(RBX) = 0x20000;
    env.R().rip = 0x1000;
    const Raised readOnlySegment = Run("C1 23 00");   // SHL dword [EBX], 0
    EXPECT_TRUE(readOnlySegment.raised);
    EXPECT_EQ(readOnlySegment.vector, (u32)VEC_GP);
    EXPECT_EQ(readOnlySegment.errorCode, 0u);

    // A read-only page under CR0.WP: #PF for a write, and the page is not
    // written.
    env.SetSegment(SEG_DS, 0x10, 0);
    UsePaging(Paging::Legacy);
    Map(0x20000, 0x20000, GPTE_P);
    Poke<u32>(0x20000, 0x12345678);
    env.R().rip = 0x1000;
    env.Gpr(RCX) = 0;
    const Raised readOnlyPage = Run("D3 03");          // ROL dword [EBX], CL
    EXPECT_TRUE(readOnlyPage.raised);
    EXPECT_EQ(readOnlyPage.vector, (u32)VEC_PF);
    EXPECT_EQ(readOnlyPage.errorCode, PF_ERR_P | PF_ERR_WRITE);
    EXPECT_EQ(env.R().cr2, 0x20000u);
    EXPECT_EQ(Peek<u32>(0x20000), 0x12345678u);
}

TEST_F(MemoryCases, XchgWithMemory)
{
    Poke<u32>(0x20000, 7);
    env.Gpr(RBX) = 0x20000;
    env.Gpr(RAX) = 9;
    ASSERT_FALSE(Run("87 03").raised);
    EXPECT_EQ(Peek<u32>(0x20000), 9u);
    EXPECT_EQ(env.Gpr(RAX), 7u);
}

class LockedRace : public GuestMachine {
protected:
    LockedRace() { vcpus_ = 2; }
};

// Two VCPUs add to one counter with LOCK ADD, XADD and INC: the retries of
// the compare-exchange lose no update.
TEST_F(LockedRace, LockedAddsOfTwoVcpusAllCount)
{
    constexpr u64 kCounter = 0x20000;
    constexpr int kRounds = 2000;
    UsePaging(Paging::Off);
    env.SetMode(Mode::Prot32);
    Poke<u32>(kCounter, 0);
    // VCPU 1: the same flat 32-bit code, its own registers and frame.
    GuestSwitchStack frame1{};
    MonState.Vcpu[1].pGuestFrame = &frame1;
    std::memcpy(MonStateShare[1].aSegRegDescrs, MonStateShare[DcTest::VCPU].aSegRegDescrs,
                sizeof MonStateShare[1].aSegRegDescrs);
    std::memcpy(MonStateShare[1].aSegRegSels, MonStateShare[DcTest::VCPU].aSegRegSels,
                sizeof MonStateShare[1].aSegRegSels);
    MonState.Emulate.Cpu[1] = MonState.Emulate.Cpu[DcTest::VCPU];
    TestRegs::Of(1) = TestRegs::Of(DcTest::VCPU);
    static const u8 kCode[3][16] = {{0xF0, 0x01, 0x03}, {0xF0, 0x0F, 0xC1, 0x13}, {0xF0, 0xFF, 0x03}};
    auto run = [&](u32 vcpu) {
        *GuestGprSlot(vcpu, RBX) = kCounter;
        for (int i = 0; i < kRounds; i++) {
            *GuestGprSlot(vcpu, RAX) = 1;
            *GuestGprSlot(vcpu, RDX) = 1;
            GuestFaultInfo fault{};
            for (const u8* code : {kCode[0], kCode[1], kCode[2]})
                ASSERT_EQ(DcDecodeAndExecute((u64)(uintptr_t)code, 7, &fault, DC_FETCH_MONITOR, 0),
                          (u32)DC_STATUS_RESOLVED);
        }
    };
    SpawnVcpu(1, [&] { run(1); });
    run(DcTest::VCPU);
    JoinVcpus();
    MonState.Vcpu[1].pGuestFrame = nullptr;
    EXPECT_EQ(Peek<u32>(kCounter), 2u * 3 * kRounds);
}

} // namespace
