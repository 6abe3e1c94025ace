// The decoder against an independent disassembler (Zydis) over a generated
// corpus of encodings in 16-, 32- and 64-bit code. The generator is seeded,
// so a failure reproduces; each failure prints its mode and bytes.
//
// Where the decoder decodes differently from the processor on purpose, the
// difference is listed in kDifferences below with its reason; a sample that
// a listed difference covers is exempt from the aspects it names, and from
// nothing else.
#include <gtest/gtest.h>

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Dc/DcInternal.h"
#include "Dc/InstrTable.h"
#include "dc/DcTestEnv.h"

using namespace Mon;
using DcTest::Env;
using DcTest::Mode;

namespace {

// --- a sample: one encoding decoded by both --------------------------------------------

struct Sample {
    Mode mode;
    // Code size that belongs to mode: 16, 32 or 64. It selects the Zydis decoder, and several
    // predicates in kDifferences depend on it.
    u32 bits;
    std::vector<u8> bytes;          // 16 bytes: the encoding and random tail bytes
    u32 prefixLength;               // legacy and REX prefixes the generator put first
    DcInstruction dc;               // ours, resolved when it decoded
    // True only for the status DC_STATUS_RESOLVED, so a decode that stops before its operands are
    // resolved counts as a refusal.
    bool dcOk;
    ZydisDecodedInstruction z;
    // Holds hidden and implicit operands as well as the written ones; z.operand_count tells how
    // many entries are valid.
    ZydisDecodedOperand zo[ZYDIS_MAX_OPERAND_COUNT];
    bool zOk;
    ZyanStatus zStatus;
};

// An index past the end reads as 0, so the predicates below can look at opcode and ModRM positions
// without checking the length first.
u8 Byte(const Sample& s, u32 i) { return i < s.bytes.size() ? s.bytes[i] : 0; }
// The first opcode byte after the generated prefixes.
u8 Op0(const Sample& s) { return Byte(s, s.prefixLength); }
u8 Op1(const Sample& s) { return Byte(s, s.prefixLength + 1); }
bool Map1(const Sample& s) { return Op0(s) == 0x0F; }
u32 Id(const Sample& s) { return s.dc.uInstrId; }
// Looks only at the bytes the generator placed as prefixes. An F2 that happens to be an opcode, a
// ModRM byte or part of the random tail does not count.
bool Has(const Sample& s, u8 prefix)
{
    for (u32 i = 0; i < s.prefixLength; i++)
        if (s.bytes[i] == prefix)
            return true;
    return false;
}
bool IsMedia(const Sample& s)
{
    // A decoded sample is classified by its instruction ID. A refused one has no ID to go by, so
    // the second opcode byte decides; VEX encodings that were refused give false here and have an
    // entry of their own in kDifferences.
    if (s.dcOk)
        return Id(s) == DC_ID_MEDIA || Id(s) == DC_ID_SSSE3_SSE4 || Id(s) == DC_ID_SSE4_3A || Id(s) == DC_ID_VZEROALL;
    // What our tables would have taken for a media opcode.
    u8 b = Op1(s);
    return Map1(s) && ((b >= 0x10 && b <= 0x17) || (b >= 0x28 && b <= 0x2F) || (b >= 0x50 && b <= 0x7F) || b == 0x38 ||
                       b == 0x3A || b == 0xC2 || (b >= 0xC4 && b <= 0xC6) || (b >= 0xD0 && b <= 0xFE));
}
// The caller passes the index of the ModRM byte, one past the opcode for the one-byte map. Bits 3
// to 5 are the result: 0xD8 is 11 011 000 in binary and gives 3.
u32 ModRmReg(const Sample& s, u32 at) { return (Byte(s, at) >> 3) & 7; }

// --- the deliberate differences -----------------------------------------------------------

enum Aspect : u32 {
    // Each aspect is one bit, so an entry can name several and Compare can OR the entries that
    // apply to a sample.
    VALIDITY = 0x1,   // one decodes, the other does not
    LENGTH = 0x2,
    OPERANDS = 0x4,   // register operands, memory operand sizes and segments
    ADDRESS = 0x8,    // effective address of the memory operand
    // More than the sum of its bits: once a sample's exemptions add up to this value, Compare also
    // skips the prefix and encoding checks, which no single aspect covers.
    ALL = 0xF,
};

struct Difference {
    const char* reason;
    u32 aspects;
    // Runs after both decoders have finished, because predicates may read the decoded record and
    // dcOk and not just the bytes. A predicate that is too wide hides real disagreements.
    bool (*applies)(const Sample& s);
};

// Every entry is tried on every sample and the aspects of the matching ones are combined, so the
// order of entries has no effect and overlaps are allowed.
const Difference kDifferences[] = {
    {"Opcodes that are not valid in 64-bit code decode there as elsewhere; the check flags of the instruction "
     "table decide at execution (#UD for most, execution for PUSH/POP of ES, CS, SS, DS and a few others). The "
     "processor has other instructions on 62 (EVEX), C4/C5 (VEX even after 66) and 82, 9A, CE, D4-D6, EA.",
     ALL,
     [](const Sample& s) {
         if (s.bits != 64)
             return false;
         switch (Op0(s)) {
         case 0x06: case 0x07: case 0x0E: case 0x16: case 0x17: case 0x1E: case 0x1F: case 0x27: case 0x2F:
         case 0x37: case 0x3F: case 0x60: case 0x61: case 0x62: case 0x82: case 0x9A: case 0x9E: case 0x9F:
         case 0xC4: case 0xC5: case 0xCE: case 0xD4: case 0xD5: case 0xD6: case 0xEA:
             return true;
         default:
             return Map1(s) && Op1(s) == 0xAA;
         }
     }},
    {"LOCK is checked before execution against the instruction table, not by the decoder.", VALIDITY,
     [](const Sample& s) { return Has(s, 0xF0); }},
    {"Group members the tables do not define are #UD at decode: F6 /1 and F7 /1 (aliases of TEST on the "
     "processor), 0F B9 (UD1), 0F 18 /4-/7 (hint NOPs), and the 0F 01, 0F 00 and 0F C7 forms the tables leave out.",
     VALIDITY,
     [](const Sample& s) {
         // For F6 and F7 the ModRM byte follows the opcode directly. A ModRM of 0x08 has reg 1 and
         // is covered, while 0x00, the plain TEST form, is still compared.
         const u32 at = s.prefixLength + 1;
         if ((Op0(s) == 0xF6 || Op0(s) == 0xF7) && ModRmReg(s, at) == 1)
             return true;
         if (!Map1(s))
             return false;
         switch (Op1(s)) {
         case 0x00: case 0x01: case 0x18: case 0xB9: case 0xC7: case 0xAE:
             // Covers only our refusal. If our decoder accepts one of these forms and Zydis does
             // not, the validity failure is still reported.
             return !s.dcOk;
         default:
             return false;
         }
     }},
    {"C6 and C7 are MOV for every ModRM.reg, and 8F is POP for every ModRM.reg (the processor has XABORT, "
     "XBEGIN and XOP there).",
     ALL,
     [](const Sample& s) {
         return (Op0(s) == 0xC6 || Op0(s) == 0xC7 || Op0(s) == 0x8F) && ModRmReg(s, s.prefixLength + 1) != 0;
     }},
    {"MOV to and from control and debug registers takes r/m as written: a memory form reads a displacement "
     "(the processor ignores mod).",
     ALL, [](const Sample& s) { return Map1(s) && Op1(s) >= 0x20 && Op1(s) <= 0x23; }},
    {"Media opcodes decode for every prefix column, VEX length and VEX.W, and 0F 38 and 0F 3A for every third "
     "byte; the media emulation decides which forms exist. Their register operands are V, W, P and G as the "
     "table gives them (W in the general class, every VEX register XMM or YMM of 16 bytes).",
     VALIDITY | OPERANDS, [](const Sample& s) { return IsMedia(s); }},
    {"66, F2 and F3 with 0F 78 and 0F 79 are VMREAD and VMWRITE (the processor has the AMD SSE4a EXTRQ and "
     "INSERTQ there).",
     ALL,
     [](const Sample& s) {
         return Map1(s) && (Op1(s) == 0x78 || Op1(s) == 0x79) && (Has(s, 0x66) || Has(s, 0xF2) || Has(s, 0xF3));
     }},
    {"VEX after an address-size prefix is #UD.", VALIDITY,
     [](const Sample& s) { return Has(s, 0x67) && (Op0(s) == 0xC4 || Op0(s) == 0xC5); }},
    {"Memory-only operands with a register form (mod = 3) decode; the memory-form check gives #UD at execution "
     "(LEA, BOUND, LES and the other far-pointer loads, CMPXCHG8B, LGDT and its group, MOVNTI, the 0F AE memory "
     "forms, PREFETCH and NOP 0F 1F), and their operand is an empty DS:0 memory operand.",
     ALL,
     [](const Sample& s) {
         // Only register forms that our decoder accepted can qualify; with mod 0 to 2 there is a
         // real memory operand to compare.
         if (!s.dcOk || DcModRmMod(&s.dc) != 3)
             return false;
         // A memory operand in a register form is the empty placeholder that the reason describes,
         // so finding one is enough.
         for (u32 i = 0; i < s.dc.uOperandCount; i++)
             if (s.dc.aOperands[i].uKind == DC_OPERAND_MEMORY)
                 return true;
         // Register forms without such a placeholder are exempt only for these two IDs and for the
         // 0F 01 group.
         return Id(s) == DC_ID_RDWRFSGSBASE || Id(s) == DC_ID_RDRAND || (Map1(s) && Op1(s) == 0x01);
     }},
    {"MOV to CS and segment register numbers 6 and 7 of MOV to and from a segment register decode; the handler "
     "gives #UD.",
     VALIDITY | OPERANDS,
     [](const Sample& s) {
         const u32 reg = ModRmReg(s, s.prefixLength + 1);
         // Numbers 6 and 7 name no segment register. For 8E, which loads the register, CS is
         // covered too, while 8C storing CS is compared as usual.
         return (Op0(s) == 0x8C || Op0(s) == 0x8E) && (reg >= 6 || (Op0(s) == 0x8E && reg == SEG_CS));
     }},
    {"REX.R does not make MOV to or from a segment register name one above 7; the register number keeps it and "
     "the handler gives #UD.",
     VALIDITY | OPERANDS, [](const Sample& s) { return (Op0(s) == 0x8C || Op0(s) == 0x8E) && (s.dc.uRex & DC_REX_R); }},
    {"63 in 64-bit code always writes a 64-bit destination.", OPERANDS,
     [](const Sample& s) { return s.bits == 64 && Op0(s) == 0x63; }},
    {"IN and OUT of eAX take the operand size, so REX.W makes them 8 bytes.", OPERANDS,
     [](const Sample& s) { return Op0(s) == 0xE5 || Op0(s) == 0xE7 || Op0(s) == 0xED || Op0(s) == 0xEF; }},
    {"90 is NOP whatever REX.B says.", OPERANDS, [](const Sample& s) { return Op0(s) == 0x90; }},
    {"The record keeps the last segment prefix in 64-bit code as well; only the memory access ignores the base "
     "of ES, CS, SS and DS.",
     OPERANDS,
     [](const Sample& s) { return s.bits == 64 && s.dcOk && (s.dc.uForm & DC_FORM_SEGMENT) && s.dc.uSegment < SEG_FS; }},
    {"0F opcodes that the tables leave undefined are #UD (the processor has hint NOPs, UD0, ENDBR and "
     "others there).",
     VALIDITY,
     [](const Sample& s) { return Map1(s) && g_DcStaticOpcodeTable.a[DC_MAP1 + Op1(s)].pfnStep == DcStepInvalid; }},
    {"Non-media 0F opcodes decode whatever 66, F2 and F3 say; where the processor has no such form it is #UD "
     "there.",
     VALIDITY,
     [](const Sample& s) { return Map1(s) && !IsMedia(s) && (Has(s, 0x66) || Has(s, 0xF2) || Has(s, 0xF3)); }},
    {"VEX opcodes outside the VEX validity table are #UD (FMA, FMA4, the AVX2 masked moves, GFNI and others).",
     VALIDITY, [](const Sample& s) { return (Op0(s) == 0xC4 || Op0(s) == 0xC5) && !s.dcOk; }},
    {"LAR and LSL take their selector as Ez, a memory operand of the operand size.", OPERANDS,
     [](const Sample& s) { return Map1(s) && (Op1(s) == 0x02 || Op1(s) == 0x03); }},
    {"The NOP forms 0F 0D and 0F 1F carry only their r/m operand.", OPERANDS,
     [](const Sample& s) { return Map1(s) && (Op1(s) == 0x0D || Op1(s) == 0x1F); }},
    {"Near indirect CALL and JMP under 66 in 64-bit code take a 16-bit target, as AMD processors do.", OPERANDS,
     [](const Sample& s) {
         const u32 reg = ModRmReg(s, s.prefixLength + 1);
         // In the FF group reg 2 is the near CALL and reg 4 the near JMP. The far forms 3 and 5
         // are not covered, and neither is any form without 66.
         return s.bits == 64 && Op0(s) == 0xFF && (reg == 2 || reg == 4) && Has(s, 0x66);
     }},
    {"0F B8 is POPCNT with or without F3.", VALIDITY, [](const Sample& s) { return Map1(s) && Op1(s) == 0xB8; }},
    {"XLAT's operand has offset 0: its handler forms rBX + AL itself.", OPERANDS | ADDRESS,
     [](const Sample& s) { return Op0(s) == 0xD7; }},
    {"Every x87 escape decodes, with one operand, Ev; the x87 emulation reads ModRM itself and decides which "
     "forms exist.",
     VALIDITY | OPERANDS,
     [](const Sample& s) { return Op0(s) >= 0xD8 && Op0(s) <= 0xDF; }},
    {"BSWAP is 32-bit under a 16-bit operand size (y).", OPERANDS,
     [](const Sample& s) { return Map1(s) && Op1(s) >= 0xC8 && Op1(s) <= 0xCF; }},
    {"VMREAD and VMWRITE take the operand size (the processor uses 32 bits outside 64-bit code, 64 in it).",
     OPERANDS, [](const Sample& s) { return Map1(s) && (Op1(s) == 0x78 || Op1(s) == 0x79); }},
    {"MOVZX with a 16-bit source is Gy, Ez: the source has the size z and the handler reads 2 bytes of it.",
     OPERANDS, [](const Sample& s) { return Map1(s) && Op1(s) == 0xB7; }},
    {"The processor ignores REX.W on MOV to or from a segment register with a memory operand; the table sizes "
     "that operand by the operand size.",
     OPERANDS, [](const Sample& s) { return Op0(s) == 0x8C || Op0(s) == 0x8E; }},
};

// --- Zydis side ------------------------------------------------------------------------------

struct Zydis {
    // One decoder for each code size, set up once and then only read, as For hands out const
    // pointers into this object.
    ZydisDecoder d16, d32, d64;
    Zydis()
    {
        ZydisDecoderInit(&d16, ZYDIS_MACHINE_MODE_LEGACY_16, ZYDIS_STACK_WIDTH_16);
        ZydisDecoderInit(&d32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
        ZydisDecoderInit(&d64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        // The decoder honours 66 on near branches in 64-bit code, as AMD processors do,
        // and knows 3E and F2 on branches as segment and repeat prefixes only.
        ZydisDecoderEnableMode(&d64, ZYDIS_DECODER_MODE_AMD_BRANCHES, ZYAN_TRUE);
        // These two modes are switched off for all three decoders. They would give some encodings
        // a meaning of their own, where this comparison expects the plain reading.
        for (ZydisDecoder* d : {&d16, &d32, &d64}) {
            ZydisDecoderEnableMode(d, ZYDIS_DECODER_MODE_CET, ZYAN_FALSE);
            ZydisDecoderEnableMode(d, ZYDIS_DECODER_MODE_MPX, ZYAN_FALSE);
        }
    }
    // Any size other than 16 or 32 selects the 64-bit decoder. The pointer is valid as long as
    // this object lives.
    const ZydisDecoder* For(u32 bits) const { return bits == 16 ? &d16 : bits == 32 ? &d32 : &d64; }
};

std::string Text(const Sample& s)
{
    // The text for the bytes needs about 55 characters, 7 for "64-bit:" and 3 for each of 16
    // bytes, so the buffer has room to spare.
    char b[256];
    int n = snprintf(b, sizeof b, "%u-bit:", s.bits);
    for (u8 x : s.bytes)
        n += snprintf(b + n, sizeof b - n, " %02X", x);
    std::string out = b;
    if (s.zOk) {
        ZydisFormatter f;
        ZydisFormatterInit(&f, ZYDIS_FORMATTER_STYLE_INTEL);
        char t[256];
        // The number in parentheses is the decoded length, given for both sides, so a reader can
        // see which of the 16 bytes belong to the instruction and which are random tail.
        ZydisFormatterFormatInstruction(&f, &s.z, s.zo, s.z.operand_count_visible, t, sizeof t, 0, nullptr);
        out += std::string("  zydis: ") + t + " (" + std::to_string(s.z.length) + ")";
    } else {
        // The mask keeps the low 16 bits, which hold the status code, and drops the error flag and
        // module number above them.
        out += "  zydis: status " + std::to_string(s.zStatus & 0xFFFF);
    }
    if (s.dcOk) {
        char t[200];
        DcPrintInstruction(&s.dc, t, sizeof t);
        out += std::string("  ours: ") + t + " (" + std::to_string(s.dc.uLength) + ")";
    } else {
        out += "  ours: status " + std::to_string(s.dc.uStatus);
    }
    return out;
}

// Our register operand as a Zydis register.
ZydisRegister ZydisRegOf(const DcOperand& op, bool hasRex)
{
    // The conversions add the register number to the first register of a class, so they rely on
    // Zydis numbering each class without gaps in hardware order.
    const u32 n = op.uReg;
    switch (op.uRegClass) {
    case DC_REG_GENERAL:
        switch (op.uSize) {
        case 1:
            // Byte registers 4 to 7 depend on REX: number 5 is BPL when there is a REX prefix and
            // CH when there is none.
            if (n >= 4 && n < 8)
                return (ZydisRegister)((hasRex ? ZYDIS_REGISTER_SPL : ZYDIS_REGISTER_AH) + (n - 4));
            // Zydis puts SPL to DIL between BH and R8B, so numbers from 8 up count from R8B: 9
            // becomes R8B + 1, which is R9B.
            return (ZydisRegister)(n < 4 ? ZYDIS_REGISTER_AL + n : ZYDIS_REGISTER_R8B + (n - 8));
        case 2: return (ZydisRegister)(ZYDIS_REGISTER_AX + n);
        case 4: return (ZydisRegister)(ZYDIS_REGISTER_EAX + n);
        case 8: return (ZydisRegister)(ZYDIS_REGISTER_RAX + n);
        // A size that no general register has becomes NONE, which shows up as a mismatch against
        // the register Zydis names.
        default: return ZYDIS_REGISTER_NONE;
        }
    // Six segment registers exist, ES to GS. Numbers 6 and 7 become NONE instead of running into
    // whatever follows in the enumeration.
    case DC_REG_SEGMENT: return n < 6 ? (ZydisRegister)(ZYDIS_REGISTER_ES + n) : ZYDIS_REGISTER_NONE;
    case DC_REG_CONTROL: return (ZydisRegister)(ZYDIS_REGISTER_CR0 + n);
    case DC_REG_DEBUG: return (ZydisRegister)(ZYDIS_REGISTER_DR0 + n);
    case DC_REG_XMM: return (ZydisRegister)(ZYDIS_REGISTER_XMM0 + n);
    case DC_REG_YMM: return (ZydisRegister)(ZYDIS_REGISTER_YMM0 + n);
    case DC_REG_MMX: return (ZydisRegister)(ZYDIS_REGISTER_MM0 + n);
    default: return ZYDIS_REGISTER_NONE;
    }
}

// --- the comparison --------------------------------------------------------------------------

class Compare {
public:
    // Collects the exemptions before any check runs. The sample must already hold both decode
    // results, and it must outlive this object, which only refers to it.
    Compare(Env& env, const Sample& s) : m_env(env), m_s(s)
    {
        for (const Difference& d : kDifferences)
            if (d.applies(s))
                m_exempt |= d.aspects;
    }

    // Appends the disagreements found.
    void Run(std::vector<std::string>& out)
    {
        // When just one side decodes there is nothing further to compare, so this returns whether
        // or not the difference is exempt.
        if (m_s.dcOk != m_s.zOk) {
            if (!(m_exempt & VALIDITY))
                out.push_back("validity");
            return;
        }
        // Both sides refusing is agreement; the reasons for refusal are not compared.
        if (!m_s.dcOk)
            return;
        // After a length mismatch the two sides have read different bytes as displacement or
        // immediate, so further checks would only repeat the same disagreement under other names.
        if (m_s.dc.uLength != m_s.z.length) {
            if (!(m_exempt & LENGTH))
                out.push_back("length");
            return;
        }
        if (m_exempt == ALL)
            return;
        Prefixes(out);
        Encoding(out);
        // Memory is called in any case, because it tests the ADDRESS and OPERANDS exemptions
        // separately for each of its checks.
        if (!(m_exempt & OPERANDS))
            Registers(out);
        Memory(out);
    }

private:
    void Prefixes(std::vector<std::string>& out)
    {
        const DcInstruction& i = m_s.dc;
        // Rebuilds from the raw prefix bytes what the record should hold. For repeat and segment
        // prefixes the last one wins, so F2 F3 must be recorded as F3; LOCK counts wherever it
        // stands.
        u8 lastRep = 0, lastSeg = 0;
        bool lock = false;
        for (u32 p = 0; p < m_s.z.raw.prefix_count; p++) {
            u8 v = m_s.z.raw.prefixes[p].value;
            if (v == 0xF2 || v == 0xF3)
                lastRep = v;
            if (v == 0x26 || v == 0x2E || v == 0x36 || v == 0x3E || v == 0x64 || v == 0x65)
                lastSeg = v;
            lock |= v == 0xF0;
        }
        // The low four bits tell the prefixes apart: F2 gives 2, F3 gives 3 and no prefix gives 0.
        // VEX instructions are left out of this check.
        if (!(i.uForm & DC_FORM_VEX) && (i.uRepeat & 0xF) != (lastRep & 0xF))
            out.push_back("repeat prefix");
        if (((i.uLock & DC_LOCK_PREFIX) != 0) != lock)
            out.push_back("lock prefix");
        if (((i.uForm & DC_FORM_SEGMENT) != 0) != (lastSeg != 0))
            out.push_back("segment prefix seen");
        const u32 addrBits = i.uAddrSize == DC_SIZE_16 ? 16 : i.uAddrSize == DC_SIZE_32 ? 32 : 64;
        if (addrBits != m_s.z.address_width)
            out.push_back("address size");
        // Checked only when Zydis saw a REX prefix. The byte is put together from its bits, so W
        // and B alone give 0x40 + 8 + 1 = 0x49.
        if (m_s.z.attributes & ZYDIS_ATTRIB_HAS_REX) {
            const auto& r = m_s.z.raw.rex;
            u8 rex = (u8)(0x40 | r.W << 3 | r.R << 2 | r.X << 1 | r.B);
            if (i.uRex != rex)
                out.push_back("REX");
        }
    }

    void Encoding(std::vector<std::string>& out)
    {
        const DcInstruction& i = m_s.dc;
        const auto& raw = m_s.z.raw;
        if (m_s.z.attributes & ZYDIS_ATTRIB_HAS_MODRM) {
            // Puts the byte together again from its three fields: mod 3, reg 0 and rm 1 give 0xC1.
            // The SIB check below works the same way.
            if (i.uModRm != (raw.modrm.mod << 6 | raw.modrm.reg << 3 | raw.modrm.rm))
                out.push_back("ModRM");
        }
        if ((m_s.z.attributes & ZYDIS_ATTRIB_HAS_SIB) &&
            i.uSib != (raw.sib.scale << 6 | raw.sib.index << 3 | raw.sib.base))
            out.push_back("SIB");
        // MOV with A0 to A3 carries a full address behind the opcode. Our record keeps it as the
        // first immediate and Zydis as a displacement, so the two are matched crosswise and the
        // ordinary checks are skipped.
        const bool moffs = !Map1(m_s) && Op0(m_s) >= 0xA0 && Op0(m_s) <= 0xA3;
        if (moffs) {
            if (i.uImm1Size * 8 != raw.disp.size || i.uImm1 != Masked(raw.disp.value, raw.disp.size))
                out.push_back("moffs");
            return;
        }
        // Zydis sign-extends displacements and the record keeps them as encoded, so the Zydis
        // value is cut to its size: F0 arrives as -16 and is masked back to 0xF0. Without a
        // displacement the mask gives 0, so uDisp32 must be 0 as well.
        u64 disp = i.uDispSize == 1 ? i.uDisp8 : i.uDispSize == 2 ? i.uDisp16 : i.uDisp32;
        if (i.uDispSize * 8 != raw.disp.size || disp != Masked(raw.disp.value, raw.disp.size))
            out.push_back("displacement");
        // The far pointer's selector and ENTER's level are Zydis's second immediate.
        if (i.uImm1Size * 8 != raw.imm[0].size || i.uImm1 != Masked(raw.imm[0].value.u, raw.imm[0].size))
            out.push_back("immediate");
        // Checked only when Zydis reports a second immediate; its size is not compared, just the
        // value.
        if (raw.imm[1].size && i.uImm2 != Masked(raw.imm[1].value.u, raw.imm[1].size))
            out.push_back("second immediate");
    }

    // Compares the register operands as ordered lists, so swapped source and destination are
    // reported too. Registers that Zydis marks as hidden are dropped from its list, and Hidden
    // drops their counterparts from ours.
    void Registers(std::vector<std::string>& out)
    {
        const DcInstruction& i = m_s.dc;
        std::vector<ZydisRegister> ours, theirs;
        for (u32 k = 0; k < i.uOperandCount; k++)
            if (i.aOperands[k].uKind == DC_OPERAND_REGISTER && !Hidden(k))
                ours.push_back(ZydisRegOf(i.aOperands[k], i.uRex != 0));
        for (u32 k = 0; k < m_s.z.operand_count; k++)
            if (m_s.zo[k].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                m_s.zo[k].visibility != ZYDIS_OPERAND_VISIBILITY_HIDDEN)
                theirs.push_back(m_s.zo[k].reg.value);
        if (Id(m_s) == DC_ID_XCHG) {
            // Exchanging is symmetric; the tables put rAX first.
            std::sort(ours.begin(), ours.end());
            std::sort(theirs.begin(), theirs.end());
        }
        if (ours != theirs)
            out.push_back("register operands");
    }

    // Our fixed registers that the processor's syntax leaves implicit.
    bool Hidden(u32 k) const
    {
        switch (Id(m_s)) {
        case DC_ID_CBW: case DC_ID_CWD: case DC_ID_LODS: case DC_ID_STOS: case DC_ID_SCAS: case DC_ID_INS:
        case DC_ID_OUTS:
            return true;
        // Only the operand at index 0 is dropped for this ID; the remaining ones are compared as
        // usual.
        case DC_ID_LES:
            return k == 0;
        default:
            return false;
        }
    }

    void Memory(std::vector<std::string>& out)
    {
        // Goes through our memory operands and looks up the Zydis counterpart of each. Address,
        // segment and size are then judged one by one, so one operand can add several findings.
        const DcInstruction& i = m_s.dc;
        for (u32 k = 0; k < i.uOperandCount; k++) {
            const DcOperand& op = i.aOperands[k];
            if (op.uKind != DC_OPERAND_MEMORY)
                continue;
            const ZydisDecodedOperand* z = MatchingMemory(k);
            if (!z) {
                if (!(m_exempt & OPERANDS))
                    out.push_back("no memory operand");
                continue;
            }
            // Compares offsets before any segment base is added; ZydisAddress computes the other
            // side from the same register values.
            if (!(m_exempt & ADDRESS) && op.uOffset != ZydisAddress(*z))
                out.push_back("effective address");
            if (!(m_exempt & OPERANDS)) {
                // Both sides count segments from ES, so subtracting ZYDIS_REGISTER_ES gives our
                // number. LEA only computes an address and accesses no segment, so it is left out.
                if (Id(m_s) != DC_ID_LEA && op.uSegment != z->mem.segment - ZYDIS_REGISTER_ES)
                    out.push_back("segment");
                // Our sizes are in bytes and those of Zydis in bits, so 4 is compared as 32.
                if (SizeComparable() && op.uSize * 8u != z->size)
                    out.push_back("memory operand size");
            }
        }
    }

    // Integer instructions whose memory operand has the size the table gives it.
    bool SizeComparable() const
    {
        // The default compares, so an instruction newly added to the tables is checked unless its
        // ID is listed here.
        switch (Id(m_s)) {
        case DC_ID_LEA: case DC_ID_FPU: case DC_ID_LES: case DC_ID_BOUND: case DC_ID_CALLF: case DC_ID_JMPF:
        case DC_ID_CMPXCHG8B: case DC_ID_SGDT: case DC_ID_SIDT: case DC_ID_LGDT: case DC_ID_LIDT:
        case DC_ID_FXSAVE: case DC_ID_FXRSTOR: case DC_ID_XSAVE: case DC_ID_XSAVEOPT: case DC_ID_XRSTOR:
        case DC_ID_CLFLUSH: case DC_ID_PREFETCH: case DC_ID_NOP: case DC_ID_INVLPG: case DC_ID_MONITOR:
        case DC_ID_XLAT: case DC_ID_MEDIA: case DC_ID_SSSE3_SSE4: case DC_ID_SSE4_3A: case DC_ID_VMPTRLD:
        case DC_ID_VMPTRST: case DC_ID_VMCLEAR: case DC_ID_VMXON: case DC_ID_SLDT: case DC_ID_STR:
        case DC_ID_SMSW: case DC_ID_INS: case DC_ID_OUTS: case DC_ID_LDMXCSR: case DC_ID_STMXCSR:
            return false;
        default:
            return true;
        }
    }

    const ZydisDecodedOperand* MatchingMemory(u32 k) const
    {
        // The low four bits of the table's operand specification say how the operand is addressed,
        // and this decides how its counterpart is found.
        const u32 form = m_s.dc.pOpcodeEntry->apOperands[k]->uRegSpec & 0xF;
        for (u32 n = 0; n < m_s.z.operand_count; n++) {
            const ZydisDecodedOperand& z = m_s.zo[n];
            if (z.type != ZYDIS_OPERAND_TYPE_MEMORY)
                continue;
            if (form == DC_MEM_MODRM || form == DC_MEM_MOFFS) {
                // Only the written operand counts. PUSH with a memory operand, for example, also
                // has a hidden stack operand that must not be taken for it.
                if (z.visibility == ZYDIS_OPERAND_VISIBILITY_EXPLICIT)
                    return &z;
            } else if (IsReg(z.mem.base, form == DC_MEM_RSI ? 6 : 7)) {
                // String instructions: the hidden operand addressed by the same register.
                return &z;
            }
        }
        // No counterpart was found; the caller reports this unless the sample is exempt from
        // OPERANDS.
        return nullptr;
    }

    // Accepts the 16-, 32- and 64-bit name of register n, because the address size decides whether
    // a string instruction uses SI, ESI or RSI.
    static bool IsReg(ZydisRegister r, u32 n)
    {
        return r == ZYDIS_REGISTER_AX + n || r == ZYDIS_REGISTER_EAX + n || r == ZYDIS_REGISTER_RAX + n;
    }

    u64 RegValue(ZydisRegister r) const
    {
        // Returns all 64 bits even for a 16- or 32-bit name. That is harmless, because
        // ZydisAddress cuts the finished sum to the address width and the upper bits do not affect
        // the lower ones.
        for (u32 n = 0; n < 16; n++) {
            if (r == ZYDIS_REGISTER_AX + n || r == ZYDIS_REGISTER_EAX + n || r == ZYDIS_REGISTER_RAX + n)
                return m_env.Gpr(n);
        }
        // A base or index that is not a general register fails the test on the spot, and 0 lets
        // the comparison carry on.
        ADD_FAILURE() << "register " << ZydisRegisterGetString(r) << " in " << Text(m_s);
        return 0;
    }

    u64 ZydisAddress(const ZydisDecodedOperand& z) const
    {
        u64 ea = 0;
        // RIP-relative addresses count from the end of the instruction: at 0x1000 with length 7
        // and displacement 0x10 the result is 0x1017.
        if (z.mem.base == ZYDIS_REGISTER_RIP || z.mem.base == ZYDIS_REGISTER_EIP)
            ea = m_s.dc.uAddress + m_s.z.length;
        else if (z.mem.base != ZYDIS_REGISTER_NONE)
            ea = RegValue(z.mem.base);
        if (z.mem.index != ZYDIS_REGISTER_NONE)
            ea += RegValue(z.mem.index) * z.mem.scale;
        if (z.mem.disp.has_displacement)
            ea += (u64)z.mem.disp.value;
        const u32 w = m_s.z.address_width;
        // Offsets wrap at the address width: in 16-bit addressing 0xFFF0 + 0x20 gives 0x0010.
        // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
        return w == 64 ? ea : ea & ((1ull << w) - 1);
    }

    // Zero bits give 0, which the encoding checks use for absent fields. Sizes from 64 up return
    // early, as the shift would be undefined.
    static u64 Masked(u64 v, u32 bits) { return bits >= 64 ? v : v & ((1ull << bits) - 1); }

    Env& m_env;
    const Sample& m_s;
    u32 m_exempt = 0;
};

// --- the generator ----------------------------------------------------------------------

class Generator {
public:
    explicit Generator(u64 seed) : m_rng(seed) {}

    // Prefixes, then one opcode of the one-byte map, the 0F map, the
    // three-byte maps or VEX, then random bytes for ModRM, SIB,
    // displacement and immediates.
    std::vector<u8> Next(u32 bits, u32* prefixLength)
    {
        std::vector<u8> b;
        static const u8 kLegacy[] = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};
        // Half of the samples skip prefixes outright and the other half draw 0 to 3, so about five
        // in eight have no legacy prefix. The same prefix may be drawn twice.
        u32 count = Pick(10) < 5 ? 0 : Pick(4);
        for (u32 k = 0; k < count; k++)
            b.push_back(kLegacy[Pick(sizeof kLegacy)]);
        if (bits == 64 && Pick(2))
            b.push_back((u8)(0x40 + Pick(16)));   // REX last, where it takes effect
        *prefixLength = (u32)b.size();
        // Out of eight draws, three go to the one-byte map, three to the 0F map, one to the 0F 38
        // and 0F 3A maps and one to VEX.
        switch (Pick(8)) {
        case 0: case 1: case 2:
            b.push_back(OneByteOpcode(bits));
            break;
        case 3: case 4: case 5:
            b.push_back(0x0F);
            b.push_back((u8)Pick(256));
            break;
        case 6:
            b.push_back(0x0F);
            b.push_back(Pick(2) ? 0x38 : 0x3A);
            b.push_back((u8)Pick(256));
            break;
        default:
            Vex(b, bits);
            break;
        }
        // An x86 instruction is at most 15 bytes long, so with 16 bytes neither decoder runs out
        // of input.
        while (b.size() < 16)
            b.push_back(Tail());
        return b;
    }

private:
    // Each value depends on the seed and on the number of draws before it, so adding or removing a
    // call changes all later samples.
    u32 Pick(u32 n) { return (u32)(m_rng() % n); }

    u8 OneByteOpcode(u32 bits)
    {
        // Draws again until the byte is no prefix. A prefix here would lie beyond prefixLength,
        // and Op0 would take it for the opcode. 0F is left out because it has its own cases, and
        // 40 to 4F only in 64-bit code, where they are REX.
        for (;;) {
            u8 op = (u8)Pick(256);
            bool prefix = op == 0x0F || op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E || op == 0x64 ||
                          op == 0x65 || op == 0x66 || op == 0x67 || op == 0xF0 || op == 0xF2 || op == 0xF3 ||
                          (bits == 64 && op >= 0x40 && op <= 0x4F);
            if (!prefix)
                return op;
        }
    }

    void Vex(std::vector<u8>& b, u32 bits)
    {
        // Outside 64-bit code the inverted R and X bits must be 1 to read as VEX.
        const u8 rx = bits == 64 ? (u8)(Pick(4) << 6) : 0xC0;
        if (Pick(2)) {
            b.push_back(0xC5);
            // Outside 64-bit code bits 7 and 6 are forced to 1: a draw of 3 gives 0x80 | 0x40 | 3
            // = 0xC3. In 64-bit code all eight bits vary.
            b.push_back((u8)(rx & 0x80) | (u8)(Pick(128) | (bits == 64 ? 0 : 0x40)));
        } else {
            b.push_back(0xC4);
            // The low bits select opcode map 1, 2 or 3, which stand for 0F, 0F 38 and 0F 3A, and
            // bit 5 is the inverted B. With rx 0xC0, a B draw of 1 and map 3 the byte is 0xE3.
            b.push_back((u8)(rx | (Pick(2) << 5) | (1 + Pick(3))));
            // W, the extra register, the vector length and the implied prefix, all left to chance.
            b.push_back((u8)Pick(256));
        }
        b.push_back((u8)Pick(256));
    }

    // Small displacements and immediates as often as large ones.
    u8 Tail() { return Pick(3) == 0 ? 0 : (u8)Pick(256); }

    std::mt19937_64 m_rng;
};

// --- the test ---------------------------------------------------------------------------

constexpr u64 kSeed = 0x5EED2024;
constexpr u32 kSamplesPerMode = 40000;

class DcAgainstZydis : public ::testing::TestWithParam<Mode> {};

TEST_P(DcAgainstZydis, GeneratedCorpusAgrees)
{
    const Mode mode = GetParam();
    // Must agree with the mode given to the environment: our decoder takes its code size from the
    // CPU state, Zydis takes it from this number.
    const u32 bits = mode == Mode::Long64 ? 64 : mode == Mode::Prot32 ? 32 : 16;
    Env env(mode);
    std::mt19937_64 values(kSeed ^ bits);
    // Random register values make a wrong base, index or scale show up as a wrong address. They
    // are set once, and RegValue reads them back for the Zydis side.
    for (u32 n = 0; n < 16; n++)
        env.Gpr(n) = values();
    Zydis zydis;
    Generator gen(kSeed + bits);

    std::map<std::string, std::vector<std::string>> failures;
    u32 compared = 0, bothDecoded = 0;
    for (u32 k = 0; k < kSamplesPerMode; k++) {
        // Zeroed for each sample, so fields that a failed decode leaves untouched hold nothing
        // from the sample before.
        Sample s{};
        s.mode = mode;
        s.bits = bits;
        s.bytes = gen.Next(bits, &s.prefixLength);
        DcInstruction* i = env.Decode(s.bytes);
        // Copied into the sample, so the predicates, the comparison and the failure text all work
        // on one self-contained record.
        s.dc = *i;
        s.dcOk = i->uStatus == DC_STATUS_RESOLVED;
        s.zStatus = ZydisDecoderDecodeFull(zydis.For(bits), s.bytes.data(), s.bytes.size(), &s.z, s.zo);
        s.zOk = ZYAN_SUCCESS(s.zStatus);
        std::vector<std::string> found;
        Compare(env, s).Run(found);
        compared++;
        bothDecoded += s.dcOk && s.zOk;
        for (const std::string& f : found) {
            auto& v = failures[f];
            // Keeps the first eight examples of each kind of disagreement, so a systematic
            // difference does not flood the output.
            if (v.size() < 8)
                v.push_back(Text(s));
        }
    }
    // Reports one failure for each kind of disagreement, with its examples on separate lines, in
    // the alphabetical order of the map.
    for (const auto& [what, examples] : failures) {
        std::string all;
        for (const std::string& e : examples)
            all += "\n  " + e;
        ADD_FAILURE() << what << " differs:" << all;
    }
    // Guards against passing with little compared, since two refusals count as agreement. With
    // 40000 samples, 40000 / 3 is 13333, so at least 13334 must decode on both sides.
    EXPECT_GT(bothDecoded, compared / 3) << "the corpus should mostly hold instructions both decoders know";
}

INSTANTIATE_TEST_SUITE_P(Dc, DcAgainstZydis, ::testing::Values(Mode::Prot16, Mode::Prot32, Mode::Long64),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             // Supplies the test name suffix, so a failing run shows the code size
                             // and not just a parameter index.
                             return info.param == Mode::Prot16 ? "Code16" : info.param == Mode::Prot32 ? "Code32"
                                                                                                       : "Code64";
                         });

} // namespace
