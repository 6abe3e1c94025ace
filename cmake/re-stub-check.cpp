// Build-time check of the stub templates (Source/Re/ReStubTemplates.S)
// against their kinds' rows (Source/Re/ReStubKinds.h): the body length,
// every reference the row names in its order, the placeholder of each
// 32-bit patch point, and every roll point on an instruction boundary of
// the body decoded from its first roll point up to its data words, as
// 16-bit code for the kinds of 16-bit code.
#include <Zydis/Zydis.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <set>

#include "Re/ReStub.h"
#include "Re/ReStubTemplates.h"


namespace {

using namespace Mon;

int Check(const ReStubTemplate& t)
{
    const ReStubKindInfo& row = g_ReStubKinds.a[t.uKind];
    const char* name = row.szName;
    const u64 length = t.pEnd - t.pBody;
    int bad = 0;
    auto fail = [&](const char* what, unsigned long long a, unsigned long long b) {
        std::fprintf(stderr, "stub template %s: %s (%#llx, %#llx)\n", name, what, a, b);
        bad = 1;
    };
    if (length != row.cbBody)
        fail("body length differs from its kind's", length, row.cbBody);
    u32 n = 0;
    u64 codeEnd = length;
    for (const ReStubRef* r = t.pRefs; r->uKind != RE_SREF_END; r++, n++) {
        if (n >= row.cRefs || r->uKind != row.aRefs[n])
            fail("reference out of its kind's order", n, r->uKind);
        if (r->uSize < 1 || r->uSize > 16 || r->uOffset + r->uSize > length)
            fail("reference outside the body", r->uOffset, r->uSize);
        else if (r->uKind == RE_SREF_BLOCK_SLOT || r->uKind == RE_SREF_DATA_SLOT) {
            // Data words behind the code: all ones until placed.
            u32 v;
            std::memcpy(&v, t.pBody + r->uOffset, 4);
            if (v != 0xFFFFFFFF)
                fail("data word not all ones", r->uOffset, v);
            codeEnd = std::min<u64>(codeEnd, r->uOffset);
        } else if (r->uSize == 4 && r->uKind != RE_SREF_IB_MISS_EXIT && r->uKind != RE_SREF_INSN_SLOT) {
            u32 v;
            std::memcpy(&v, t.pBody + r->uOffset, 4);
            if (v != RE_SREF_PLACEHOLDER + r->uKind)
                fail("patch point without its placeholder", r->uOffset, v);
        }
    }
    if (n != row.cRefs)
        fail("references missing", n, row.cRefs);
    if (t.pRolls[0] == RE_ROLL_END)
        fail("no roll point", 0, 0);
    std::set<u64> boundaries;
    ZydisDecoder decoder;
    // The kinds of 16-bit code are 16-bit code themselves.
    if (std::strstr(name, "16"))
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_16, ZYDIS_STACK_WIDTH_16);
    else
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    u64 at = t.pRolls[0];
    while (at < codeEnd) {
        ZydisDecodedInstruction instr;
        if (ZYAN_FAILED(ZydisDecoderDecodeInstruction(&decoder, nullptr, t.pBody + at, codeEnd - at, &instr))) {
            fail("undecodable code", at, t.pBody[at]);
            break;
        }
        boundaries.insert(at);
        at += instr.length;
    }
    if (at != codeEnd)
        fail("code runs past the body", at, codeEnd);
    for (u32 i = 0; t.pRolls[i] != RE_ROLL_END; i++) {
        if (i && t.pRolls[i] <= t.pRolls[i - 1])
            fail("roll points out of order", i, t.pRolls[i]);
        if (!boundaries.count(t.pRolls[i]))
            fail("roll point inside an instruction", i, t.pRolls[i]);
    }
    return bad;
}

} // namespace

int main()
{
    int bad = 0;
    for (const ReStubTemplate& t : g_ReStubTemplates)
        bad |= Check(t);
    if (!bad)
        std::printf("stub templates: ok\n");
    return bad;
}
