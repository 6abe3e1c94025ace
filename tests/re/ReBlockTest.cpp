// Translated blocks over guest memory: what the builder places for a run of
// code and the instruction that ends it, the lookup with its chains and
// entries inside blocks, exits registered and linked to their targets and
// unlinked when a guest write deletes the target, and the state each roll
// point of a stub gives back.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Ca/CaMode.h"
#include "Core/MonStateShare.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Re/ReBlock.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"
#include "Re/ReMode.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReStub.h"
#include "Re/ReStubMatch.h"
#include "Re/ReTranslator.h"
#include "re/ReFixture.h"
#include "support/GuestMachine.h"
#include "support/TestHost.h"
#include "support/LogCapture.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"

using namespace Mon;

namespace {

constexpr u64 kCode = 0x00300000;
constexpr u64 kNext = 0x00301000;
constexpr u64 kCacheGuest = 0x10001000;
constexpr u32 kCachePages = 16;
constexpr u32 kUnlinked32 = 0xFFFFFFFE;

class ReBlockT : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        ReTranslatorOnForTest(&table_);
        cache_ = static_cast<u8*>(std::aligned_alloc(PAGE_SIZE, kCachePages * PAGE_SIZE));
        std::memset(cache_, 0xCC, kCachePages * PAGE_SIZE);
        ReCacheInit((u64)(uptr)cache_, kCacheGuest, kCachePages * PAGE_SIZE, nullptr);
        // Exits jump to the fast-call vector at the cache's start.
        u64 fmc = 0;
        ASSERT_EQ(ReCacheAlloc(&fmc, 32, nullptr, 0, RE_KIND_FMCVEC, RE_CACHE_VALUE_STUB), 0u);
        g_ReTranslator.m_pFmcStub = reinterpret_cast<u8*>((uptr)fmc);
        ReStubTableInit();
        UseMode(true);
    }
    void TearDown() override
    {
        ReTranslatorOffForTest();
        std::free(cache_);
        GuestMachine::TearDown();
    }
    void UseMode(bool code32)
    {
        mode_ = {};
        ListInit(&mode_.CodePages);
        mode_.Key.bCode32 = mode_.Key.bStack32 = code32;
        CaState.GlobModesState.CurrentMode = &mode_;
    }
    void Code(u64 at, const std::vector<u8>& bytes) { Poke(at, bytes.data(), (u32)bytes.size()); }
    ReBlock* Build(u64 at, const ReStubMatcher** matcher = nullptr)
    {
        ReCodePage* page = ReLookupCodePage(0, at, 1, nullptr);
        EXPECT_NE(page, nullptr);
        ReBlock* b = ReGetOrCreateBlock(page, at);
        const ReStubMatcher* m = nullptr;
        u64 next = 0;
        EXPECT_EQ(ReStubEndsBlock(at, b, &m, &next), 0u);
        if (matcher)
            *matcher = m;
        return b;
    }
    ReBlock* Translate(u64 at)
    {
        u64 address = 0;
        ReBlock* b = ReGetTranslation((u32)at, &address);
        EXPECT_NE(b, nullptr);
        if (b)
            EXPECT_EQ(address, b->CacheStart);
        return b;
    }
    static std::vector<const ReRecovEntry*> Pieces(ReBlock* b)
    {
        std::vector<const ReRecovEntry*> v;
        for (ListLink* l = b->Recov.RecovList.pNext; l != &b->Recov.RecovList; l = l->pNext)
            v.push_back(LIST_ELEMENT(l, ReRecovEntry, BlockLink));
        return v;
    }
    static u32 Word(const u8* at)
    {
        u32 v;
        std::memcpy(&v, at, 4);
        return v;
    }
    // The monitor-side target of the rel32 at `at`.
    static u64 Rel32Target(const u8* at) { return (u64)(uptr)at + 4 + (i32)Word(at); }
    static u8* Ref(ReBlock* b, u32 kind, u32 ref)
    {
        return b->ExitStub + ReStubFindRef(ReStubGetType(kind), ref, 0)->uOffset;
    }

    Saved<RE_TRANSLATOR> translator_{g_ReTranslator};
    Saved<CaStateRecord> modes_{CaState};
    Saved<ReStatPageLayout> stats_{ReStatPage};
    Saved<MON_STATE_SHARE> share_{MonStateShare[0]};
    Saved<MonParamData> param_{MonState.Param};
    CaMode mode_{};
    ReRecovTable table_{};
    u8* cache_ = nullptr;
};

// Blocks end at the page end in cr.pg.b2m toward the continuation, whose
// block gets the exit registered; never with the cross-page kinds off.
TEST_F(ReBlockT, BlocksGoOnAtTheNextPageThroughTheirCrossPageExit)
{
    const u64 end = kCode + PAGE_SIZE;
    struct Case {
        const char* name;
        bool crossPage;
        u64 at;
        std::vector<u8> code;
        u32 kind;
        u32 length;           // of the block
        u64 next;             // its continuation
    };
    const Case cases[] = {
        {"page end", true, end - 2, {0x90, 0x90}, RE_SPROTO_TYPE_CRPGB2M, 2, end},
        // nop, then MOV EAX, imm32 across the page end
        {"crossing", true, end - 3, {0x90, 0xB8, 1, 0, 0, 0}, RE_SPROTO_TYPE_CRPGB2M, 1, end - 2},
        // the crossing instruction first in its block: emulated
        {"crossing first", true, end - 2, {0xB8, 1, 0, 0, 0}, RE_SPROTO_TYPE_UNSAFE, 0, 0xFFFFFFFF},
        {"page end, kinds off", false, end - 2, {0x90, 0x90}, RE_SPROTO_TYPE_UNSAFE, 2, 0xFFFFFFFF},
    };
    const u64 mask = g_ReTranslator.m_uStubsMask;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_ReTranslator.m_uStubsMask = c.crossPage ? mask : mask & ~(3ull << RE_SPROTO_TYPE_CRPGJMP);
        ReFlushAll(0);
        Code(c.at, c.code);
        const ReStubMatcher* m = nullptr;
        ReBlock* b = Build(c.at, &m);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->pType->uType, c.kind);
        EXPECT_EQ(b->GuestLength, c.length);
        if (c.kind != RE_SPROTO_TYPE_CRPGB2M)
            continue;
        EXPECT_EQ(b->Kind, RE_EXIT_CR_PG_UNLINKED);
        EXPECT_EQ(b->aExitTarget[0], c.next);
        const u8* stub = b->ExitStub;
        const ReStubType* type = ReStubGetType(RE_SPROTO_TYPE_CRPGB2M);
        EXPECT_EQ(Word(stub + ReStubFindRef(type, RE_SREF_DATA_SLOT, 0)->uOffset), (u32)c.next);
        EXPECT_EQ(Word(stub + ReStubFindRef(type, RE_SREF_GUEST_CURRENT, 0)->uOffset), (u32)c.next);
        ReBlock* target = ReFindBlock(ReLookupCodePage(0, c.next, 1, nullptr), c.next, 1);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(target->Incoming, (uptr)b);
        // Translating the continuation links the exit straight into it.
        Translate(c.next);
        EXPECT_EQ(b->Kind, RE_EXIT_CR_PG);
        EXPECT_EQ(Rel32Target(Ref(b, RE_SPROTO_TYPE_CRPGJMP, RE_SREF_TARGET_REL)), target->CacheStart);
        // And its removal makes the exit leave for the monitor again.
        ReInvalidateBlock(target, RE_INVALIDATE_DELETE);
        EXPECT_EQ(b->Kind, RE_EXIT_CR_PG_UNLINKED);
        EXPECT_EQ(Word(stub + ReStubFindRef(type, RE_SREF_DATA_SLOT, 0)->uOffset), (u32)c.next);
    }
    g_ReTranslator.m_uStubsMask = mask;
}

TEST_F(ReBlockT, TheBuilderCopiesRunsAndEndsBlocksInTheirStubs)
{
    struct Case {
        const char* name;
        u64 at;
        std::vector<u8> code;
        u32 kind;             // stub that ends the block
        u32 blockKind;
        u32 copied;           // bytes of guest code before the stub
        u64 target0, target1;
    };
    const u64 end = kCode + PAGE_SIZE;
    const Case cases[] = {
        // mov eax, 1; add eax, 2; jmp +0x10
        {"run then jmp", kCode, {0xB8, 1, 0, 0, 0, 0x83, 0xC0, 2, 0xEB, 0x10}, RE_SPROTO_TYPE_JMPREL,
         RE_EXIT_JMP_REL_UNLINKED, 8, kCode + 10 + 0x10, 0xFFFFFFFF},
        // inc ecx; jz back to it (short form), the near form below
        {"jcc short", kCode + 0x40, {0x41, 0x74, 0xFD}, RE_SPROTO_TYPE_JMPCC, RE_EXIT_JCC_00, 1, kCode + 0x40,
         kCode + 0x43},
        {"jcc near", kCode + 0x80, {0x0F, 0x85, 0x00, 0x01, 0, 0}, RE_SPROTO_TYPE_JMPCC, RE_EXIT_JCC_00, 0,
         kCode + 0x86 + 0x100, kCode + 0x86},
        {"call", kCode + 0x100, {0xE8, 0x20, 0, 0, 0}, RE_SPROTO_TYPE_CALLREL, RE_EXIT_CALL_REL_UNLINKED, 0,
         kCode + 0x125, 0xFFFFFFFF},
        {"loop", kCode + 0x140, {0xE2, 0xFE}, RE_SPROTO_TYPE_LOOP, RE_EXIT_LOOP_00, 0, kCode + 0x140, kCode + 0x142},
        // nop; hlt: an instruction without a kind of its own
        {"generic exit", kCode + 0xC0, {0x90, 0xF4}, RE_SPROTO_TYPE_UNSAFE, RE_EXIT_INT, 1, 0xFFFFFFFF, 0xFFFFFFFF},
        // a plain instruction that ends exactly at the page end: the block
        // goes on at the next page
        {"page end", end - 3, {0x90, 0x90, 0x90}, RE_SPROTO_TYPE_CRPGB2M, RE_EXIT_CR_PG_UNLINKED, 3, end,
         0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Code(c.at, c.code);
        const ReStubMatcher* m = nullptr;
        ReBlock* b = Build(c.at, &m);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->pType->uType, c.kind);
        EXPECT_EQ(b->Kind, c.blockKind);
        EXPECT_EQ(b->HasStubs, 0u);
        EXPECT_EQ(b->GuestLength, c.code.size());
        EXPECT_EQ(b->aExitTarget[0], c.target0);
        EXPECT_EQ(b->aExitTarget[1], c.target1);
        auto pieces = Pieces(b);
        ASSERT_EQ(pieces.size(), c.copied ? 2u : 1u);
        const u8* start = reinterpret_cast<const u8*>((uptr)b->CacheStart);
        if (c.copied) {
            EXPECT_EQ(pieces[0]->Kind, RE_KIND_GUEST_CODE);
            EXPECT_EQ(pieces[0]->Length, c.copied);
            EXPECT_EQ(std::memcmp(start, c.code.data(), c.copied), 0);
        }
        EXPECT_EQ(pieces.back()->Kind, c.kind);
        EXPECT_TRUE(ReTestTranslated(b->CodePage, c.at, c.at + c.code.size() - 1));
        EXPECT_EQ(b->Checksum, (u16)ReChecksumGuest(c.at, (u32)c.code.size()));
    }
    // The jcc stub carries the guest's condition in its near form.
    ReCodePage* page = ReLookupCodePage(0, kCode, 1, nullptr);
    ReBlock* jz = ReFindBlock(page, kCode + 0x40, 1);
    ReBlock* jnz = ReFindBlock(page, kCode + 0x80, 1);
    ASSERT_TRUE(jz && jnz);
    EXPECT_EQ(jz->ExitStub[0x2b], 0x0F);
    EXPECT_EQ(jz->ExitStub[0x2c], 0x84);
    EXPECT_EQ(jnz->ExitStub[0x2c], 0x85);
    EXPECT_EQ(Word(jz->ExitStub + 0x2d), kUnlinked32);
    EXPECT_EQ(Word(jz->ExitStub + 0x32), kUnlinked32);
    // The call pushes the guest's return offset.
    ReBlock* call = ReFindBlock(page, kCode + 0x100, 1);
    EXPECT_EQ(Word(call->ExitStub + 0x2f), kCode + 0x105);
}

// Linking and unlinking rewrite exactly the exit's bytes: unlinked again,
// the stub is byte for byte as placed.
TEST_F(ReBlockT, ExitPatchersRewriteOnlyTheirExitAndUndoItExactly)
{
    struct Case {
        const char* name;
        bool code32;
        u64 at;
        std::vector<u8> code;
        u32 kind;
        u32 length;
        u32 branch;
        u32 region, regionSize;   // the bytes linking rewrites
        std::vector<u8> linked;   // their linked form, from the region's first byte
    };
    const Case cases[] = {
        // loop: fall-through exit at 0x30, a JMP rel32 and 0xCC filler.
        {"loop next", true, kCode, {0xE2, 0xFE}, RE_SPROTO_TYPE_LOOP, 82, 1, 0x30, 16, {0xE9}},
        {"loop taken", true, kCode + 0x40, {0xE2, 0xFE}, RE_SPROTO_TYPE_LOOP, 82, 0, 0x41, 16, {0xE9}},
        // jmp16.cc taken: the Jcc's own rel16 reaches the target, its taken exit becomes 0xCC.
        {"jmp16.cc taken", false, 0x100, {0x74, 0xFE}, RE_SPROTO_TYPE_JMP16CC, 10, 0, 2, 8, {}},
        {"loop16 next", false, 0x200, {0xE2, 0xFE}, RE_SPROTO_TYPE_LOOP16, 8, 1, 2, 3, {0xE9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.SetMode(c.code32 ? DcTest::Mode::Prot32 : DcTest::Mode::Prot16);
        UseMode(c.code32);
        Code(c.at, c.code);
        const ReStubMatcher* m = nullptr;
        ReBlock* b = Build(c.at, &m);
        ASSERT_EQ(m->pType->uType, c.kind);
        const std::vector<u8> placed(b->ExitStub, b->ExitStub + c.length);
        const u64 target = b->CacheStart - 0x40;
        const u32 kindBefore = b->Kind;
        ReStubLinkExit(b, c.branch, target);
        EXPECT_NE(b->Kind, kindBefore);
        for (u32 i = 0; i < c.length; i++)
            if (i < c.region || i >= c.region + c.regionSize)
                EXPECT_EQ(b->ExitStub[i], placed[i]) << "byte " << i << " outside the exit";
        for (u32 i = 0; i < c.linked.size(); i++)
            EXPECT_EQ(b->ExitStub[c.region + i], c.linked[i]);
        if (c.kind == RE_SPROTO_TYPE_LOOP) {
            EXPECT_EQ(Rel32Target(b->ExitStub + c.region + 1), target);
            EXPECT_EQ(b->ExitStub[c.region + 15], 0xCC);
        } else if (c.kind == RE_SPROTO_TYPE_JMP16CC) {
            u16 rel;
            std::memcpy(&rel, b->ExitStub + 2, 2);
            EXPECT_EQ((u16)((u64)(uptr)b->ExitStub + 4 + rel), (u16)target);
            EXPECT_EQ(std::vector<u8>(b->ExitStub + 7, b->ExitStub + 10), std::vector<u8>(3, 0xCC));
        }
        ReStubUnlinkExit(b, c.branch, 0);
        EXPECT_EQ(b->Kind, kindBefore);
        EXPECT_EQ(std::vector<u8>(b->ExitStub, b->ExitStub + c.length), placed);
    }
}

TEST_F(ReBlockT, SixteenBitTargetsWrapWithinTheSegment)
{
    env.SetMode(DcTest::Mode::Prot16);
    UseMode(false);
    // jmp +0x10 at 0xFFF0 reaches 0x10002, which wraps to 2.
    Code(0xFFF0, {0xEB, 0x10});
    const ReStubMatcher* m = nullptr;
    ReBlock* b = Build(0xFFF0, &m);
    EXPECT_EQ(m->pType->uType, (u32)RE_SPROTO_TYPE_JMP16REL);
    EXPECT_EQ(b->aExitTarget[0], 0x2u);
    const u8* stub = reinterpret_cast<const u8*>((uptr)b->CacheStart);
    EXPECT_EQ(stub[0], 0xE9);
    EXPECT_EQ(stub[1], 0xFE);
    EXPECT_EQ(stub[2], 0xFF);
    // jz -2 at 0x100: the 16-bit conditional stub, exits as INT 0x18.
    Code(0x100, {0x74, 0xFE});
    b = Build(0x100, &m);
    EXPECT_EQ(m->pType->uType, (u32)RE_SPROTO_TYPE_JMP16CC);
    EXPECT_EQ(b->Kind, (u32)RE_EXIT_JCC_00);
    const std::vector<u8> expected = {0x0F, 0x84, 0x03, 0x00, 0xCD, 0x18, 0x90, 0xCD, 0x18, 0x90};
    EXPECT_EQ(std::vector<u8>(b->ExitStub, b->ExitStub + 10), expected);
    EXPECT_EQ(b->aExitTarget[0], 0x100u);
    EXPECT_EQ(b->aExitTarget[1], 0x102u);
}

// dec ecx; jnz back to it; then hlt on the fall-through path.
TEST_F(ReBlockT, AChainOfConditionalBlocksIsTranslatedAndLinkedInOneLookup)
{
    Code(kCode, {0x49, 0x75, 0xFD, 0xF4});
    const u32 created = ReStatPage.aEnv[RE_ENV_BLOCKS_CREATED];
    ReBlock* loop = Translate(kCode);
    ASSERT_NE(loop, nullptr);
    ReBlock* after = ReFindBlock(loop->CodePage, kCode + 3, 1);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(ReBlockHasCode(after)) << "the fall-through block is translated in the same call";
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_BLOCKS_CREATED] - created, 2u);
    EXPECT_EQ(loop->Kind, (u32)RE_EXIT_JCC_11);
    EXPECT_EQ(Rel32Target(Ref(loop, RE_SPROTO_TYPE_JMPCC, RE_SREF_BRANCH_TAKEN)), loop->CacheStart);
    EXPECT_EQ(Rel32Target(Ref(loop, RE_SPROTO_TYPE_JMPCC, RE_SREF_BRANCH_NEXT)), after->CacheStart);

    // Found again without translating.
    const u64 fill = g_ReTranslator.Cache.uFill;
    EXPECT_EQ(Translate(kCode), loop);
    EXPECT_EQ(g_ReTranslator.Cache.uFill, fill);

    // The jnz is a boundary inside the block: an alias onto its stub.
    u64 address = 0;
    ReBlock* alias = ReGetTranslation((u32)kCode + 1, &address);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->Kind, (u32)RE_BLOCK_ALIAS);
    EXPECT_EQ(address, loop->CacheStart + 1);
    EXPECT_EQ(ReGetTranslation((u32)kCode + 1, &address), alias);
    EXPECT_EQ(ReFindBlock(loop->CodePage, kCode + 1, 1), nullptr) << "aliases are skipped on request";

    // The middle of the jnz is no boundary: a block of its own.
    ReBlock* odd = ReGetTranslation((u32)kCode + 2, &address);
    ASSERT_NE(odd, nullptr);
    EXPECT_NE(odd->Kind, (u32)RE_BLOCK_ALIAS);
    EXPECT_EQ(odd->GuestStart, kCode + 2);
}

// A CALL stopped after its push but before its jump: without the jump's
// #UD the push is undone and the CALL emulated; with it, the CALL is
// complete and the guest goes on at the target.
TEST_F(ReBlockT, ACallStoppedAfterItsPushIsUndoneOrCompleted)
{
    Code(kCode, {0xE8, 0x20, 0, 0, 0});
    ReBlock* b = Translate(kCode);
    ASSERT_NE(b, nullptr);
    const u64 guestStub = (u64)(uptr)b->ExitStub - (u64)(uptr)cache_ + kCacheGuest;
    for (u32 vector : {0x20u, 6u}) {
        SCOPED_TRACE(vector);
        env.R().rsp = 0x7FFC;            // the body has pushed
        env.Frame().uIntNo = vector;
        const u32 result = ReRecoverGuestState(guestStub + (vector == 6 ? 0x36 : 0x33));
        EXPECT_EQ(result, vector == 6 ? (u32)RE_RECOVER_DONE : (u32)RE_RECOVER_EMULATE);
        EXPECT_EQ(env.R().rsp, vector == 6 ? 0x7FFCu : 0x8000u);
        EXPECT_EQ((u32)env.R().rip, (u32)(vector == 6 ? kCode + 0x25 : kCode));
    }
}

// Bytes the watch never saw changed: an entry inside the block finds that
// decoding from its start no longer lands on the entry's boundaries, and the
// page is translated again from what is there now.
TEST_F(ReBlockT, AnEntryIntoBytesChangedUnseenRetranslates)
{
    Code(kCode, {0xB8, 1, 0, 0, 0, 0x90, 0xF4});   // mov eax, 1; nop; hlt
    ReBlock* old = Translate(kCode);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(old->GuestLength, 7u);
    Code(kCode, {0xC7, 0x05});                      // now a 10-byte mov [disp32], imm32
    g_ReCodePages.uQueued = 0;
    const u32 deleted = ReStatPage.aEnv[RE_ENV_PAGES_DELETED];
    u64 address = 0;
    ReBlock* b = ReGetTranslation((u32)kCode + 5, &address);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GuestStart, kCode + 5);
    EXPECT_NE(b->Kind, (u32)RE_BLOCK_ALIAS);
    EXPECT_EQ(address, b->CacheStart);
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_PAGES_DELETED] - deleted, 1u);
}

// Block A (page 1) jumps to block B (page 2); the exit is registered when
// taken, linked when B is looked up, and unlinked when a guest write
// deletes B.
TEST_F(ReBlockT, ExitsLinkToTheirTargetAndComeUndoneWhenItIsDeleted)
{
    Code(kCode, {0xE9, 0xFB, 0x0F, 0, 0});     // jmp kNext
    Code(kNext, {0x90, 0xF4});
    ReBlock* a = Translate(kCode);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Kind, (u32)RE_EXIT_JMP_REL_UNLINKED);
    EXPECT_EQ(a->aExitTarget[0], kNext);
    u8* rel = Ref(a, RE_SPROTO_TYPE_JMPREL, RE_SREF_TARGET_REL);
    EXPECT_EQ(Word(rel), kUnlinked32);

    ASSERT_EQ(ReAddExitLink(a, kNext, 0), 1u);
    ReBlock* b = ReFindBlock(ReLookupCodePage(0, kNext, 1, nullptr), kNext, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(ReBlockHasCode(b));
    EXPECT_EQ(b->Incoming, (uptr)a | 0);
    EXPECT_EQ(Translate(kNext), b);
    EXPECT_EQ(a->Kind, (u32)RE_EXIT_JMP_REL);
    EXPECT_EQ(Rel32Target(rel), b->CacheStart);
    // Registering again changes nothing.
    EXPECT_EQ(ReAddExitLinkToBlock(a, b, 0), 0u);

    // A write into B's bytes deletes B at the next lookup; A's exit goes
    // back to the monitor.
    const u8 changed[] = {0x90, 0xF4};
    ASSERT_NE(PhyMemWrite(kNext + 1, 2, changed), 0u);
    const u32 deleted = ReStatPage.aEnv[RE_ENV_BLOCKS_DELETED];
    ReLookupCodePage(0, kCode, 1, nullptr);
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_BLOCKS_DELETED] - deleted, 1u);
    EXPECT_EQ(a->Kind, (u32)RE_EXIT_JMP_REL_UNLINKED);
    EXPECT_EQ(Word(rel), kUnlinked32);
    EXPECT_EQ(a->aExitNext[0], 0u);
    // Retranslated from the new bytes.
    ReBlock* again = Translate(kNext);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GuestLength, 3u);
    EXPECT_EQ(reinterpret_cast<const u8*>((uptr)again->CacheStart)[1], 0x90);
}

// A global code page whose linear page the guest maps elsewhere is unmapped
// when the code pages are checked against the guest's tables: links into
// it from other pages go back to the monitor, its incoming list stays for a
// later revalidation, and the unchanged page stays as it is.
TEST_F(ReBlockT, ACodePageMappedElsewhereIsUnmappedAndItsIncomingLinksCut)
{
    constexpr u64 kLinA = 0x00400000, kLinB = 0x00401000;
    UsePaging(Paging::Legacy);
    Map(kLinA, kCode, GPTE_P | GPTE_RW | GPTE_G);
    Map(kLinB, kNext, GPTE_P | GPTE_RW | GPTE_G);
    Code(kCode, {0xE9, 0xFB, 0x0F, 0, 0});     // jmp kLinB
    Code(kNext, {0x90, 0xF4});
    ReBlock* a = Translate(kLinA);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ReAddExitLink(a, kLinB, 0), 1u);
    ReBlock* b = Translate(kLinB);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->Kind, (u32)RE_EXIT_JMP_REL);
    ReCodePage* pageA = a->CodePage;
    ReCodePage* pageB = b->CodePage;
    ASSERT_EQ(pageB->Global, 1u);

    ReRevalidateCodePageList(&mode_.CodePages);
    EXPECT_EQ(pageA->Valid, 1u) << "nothing changed";
    EXPECT_EQ(pageB->Valid, 1u);

    Map(kLinB, 0x00302000, GPTE_P | GPTE_RW | GPTE_G);
    ReRevalidateCodePageList(&mode_.CodePages);
    EXPECT_EQ(pageA->Valid, 1u);
    EXPECT_EQ(pageB->Valid, 0u);
    EXPECT_EQ(pageB->InUse, 0u);
    EXPECT_EQ(a->Kind, (u32)RE_EXIT_JMP_REL_UNLINKED);
    EXPECT_EQ(Word(Ref(a, RE_SPROTO_TYPE_JMPREL, RE_SREF_TARGET_REL)), kUnlinked32);
    EXPECT_EQ(b->Incoming, (uptr)a | 0) << "kept for revalidation";

    // The next lookup translates what the linear page maps now (after the
    // TLB flush that goes with a mapping change).
    Code(0x00302000, {0xF4});
    LinPhysCacheFlush(VCPU);
    DcDropCodePage(VCPU);
    ReBlock* fresh = Translate(kLinB);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->CodePage->PhysPage, 0x302u);
    EXPECT_EQ(fresh->GuestLength, 1u);

    // Mapped back, the old page is revalidated: the same block, linked
    // from A again.
    Map(kLinB, kNext, GPTE_P | GPTE_RW | GPTE_G);
    LinPhysCacheFlush(VCPU);
    DcDropCodePage(VCPU);
    const u32 mapped = ReStatPage.aEnv[RE_ENV_PAGES_MAPPED];
    EXPECT_EQ(Translate(kLinB), b);
    EXPECT_EQ(pageB->Valid, 1u);
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_PAGES_MAPPED] - mapped, 1u);
    EXPECT_EQ(a->Kind, (u32)RE_EXIT_JMP_REL);
    EXPECT_EQ(Rel32Target(Ref(a, RE_SPROTO_TYPE_JMPREL, RE_SREF_TARGET_REL)), b->CacheStart);

    // Unmapped again, and its bytes changed unseen: revalidation fails and
    // the page is translated anew.
    Map(kLinB, 0x00302000, GPTE_P | GPTE_RW | GPTE_G);
    ReRevalidateCodePageList(&mode_.CodePages);
    Code(kNext, {0x42});
    g_ReCodePages.uQueued = 0;
    Map(kLinB, kNext, GPTE_P | GPTE_RW | GPTE_G);
    LinPhysCacheFlush(VCPU);
    DcDropCodePage(VCPU);
    ReBlock* redone = Translate(kLinB);
    ASSERT_NE(redone, nullptr);
    EXPECT_EQ(reinterpret_cast<const u8*>((uptr)redone->CacheStart)[0], 0x42);
    EXPECT_EQ(a->Kind, (u32)RE_EXIT_JMP_REL_UNLINKED) << "A's exit waits for its next pass";
}

// A lookup that finds the cache full flushes every translation once and
// translates again into the emptied cache.
TEST_F(ReBlockT, AFullCacheIsFlushedAndTheBlockTranslatedAgain)
{
    Saved<u32> vcpus{MonState.SmpData.uVcpuCount};
    MonState.SmpData.uVcpuCount = 1;
    Code(kCode, {0x90, 0xF4});
    Code(kNext, {0x41, 0xF4});
    ReBlock* old = Translate(kCode);
    ASSERT_NE(old, nullptr);
    ReCacheState& c = g_ReTranslator.Cache;
    c.uFill = c.uMonBase + c.uSize - 16;
    const u32 flushes = ReStatPage.aEnv[RE_ENV_INV_TOTAL];
    ReBlock* b = Translate(kNext);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_INV_TOTAL] - flushes, 1u);
    EXPECT_LT(b->CacheStart, c.uMonBase + 2 * PAGE_SIZE) << "placed after the head stubs again";
    EXPECT_EQ(reinterpret_cast<const u8*>((uptr)b->CacheStart)[0], 0x41);
    // Everything before the flush is gone: the first block is made anew.
    u32 live = 0;
    for (ListLink* l = g_ReTranslator.m_Blocks.Live.pNext; l != &g_ReTranslator.m_Blocks.Live; l = l->pNext)
        live++;
    EXPECT_EQ(live, 1u);
    ReBlock* again = Translate(kCode);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GuestLength, 2u);
}

// A guest INVLPG unmaps the code pages of that linear page only; their
// blocks come back unchanged at the next lookup.
TEST_F(ReBlockT, AnInvlpgUnmapsTheCodePagesOfItsPage)
{
    UsePaging(Paging::Legacy);
    Map(0x00400000, kCode, GPTE_P | GPTE_RW);
    Map(0x00401000, kNext, GPTE_P | GPTE_RW);
    Code(kCode, {0x90, 0xF4});
    Code(kNext, {0x90, 0xF4});
    ReBlock* a = Translate(0x00400000);
    ReBlock* b = Translate(0x00401000);
    ASSERT_TRUE(a && b);
    ReFlushLinearPage(0x00401ABC);
    EXPECT_EQ(a->CodePage->Valid, 1u);
    EXPECT_EQ(b->CodePage->Valid, 0u);
    EXPECT_EQ(Translate(0x00401000), b);
    EXPECT_EQ(b->CodePage->Valid, 1u);
}

TEST_F(ReBlockT, DeletingABlockLinkedToItselfLeavesConsistentLists)
{
    Code(kCode, {0x49, 0x75, 0xFD, 0xF4});
    ReBlock* loop = Translate(kCode);
    ASSERT_NE(loop, nullptr);
    ReBlock* after = ReFindBlock(loop->CodePage, kCode + 3, 1);
    ASSERT_EQ(after->Incoming, (uptr)loop | 1);
    ReInvalidateBlock(loop, RE_INVALIDATE_DELETE);
    EXPECT_EQ(after->Incoming, (uptr)after | RE_LINK_END);
    EXPECT_EQ(ReFindBlock(after->CodePage, kCode, 0), nullptr);
    // The page goes with its last block and the translated-bytes map.
    ReInvalidateRange(after->CodePage, RE_INVALIDATE_DELETE);
    EXPECT_TRUE(ListIsEmpty(&g_ReTranslator.m_Blocks.Live));
}

// A stop at each instruction boundary of a jmp.rel stub: before its
// prologue saved anything, after EAX was saved, after the flags were, at
// the jump, and on the jump's own #UD.
TEST_F(ReBlockT, EveryRollPointOfTheJumpStubGivesAConsistentGuestState)
{
    Code(kCode, {0xB8, 1, 0, 0, 0, 0xEB, 0x10});   // mov eax, 1; jmp +0x10
    ReBlock* a = Translate(kCode);
    ASSERT_NE(a, nullptr);
    const u64 stub = (u64)(uptr)a->ExitStub;
    const u64 guestStub = stub - (u64)(uptr)cache_ + kCacheGuest;
    constexpr u32 kSavedEax = 0x1234, kBorrowed = 0xDEAD;
    constexpr u64 kArith = 0x8D5;
    struct Case {
        u32 offset;
        u32 vector;
        u32 result;
        u32 eax;           // guest EAX afterwards
        bool flags;        // the saved arithmetic flags put back
        u64 rip;
    };
    const u64 jmp = kCode + 5, target = kCode + 7 + 0x10;
    const Case cases[] = {
        {0x00, 0x20, RE_RECOVER_EMULATE, kBorrowed, false, jmp},
        {0x06, 0x20, RE_RECOVER_EMULATE, kSavedEax, false, jmp},
        {0x0B, 0x20, RE_RECOVER_EMULATE, kSavedEax, false, jmp},
        {0x12, 0x20, RE_RECOVER_EMULATE, kSavedEax, true, jmp},
        {0x25, 0x20, RE_RECOVER_EMULATE, kSavedEax, true, jmp},
        {0x2E, 0x20, RE_RECOVER_EMULATE, kBorrowed, false, jmp},
        {0x31, 6, RE_RECOVER_DONE, kBorrowed, false, target},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        env.Frame().uEax = kBorrowed;
        env.Frame().uIntNo = c.vector;
        env.R().rflags = 0x202;
        ReShareSetWord(0, 0x11AC, kSavedEax);
        ReShareSetWord(0, 0x11B8, 0xD501);      // OF, then SF ZF AF PF CF
        EXPECT_EQ(ReRecoverGuestState(guestStub + c.offset), c.result);
        EXPECT_EQ((u32)env.Frame().uEax, c.eax);
        EXPECT_EQ(env.R().rflags & kArith, c.flags ? kArith : 0u);
        EXPECT_EQ((u32)env.R().rip, (u32)c.rip);
    }
    EXPECT_NE(a->aExitNext[0], 0u) << "the #UD registered the exit";
    EXPECT_EQ(ReStatPage.aStub[RE_SPROTO_TYPE_JMPREL][RE_STAT_ROLL], 7u);
    EXPECT_EQ(ReStatPage.aStub[RE_SPROTO_TYPE_JMPREL][RE_STAT_EXEC], 3u);
}

// An address-space switch at LLDT AX becomes one sw.ctx1 stub; at its exit
// the monitor carries out the sequence as its instructions would: with the
// registers and flags they leave, or, when the descriptor at T+0x38 (T read
// from guest memory) lies on an unmapped page, with the guest's #PF at the
// instruction that touched it and what the ones before it did.
TEST_F(ReBlockT, AContextSwitchSequenceRunsAtItsExitOrFaultsWhereTheGuestWould)
{
    const std::vector<u8> sequence = {
        0x0F, 0x00, 0xD0, 0x33, 0xC0, 0x8E, 0xE8, 0x8B, 0x47, 0x18, 0x8B, 0x6B, 0x40, 0x8B, 0x4F, 0x30, 0x89,
        0x45, 0x1C, 0x0F, 0x22, 0xD8, 0x66, 0x89, 0x4D, 0x66, 0xEB, 0x03, 0x8D, 0x49, 0x00, 0x8B, 0x43, 0x18,
        0x8B, 0x4B, 0x3C, 0x66, 0x89, 0x41, 0x3A, 0xC1, 0xE8, 0x10, 0x88, 0x41, 0x3C, 0x88, 0x61, 0x3F, 0xF4};
    constexpr u64 kData = 0x00310000, kT = 0x00320000;
    constexpr u64 kEdi = kData, kEbx = kData + 0x100, kEbp = kData + 0x200;
    constexpr u32 kBase = 0xA1B2C3D4, kEcx = 0x1234ABCD;
    UsePaging(Paging::Legacy);
    const u64 cr3 = R().cr3;
    Map(kCode, kCode, GPTE_P | GPTE_RW);
    Map(kData, kData, GPTE_P | GPTE_RW);
    Code(kCode, sequence);
    auto put32 = [&](u64 at, u32 v) { Poke(at, &v, 4); };
    put32(kEdi + 0x18, (u32)cr3);
    put32(kEdi + 0x30, kEcx);
    put32(kEbx + 0x40, (u32)kEbp);
    put32(kEbx + 0x18, kBase);
    put32(kEbx + 0x3C, (u32)kT);
    const std::vector<u8> old = {0xFF, 0xFF, 0, 0, 0, 0xF3, 0xCF, 0};   // the descriptor at T+0x38
    Poke(kT + 0x38, old.data(), 8);

    ReBlock* b = Translate(kCode);
    ASSERT_NE(b, nullptr);
    const ReRecovEntry* stub = nullptr;
    for (const ReRecovEntry* e : Pieces(b))
        if (e->Kind == RE_SPROTO_TYPE_SWCTX1)
            stub = e;
    ASSERT_NE(stub, nullptr) << "no sw.ctx1 stub";
    EXPECT_EQ(b->GuestLength, 3u) << "the stub ends the block";
    // The exit's stretch: behind the prologue.
    const u32 exit = (u32)(kCacheGuest + stub->CacheOffset + 0x2E + 11);

    auto exitFromStub = [&] {
        R().rip = kCode;
        R().rflags = 0x2;
        env.Gpr(0) = 0;
        env.Gpr(1) = 0x55;
        env.Gpr(3) = kEbx;
        env.Gpr(5) = 0x66;
        env.Gpr(7) = kEdi;
        env.Frame().uIntNo = 13;
        u32 result = 0;
        const Raised out = Catch([&] { result = ReRecoverFastMonCall(exit); });
        return std::make_pair(out, result);
    };

    // T's page unmapped: the first access to it faults, after the switch
    // up to there was done.
    auto [fault, none] = exitFromStub();
    EXPECT_TRUE(fault.raised);
    EXPECT_EQ(fault.vector, 14u);
    EXPECT_EQ((u32)R().rip, (u32)kCode + 37) << "at MOV [ECX+0x3A], AX";
    EXPECT_EQ((u32)env.Gpr(0), kBase);
    EXPECT_EQ((u32)env.Gpr(1), (u32)kT) << "ECX holds T, not a stale value";
    EXPECT_EQ((u32)env.Gpr(5), (u32)kEbp);
    EXPECT_EQ(Peek<u32>(kEbp + 0x1C), (u32)cr3);
    EXPECT_EQ(Peek<u16>(kEbp + 0x66), (u16)kEcx);

    // Mapped: the whole sequence, and the guest goes on behind it.
    Map(kT, kT, GPTE_P | GPTE_RW);
    auto [done, result] = exitFromStub();
    EXPECT_FALSE(done.raised) << "vector " << done.vector;
    EXPECT_EQ(result, (u32)RE_RECOVER_DONE);
    EXPECT_EQ((u32)R().rip, (u32)kCode + 50);
    EXPECT_EQ((u32)env.Gpr(0), kBase >> 16) << "EAX as SHR EAX, 16 leaves it";
    EXPECT_EQ((u32)env.Gpr(1), (u32)kT);
    EXPECT_EQ(R().rflags & 0xC5, 0x5u) << "CF from bit 15, PF of 0xB2, ZF and SF clear";
    const std::vector<u8> now = Peek(kT + 0x38, 8);
    EXPECT_EQ(now, (std::vector<u8>{0xFF, 0xFF, 0xD4, 0xC3, 0xB2, 0xF3, 0xCF, 0xA1}));
    EXPECT_EQ(ReStatPage.aStub[RE_SPROTO_TYPE_SWCTX1][RE_STAT_ROLL], 2u);
}

// The predicates: a sequence that would cross into the next page is not a
// sw.ctx1 site; sw.ctx2 with and without the operand-size byte.
TEST_F(ReBlockT, ContextSwitchSitesAreRecognisedByTheirWholeSequence)
{
    const std::vector<u8> ctx2a = {0x0F, 0x00, 0xD0, 0x8B, 0x0D, 0x40, 0xF0, 0xDF, 0xFF, 0x8B, 0x54, 0x24, 0x04, 0x33, 0xC0};
    const std::vector<u8> ctx2b = {0x8E, 0xE8, 0x8B, 0x42, 0x18, 0x89, 0x41, 0x1C, 0x0F, 0x22, 0xD8};
    struct Case {
        const char* name;
        u64 at;
        bool prefix;
        u32 kind;
    };
    const Case cases[] = {
        {"ctx2", kCode, false, RE_SPROTO_TYPE_SWCTX2},
        {"ctx2 with 0x66", kCode + 0x100, true, RE_SPROTO_TYPE_SWCTX2},
        {"ctx2 at the page end", kCode + PAGE_SIZE - 20, false, RE_SPROTO_TYPE_UNSAFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes = ctx2a;
        if (c.prefix)
            bytes.push_back(0x66);
        bytes.insert(bytes.end(), ctx2b.begin(), ctx2b.end());
        Code(c.at, bytes);
        ReBlock* b = Translate(c.at);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Pieces(b).front()->Kind, c.kind);
    }
}

// VMCALL while the KVM interface is on: a vmcall stub whose exit makes the
// hypercall and resumes behind it; off, the generic exit. MOV EAX, CR0 on a
// crashing guest's report path: the crash probe, which reports and leaves
// the instruction to be emulated; on any other guest, mov.fr.cr.
TEST_F(ReBlockT, HypercallAndCrashProbeSitesAndTheirExits)
{
    Saved<KvmState> kvm{g_Kvm};
    constexpr u64 kStack = 0x00330000, kCaller = 0x00340000;
    Code(kCode, {0x0F, 0x01, 0xC1, 0xF4});                     // vmcall; hlt
    std::vector<u8> probe(0x20, 0x90);                         // mov eax, cr0 ... cr2 at +9 ... cr3 at +18
    probe[0] = 0x0F, probe[1] = 0x20, probe[2] = 0xC0;
    probe[9] = 0x0F, probe[10] = 0x20, probe[11] = 0xD0;
    probe[18] = 0x0F, probe[19] = 0x20, probe[20] = 0xD8;
    probe.push_back(0xF4);
    Code(kNext, probe);
    const u32 back = (u32)kCaller;
    Poke(kStack, &back, 4);
    std::vector<u8> caller(45, 0x90);
    std::memcpy(caller.data() + 39, "\xB9\xB3\x00\x00\x00", 5);   // mov ecx, 0xB3 at the last offset
    Code(kCaller, caller);
    R().rsp = kStack;

    // mov.fr.cr, or the generic exit while its body is not built.
    constexpr u32 kNotCrash = ~0u;
    struct Case {
        const char* name;
        u64 at;
        u32 kvm, osType;
        u32 kind;
    };
    const Case cases[] = {
        {"vmcall, interface on", kCode, 1, 0, RE_SPROTO_TYPE_VMCALL},
        {"vmcall, interface off", kCode, 0, 0, RE_SPROTO_TYPE_UNSAFE},
        {"crash path, family 8", kNext, 0, 0x801, RE_SPROTO_TYPE_BSOD},
        {"crash path, family 9", kNext, 0, 0x901, kNotCrash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReFlushAll(0);
        g_Kvm.bEnabled = c.kvm;
        MonState.Param.iOsType = (i32)c.osType;
        ReBlock* b = Translate(c.at);
        ASSERT_NE(b, nullptr);
        const ReRecovEntry* stub = Pieces(b).front();
        if (c.kind == kNotCrash) {
            EXPECT_NE(stub->Kind, (u32)RE_SPROTO_TYPE_BSOD);
        } else {
            EXPECT_EQ(stub->Kind, c.kind);
        }
        if (c.kind == RE_SPROTO_TYPE_VMCALL) {
            // An unknown hypercall: its answer in EAX, the guest behind it.
            R().rip = kCode;
            env.Gpr(0) = 77;
            EXPECT_EQ(ReRecoverFastMonCall((u32)(kCacheGuest + stub->CacheOffset + 0x2E + 11)), (u32)RE_RECOVER_DONE);
            EXPECT_EQ((u32)env.Gpr(0), (u32)-1000);
            EXPECT_EQ((u32)R().rip, (u32)kCode + 3);
        }
        if (c.kind == RE_SPROTO_TYPE_BSOD) {
            LogCapture log;
            R().rip = kNext;
            EXPECT_EQ(ReRecoverFastMonCall((u32)(kCacheGuest + stub->CacheOffset + 11)), (u32)RE_RECOVER_EMULATE);
            EXPECT_TRUE(log.Contains("BSOD Detected"));
            EXPECT_EQ((u32)R().rip, (u32)kNext);
        }
    }
    // Without MOV ECX, 0xB3 behind the return address there is no crash.
    caller[39] = 0x90;
    Code(kCaller, caller);
    ReFlushAll(0);
    MonState.Param.iOsType = 0x801;
    ReBlock* b = Translate(kNext);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(Pieces(b).front()->Kind, (u32)RE_SPROTO_TYPE_BSOD);
}

} // namespace
