// The stub matcher table: which stub kind, if any, replaces a decoded
// guest instruction in a block of a given stub mode.
#pragma once

#include "MonTypes.h"
#include "Re/ReStub.h"

namespace Mon {

struct DcInstruction;

// ReStubMode bits.
constexpr u8 RE_SMODE_CODE16 = 0x1;
constexpr u8 RE_SMODE_CODE32 = 0x2;
constexpr u8 RE_SMODE_STACK16 = 0x4;
constexpr u8 RE_SMODE_STACK32 = 0x8;
constexpr u8 RE_SMODE_SUPERVISOR = 0x10;
constexpr u8 RE_SMODE_USER = 0x20;
constexpr u8 RE_SMODE_PREFIXED = 0x40;

constexpr u32 RE_MATCH_PATTERNS = 7;
constexpr u32 RE_MATCH_PAIRS = 4;
constexpr u32 RE_MATCH_BUCKETS = 174;

struct ReStubMatchPair {
    u8 uByte;
    u8 uMask;                   // 0 ends the pattern
};

using ReStubGetTypeFn = const ReStubType* (*)();
using ReStubPredicateFn = u32 (*)(const DcInstruction* instr);

struct ReStubMatcher {
    ReStubGetTypeFn pfnGetType;
    u32 uModeMask;
    ReStubPredicateFn pfnPredicate;
    u32 bHasInstrId;
    u32 uInstrId;
    ReStubMatchPair aPatterns[RE_MATCH_PATTERNS][RE_MATCH_PAIRS];
    // Filled by the build.
    u32 cPatterns;
    u32 acPatternLen[RE_MATCH_PATTERNS];
    const ReStubType* pType;
    ReStubMatcher* pNext;
};

u32 ReStubTableInit();

// The predicates of the control-register kinds: CR0, CR2, CR3 or CR4 read
// (the others are #UD on the processor, so the instruction is emulated);
// CR0 written.
u32 ReStubMovFromCrAccepts(const DcInstruction* instr);
u32 ReStubMovToCrAccepts(const DcInstruction* instr);
const ReStubMatcher* ReStubTableLookup(const DcInstruction* instr, u8 mode);
// The table's rows in array order (the order within a bucket).
const ReStubMatcher* ReStubTableRows(u32* count);
const ReStubMatcher* ReStubGetUnsafeMatcher();
const ReStubMatcher* ReStubGetUnsafe16Matcher();
const ReStubMatcher* ReStubGetUnsafeMatcherByMode(u8 mode);
const ReStubMatcher* ReStubGetIbMissMatcher();
const ReStubMatcher* ReStubGetFmcVecMatcher();
const ReStubMatcher* ReStubGetSysSeg3Matcher();
const ReStubMatcher* ReStubGetIbDestMatcher();
const ReStubMatcher* ReStubGetCrPgJmpMatcher();
const ReStubMatcher* ReStubGetCrPgB2mMatcher();

} // namespace Mon
