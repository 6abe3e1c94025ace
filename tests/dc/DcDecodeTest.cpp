// The byte decoder and instruction fetch: prefixes, code modes, the special
// steps, failures and the fetch window.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "Diag.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Dc/DcInternal.h"
#include "Dc/InstrTable.h"
#include "dc/DcTestEnv.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

// Feeds byte sequences to the decoder and checks the instruction record, the per-VCPU `DcContext`
// and the log. `Env` sets the CPU mode and supplies the code bytes; its `Decode` either stops
// after decoding or goes on to resolve the operands, which the final status tells apart. A table
// of cases covers the common fields, and separate tests cover prefix and VEX details, the opcode
// table each VCPU owns, failure reports and the sources instructions are fetched from. `LogLevel`
// changes the global log level for one scope, because some messages depend on it.
struct LogLevel {
    explicit LogLevel(int level) : saved(g_LogLevel) { g_LogLevel = level; }
    // Runs also when an ASSERT leaves the test early, so later tests see the old level.
    ~LogLevel() { g_LogLevel = saved; }
    int saved;
};

// `uLock` is shared: the bits from 4 up count the prefixes, while the low bits hold the LOCK flag
// and the x87 field.
u32 PrefixCount(const DcInstruction* i) { return i->uLock >> 4; }

struct DecodeCase {
    const char* name;
    Mode mode;
    const char* bytes;
    // 101 is a completed decode, 5 an invalid instruction and 4 a fetch that ran out of bytes. For
    // the last two the remaining columns are zeros that are not compared.
    u32 status;
    u32 id;
    // Includes the prefixes, so fifteen prefixes and a NOP make 16.
    u32 length;
    // Tells an explicit 64-bit size, from REX.W or VEX.W, from `DC_SIZE_64_DEFAULT`, which 64-bit
    // code has without a size prefix.
    u32 opSize;
    // A second 66 is not counted again, but each repeated segment prefix is. VEX fields count like
    // the prefixes they stand for: in C4 E1 F9 the 66 from pp and the W bit make 2.
    u32 prefixes;   // counted prefixes
};

// GoogleTest finds this by argument type and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, FieldsMatch)
{
    const DecodeCase& c = GetParam();
    Env env(c.mode);
    // With `false` the operands are not resolved, so success is `DC_STATUS_DECODED`.
    DcInstruction* i = env.Decode(Bytes(c.bytes), false);
    ASSERT_EQ(i->uStatus, c.status) << c.name;
    // A failed decode promises nothing about the other fields.
    if (c.status != DC_STATUS_DECODED)
        return;
    EXPECT_EQ(i->uInstrId, c.id) << c.name;
    EXPECT_EQ(i->uLength, c.length) << c.name;
    EXPECT_EQ(i->uOpSize, c.opSize) << c.name;
    EXPECT_EQ(PrefixCount(i), c.prefixes) << c.name;
}

// Where order matters the cases come in pairs: 66 after REX.W gives 16 bits, REX.W after 66 gives
// 64, and a later REX without W does not take W away. The fetch window is 16 bytes, which sets the
// limit for long sequences. In the last case eleven prefixes, the opcode and the ModRM take 13
// bytes and the four-byte displacement would end at 17, so the decode runs out even though every
// byte so far was valid.
const DecodeCase kDecodeCases[] = {
    {"double 66 acts once", Mode::Prot32, "66 66 89 C8", 101, DC_ID_MOV, 4, DC_SIZE_16, 1},
    {"66 after REX.W", Mode::Long64, "48 66 89 C8", 101, DC_ID_MOV, 4, DC_SIZE_16, 2},
    {"REX.W after 66", Mode::Long64, "66 48 89 C8", 101, DC_ID_MOV, 4, DC_SIZE_64, 2},
    {"REX without W keeps REX.W", Mode::Long64, "48 41 89 C8", 101, DC_ID_MOV, 4, DC_SIZE_64, 2},
    {"40 is INC outside 64-bit code", Mode::Prot32, "40", 101, DC_ID_INC, 1, DC_SIZE_32, 0},
    {"4F is DEC outside 64-bit code", Mode::Prot16, "4F", 101, DC_ID_DEC, 1, DC_SIZE_16, 0},
    {"63 is ARPL outside 64-bit code", Mode::Compat32, "63 C8", 101, DC_ID_ARPL, 2, DC_SIZE_32, 0},
    {"63 is MOVSXD in 64-bit code", Mode::Long64, "63 C8", 101, DC_ID_MOVSX, 2, DC_SIZE_64_DEFAULT, 0},
    {"VEX 0F 77 is VZEROALL", Mode::Long64, "C5 F8 77", 101, DC_ID_VZEROALL, 3, DC_SIZE_64_DEFAULT, 0},
    {"C5 with mod not 3 is LDS", Mode::Prot32, "C5 00", 101, DC_ID_LES, 2, DC_SIZE_32, 0},
    {"LDS with a displacement", Mode::Prot16, "C5 46 10", 101, DC_ID_LES, 3, DC_SIZE_16, 0},
    {"VEX 66 pp and W", Mode::Long64, "C4 E1 F9 58 C0", 101, DC_ID_MEDIA, 5, DC_SIZE_64, 2},
    {"VEX 0F 38 map", Mode::Long64, "C4 E2 79 00 C0", 101, DC_ID_SSSE3_SSE4, 5, DC_SIZE_16, 1},
    {"VEX 0F 3A map with its immediate", Mode::Long64, "C4 E3 79 0F C0 05", 101, DC_ID_SSE4_3A, 6, DC_SIZE_16, 1},
    {"VEX opcode not valid in its map", Mode::Long64, "C5 F8 A2", 5, 0, 0, 0, 0},
    {"VEX bad map select", Mode::Long64, "C4 E4 78 10 C0", 5, 0, 0, 0, 0},
    {"LOCK before VEX", Mode::Long64, "F0 C5 F8 77", 5, 0, 0, 0, 0},
    {"address size before VEX", Mode::Long64, "67 C5 F8 77", 5, 0, 0, 0, 0},
    {"0F 01 C0 is invalid", Mode::Prot32, "0F 01 C0", 5, 0, 0, 0, 0},
    {"0F 01 C1 is VMCALL", Mode::Prot32, "0F 01 C1", 101, DC_ID_VMCALL, 3, DC_SIZE_32, 0},
    {"0F 01 F9 is RDTSCP", Mode::Long64, "0F 01 F9", 101, DC_ID_RDTSCP, 3, DC_SIZE_64_DEFAULT, 0},
    {"0F 01 /0 memory is SGDT", Mode::Prot32, "0F 01 05 00 10 00 00", 101, DC_ID_SGDT, 7, DC_SIZE_32, 0},
    {"0F 01 D2 is invalid", Mode::Prot32, "0F 01 D2", 5, 0, 0, 0, 0},
    {"F6 /1 is invalid", Mode::Prot32, "F6 C8", 5, 0, 0, 0, 0},
    {"F6 /1 of memory is invalid", Mode::Real, "F6 0F 00", 5, 0, 0, 0, 0},
    {"F7 /1 is invalid", Mode::Prot32, "F7 C8 00 00 00 00", 5, 0, 0, 0, 0},
    {"F7 /1 with REX.W is invalid", Mode::Long64, "48 F7 0B 00 00 00 00", 5, 0, 0, 0, 0},
    {"0F B9 is invalid", Mode::Prot32, "0F B9 C0", 5, 0, 0, 0, 0},
    {"F7 /0 immediate of 4 bytes", Mode::Prot32, "F7 C0 78 56 34 12", 101, DC_ID_TEST, 6, DC_SIZE_32, 0},
    {"F7 /0 immediate of 2 bytes", Mode::Prot32, "66 F7 C0 34 12", 101, DC_ID_TEST, 5, DC_SIZE_16, 1},
    {"sixteen prefixes", Mode::Prot32, "26 26 26 26 26 26 26 26 26 26 26 26 26 26 26 26 90", 4, 0, 0, 0, 0},
    {"fifteen prefixes fit", Mode::Prot32, "26 26 26 26 26 26 26 26 26 26 26 26 26 26 26 90", 101, DC_ID_NOP, 16,
     DC_SIZE_32, 15},
    {"0F C7 /6 register is RDRAND", Mode::Prot32, "0F C7 F0", 101, DC_ID_RDRAND, 3, DC_SIZE_32, 0},
    {"0F C7 /6 with 66 is VMCLEAR", Mode::Prot32, "66 0F C7 30", 101, DC_ID_VMCLEAR, 4, DC_SIZE_16, 1},
    {"0F C7 /6 with F3 is VMXON", Mode::Prot32, "F3 0F C7 30", 101, DC_ID_VMXON, 4, DC_SIZE_32, 1},
    {"0F C7 /6 memory is VMPTRLD", Mode::Prot32, "0F C7 30", 101, DC_ID_VMPTRLD, 3, DC_SIZE_32, 0},
    {"0F AE register /0 is RDFSBASE", Mode::Long64, "F3 0F AE C0", 101, DC_ID_RDWRFSGSBASE, 4,
     DC_SIZE_64_DEFAULT, 1},
    {"0F AE register /4 is invalid", Mode::Long64, "0F AE E0", 5, 0, 0, 0, 0},
    {"0F AE F0 is a fence", Mode::Long64, "0F AE F0", 101, DC_ID_FENCE, 3, DC_SIZE_64_DEFAULT, 0},
    {"0F AE /6 memory is XSAVEOPT", Mode::Prot32, "0F AE 30", 101, DC_ID_XSAVEOPT, 3, DC_SIZE_32, 0},
    {"moffs of 8 bytes in 64-bit code", Mode::Long64, "A1 88 77 66 55 44 33 22 11", 101, DC_ID_MOV, 9,
     DC_SIZE_64_DEFAULT, 0},
    {"moffs of 4 bytes under 67", Mode::Long64, "67 A1 44 33 22 11", 101, DC_ID_MOV, 6, DC_SIZE_64_DEFAULT, 1},
    {"moffs of 2 bytes in 16-bit code", Mode::Real, "A0 34 12", 101, DC_ID_MOV, 3, DC_SIZE_16, 0},
    {"MOV r64, imm64", Mode::Long64, "48 B8 08 07 06 05 04 03 02 01", 101, DC_ID_MOV, 10, DC_SIZE_64, 1},
    {"MOV r16, imm16", Mode::Prot32, "66 B8 34 12", 101, DC_ID_MOV, 4, DC_SIZE_16, 1},
    {"ENTER", Mode::Prot32, "C8 10 00 02", 101, DC_ID_ENTER, 4, DC_SIZE_32, 0},
    {"far call ptr16:32", Mode::Prot32, "9A 78 56 34 12 08 00", 101, DC_ID_CALLF, 7, DC_SIZE_32, 0},
    {"far jump ptr16:16", Mode::Prot16, "EA 34 12 08 00", 101, DC_ID_JMPF, 5, DC_SIZE_16, 0},
    {"far call through a register is invalid", Mode::Prot32, "FF D8", 5, 0, 0, 0, 0},
    {"far jump through a register is invalid", Mode::Long64, "FF E8", 5, 0, 0, 0, 0},
    {"far jump through memory", Mode::Long64, "FF 28", 101, DC_ID_JMPF, 2, DC_SIZE_64_DEFAULT, 0},
    {"16-bit disp16 form", Mode::Prot16, "8B 06 34 12", 101, DC_ID_MOV, 4, DC_SIZE_16, 0},
    {"SIB with base 5 under mod 0", Mode::Prot32, "8B 04 25 78 56 34 12", 101, DC_ID_MOV, 7, DC_SIZE_32, 0},
    {"0F 38 opcode", Mode::Prot32, "66 0F 38 00 C1", 101, DC_ID_SSSE3_SSE4, 5, DC_SIZE_16, 1},
    {"0F 3A opcode with immediate", Mode::Prot32, "66 0F 3A 0F C1 08", 101, DC_ID_SSE4_3A, 6, DC_SIZE_16, 1},
    {"x87", Mode::Prot32, "DD 45 F8", 101, DC_ID_FPU, 3, DC_SIZE_32, 0},
    {"undefined 0F opcode", Mode::Prot32, "0F 04", 5, 0, 0, 0, 0},
    {"ran out inside the displacement", Mode::Prot32, "26 26 26 26 26 26 26 26 26 26 26 8B 80 00 00 00", 4, 0, 0, 0,
     0},
};

INSTANTIATE_TEST_SUITE_P(Dc, DecodeTable, ::testing::ValuesIn(kDecodeCases));

TEST(DcDecode, PrefixFieldsAreRecorded)
{
    Env env(Mode::Long64);
    // Six prefixes of different kinds, one opcode and one ModRM: each prefix has to leave its own
    // mark without disturbing the others.
    DcInstruction* i = env.Decode(Bytes("F0 65 F2 F3 67 48 01 00"), false);
    ASSERT_EQ(i->uStatus, DC_STATUS_DECODED);
    EXPECT_TRUE(i->uLock & DC_LOCK_PREFIX);
    EXPECT_EQ(i->uRepeat & 0xF, DC_REP_E) << "the last of F2 and F3 wins";
    EXPECT_EQ(i->uSegment, SEG_GS);
    // The flag records that the segment was named by a prefix; `uSegment` alone could also be a
    // default.
    EXPECT_TRUE(i->uForm & DC_FORM_SEGMENT);
    EXPECT_EQ(i->uAddrSize, DC_SIZE_32);
    EXPECT_TRUE(i->uPrefixes & DC_PFX_ADDRSIZE);
    EXPECT_EQ(i->uRex, 0x48);
    EXPECT_EQ(PrefixCount(i), 6u);
    EXPECT_EQ(i->uLength, 8u);
    // The raw bytes are kept from the first prefix on, not from the opcode.
    EXPECT_EQ(std::vector<uint8_t>(i->abBytes, i->abBytes + 8), Bytes("F0 65 F2 F3 67 48 01 00"));

    i = env.Decode(Bytes("2E 74 05"), false);
    // `uPrefixes` packs several fields: the branch hint in bits 2 and 3, the condition number from
    // bit 4 up. 2E gives hint 2 and 3E gives hint 3.
    EXPECT_EQ((i->uPrefixes & DC_PFX_HINT_MASK) >> 2, 2u);
    // The low four bits of the opcode: 74 gives 4, and 0F 8F below gives 15.
    EXPECT_EQ(i->uPrefixes >> 4, 4u) << "condition number";
    i = env.Decode(Bytes("3E 0F 8F 00 00 00 00"), false);
    EXPECT_EQ((i->uPrefixes & DC_PFX_HINT_MASK) >> 2, 3u);
    EXPECT_EQ(i->uPrefixes >> 4, 15u);
    EXPECT_EQ(i->uImm1Size, 4u);
    i = env.Decode(Bytes("DB E3"), false);
    EXPECT_EQ(i->uLock & DC_LOCK_X87_MASK, 3u);
}

TEST(DcDecode, VexFieldsIn64BitCode)
{
    Env env(Mode::Long64);
    // vaddps ymm8, ymm9, [r10 + r11*2] with VEX.W: every inverted bit applied.
    DcInstruction* i = env.Decode(Bytes("C4 01 B4 58 04 5A"), false);
    ASSERT_EQ(i->uStatus, DC_STATUS_DECODED);
    EXPECT_TRUE(i->uForm & DC_FORM_VEX);
    EXPECT_TRUE(i->uForm & DC_FORM_VEX3);
    // In the byte 01 the R, X and B bits are all 0. They are stored inverted, so all three are
    // set; W comes uninverted from the top bit of B4.
    EXPECT_EQ(i->uRex, DC_REX_R | DC_REX_X | DC_REX_B | DC_REX_W);
    EXPECT_EQ(i->uOpSize, DC_SIZE_64);
    EXPECT_EQ(i->uVex1, 0x01);
    EXPECT_EQ(i->uVex2, 0xB4);
    EXPECT_EQ(i->uOpcode, 0x58);
    EXPECT_EQ(i->uModRm, 0x04);
    EXPECT_EQ(i->uSib, 0x5A);
    // R, X, B and W count one each; pp is 0 and adds nothing.
    EXPECT_EQ(PrefixCount(i), 4u);
    EXPECT_EQ(i->uLength, 6u);

    // The two-byte form: inverted R, X, B all 1 and map 0F.
    i = env.Decode(Bytes("C5 F2 10 C1"), false);
    ASSERT_EQ(i->uStatus, DC_STATUS_DECODED);
    // The two-byte form has no such byte. The decoder fills in one with the inverted bits at 1,
    // meaning not set, so that later code can read both forms alike.
    EXPECT_EQ(i->uVex1, 0xE0);
    EXPECT_EQ(i->uRepeat & 0xF, DC_REP_E) << "pp 2 stands for F3";
    EXPECT_FALSE(i->uForm & DC_FORM_VEX3);
    EXPECT_EQ(i->uRex, 0);

    // Outside 64-bit code the R, X, B and W fields do not apply.
    env.SetMode(Mode::Prot32);
    // The table above decodes the same bytes in 64-bit code, where W wins and the size is 64. Here
    // W is ignored and the 66 from pp makes it 16.
    i = env.Decode(Bytes("C4 E1 F9 58 C0"), false);
    ASSERT_EQ(i->uStatus, DC_STATUS_DECODED);
    EXPECT_EQ(i->uRex, 0);
    EXPECT_EQ(i->uOpSize, DC_SIZE_16);
}

// Bytes such as 48 and 63 mean different instructions in 64-bit code, so a VCPU's table copy has
// to follow its mode. The test goes to 64-bit code, away and back, since a patch applied in one
// direction only would leave stale entries behind.
TEST(DcDecode, CodeModeSwitchRepatchesTheTable)
{
    Env env(Mode::Long64);
    EXPECT_EQ(env.Decode(Bytes("48 FF C0"), false)->uInstrId, DC_ID_INC);
    EXPECT_EQ(env.Decode(Bytes("48 FF C0"), false)->uRex, 0x48);
    EXPECT_EQ(g_DcContext[DcTest::VCPU].b64BitCode, 1u);
    env.SetMode(Mode::Compat32);
    DcInstruction* i = env.Decode(Bytes("48"), false);
    EXPECT_EQ(i->uInstrId, DC_ID_DEC);
    EXPECT_EQ(i->uLength, 1u);
    // The flag records which form the VCPU's table is in.
    EXPECT_EQ(g_DcContext[DcTest::VCPU].b64BitCode, 0u);
    env.SetMode(Mode::Long64);
    EXPECT_EQ(env.Decode(Bytes("63 C8"), false)->uInstrId, DC_ID_MOVSX);
    // The static table itself never changes.
    EXPECT_EQ(g_DcStaticOpcodeTable.a[0x48].pfnStep, &DcStepOpcode);
}

TEST(DcDecode, InitCopiesTheTableForEveryVcpuAndClearsTheContexts)
{
    Env env;
    // Two stale pointers are planted in different contexts so that the clearing can be seen. The
    // second is just a value that is not null and is not followed.
    g_DcContext[1].pCurInstr = &g_DcContext[1].Instr;
    g_DcContext[5].ppReContext = reinterpret_cast<const u32* const*>(&env);
    ASSERT_EQ(DcInit(), 1u);
    EXPECT_EQ(g_DcContext[1].pCurInstr, nullptr);
    EXPECT_EQ(g_DcContext[5].ppReContext, nullptr);
    for (u32 v = 0; v < 2; v++) {
        const DcOpcodeEntry* t = g_DcContext[v].pOpcodeTable;
        ASSERT_NE(t, nullptr);
        // A fresh copy equals the static table, which is in the form for code that is not 64-bit,
        // so the flag has to start at 0 to match it.
        EXPECT_EQ(g_DcContext[v].b64BitCode, 0u);
        for (u32 i = 0; i < DC_OPCODE_ENTRIES; i++)
            ASSERT_EQ(0, std::memcmp(&t[i], &g_DcStaticOpcodeTable.a[i], sizeof t[i])) << i;
    }
}

TEST(DcDecode, NoModRmLeavesTheAddressingFieldsZero)
{
    Env env;
    // 9C has neither ModRM nor explicit operands. This call resolves operands too, hence the
    // status `DC_STATUS_RESOLVED`.
    DcInstruction* i = env.Decode(Bytes("9C"));
    ASSERT_EQ(i->uStatus, DC_STATUS_RESOLVED);
    EXPECT_EQ(i->uModRm, 0);
    EXPECT_EQ(i->uSib, 0);
    // Or-ing the fields checks in one step that all four are zero.
    EXPECT_EQ(i->uDisp8 | i->uDisp16 | i->uDisp32 | i->uDispSize, 0u);
    EXPECT_EQ(i->uEffAddr, 0u);
    EXPECT_EQ(i->uOperandCount, 0u);
}

TEST(DcDecode, FailedDecodeHasNoOperandsAndReportsUd)
{
    Env env;
    // Resolving is asked for here as well, but an invalid opcode ends the decode before any
    // operand is made. The fault to deliver is left in the context of the VCPU.
    DcInstruction* i = env.Decode(Bytes("0F 0A"));
    EXPECT_EQ(i->uStatus, DC_STATUS_INVALID);
    EXPECT_EQ(i->uOperandCount, 0u);
    EXPECT_EQ(g_DcContext[DcTest::VCPU].Fault.uVector, (u32)VEC_UD);
    EXPECT_EQ(g_DcContext[DcTest::VCPU].Fault.uErrorCode, 0u);
}

TEST(DcDecode, AvxPrefixesAreLoggedFromLevelOne)
{
    Env env(Mode::Long64);
    LogCapture log;
    {
        // The inner scope ends before the next `LogLevel` is made, so the two do not overlap and
        // the level is put back in between.
        LogLevel level(0);
        env.Decode(Bytes("F0 C5 F8 77"), false);
        EXPECT_FALSE(log.Contains("[DC] AVX invalid prefixes"));
    }
    LogLevel level(1);
    // 66 is refused before VEX just as LOCK is; this time the level lets the message through.
    env.Decode(Bytes("66 C5 F8 77"), false);
    EXPECT_TRUE(log.Contains("[DC] AVX invalid prefixes\n"));
    env.Decode(Bytes("0F 01 C7"), false);
    EXPECT_TRUE(log.Contains("[VM] Unknown instruction (0F 01 c7) inside VM\n"));
}

TEST(DcDecode, RepeatedFailureAtOneAddressIsReportedOnceBelowLevelTwo)
{
    Env env;
    LogCapture log;
    LogLevel level(0);
    // Two arrays with equal bytes, so that the address is the one thing that differs between them.
    // They are longer than the 16-byte fetch window, so a fetch stays inside the array.
    static const u8 kInvalidA[32] = {0x0F, 0xFF};
    static const u8 kInvalidB[32] = {0x0F, 0xFF};
    auto decodeAt = [](const u8* code) {
        DcInstruction* i = nullptr;
        return DcDecodeInstruction((u64)(uintptr_t)code, &i, 0, DC_FETCH_MONITOR, 0);
    };
    // Counts the reports that name this address; the search moves on one character after each
    // match.
    auto reportsOf = [&](const u8* code) {
        char text[64];
        snprintf(text, sizeof text, "[Dc] FAILED(5), exec_addr=0x%016llx, cAddr=2, cOp=2",
                 (unsigned long long)(uintptr_t)code);
        size_t n = 0;
        for (size_t p = 0; (p = log.Text().find(text, p)) != std::string::npos; p++)
            n++;
        return n;
    };
    // Failing at the other address first makes `kInvalidA` a new address, whatever earlier tests
    // decoded last.
    decodeAt(kInvalidB);
    EXPECT_EQ(decodeAt(kInvalidA), DC_STATUS_INVALID);
    EXPECT_EQ(reportsOf(kInvalidA), 1u);
    decodeAt(kInvalidA);
    // The second failure in a row at the same address adds no report.
    EXPECT_EQ(reportsOf(kInvalidA), 1u);
    // From level 2 on each failure is reported: one from before plus these two make 3. The
    // destructor of `level` still restores the original value.
    g_LogLevel = 2;
    decodeAt(kInvalidA);
    decodeAt(kInvalidA);
    EXPECT_EQ(reportsOf(kInvalidA), 3u);
}

// --- instruction fetch ----------------------------------------------------------------

TEST(DcFetch, CursorStopsAtTheFetchedCount)
{
    Env env;
    DcContext& ctx = g_DcContext[DcTest::VCPU];
    // Five bytes fetched and three used: taking two more ends exactly at the count and is allowed.
    ctx.uCount = 5;
    ctx.uPos = 3;
    u8 status = DC_STATUS_DECODED;
    EXPECT_EQ(DcFetchCursor(&ctx, 2, &status), ctx.abFetch + 3);
    EXPECT_EQ(status, DC_STATUS_DECODED);
    EXPECT_EQ(ctx.uPos, 5);
    // One byte past the count fails. The caller still gets a pointer into the buffer, so the
    // status, not the pointer, tells it to stop, and the position does not move.
    const u8* harmless = DcFetchCursor(&ctx, 1, &status);
    EXPECT_EQ(status, DC_STATUS_NO_BYTES);
    EXPECT_EQ(harmless, ctx.abFetch + 8);
    EXPECT_EQ(ctx.uPos, 5);
}

TEST(DcFetch, DecodeAssistBytesComeFromTheVmcb)
{
    Env env;
    static VMCB vmcb;
    g_apVmcb[DcTest::VCPU] = &vmcb;
    const std::vector<uint8_t> movImm = Bytes("B8 78 56 34 12 90 90");
    std::memcpy(vmcb.Ctrl.abGuestInstrBytes, movImm.data(), movImm.size());
    DcInstruction* i = nullptr;

    // The low four bits give a count of 5, just what B8 with its four immediate bytes needs.
    vmcb.Ctrl.uNumBytesFetched = 0xF5;   // the high bits are not the count
    EXPECT_EQ(DcDecodeInstruction(0xDEAD0000, &i, 1, DC_FETCH_DECODE_ASSIST, 0), DC_STATUS_RESOLVED);
    EXPECT_EQ(i->uAddress, 0xDEAD0000u) << "the address is recorded, not read";
    EXPECT_EQ(i->aOperands[1].uValue, 0x12345678u);

    // Seven bytes needed, five captured.
    const std::vector<uint8_t> sevenBytes = Bytes("8B 80 00 10 00 00 90");
    // The count is still 5. The opcode, the ModRM and a four-byte displacement go beyond it, and
    // the bytes lying further on in the VMCB must not be used.
    std::memcpy(vmcb.Ctrl.abGuestInstrBytes, sevenBytes.data(), sevenBytes.size());
    EXPECT_EQ(DcDecodeInstruction(0xDEAD0000, &i, 1, DC_FETCH_DECODE_ASSIST, 0), DC_STATUS_NO_BYTES);

    // The instruction bytes are still there, but a count of 0 means that none were captured.
    vmcb.Ctrl.uNumBytesFetched = 0;
    EXPECT_EQ(DcDecodeInstruction(0xDEAD0000, &i, 1, DC_FETCH_DECODE_ASSIST, 0), DC_STATUS_NO_BYTES);
    // With no VMCB the decode reports missing bytes instead of reading through the null pointer.
    // This also keeps later tests from seeing the local VMCB.
    g_apVmcb[DcTest::VCPU] = nullptr;
    EXPECT_EQ(DcDecodeInstruction(0xDEAD0000, &i, 1, DC_FETCH_DECODE_ASSIST, 0), DC_STATUS_NO_BYTES);
}

TEST(DcFetch, RunningPastSixteenReadableBytesLeavesTheFaultAsItWas)
{
    Env env;
    DcContext& ctx = g_DcContext[DcTest::VCPU];
    // Values that no step of this decode would produce, so any write to the fault shows.
    ctx.Fault = {VEC_PF, 0x15, 0x1234};
    // Fifteen prefixes and 0F fill the window, and the second opcode byte would be the 17th.
    // Running out this way is not a guest fault, so the recorded one must stay.
    DcInstruction* i = env.Decode(Bytes("26 26 26 26 26 26 26 26 26 26 26 26 26 26 26 0F 31"), false);
    EXPECT_EQ(i->uStatus, DC_STATUS_NO_BYTES);
    EXPECT_EQ(ctx.Fault.uVector, (u32)VEC_PF);
    EXPECT_EQ(ctx.Fault.uErrorCode, 0x15u);
    EXPECT_EQ(ctx.Fault.uFaultAddress, 0x1234u);
}

class DcGuestFetch : public GuestMachine {};

TEST_F(DcGuestFetch, GuestFetchUsesInstructionFetchRights)
{
    // The code page is not present: the decode ends at once with the page
    // fault of the instruction's address.
    UsePaging(Paging::Long);
    DcInstruction* i = nullptr;
    EXPECT_EQ(DcDecodeInstruction(0x7000, &i, 1, DC_FETCH_GUEST, 0), DC_STATUS_NO_BYTES);
    // A reference into the context, so it also shows the fault of the second decode below.
    const GuestFaultInfo& f = g_DcContext[DcTest::VCPU].Fault;
    EXPECT_EQ(f.uVector, (u32)VEC_PF);
    // 0x10 is the instruction fetch bit alone: the page is not present and the access is a
    // supervisor one.
    EXPECT_EQ(f.uErrorCode, 0x10u);
    EXPECT_EQ(f.uFaultAddress, 0x7000u);
    env.SetCpl(3);
    DcDecodeInstruction(0x7000, &i, 1, DC_FETCH_GUEST, 0);
    // At CPL 3 the user bit 0x4 is added to 0x10.
    EXPECT_EQ(f.uErrorCode, 0x14u);
    EXPECT_EQ(DcDecodeInstruction(0x7000, &i, 1, DC_FETCH_GUEST_MAPPED, 0), DC_STATUS_NO_BYTES);
}

TEST(DcFetch, UnknownSourceAborts)
{
    Env env;
    DcInstruction* i = nullptr;
    // 4 names no fetch source, and the decoder aborts instead of returning a status.
    auto r = TestHost::RunCatchingAbort([&] { DcDecodeInstruction(env.CodeAddress(), &i, 1, 4, 0); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@60.1");
}

} // namespace
