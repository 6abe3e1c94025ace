// Stub descriptors, the templates, their placement and patching, the
// matcher table and the frames window with its head stubs.

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Core/Guest/FastSysctl.h"
#include "Core/HostLink/AppCall.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Re/ReCodePage.h"
#include "Re/ReFrames.h"
#include "Re/ReMode.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/DescrTab/DescrTabState.h"
#include "Re/ReShare.h"
#include "Re/ReStub.h"
#include "Re/ReStubMatch.h"
#include "re/ReFixture.h"
#include "support/Disassemble.h"

using namespace Mon;

namespace {

// SetUp overwrites the very globals that the Saved members below are built from. GoogleTest
// constructs the fixture before it calls SetUp, so those members hold the values from before the
// test; a new global written in SetUp needs a member here too.
class ReStubT : public ReFixture {
protected:
    void SetUp() override
    {
        ReFixture::SetUp();
        // With all mask bits set no kind is left out of the table. The mask has to be in place
        // before ReStubTableInit, which reads it while filling the table; a later change needs the
        // table emptied and built again.
        g_ReTranslator.m_uStubsMask = ~0ull;
        MonState.SmpData.uVcpuCount = 1;
        MonState.Param.bReEnable = 1;
        std::memset(ReStatPage.aStub, 0, sizeof ReStatPage.aStub);
        // Placement copies this word into the stubs that go through the indirect-branch cache, so
        // 0x2000 reappears below in the disassembled jmp gs:[eax+0x2000] and in the
        // RE_SREF_IBCACHE_OFF references.
        ReShareSetWord(0, RE_GS_IBCACHE_OFF, 0x2000);
        // No gates in the MSR images: the fast call is SYSENTER, whatever
        // host an earlier first start in this process left.
        g_FastSysctl.bFastModeActive = 0;
        ReStubTableInit();
    }
    // The offset counts from the start of memory_ and is not a guest address. Patched words fall
    // on odd offsets inside stubs, hence the copy instead of a cast pointer; offset + 4 must stay
    // within the buffer.
    u32 Word(uint32_t offset) const
    {
        u32 v;
        std::memcpy(&v, memory_ + offset, 4);
        return v;
    }
    Saved<u32> vcpus_{MonState.SmpData.uVcpuCount};
    Saved<MonParamData> param_{MonState.Param};
    Saved<MON_STATE_SHARE> share_{MonStateShare[0]};
    Saved<FastSysctlState> sysctl_{g_FastSysctl};
};

TEST_F(ReStubT, HeadStubsArePlacedAndPatchedIntoTheIntendedInstructions)
{
    // Cleared so that the pointer compared below can only come from this ReStartCache and not from
    // an earlier test.
    g_ReTranslator.m_pFmcStub = nullptr;
    const u64 ib2m = ReStartCache();
    const RE_TRANSLATOR& t = g_ReTranslator;
    ASSERT_EQ((uint64_t)(uintptr_t)t.m_pSysSegStubs, At(0));
    // The first 0x14 bytes of a copy are data, so disassembly starts behind them and covers 35 -
    // 20 = 15 bytes. LSS takes ESP at 0 and SS at 4, the far JMP takes EIP at 6 and CS at 10. All
    // of it is CS-relative, which works only with a segment whose base is this copy.
    EXPECT_EQ(Disassemble(memory_ + 0x14, 35 - 0x14, kGuestBase + 0x14),
              "lss esp, fword ptr cs:[0x00000000]\njmp far cs:[0x00000006]\n");
    // The head is padded to the next page with 0xCC.
    for (uint32_t i = 35; i < PAGE_SIZE; i++)
        ASSERT_EQ(memory_[i], 0xCC) << i;
    ASSERT_EQ((uint64_t)(uintptr_t)t.m_pFmcStub, At(0x1000));
    EXPECT_EQ(Disassemble(memory_ + 0x1000, 31, kGuestBase + 0x1000),
              "mov byte ptr gs:[0x000011D8], 0x04\nmov gs:[0x000011D0], cs\nmov gs:[0x000011D2], ss\n"
              "mov gs:[0x000011D4], esp\nsysenter\n");
    // The return value is the monitor-side address of the miss stub, which follows the 31-byte
    // fast-call stub without padding: 0x1000 + 31 = 0x101F.
    ASSERT_EQ(ib2m, At(0x1000 + 31));
    const uint32_t b = 0x1000 + 31;
    const uint64_t g = kGuestBase + b;
    char expected[800];
    // The slot index is the low half of the target in ECX, eight bytes a slot, with the jump
    // address in the second doubleword: CX = 3 gives 3 * 8 + 4 = 0x1C, so the jump reads
    // gs:[0x201C]. Each of the two exits stores the address just behind its own jmp (0x2A and
    // 0x3B) before going to the fast-call stub at 0x1000, so the stored value tells which one was
    // taken.
    std::snprintf(expected, sizeof expected,
                  "lahf\nbt eax, 0x02\njb 0x%08llX\nsahf\nmovzx eax, cx\nlea eax, [eax*8+0x04]\n"
                  "jmp gs:[eax+0x2000]\nsahf\n"
                  "mov dword ptr gs:[0x000011C8], 0x%08llX\njmp 0x%08llX\nnop\n"
                  "mov dword ptr gs:[0x000011C8], 0x%08llX\njmp 0x%08llX\nnop\n",
                  (unsigned long long)(g + 0x19), (unsigned long long)(g + 0x2a),
                  (unsigned long long)(kGuestBase + 0x1000), (unsigned long long)(g + 0x3b),
                  (unsigned long long)(kGuestBase + 0x1000));
    EXPECT_EQ(Disassemble(memory_ + b, 60, g), expected);
    EXPECT_EQ(t.m_uHeadLength, b + 60);
    EXPECT_EQ(ReStatPage.aStub[RE_SPROTO_TYPE_SYSSEG3VEC][RE_STAT_PLACED], 1u);
    EXPECT_EQ(ReStatPage.aStub[RE_SPROTO_TYPE_JMPIB2M][RE_STAT_PLACED], 1u);
    // A head is never placed into a cache that holds code.
    auto r = TestHost::RunCatchingAbort([] { ReStartCache(); });
    EXPECT_NE(r.message.find("PANIC@10.35("), std::string::npos) << r.message;
}

TEST_F(ReStubT, EveryVcpuGetsItsEntryVectorCopy)
{
    // Three copies take 3 * 35 = 105 bytes and still fit in the first page, so the stubs behind
    // the padding stay at 0x1000 and the fill is the same as with one VCPU.
    MonState.SmpData.uVcpuCount = 3;
    ReStartCache();
    EXPECT_EQ(Fill(), 0x1000u + 31 + 60);
    // The operands are absolute offsets within CS, so the text does not depend on the address
    // handed to the disassembler and 0 will do for each copy.
    for (uint32_t v = 0; v < 3; v++)
        EXPECT_EQ(Disassemble(memory_ + v * 35 + 0x14, 35 - 0x14, 0), "lss esp, fword ptr cs:[0x00000000]\njmp far cs:[0x00000006]\n")
            << v;
}

TEST_F(ReStubT, PlacementPatchesStandardReferencesAndRefusesOthers)
{
    ReStartCache();
    // A made-up template of three doublewords, one per reference in refs. Placement must overwrite
    // all three, so none of these bytes may survive in the placed stub.
    static const uint8_t body[12] = {0x05, 0, 0x52, 0x53, 0x02, 0, 0x52, 0x53, 0x04, 0, 0x52, 0x53};
    // Each entry gives kind, offset and size, and the {0, ~0, 0} entry ends the list. A list
    // without it would be read past its end.
    static const ReStubRef refs[] = {{5, 0, 4}, {2, 4, 4}, {4, 8, 4}, {0, ~0ull, 0}};
    static const ReStubRef bad[] = {{3, 4, 4}, {0, ~0ull, 0}};
    static const ReStubRef none[] = {{0, ~0ull, 0}};
    ReStubPrototype proto{body, sizeof body, nullptr, refs};
    ReStubType type{"test", 47, 0x2, &proto};
    DcInstruction instr{};
    instr.uAddress = 0x401000;
    instr.uLength = 3;
    ReBlock block{};
    // Marks the block as having no code in the cache yet. The first placement replaces the mark
    // with the stub's address, which is checked below.
    block.CacheStart = RE_NO_CACHE_START;
    ListLink& recov = block.Recov.RecovList;
    ListInit(&recov);
    ReStubPlaceCtx ctx{&block, 0xFFFFFFFF, 0xFFFFFFFF, 0x1a};
    uint8_t* stub = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(ReStubPlace(&type, &instr, &ctx, &stub, &size), 0u);
    const uint32_t at = uint32_t((uintptr_t)stub - At(0));
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(block.CacheStart, (uint64_t)(uintptr_t)stub);
    // The word at offset 0 receives the guest-side address nine bytes further on: four for the
    // word itself and five for a jump behind it. The miss stub shows the same distance, from its
    // word at 0x21 to 0x2A.
    EXPECT_EQ(Word(at), uint32_t(kGuestBase + at + 9));
    // Kind 2 yields the address behind the guest instruction, 0x401000 + 3, and kind 4 the address
    // of the instruction itself.
    EXPECT_EQ(Word(at + 4), 0x401003u);
    EXPECT_EQ(Word(at + 8), 0x401000u);
    EXPECT_FALSE(ListIsEmpty(&recov));
    // A plain copy without a context; a flag-0x20 kind never starts a block.
    proto.pRefs = none;
    type.uFlags = RE_STUB_NOT_BLOCK_START;
    block.CacheStart = RE_NO_CACHE_START;
    // The size works in both directions. Passing 0 above gave back the template's own 12 bytes; a
    // larger request of 20 is kept, and the template still fills the first 12.
    size = 20;
    ASSERT_EQ(ReStubPlace(&type, &instr, &ctx, &stub, &size), 0u);
    // The block's start is still unset although a stub was placed for it, because the type now
    // carries RE_STUB_NOT_BLOCK_START.
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(block.CacheStart, RE_NO_CACHE_START);
    EXPECT_EQ(std::memcmp(stub, body, sizeof body), 0);
    proto.pRefs = bad;
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // The order matters, as the lambdas share proto. The first three run with the bad list, in
    // which kind 5 is absent; the last one puts refs back so that its zeroed instruction, address
    // 0 and length 0, gets as far as the guest-next check.
    const Case cases[] = {
        {[&] { ReStubPlace(&type, &instr, nullptr, nullptr, nullptr); }, "RE_PANIC@4.3(0x3, 0x4, test)"},
        {[&] { ReStubPlace(&type, nullptr, nullptr, nullptr, nullptr); }, "PANIC@4.15"},
        {[&] { ReStubFindRef(&type, 5, 0); }, "RE_PANIC@4.4(5, test)"},
        {[&] {
             DcInstruction zero{};
             proto.pRefs = refs;
             ReStubPlace(&type, &zero, nullptr, nullptr, nullptr);
         },
         "ReStubRefInitStd: wrong insn addr in RE_SREF_GUEST_NEXT_OFF"},
    };
    for (const Case& c : cases) {
        auto r = TestHost::RunCatchingAbort(c.call);
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    }
}

// call.ind and jmp.ind load the target with the guest's own operand; ret
// pops a word offset and its immediate with the operand-size prefix.
TEST_F(ReStubT, IndirectStubsRebuildTheGuestOperandAndTheReturn)
{
    ReStartCache();
    DcTest::Env env;
    struct Case {
        const char* bytes;
        u32 kind;
        const char* slot;     // the operand slot (call.ind, jmp.ind) or the load (ret)
        u32 word;             // the return offset pushed, or the stack released
    };
    // The operand keeps its ModRM form but its reg field becomes EAX: FF 54 24 08 turns into 8B 44
    // 24 08, padded with NOPs to 16 bytes. A return releases the popped offset plus its immediate:
    // 4 + 8 = 12 for C2 08 00, but 2 + 8 = 10 with the 0x66 prefix, where MOVZX loads a 16-bit
    // offset.
    const Case cases[] = {
        {"ff d3", RE_SPROTO_TYPE_CALLIND, "8b c3 90 90 90 90 90 90 90 90 90 90 90 90 90 90", 0x401002},
        {"ff 54 24 08", RE_SPROTO_TYPE_CALLIND, "8b 44 24 08 90 90 90 90 90 90 90 90 90 90 90 90", 0x401004},
        {"ff 24 85 00 10 40 00", RE_SPROTO_TYPE_JMPIND, "8b 04 85 00 10 40 00 90 90 90 90 90 90 90 90 90", 0},
        {"c3", RE_SPROTO_TYPE_RET, "90 8b 0c 24", 4},
        {"c2 08 00", RE_SPROTO_TYPE_RET, "90 8b 0c 24", 12},
        {"66 c2 08 00", RE_SPROTO_TYPE_RET, "0f b7 0c 24", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        DcInstruction* instr = env.Decode(DcTest::Bytes(c.bytes));
        ASSERT_NE(instr, nullptr);
        instr->uAddress = 0x401000;
        ReBlock block{};
        block.CacheStart = RE_NO_CACHE_START;
        ListInit(&block.Recov.RecovList);
        ReStubPlaceCtx ctx{&block, 0xFFFFFFFF, 0xFFFFFFFF, 0x1a};
        const ReStubType* type = ReStubGetType(c.kind);
        u8* stub = nullptr;
        ASSERT_EQ(ReStubPlace(type, instr, &ctx, &stub, nullptr), 0u);
        EXPECT_EQ(block.ExitStub, stub);
        const std::vector<uint8_t> slot = DcTest::Bytes(c.slot);
        const u32 slotRef = c.kind == RE_SPROTO_TYPE_RET ? RE_SREF_INSN_SLOT : RE_SREF_OPERAND;
        EXPECT_EQ(std::memcmp(stub + ReStubFindRef(type, slotRef, 0)->uOffset, slot.data(), slot.size()), 0);
        const u32 wordRef = c.kind == RE_SPROTO_TYPE_RET ? RE_SREF_RET_IMM : RE_SREF_RETURN_ADDR;
        // jmp.ind pushes no return address, so its rows carry 0 and have no such reference to look
        // up; ReStubFindRef would panic on it.
        if (c.word) {
            u32 word;
            std::memcpy(&word, stub + ReStubFindRef(type, wordRef, 0)->uOffset, 4);
            EXPECT_EQ(word, c.word);
        }
        u32 cacheOff;
        std::memcpy(&cacheOff, stub + ReStubFindRef(type, RE_SREF_IBCACHE_OFF, 0)->uOffset, 4);
        EXPECT_EQ(cacheOff, 0x2000u);
    }
}

TEST_F(ReStubT, ReferencesAreFoundByKindAndIndexAndRollsByStretch)
{
    const ReStubType* ib2m = ReStubGetType(RE_SPROTO_TYPE_JMPIB2M);
    // Index 0 and 1 select the two miss exits in template order. Their MOVs begin at 0x1A and 0x2B
    // with the immediate seven bytes in, hence 0x21 and 0x32; the second jump begins at 0x36, so
    // its displacement is at 0x37.
    EXPECT_EQ(ReStubFindRef(ib2m, RE_SREF_EXIT_REF, 0)->uOffset, 0x21u);
    EXPECT_EQ(ReStubFindRef(ib2m, RE_SREF_EXIT_REF, 1)->uOffset, 0x32u);
    EXPECT_EQ(ReStubFindRef(ib2m, RE_SREF_FMC_REL, 1)->uOffset, 0x37u);
    EXPECT_EQ(ib2m->uFlags, 0x22u);
    // The miss exits give the guest its branch target back.
    TestRegs::Of(0).rip = 0x1234;
    GuestSwitchStack frame{};
    GuestSwitchStack* saved = MonState.Vcpu[0].pGuestFrame;
    MonState.Vcpu[0].pGuestFrame = &frame;
    // One stop at the very start, one at the beginning of each miss exit and one at the last byte.
    // In each of them ECX still holds the branch target, so the roll can hand it to the guest as
    // EIP and also note it as the pending target.
    for (uint32_t offset : {0x0u, 0x1au, 0x2bu, 0x3bu}) {
        frame.uEcx = 0x8048123;
        EXPECT_EQ(ReStubRoll(ib2m->pProto, 0x1000, 0x1000 + offset), RE_RECOVER_DONE);
        EXPECT_EQ(TestRegs::Of(0).rip, 0x8048123u);
        EXPECT_EQ(g_ReTranslator.m_uIbPendingTarget, 0x8048123u);
    }
    MonState.Vcpu[0].pGuestFrame = saved;
    // The stop at 0x13 lies in the data part of the entry vector, where no roll point covers it,
    // and the lookup itself panics. The stop at 0x14 is its first instruction: a handler is found
    // there, and that handler panics, hence the different code.
    const ReStubType* sysseg = ReStubGetType(RE_SPROTO_TYPE_SYSSEG3VEC);
    auto r = TestHost::RunCatchingAbort([&] { ReStubRoll(sysseg->pProto, 0x1000, 0x1013); });
    EXPECT_NE(r.message.find("RE_PANIC@4.5("), std::string::npos) << r.message;
    r = TestHost::RunCatchingAbort([&] { ReStubRoll(sysseg->pProto, 0x1000, 0x1014); });
    EXPECT_NE(r.message.find("PANIC@44.1"), std::string::npos) << r.message;
}

struct MatchCase {
    const char* bytes;
    // As used by the cases below: 0x1a is 32-bit kernel code, 0x2a the same at user level, 0x15
    // has 16-bit code and stack, 0x16 mixes the sizes, and 0x5a is 0x1a with the operand-prefix
    // bit 0x40 added.
    uint8_t mode;
    const char* kind;   // null: no stub
};

TEST_F(ReStubT, TheMatcherClassifiesACorpusAsItsTableSays)
{
    DcTest::Env env;
    const MatchCase cases[] = {
        {"9c", 0x1a, "pushf"},
        {"9d", 0x1a, "popf"},
        {"9c", 0x15, nullptr},            // 16-bit code and stack: only the 16-bit branch kinds
        {"74 05", 0x1a, "jmp.cc"},
        {"0f 84 00 01 00 00", 0x1a, "jmp.cc"},
        {"74 05", 0x15, "jmp16.cc"},
        {"74 05", 0x16, nullptr},         // mixed code and stack sizes
        {"eb 05", 0x1a, "jmp.rel"},
        {"e9 00 01 00 00", 0x2a, "jmp.rel"},
        {"eb 05", 0x15, "jmp16.rel"},
        {"ff e0", 0x1a, "jmp.ind"},
        {"ff 20", 0x1a, "jmp.ind"},
        {"e2 fe", 0x1a, "loop"},
        {"e2 fe", 0x15, "loop16"},
        {"e8 00 00 00 00", 0x1a, "call.rel"},
        {"e8 00 00", 0x15, "call16.rel"},
        {"ff d0", 0x1a, "call.ind"},
        {"ff 15 00 10 00 00", 0x1a, "call.ind"},   // himem.branch declines first
        {"c3", 0x1a, "ret"},
        {"c2 08 00", 0x5a, "ret"},
        {"f0 c3", 0x5a, nullptr},          // LOCK
        {"0f 20 c0", 0x1a, "mov.fr.cr"},  // bsod declines first
        {"0f 20 d8", 0x1a, "mov.fr.cr"},
        {"0f 20 c8", 0x1a, nullptr},      // CR1, CR5 to CR7: #UD, emulated
        {"0f 20 ef", 0x1a, nullptr},
        {"0f 20 f8", 0x1a, nullptr},
        {"0f 22 c3", 0x1a, "mov.to.cr"},
        {"0f 22 d8", 0x1a, nullptr},      // MOV CR3 and CR4 get no stub
        {"0f 22 e0", 0x1a, nullptr},
        {"0f a8", 0x1a, "push.sreg"},
        {"0f a9", 0x1a, "pop.sreg"},
        {"0f a0", 0x1a, nullptr},          // PUSH FS: no kind
        {"0f 33", 0x1a, "rdpmc"},
        {"cf", 0x1a, "iret"},
        {"fa", 0x1a, "cli"},
        {"fb", 0x1a, "sti"},
        {"fa", 0x2a, nullptr},             // user level: not in the mask
        {"0f 34", 0x1a, "sysenter"},
        {"0f 34", 0x2a, "sysenter"},
        {"0f 35", 0x2a, nullptr},
        {"ec", 0x1a, "in.8"},
        {"e4 60", 0x1a, "in.8"},
        {"ed", 0x1a, "in.32"},
        {"e5 60", 0x1a, "in.32"},
        {"66 ed", 0x5a, "in.16"},
        {"66 e5 60", 0x5a, "in.16"},
        {"ed", 0x5a, nullptr},             // prefix bit without a prefix: in.16 wants one
        {"90", 0x1a, nullptr},             // empty bucket
        {"8b 05 00 00 e0 fe", 0x1a, nullptr},   // the high-memory and APIC kinds decline
    };
    // SYSENTER is taken while the fast system-call gates are in the MSR
    // images, no CPL uses another instruction and the host's SYSENTER
    // stands in for it (no notifier), whatever earlier tests left.
    Saved<FastSysctlState> sysctl{g_FastSysctl};
    // The fixture saves g_FastSysctl but not this table, so the two entries changed here need
    // saves of their own. The stub table was already built in SetUp, so the SYSENTER cases also
    // show that its condition is tested at lookup.
    Saved<FastSysctlEntry> sysenter{g_FastSysctlTable[0]}, sysexit{g_FastSysctlTable[1]};
    g_FastSysctl.bFastModeActive = 1;
    memset(g_FastSysctl.auRegistered, 0, sizeof g_FastSysctl.auRegistered);
    g_FastSysctlTable[0].pNotifier = g_FastSysctlTable[1].pNotifier = nullptr;
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        DcInstruction* instr = env.Decode(DcTest::Bytes(c.bytes));
        ASSERT_NE(instr, nullptr);
        // The prefix bit follows from the decoded instruction, except for the 0x5a cases, which go
        // in as written. That is how a plain ED can be looked up with the bit set and be refused.
        const u8 mode = c.mode | ((instr->uLock >> 4) ? RE_SMODE_PREFIXED : 0);
        const ReStubMatcher* m = ReStubTableLookup(instr, c.mode == 0x5a ? c.mode : mode);
        if (!c.kind)
            EXPECT_EQ(m, nullptr) << (m ? m->pType->szName : "");
        else
            ASSERT_NE(m, nullptr) << c.kind;
        if (c.kind && m)
            EXPECT_STREQ(m->pType->szName, c.kind);
    }
}

TEST_F(ReStubT, TheStubMaskLeavesKindsOutOfTheTable)
{
    // Takes out CLI and the kinds with numbers 21 and 22; without that pair
    // ReStubGetCrPgJmpMatcher has nothing to return and stops with its message.
    g_ReTranslator.m_uStubsMask = ~0ull & ~(1ull << RE_SPROTO_TYPE_CLI) & ~(3ull << 21);
    // SetUp has already filled the table with every kind allowed. Without clearing it, the masked
    // kinds could still be there from that first run.
    table_ = {};
    ReStubTableInit();
    DcTest::Env env;
    EXPECT_EQ(ReStubTableLookup(env.Decode(DcTest::Bytes("fa")), 0x1a), nullptr);
    EXPECT_EQ(table_.apStubs[RE_SPROTO_TYPE_CLI], nullptr);
    EXPECT_NE(table_.apStubs[RE_SPROTO_TYPE_STI], nullptr);
    EXPECT_NE(table_.apStubs[RE_SPROTO_TYPE_FMCVEC], nullptr);   // kinds above 45 always stay
    auto r = TestHost::RunCatchingAbort([] { ReStubGetCrPgJmpMatcher(); });
    EXPECT_NE(r.message.find("Error: cp.back or cp.jmp stub is disabled"), std::string::npos) << r.message;
    EXPECT_EQ(ReStubGetUnsafeMatcherByMode(0x1a)->pType->uType, (u32)RE_SPROTO_TYPE_UNSAFE);
    EXPECT_EQ(ReStubGetUnsafeMatcherByMode(0x15)->pType->uType, (u32)RE_SPROTO_TYPE_UNSAFE16);
}

TEST_F(ReStubT, TheFramesWindowEndsFourMegabytesAfterItsBase)
{
    Saved<u64> base{MonLayout.uFramesBase};
    MonLayout.uFramesBase = 0xFF800000;
    MonState.Param.bReEnable = 1;
    for (uint32_t n : {1u, 32u}) {
        SCOPED_TRACE(n);
        MonState.SmpData.uVcpuCount = n;
        // The indirect-branch cache begins behind 0x2000 bytes per VCPU, so each further VCPU
        // shrinks the translation cache, whose end is fixed. For one: 0x400000 - 0x2000 - 0x81000
        // = 0x37D000; for 32: 0x400000 - 0x40000 - 0x81000 = 0x33F000.
        EXPECT_EQ(ReFrameIbCache(), 0xFF800000 + n * 0x2000ull);
        EXPECT_EQ(ReFrameStatPage(), ReFrameIbCache() + 0x80000);
        EXPECT_EQ(ReFrameCache(), ReFrameIbCache() + 0x81000);
        EXPECT_EQ(ReGetCacheSize(), n == 1 ? 0x37D000u : 0x33F000u);
        EXPECT_EQ(ReFrameCache() + ReGetCacheSize(), 0xFF800000 + RE_FRAMES_WINDOW);
    }
    // Half a page off: ReMapFrames refuses a base that is not page aligned and puts the value into
    // its panic.
    MonLayout.uFramesBase = 0xFF800800;
    auto r = TestHost::RunCatchingAbort([] { ReMapFrames(); });
    EXPECT_NE(r.message.find("PANIC@48.5(0xff800800)"), std::string::npos) << r.message;
}

} // namespace

namespace {

struct LinkCall {
    uint32_t kind;
    uint32_t branch;
    bool link;
};
// Global because the link handlers are plain function pointers and have no context argument to
// carry a log. It has to be cleared before each step whose calls are counted.
std::vector<LinkCall> g_LinkCalls;
u32 FakeLink(ReBlock* b, u32 branch, u64) { return g_LinkCalls.push_back({b->Kind, branch, true}), 1; }
u32 FakeUnlink(ReBlock* b, u32 branch, u64) { return g_LinkCalls.push_back({b->Kind, branch, false}), 1; }

TEST_F(ReStubT, ExitsSwitchBetweenLinkedAndUnlinkedOnce)
{
    // These are the descriptors the stub table itself uses, not copies. They are saved before the
    // fakes go in, since a handler left behind would make later tests record calls instead of
    // patching code.
    ReStubType* jcc = const_cast<ReStubType*>(ReStubGetType(RE_SPROTO_TYPE_JMPCC));
    ReStubType* jcc16 = const_cast<ReStubType*>(ReStubGetType(RE_SPROTO_TYPE_JMP16CC));
    ReStubType* jmp = const_cast<ReStubType*>(ReStubGetType(RE_SPROTO_TYPE_JMPREL));
    Saved<ReStubType> s1{*jcc}, s2{*jcc16}, s3{*jmp};
    for (ReStubType* t : {jcc, jcc16, jmp}) {
        t->pfnLink = FakeLink;
        t->pfnUnlink = FakeUnlink;
    }
    CaMode mode{};
    mode.Key.bCode32 = 1;
    mode.Key.bStack32 = 1;
    ReCodePage page{};
    page.Mode = &mode;
    ReBlock block{};
    block.CodePage = &page;
    struct Step {
        bool link;
        uint32_t branch;
        uint32_t kindAfter;
        bool called;
    };
    // The two digits of a kind are the linked states of branch 0 and branch 1. The steps go 00,
    // 10, 10, 11, 10, 10, 00; the two that ask for the state already reached must not call a
    // handler, as the exit would be patched twice.
    const Step steps[] = {
        {true, 0, RE_EXIT_JCC_10, true},  {true, 0, RE_EXIT_JCC_10, false},   // already linked
        {true, 1, RE_EXIT_JCC_11, true},  {false, 1, RE_EXIT_JCC_10, true},
        {false, 1, RE_EXIT_JCC_10, false}, {false, 0, RE_EXIT_JCC_00, true},
    };
    block.Kind = RE_EXIT_JCC_00;
    for (const Step& s : steps) {
        g_LinkCalls.clear();
        s.link ? ReStubLinkExit(&block, s.branch, 0x1000) : ReStubUnlinkExit(&block, s.branch, 0x1000);
        EXPECT_EQ(block.Kind, s.kindAfter) << ReBlockExitKindName(block.Kind);
        EXPECT_EQ(g_LinkCalls.size(), s.called ? 1u : 0u);
    }
    // 16-bit code takes the 16-bit family; one-exit kinds switch once.
    mode.Key.bCode32 = 0;
    mode.Key.bStack32 = 0;
    g_LinkCalls.clear();
    ReStubLinkExit(&block, 1, 0);
    ASSERT_EQ(g_LinkCalls.size(), 1u);
    block.Kind = RE_EXIT_JMP_REL_UNLINKED;
    mode.Key.bCode32 = mode.Key.bStack32 = 1;
    ReStubLinkExit(&block, 0, 0);
    ReStubLinkExit(&block, 0, 0);
    EXPECT_EQ(block.Kind, (u32)RE_EXIT_JMP_REL);
    ReStubUnlinkExit(&block, 0, 0);
    EXPECT_EQ(block.Kind, (u32)RE_EXIT_JMP_REL_UNLINKED);
    // The log was not cleared after the 16-bit link: that one, the first of the two JMP links and
    // the unlink make three, and the repeated link adds nothing.
    EXPECT_EQ(g_LinkCalls.size(), 3u);
    struct Bad {
        uint32_t kind;
        uint32_t branch;
        const char* message;
    };
    // Linking and unlinking differ for kinds without a switchable exit: a link request is ignored
    // and leaves the kind alone, while an unlink request is fatal and names the kind.
    const Bad bad[] = {
        {RE_EXIT_IB_DEST, 0, "Not implemented yet"},
        {RE_EXIT_UNDEF, 0, "PANIC@10.8 \"undef\""},
        {RE_BLOCK_ALIAS, 0, "PANIC@10.8 \"unknown\""},
        {RE_EXIT_INT, 0, "PANIC@10.8 \"int\""},
        {RE_EXIT_LOOP_11, 2, "PANIC@10.8 \"loop_11\""},
    };
    for (const Bad& b : bad) {
        block.Kind = b.kind;
        ReStubLinkExit(&block, b.branch, 0);   // linking these does nothing
        EXPECT_EQ(block.Kind, b.kind);
        auto r = TestHost::RunCatchingAbort([&] { ReStubUnlinkExit(&block, b.branch, 0); });
        EXPECT_NE(r.message.find(b.message), std::string::npos) << r.message;
    }
}

TEST_F(ReStubT, StubDataWordsNeedAnEntryAndABlockInTheMonitorAreas)
{
    const ReStubType* type = ReStubGetType(RE_SPROTO_TYPE_JMPIB2M);
    // The block is found through the entry of the last recovery, so without one there is no stub
    // to read from and the call must stop instead of using a null pointer.
    g_ReTranslator.m_pLastRecovEntry = nullptr;
    auto r = TestHost::RunCatchingAbort([&] { ReStubGetBlockFromStub(type); });
    EXPECT_NE(r.message.find("ReStubGetBlockFromStub: g_ReTranslator.m_pLastRecovEntry is NULL"), std::string::npos)
        << r.message;
    // jmp.ib2m carries no block word.
    g_ReTranslator.m_pLastRecovEntry = Piece(60, 0x401000);
    r = TestHost::RunCatchingAbort([&] { ReStubGetBlockFromStub(type); });
    EXPECT_NE(r.message.find("RE_PANIC@4.4(27, jmp.ib2m)"), std::string::npos) << r.message;
    // The upper half is filled to show that only the low 32 bits are replaced: 0x1234 becomes
    // 0x401000, the guest address of the recovery entry, and 0xAB000000 stays above it.
    TestRegs::Of(0).rip = 0xAB00000000001234ull;
    ReStubRestoreGuestIp();
    EXPECT_EQ(TestRegs::Of(0).rip, 0xAB00000000401000ull);
}

} // namespace

namespace {

// The translator's buffers provided by the host over process memory.
class ReSwitchT : public ReStubT {
protected:
    void SetUp() override
    {
        ReStubT::SetUp();
        // Set after the base SetUp, together with the share's linear address below. The GS offsets
        // are distances from that address, so with both equal to kFrames the cache offset comes
        // out as 0x2000 and the statistics offset as 0x82000.
        MonLayout.uFramesBase = kFrames;
        MonStateShare[0].uMonLinearSelf = (u32)kFrames;
        MonState.Param.bSvmUsed = 0;
        MonState.Param.bUnrestrictedGuest = 0;
        MonState.Vcpu[0].bReActive = 0;
        // ReSetActive lays out the cache only while this is clear; left set by an earlier test,
        // the buffers provided below would not be taken up.
        g_ReTranslator.m_bReInitialized = 0;
        // A pending exit reference makes any switch fatal, so each test has to begin without one.
        ReShareSetExitRef(0, RE_EXIT_REF_NONE);
        TestHost::ProvideBuffer(RE_FRAME_MEMORY, 0, Cache(), kCacheBytes);
        TestHost::ProvideBuffer(RE_IBCACHE_MEMORY, 0, ibCache_.data(), (u32)ibCache_.size());
        TestHost::ProvideBuffer(RE_RECOV_TABLE_MEMORY, 0, &recov_, sizeof recov_);
    }
    static constexpr u64 kFrames = 0x3FC00000;
    TestHost::BufferRegistry registry_;
    Saved<MonLayoutRecord> layout_{MonLayout};
    Saved<VCPU_MONITOR_STATE> vcpu0_{MonState.Vcpu[0]};
    // Must equal ReGetCacheSize for one VCPU, which the first-switch test compares with the size
    // the translator records.
    static constexpr u32 kCacheBytes = 0x37D000;
    // Page aligned, as the host's buffers are.
    uint8_t* Cache() { return cache_.data() + (PAGE_SIZE - (uintptr_t)cache_.data() % PAGE_SIZE) % PAGE_SIZE; }
    // One page more than the cache needs, because Cache() may move the start up by as much as
    // PAGE_SIZE - 1 bytes. The buffer must not be resized, as its address is handed to the
    // translator.
    std::vector<uint8_t> cache_ = std::vector<uint8_t>(kCacheBytes + PAGE_SIZE);
    // A non-zero pattern, so that a slot the initialisation skipped shows up and cannot pass for a
    // written one.
    std::vector<uint8_t> ibCache_ = std::vector<uint8_t>(RE_IBCACHE_BYTES, 0x5A);
    ReRecovTable recov_{};
};

TEST_F(ReSwitchT, TheFirstSwitchOnInitialisesAndPlacesTheHead)
{
    const RE_TRANSLATOR& t = g_ReTranslator;
    ReSetActive(1, 0);
    EXPECT_EQ(MonState.Vcpu[0].bReActive, 1u);
    EXPECT_EQ(t.m_bReInitialized, 1u);
    EXPECT_EQ(t.m_pRecovTable, &recov_);
    EXPECT_EQ((u32)recov_.uHead, 1u);
    EXPECT_EQ(t.Cache.uMonBase, (uint64_t)(uintptr_t)Cache());
    EXPECT_EQ(t.Cache.uFill - t.Cache.uMonBase, 0x1000u + 31 + 60);
    EXPECT_EQ(t.Cache.uGuestBase, kFrames + 0x2000 + 0x81000);
    EXPECT_EQ(t.Cache.uSize, 0x37D000u);
    EXPECT_EQ(ReShareWord(0, RE_GS_IBCACHE_OFF), 0x2000u);
    EXPECT_EQ(ReShareWord(0, RE_GS_STAT_OFF), 0x82000u);
    EXPECT_EQ(t.m_pSysSegStubs, Cache());
    EXPECT_NE(recov_.apStubs[RE_SPROTO_TYPE_FMCVEC], nullptr);
    // Every indirect-branch slot sends its branch to the miss stub (a slot
    // of zeros would jump to address 0).
    const u32 miss = (u32)(t.Cache.uGuestBase + ((uint64_t)(uintptr_t)t.m_pIbMissStub - t.Cache.uMonBase));
    // The count takes in both doublewords of every eight-byte slot, not just the one the stub
    // jumps through, so the whole buffer must hold the miss address.
    std::vector<u32> slots(ibCache_.size() / sizeof(u32));
    std::memcpy(slots.data(), ibCache_.data(), ibCache_.size());
    EXPECT_EQ(std::count(slots.begin(), slots.end(), miss), (std::ptrdiff_t)slots.size());
    // Switching off and on again places nothing.
    const u64 fill = t.Cache.uFill;
    // Switching off clears only the VCPU's active flag and leaves the cache initialised. The
    // second switch on therefore must not place the head again, which is fatal in a cache that
    // holds code.
    ReSetActive(0, 0);
    EXPECT_EQ(MonState.Vcpu[0].bReActive, 0u);
    ReSetActive(1, 0);
    EXPECT_EQ(t.Cache.uFill, fill);
    // A switch with a stub exit pending is fatal either way.
    ReShareSetExitRef(0, 0x10002000);
    for (u32 on : {1u, 0u}) {
        auto r = TestHost::RunCatchingAbort([&] { ReSetActive(on, 0); });
        EXPECT_NE(r.message.find(on ? "PANIC@48.3" : "PANIC@48.4"), std::string::npos) << r.message;
    }
}

} // namespace

namespace {

TEST_F(ReStubT, TheTranslatorRunsOnlyThirtyTwoBitAndOlderCodeOnHostsThatAllowIt)
{
    struct Case {
        DcTest::Mode mode;
        u32 svm, unrestricted, enable;
        u32 expected;
    };
    using M = DcTest::Mode;
    // The columns are guest mode, SVM, unrestricted guest, enable and expected result. The first
    // three rows are the accepted ones; each later row departs from the Prot32 row in a single
    // point, so a failure names its condition.
    const Case cases[] = {
        {M::Prot32, 0, 0, 1, 1}, {M::Prot16, 0, 0, 1, 1}, {M::Real, 0, 0, 1, 1},
        {M::Long64, 0, 0, 1, 0}, {M::Compat32, 0, 0, 1, 0}, {M::V86, 0, 0, 1, 0},
        {M::Prot32, 1, 0, 1, 0}, {M::Prot32, 0, 1, 1, 0}, {M::Prot32, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        DcTest::Env env(c.mode);
        MonState.Param.bSvmUsed = c.svm;
        MonState.Param.bUnrestrictedGuest = c.unrestricted;
        MonState.Param.bReEnable = c.enable;
        g_uReTranslate = 1;
        EXPECT_EQ(ReCanRun(), c.expected);
        // Withdrawing the request must turn every row to 0, including the three accepted above.
        g_uReTranslate = 0;
        EXPECT_EQ(ReCanRun(), 0u) << "not asked for";
    }
}

TEST_F(ReSwitchT, EntryThroughTheSystemSegmentStubRestoresTheFrameExactly)
{
    DcTest::Env env(DcTest::Mode::Prot16);
    ReSetActive(1, 0);
    // 0x2000 entries of eight bytes are a full 64 KB table, so any selector indexes within it.
    // Static storage keeps it off the stack and zeroed.
    static u64 gdt[0x2000];
    DESCR_TAB_STATE tables{};
    tables.aMonTables[0].pGdt = gdt;
    // The global is about to point at a local. Declared after tables, the save is destroyed first
    // and puts the old pointer back while tables still exists.
    Saved<DESCR_TAB_STATE*> state{g_apDescrTabState[0]};
    g_apDescrTabState[0] = &tables;
    MonState.Vcpu[0].uMonGdtIndex = 0;
    // A present code segment with DPL 0. The entry has to write the compressed ring into bits 45
    // and 46, otherwise the CS selector's RPL below would not match its descriptor.
    gdt[RE_SYSSEG_SELECTOR / 8] = 0x00409A0000000000ull;
    GuestSwitchStack& f = env.Frame();
    MonState.Vcpu[0].pGuestFrame = &f;
    f.Cs = 0x1B;
    f.Rip = 0x12345678;
    f.Ss = 0x23;
    f.Rsp = 0x1FFFC;
    // Differs from the frame's 0x1FFFC in the upper half on purpose. With a 16-bit guest the frame
    // may lack those bits, so the copy must get the full ESP from the register state: the expected
    // bytes begin FC FF 01 80.
    TestRegs::Of(0).rsp = 0x8001FFFC;
    ReEnterViaSysSegStub();
    const u32 ring = GetCompressedRing(0);
    EXPECT_EQ(f.Cs, RE_SYSSEG_SELECTOR | ring);
    // Offset of the LSS within the copy, since the system segment starts at the copy and the code
    // follows 0x14 bytes of data.
    EXPECT_EQ(f.Rip, 0x14u);
    EXPECT_EQ((gdt[RE_SYSSEG_SELECTOR / 8] >> 45) & 3, ring);
    // The copy's frame: ESP, SS, EIP, CS.
    const uint8_t expected[12] = {0xFC, 0xFF, 0x01, 0x80, 0x23, 0, 0x78, 0x56, 0x34, 0x12, 0x1B, 0};
    EXPECT_EQ(std::memcmp(g_ReTranslator.m_pSysSegStubs, expected, 12), 0);
    // Undoes the entry as if the vector had not been used. CS, EIP and SS are back as set above,
    // while ESP comes back in full, 0x8001FFFC, and not as the truncated value the frame held.
    ReLeaveSysSegStub();
    EXPECT_EQ(f.Cs, 0x1Bu);
    EXPECT_EQ(f.Rip, 0x12345678u);
    EXPECT_EQ(f.Ss, 0x23u);
    EXPECT_EQ(f.Rsp, 0x8001FFFCu);
}

} // namespace

namespace {

// A monitor whose translator buffers are missing keeps the translator off
// instead of laying a cache out at address 0.
TEST_F(ReSwitchT, WithoutItsBuffersTheTranslatorStaysOff)
{
    // Replaces just the frame buffer registered in SetUp; the other two are still provided, so one
    // missing buffer is enough. The switch must then return quietly with both flags clear, not
    // panic.
    TestHost::ProvideBuffer(RE_FRAME_MEMORY, 0, nullptr, 0);
    ReSetActive(1, 0);
    EXPECT_EQ(MonState.Vcpu[0].bReActive, 0u);
    EXPECT_EQ(g_ReTranslator.m_bReInitialized, 0u);
}

} // namespace

namespace {

TEST_F(ReSwitchT, AfterTheReleaseTheNextSwitchOnStartsAgain)
{
    ReSetActive(1, 0);
    ReSetActive(0, 0);
    TestHost::MemoryHost host;
    ReFlushAllDpc(0);
    // One release for each buffer SetUp provided: the cache, the indirect-branch cache and the
    // recovery table.
    EXPECT_EQ(host.ApiCount(API_DYN_BUF_FREE), 3u);
    const RE_TRANSLATOR& t = g_ReTranslator;
    EXPECT_EQ(t.m_bReInitialized, 0u);
    // This value stands for no cache; a stale base would keep describing memory that has been
    // given back.
    EXPECT_EQ(t.Cache.uGuestBase, 0xFFFFFFFFu);
    EXPECT_EQ(t.m_pRecovTable, nullptr);
    // The host hands the buffers over again.
    TestHost::ProvideBuffer(RE_FRAME_MEMORY, 0, Cache(), kCacheBytes);
    TestHost::ProvideBuffer(RE_IBCACHE_MEMORY, 0, ibCache_.data(), (u32)ibCache_.size());
    TestHost::ProvideBuffer(RE_RECOV_TABLE_MEMORY, 0, &recov_, sizeof recov_);
    // The same object is handed over again and still carries the head index from the first run, so
    // it is reset to what a fresh buffer would hold.
    recov_.uHead = 0;
    ReSetActive(1, 0);
    EXPECT_EQ(t.m_bReInitialized, 1u);
    EXPECT_EQ(t.m_pSysSegStubs, Cache());
    // The same fill as after a first start, 0x105B, so the head was placed once from the beginning
    // of the cache and not appended behind the old one.
    EXPECT_EQ(t.Cache.uFill - t.Cache.uMonBase, 0x1000u + 31 + 60);
}

} // namespace
