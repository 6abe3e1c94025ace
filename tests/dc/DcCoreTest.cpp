// The decode core and the printer core with no VCPU, no opcode table copy
// and no register access table set up: the bytes, the code mode, the
// registers for addresses and the segment bases are all they read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "dc/DcTestEnv.h"
#include "support/Saved.h"

using namespace Mon;

namespace {

struct CoreCase {
    uint32_t mode;
    const char* hex;
    const char* text;       // as printed
    uint32_t length;
};

TEST(DcCore, DecodesAndPrintsWithoutAVcpu)
{
    // Nothing of a VCPU exists, whatever earlier tests in this process set
    // up: the core must not reach for it.
    Saved<DcContext[MAX_VCPUS]> contexts{g_DcContext};
    Saved<RegsVTable*> regs{g_pRegsVTable};
    for (DcContext& c : g_DcContext)
        c.pOpcodeTable = nullptr;
    g_pRegsVTable = nullptr;

    const uint64_t address = 0x401000;
    uint64_t gprs[16] = {};
    gprs[1] = 3;          // RCX
    gprs[3] = 0x2000;     // RBX
    gprs[6] = 0x10;       // RSI
    uint64_t bases[SEG_COUNT] = {};
    bases[SEG_DS] = 0x70000;
    bases[SEG_FS] = 0x7FFE0000;

    const CoreCase cases[] = {
        // 16-bit addressing, a DS base.
        {DC_CODE_16, "8B 84 00 10", "mov AX, word ptr DS:[SI][4096](0000000000070000+0000000000001010)", 4},
        // The same opcode bytes mean other instructions in 64-bit code: a
        // REX prefix, MOVSXD.
        {DC_CODE_32, "41", "inc ECX", 1},
        {DC_CODE_64, "41 50", "push R8", 2},
        {DC_CODE_32, "63 C1", "arpl CX, AX", 2},
        {DC_CODE_64, "63 C1", "movsx RAX, ECX", 2},
        // SIB with REX.R (64-bit code ignores the DS base), RIP-relative, a
        // segment override with its base, LOCK.
        {DC_CODE_64, "44 8B 04 8E", "mov R8D, dword ptr DS:[RSI+RCX*4](000000000000001c)", 4},
        {DC_CODE_64, "48 8B 05 10 00 00 00", "mov RAX, qword ptr DS:[RIP][16](0000000000401017)", 7},
        {DC_CODE_32, "64 8B 03", "mov EAX, dword ptr FS:[EBX](000000007ffe0000+0000000000002000)", 3},
        {DC_CODE_32, "F0 01 18", "LOCK add dword ptr DS:[EAX](0000000000070000+0000000000000000), EBX", 3},
    };
    for (const CoreCase& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<uint8_t> bytes = DcTest::Bytes(c.hex);
        DcInstruction instr;
        ASSERT_EQ(DcDecodeCode(bytes.data(), (uint32_t)bytes.size(), address, c.mode, &instr), DC_STATUS_DECODED);
        EXPECT_EQ(instr.uLength, c.length);
        DcResolveOperandsWith(&instr, c.mode, gprs);
        char text[120];
        DcPrintCode(&instr, c.mode, bases, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(DcCore, TooFewBytesAreReportedNotRead)
{
    // An escape, a ModRM without its displacement, an immediate cut short.
    for (const char* hex : {"0F", "8B 84 00", "B8 01 02"}) {
        SCOPED_TRACE(hex);
        const std::vector<uint8_t> bytes = DcTest::Bytes(hex);
        DcInstruction instr;
        EXPECT_EQ(DcDecodeCode(bytes.data(), (uint32_t)bytes.size(), 0, DC_CODE_32, &instr), DC_STATUS_NO_BYTES);
    }
    DcInstruction instr;
    EXPECT_EQ(DcDecodeCode(nullptr, 0, 0, DC_CODE_64, &instr), DC_STATUS_NO_BYTES);
}

} // namespace
