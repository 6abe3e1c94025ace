/*
 * Chooses the stub kind that stands in for a guest instruction. ReStubTableInit prepares the rows
 * of g_Matchers and chains them into buckets by instruction identifier; ReStubTableLookup walks
 * one bucket and returns the first row whose mode, byte patterns and predicate all accept the
 * instruction. Init therefore has to run before a lookup, and again for a changed stub mask to
 * take effect. Matchers for stubs that are not found by instruction stand outside the table and
 * are handed out by the getters at the end.
 */
#include "Re/ReStubMatch.h"
#include "Diag.h"
#include "Dc/Dc.h"
#include "Dc/InstrTable.h"
#include "Re/ReStubApic.h"
#include "Re/ReStubHiMem.h"
#include "Re/ReStubIret.h"
#include "Re/ReStubSwCtx.h"
#include "Re/ReStubCounter.h"
#include "Re/ReStubSeg.h"
#include "Re/ReTranslatorState.h"

#define MON_SOURCE_FILE "Re\\ReStubMatch"

namespace Mon {

namespace {

// Gives each kind a plain function address, so the static tables can name a kind while its
// descriptor is fetched later, in Prepare.
template <u32 Kind>
const ReStubType* Get()
{
    return ReStubGetType(Kind);
}

// Kinds above this number are not subject to the stub mask and are enabled regardless of it.
constexpr u32 LAST_MASKED_KIND = 45;
constexpr u32 CROSS_PAGE_BITS = (1u << RE_SPROTO_TYPE_CRPGJMP) | (1u << RE_SPROTO_TYPE_CRPGB2M);
constexpr u8 OPERAND_FAR = 6;

// The upper four bits of uLock hold the count; the lower ones hold flags such as DC_LOCK_PREFIX.
u32 PrefixCount(const DcInstruction* i) { return i->uLock >> 4; }

u8 Opcode(const DcInstruction* i) { return i->abBytes[ReOpcodeOffset(i)]; }

u32 Direct(const DcInstruction* i)
{
    return i->aOperands[0].uKind == DC_OPERAND_IMMEDIATE || i->aOperands[0].uKind == OPERAND_FAR;
}
u32 Immediate(const DcInstruction* i) { return i->aOperands[0].uKind == DC_OPERAND_IMMEDIATE; }
// Also true for an OPERAND_FAR operand, which Direct accepts too. For jmp the Direct rows stand
// earlier in the table and so get it first.
u32 Indirect(const DcInstruction* i) { return i->aOperands[0].uKind != DC_OPERAND_IMMEDIATE; }
u32 NoLock(const DcInstruction* i) { return !(i->uLock & DC_LOCK_PREFIX); }

// The exact length rules out prefixed forms: EC alone is one byte, E4 with its port number two.
u32 In8(const DcInstruction* i)
{
    return (Opcode(i) == 0xEC && i->uLength == 1) || (Opcode(i) == 0xE4 && i->uLength == 2);
}
u32 In32(const DcInstruction* i)
{
    return (Opcode(i) == 0xED && i->uLength == 1) || (Opcode(i) == 0xE5 && i->uLength == 2);
}
// Same opcodes as In32, told apart by one more byte: 66 ED has length 2 and 66 E5 with its port 3,
// so the operand-size prefix must be the sole one.
u32 In16(const DcInstruction* i)
{
    if (!PrefixCount(i) || !(i->uPrefixes & DC_PFX_OPSIZE))
        return 0;
    return (Opcode(i) == 0xED && i->uLength == 2) || (Opcode(i) == 0xE5 && i->uLength == 3);
}

using P = ReStubMatchPair;
constexpr u32 ID = 1;

// A row gives kind, modes, predicate, identifier and alternative patterns of byte and mask pairs,
// starting at the opcode. Within one identifier the order is the priority, so special rows precede
// general ones: bsod before mov.fr.cr, himem.branch before call.ind, tpr.read and tpr.write before
// the himem rows, and himem.read before himem.access. The mask 0x38 selects ModRM's register
// field: {0x80}, {0x38, 0x38} takes 80 3D, since 3D & 38 = 38, but not 80 05, which gives 0. The
// mask 0xc7 ignores that field and fixes the addressing form instead.
ReStubMatcher g_Matchers[] = {
    {Get<0>, 0x1a, nullptr, ID, DC_ID_PUSHF, {}},
    {Get<31>, 0x1a, ReStubBsodMatch, ID, DC_ID_MOVCR, {{P{0x0f, 0xff}, P{0x20, 0xff}, P{0xc0, 0xff}}}},
    {Get<1>, 0x1a, nullptr, ID, DC_ID_POPF, {}},
    {Get<2>, 0x3a, nullptr, ID, DC_ID_JCC, {}},
    {Get<3>, 0x35, nullptr, ID, DC_ID_JCC, {}},
    {Get<4>, 0x1a, ReStubMovFromCrAccepts, ID, DC_ID_MOVCR, {{P{0x0f, 0xff}, P{0x20, 0xff}}}},
    {Get<5>, 0x1a, ReStubMovToCrAccepts, ID, DC_ID_MOVCR, {{P{0x0f, 0xff}, P{0x22, 0xff}}}},
    {Get<6>, 0x3a, Direct, ID, DC_ID_JMPN, {}},
    {Get<7>, 0x35, Direct, ID, DC_ID_JMPN, {}},
    {Get<8>, 0x3a, nullptr, ID, DC_ID_LOOP, {}},
    {Get<9>, 0x35, nullptr, ID, DC_ID_LOOP, {}},
    {Get<10>, 0x3a, Immediate, ID, DC_ID_CALLN, {}},
    {Get<11>, 0x35, Immediate, ID, DC_ID_CALLN, {}},
    {Get<12>, 0x1a, nullptr, ID, DC_ID_PUSHSR, {{P{0x0f, 0xff}, P{0xa8, 0xff}}}},
    {Get<14>, 0x3a, Indirect, ID, DC_ID_JMPN, {}},
    {Get<44>, 0x1a, ReHiMemBranchMatch, ID, DC_ID_CALLN, {{P{0xff, 0xff}}}},
    {Get<13>, 0x3a, Indirect, ID, DC_ID_CALLN, {}},
    {Get<15>, 0x7a, NoLock, ID, DC_ID_RETN, {}},
    {Get<16>, 0x1a, ReStubTprReadMatch, ID, DC_ID_MOV, {{P{0xa1, 0xff}}, {P{0x8b, 0xff}, P{0x05, 0xc7}}}},
    {Get<17>, 0x1a, ReStubTprWriteMatch, ID, DC_ID_MOV, {{P{0xa3, 0xff}}, {P{0x89, 0xff}, P{0x05, 0xc7}}, {P{0xc7, 0xff}, P{0x05, 0xff}}}},
    {Get<18>, 0x1a, ReStubIcrTestMatch, ID, DC_ID_TEST, {}},
    {Get<19>, 0x3a, ReStubFastCallMatch, ID, DC_ID_SYSENTER, {}},
    {Get<20>, 0x1a, ReStubFastCallMatch, ID, DC_ID_SYSEXIT, {}},
    {Get<23>, 0x1a, nullptr, ID, DC_ID_POPSR, {{P{0x0f, 0xff}, P{0xa9, 0xff}}}},
    {Get<24>, 0x1a, ReStubMovSregAccepts, ID, DC_ID_MOVSR, {{P{0x8e, 0xff}}}},
    {Get<45>, 0x1a, ReGdtWriteSiteFind, ID, DC_ID_MOV, {{P{0x89, 0xff}}}},
    {Get<25>, 0x1a, ReStubSwCtx1Match, ID, DC_ID_LLDT, {{P{0x0f, 0xff}, P{0x00, 0xff}, P{0xd0, 0xff}}}},
    {Get<26>, 0x1a, ReStubSwCtx2Match, ID, DC_ID_LLDT, {{P{0x0f, 0xff}, P{0x00, 0xff}, P{0xd0, 0xff}}}},
    {Get<27>, 0x1a, nullptr, ID, DC_ID_RDPMC, {{P{0x0f, 0xff}, P{0x33, 0xff}}}},
    {Get<28>, 0x1a, ReStubRdtscAccepts, ID, DC_ID_RDTSC, {{P{0x0f, 0xff}, P{0x31, 0xff}}}},
    {Get<29>, 0x1a, nullptr, ID, DC_ID_IRET, {}},
    {Get<30>, 0x1a, ReStubVmcallMatch, ID, DC_ID_VMCALL, {}},
    {Get<32>, 0x1a, ReStubUpdateFsAccepts, ID, DC_ID_POPSR, {{P{0x0f, 0xff}, P{0xa1, 0xff}}}},
    {Get<32>, 0x5a, ReStubUpdateFsAccepts, ID, DC_ID_MOVSR, {{P{0x8e, 0xff}, P{0x20, 0x38}}}},
    {Get<32>, 0x5a, ReStubUpdateFsAccepts, ID, DC_ID_LES, {{P{0x0f, 0xff}, P{0xb4, 0xff}}}},
    {Get<33>, 0x5a, ReHiMemReadMatch, ID, DC_ID_MOV, {{P{0xa0, 0xff}}, {P{0xa1, 0xff}}, {P{0x8b, 0xff}, P{0x05, 0xc7}}}},
    {Get<34>, 0x5a, ReHiMemWriteMatch, ID, DC_ID_MOV, {{P{0xa2, 0xff}}, {P{0xa3, 0xff}}, {P{0x89, 0xff}, P{0x05, 0xc7}}}},
    {Get<35>, 0x5a, ReHiMemXorMatch, ID, DC_ID_XOR, {{P{0x33, 0xff}, P{0x05, 0xc7}}}},
    {Get<36>, 0x5a, ReHiMemPushMatch, ID, DC_ID_PUSH, {{P{0xff, 0xff}, P{0x35, 0xff}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_MOV,
     {{P{0x88, 0xff}}, {P{0x89, 0xff}}, {P{0x8a, 0xff}}, {P{0x8b, 0xff}}, {P{0xc6, 0xff}}, {P{0xc7, 0xff}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_MOVSX, {{P{0x0f, 0xff}, P{0xbe, 0xff}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_MOVZX, {{P{0x0f, 0xff}, P{0xb6, 0xff}}, {P{0x0f, 0xff}, P{0xb7, 0xff}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_CMP,
     {{P{0x38, 0xff}}, {P{0x39, 0xff}}, {P{0x3a, 0xff}}, {P{0x3b, 0xff}}, {P{0x80, 0xff}, P{0x38, 0x38}},
      {P{0x81, 0xff}, P{0x38, 0x38}}, {P{0x83, 0xff}, P{0x38, 0x38}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_OR,
     {{P{0x09, 0xff}}, {P{0x0b, 0xff}}, {P{0x80, 0xff}, P{0x08, 0x38}}, {P{0x81, 0xff}, P{0x08, 0x38}},
      {P{0x83, 0xff}, P{0x08, 0x38}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_ADD, {{P{0x02, 0xff}}, {P{0x03, 0xff}}, {P{0x83, 0xff}, P{0x00, 0x38}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_AND, {{P{0x21, 0xff}}, {P{0x80, 0xff}, P{0x20, 0x38}}, {P{0x83, 0xff}, P{0x20, 0x38}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_TEST, {{P{0x85, 0xff}}, {P{0xf6, 0xff}, P{0x00, 0x38}}, {P{0xf7, 0xff}, P{0x00, 0x38}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_INC, {{P{0xff, 0xff}, P{0x00, 0x38}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_DEC, {{P{0xff, 0xff}, P{0x08, 0x38}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_PUSH, {{P{0xff, 0xff}, P{0x30, 0x38}}}},
    // Not in a bucket: its identifier is not checked.
    {Get<37>, 0x5a, ReHiMemAccessMatch, 0, DC_ID_POP, {{P{0x8f, 0xff}, P{0x00, 0x38}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_XADD, {{P{0x0f, 0xff}, P{0xc1, 0xff}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_SUB, {{P{0x2b, 0xff}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_XOR, {{P{0x33, 0xff}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_XCHG, {{P{0x87, 0xff}}}},
    {Get<37>, 0x5a, ReHiMemAccessMatch, ID, DC_ID_MOVNTI, {{P{0x0f, 0xff}, P{0xc3, 0xff}}}},
    {Get<38>, 0x1a, nullptr, ID, DC_ID_CLI, {}},
    {Get<39>, 0x1a, nullptr, ID, DC_ID_STI, {}},
    {Get<40>, 0x1a, In8, ID, DC_ID_IN, {{P{0xec, 0xff}}, {P{0xe4, 0xff}}}},
    {Get<41>, 0x5a, In16, ID, DC_ID_IN, {{P{0xed, 0xff}}, {P{0xe5, 0xff}}}},
    {Get<42>, 0x1a, In32, ID, DC_ID_IN, {{P{0xed, 0xff}}, {P{0xe5, 0xff}}}},
    {Get<43>, 0x1a, ReStubMovFromSrAccepts, ID, DC_ID_MOVSR, {{P{0x8c, 0xff}}}},
};
// Adding or removing a row means changing this number as well.
static_assert(sizeof g_Matchers / sizeof g_Matchers[0] == 62, "matcher rows");

// These carry just a kind and a mode mask. They are prepared but not linked into a bucket, so a
// lookup cannot return them.
ReStubMatcher g_Unsafe{Get<RE_SPROTO_TYPE_UNSAFE>, 0x3a};
ReStubMatcher g_Unsafe16{Get<RE_SPROTO_TYPE_UNSAFE16>, 0x35};
ReStubMatcher g_IbMiss{Get<RE_SPROTO_TYPE_JMPIB2M>, 0x3a};
ReStubMatcher g_IbDest{Get<RE_SPROTO_TYPE_JMPIDEST>, 0x3a};
ReStubMatcher g_CrPgJmp{Get<RE_SPROTO_TYPE_CRPGJMP>, 0x3a};
ReStubMatcher g_CrPgB2m{Get<RE_SPROTO_TYPE_CRPGB2M>, 0x3a};
ReStubMatcher g_FmcVec{Get<RE_SPROTO_TYPE_FMCVEC>, 0x3a};
ReStubMatcher g_SysSeg3{Get<RE_SPROTO_TYPE_SYSSEG3VEC>, 0xa};

ReStubMatcher* g_apBuckets[RE_MATCH_BUCKETS];

// The two cross-page kinds work as a pair: with one of them masked out, both count as off.
bool CrossPageOn() { return (g_ReTranslator.m_uStubsMask & CROSS_PAGE_BITS) == CROSS_PAGE_BITS; }

// Readies an entry; false when the stub mask leaves its kind out.
bool Prepare(ReStubMatcher* m, u32 index)
{
    if (!m->pfnGetType)
        MON_ABORT("Stub has no prototype function.");
    const ReStubType* type = m->pfnGetType();
    // Tested before anything is stored, so a masked kind is not entered in the recovery table by
    // this call and its row stays out of the buckets.
    if (type->uType <= LAST_MASKED_KIND && !(g_ReTranslator.m_uStubsMask >> type->uType & 1))
        return false;
    if (g_ReTranslator.m_pRecovTable)
        g_ReTranslator.m_pRecovTable->apStubs[type->uType] = type;
    m->pType = type;
    // Checked here because ReStubTableInit uses the identifier as an array index without a test of
    // its own.
    if (m->bHasInstrId && m->uInstrId >= RE_MATCH_BUCKETS - 1)
        MON_ABORT("RE_PANIC(0x%x, \"%s\", 0x%x)", m->uInstrId, type->szName, index);
    m->cPatterns = 0;
    // A zero mask ends the list, both for patterns and for the pairs within one, so a pattern
    // cannot use a zero mask as a wildcard byte.
    for (u32 p = 0; p < RE_MATCH_PATTERNS && m->aPatterns[p][0].uMask; p++) {
        u32 n = 0;
        // Masking the expected byte once lets PatternMatches compare it directly with the masked
        // instruction byte. Repeating it changes nothing, so the table can be prepared again.
        for (; n < RE_MATCH_PAIRS && m->aPatterns[p][n].uMask; n++)
            m->aPatterns[p][n].uByte &= m->aPatterns[p][n].uMask;
        m->acPatternLen[p] = n;
        m->cPatterns++;
    }
    return true;
}

// One matching pattern is enough. For {0x8b}, {0x05, 0xc7}, the bytes 8B 0D match because 0D & C7
// = 05, while 8B 48 stops at the second pair with 40.
bool PatternMatches(const ReStubMatcher* m, const DcInstruction* instr)
{
    const u8* bytes = instr->abBytes + ReOpcodeOffset(instr);
    for (u32 p = 0; p < m->cPatterns; p++) {
        u32 n = 0;
        while (n < m->acPatternLen[p] && (bytes[n] & m->aPatterns[p][n].uMask) == m->aPatterns[p][n].uByte)
            n++;
        if (n == m->acPatternLen[p])
            return true;
    }
    // A row without patterns accepts any encoding of its identifier and leaves the choice to its
    // mode and predicate.
    return m->cPatterns == 0;
}

// Init skips these matchers when the pair is off, so handing one out would give the caller a
// matcher that was not prepared.
const ReStubMatcher* CrossPage(const ReStubMatcher* m)
{
    if (!CrossPageOn())
        MON_ABORT("Error: cp.back or cp.jmp stub is disabled");
    return m;
}

} // namespace

u32 ReStubTableInit()
{
    // Clearing the heads is enough for a rebuild, since each linked row gets its pNext written
    // anew.
    for (ReStubMatcher*& b : g_apBuckets)
        b = nullptr;
    constexpr u32 count = sizeof g_Matchers / sizeof g_Matchers[0];
    // Rows are pushed at the head of their bucket, so going from last to first leaves each chain
    // in table order, which the priority of the rows depends on.
    for (u32 i = count; i-- > 0;) {
        ReStubMatcher* m = &g_Matchers[i];
        if (!Prepare(m, i))
            continue;
        m->pNext = g_apBuckets[m->uInstrId];
        g_apBuckets[m->uInstrId] = m;
    }
    // The result can be ignored here and for the other kinds prepared outside the condition below:
    // their numbers, 47 to 52, lie above LAST_MASKED_KIND. The index is just for the abort
    // message, and count marks it as no table row.
    Prepare(&g_Unsafe, count);
    Prepare(&g_Unsafe16, count);
    Prepare(&g_IbMiss, count);
    Prepare(&g_IbDest, count);
    if (CrossPageOn()) {
        Prepare(&g_CrPgJmp, count);
        Prepare(&g_CrPgB2m, count);
    }
    Prepare(&g_FmcVec, count);
    Prepare(&g_SysSeg3, count);
    return 1;
}

const ReStubMatcher* ReStubTableLookup(const DcInstruction* instr, u8 mode)
{
    if (instr->uInstrId >= RE_MATCH_BUCKETS)
        return nullptr;
    for (const ReStubMatcher* m = g_apBuckets[instr->uInstrId]; m; m = m->pNext) {
        // The row must have every bit of the requested mode: mask 0x1a accepts mode 0x12, but not
        // 0x22, whose bit 0x20 it lacks.
        if ((m->uModeMask & mode) != mode || !PatternMatches(m, instr))
            continue;
        // A refusal does not end the search: a call that ReHiMemBranchMatch turns down can still
        // reach the call.ind row behind it.
        if (!m->pfnPredicate || m->pfnPredicate(instr))
            return m;
    }
    // The caller gets null, not the unsafe matcher; that one has to be asked for separately.
    return nullptr;
}

// Returns the rows in table order, including those Prepare turned down, whose pType was not set by
// that init.
const ReStubMatcher* ReStubTableRows(u32* count)
{
    *count = sizeof g_Matchers / sizeof g_Matchers[0];
    return g_Matchers;
}

const ReStubMatcher* ReStubGetUnsafeMatcher() { return &g_Unsafe; }
const ReStubMatcher* ReStubGetUnsafe16Matcher() { return &g_Unsafe16; }
// Any mode with the 32-bit code bit takes the 32-bit variant, whatever other bits are set.
const ReStubMatcher* ReStubGetUnsafeMatcherByMode(u8 mode)
{
    return mode & RE_SMODE_CODE32 ? &g_Unsafe : &g_Unsafe16;
}
const ReStubMatcher* ReStubGetIbMissMatcher() { return &g_IbMiss; }
const ReStubMatcher* ReStubGetFmcVecMatcher() { return &g_FmcVec; }
const ReStubMatcher* ReStubGetSysSeg3Matcher() { return &g_SysSeg3; }
const ReStubMatcher* ReStubGetIbDestMatcher() { return &g_IbDest; }
const ReStubMatcher* ReStubGetCrPgJmpMatcher() { return CrossPage(&g_CrPgJmp); }
const ReStubMatcher* ReStubGetCrPgB2mMatcher() { return CrossPage(&g_CrPgB2m); }

} // namespace Mon
