// The stub templates assembled from ReStubTemplates.S: for each kind named
// here, ReStubBody_<KIND> .. ReStubBodyEnd_<KIND> holds the 32-bit template,
// ReStubRefs_<KIND> its reference list (ended by RE_SREF_END) and
// ReStubRolls_<KIND> the body offsets of its roll points (ended by all ones).
// The build checks every template against its kind's row (ReStubKinds.h).
#pragma once

#include "Re/ReStub.h"

#define RE_STUB_TEMPLATE_LIST(X) \
    X(UNSAFE) \
    X(UNSAFE16) \
    X(JMPREL) \
    X(JMP16REL) \
    X(JMPCC) \
    X(JMP16CC) \
    X(CALLREL) \
    X(CALL16REL) \
    X(LOOP) \
    X(LOOP16) \
    X(SYSSEG3VEC) \
    X(FMCVEC) \
    X(JMPIB2M) \
    X(CALLIND) \
    X(JMPIND) \
    X(RET) \
    X(JMPIDEST) \
    X(CLI) \
    X(STI) \
    X(POPF) \
    X(PUSHF) \
    X(IN8) \
    X(IN16) \
    X(IN32) \
    X(MOVFRCR) \
    X(MOVTOCR) \
    X(CRPGJMP) \
    X(CRPGB2M) \
    X(SWCTX1) \
    X(SWCTX2) \
    X(VMCALL) \
    X(BSOD) \
    /* high-memory access stubs */ \
    X(HIMEMREAD) \
    X(HIMEMWRITE) \
    X(HIMEMXORRD) \
    X(HIMEMPUSH) \
    X(HIMEMACCESS) \
    X(HIMEMBRANCH) \
    /* IRET and fast system calls */ \
    X(IRET) \
    /* segment-register and counter stubs */ \
    X(MOVFROMSR) \
    X(PUSHSREG) \
    X(MOVSREG) \
    X(POPSREG) \
    X(UPDATEFS) \
    X(WRITEGDT) \
    X(RDTSC) \
    X(RDPMC) \
    /* guest local-APIC stubs */ \
    X(TPRREAD) \
    X(TPRWRITE) \
    X(ICRTEST)

#define RE_STUB_TEMPLATE_SYMBOLS(kind)                                         \
    extern "C" const Mon::u8 ReStubBody_##kind[], ReStubBodyEnd_##kind[]; \
    extern "C" const Mon::ReStubRef ReStubRefs_##kind[];                   \
    extern "C" const Mon::u64 ReStubRolls_##kind[];
RE_STUB_TEMPLATE_LIST(RE_STUB_TEMPLATE_SYMBOLS)
#undef RE_STUB_TEMPLATE_SYMBOLS

namespace Mon {

struct ReStubTemplate {
    u32 uKind;
    const u8* pBody;
    const u8* pEnd;
    const ReStubRef* pRefs;
    const u64* pRolls;          // body offsets, RE_ROLL_END last
};

inline const ReStubTemplate g_ReStubTemplates[] = {
#define RE_STUB_TEMPLATE_ROW(kind) \
    {RE_SPROTO_TYPE_##kind, ReStubBody_##kind, ReStubBodyEnd_##kind, ReStubRefs_##kind, ReStubRolls_##kind},
    RE_STUB_TEMPLATE_LIST(RE_STUB_TEMPLATE_ROW)
#undef RE_STUB_TEMPLATE_ROW
};

} // namespace Mon
