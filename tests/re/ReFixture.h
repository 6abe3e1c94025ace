// The translator's state over a small translation cache of process memory:
// its lookaside lists on the test page pool, a descriptor table with the
// kinds a test names, and no translation mode until a test selects one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Ca/CaMode.h"
#include "Diag.h"
#include "Hw.h"
#include "Re/Re.h"
#include "Re/ReCache.h"
#include "Core/MonitorState.h"
#include "Re/ReBlock.h"
#include "Re/ReCodePage.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReTranslator.h"
#include "dc/DcTestEnv.h"
#include "support/BufferHost.h"
#include "support/Saved.h"
#include "support/TestHost.h"

class ReFixture : public ::testing::Test {
protected:
    static constexpr uint64_t kGuestBase = 0x10001000;   // a 64 KB boundary 15 pages in
    static constexpr uint32_t kPages = 17;

    void SetUp() override
    {
        TestHost::InstallPagePool();
        Mon::ReCreateLists();
        std::memset(Mon::ReStatPage.aEnv, 0, sizeof Mon::ReStatPage.aEnv);
        memory_ = static_cast<uint8_t*>(std::aligned_alloc(Mon::PAGE_SIZE, kPages * Mon::PAGE_SIZE));
        std::memset(memory_, 0, kPages * Mon::PAGE_SIZE);
        table_ = {};
        Mon::g_ReTranslator.m_pRecovTable = &table_;
        Mon::g_ReTranslator.m_uHeadLength = 0;
        Mon::CaState.GlobModesState.CurrentMode = nullptr;
        Mon::ReCacheInit(At(0), kGuestBase, kPages * Mon::PAGE_SIZE, nullptr);
    }
    void TearDown() override
    {
        Mon::HwIrqEnable();   // an abort leaves with interrupts off
        // Lists of a test that aborted still hold objects: their pages go
        // with the pool.
        Mon::RE_TRANSLATOR& t = Mon::g_ReTranslator;
        for (Mon::Lookaside* l : {&t.m_RecovEntries, &t.m_Attachments, &t.m_WindowPages, &t.m_Blocks.List,
                                  &t.m_CodePages.List})
            Mon::ListInit(&l->LruPages);
        Mon::ListInit(&t.m_Blocks.Live);
        Mon::ListInit(&t.m_CodePages.Live);
        Mon::ReDestroyLists();
        std::free(memory_);
    }

    uint64_t At(uint32_t offset) const { return (uint64_t)(uintptr_t)memory_ + offset; }
    uint32_t Fill() const { return uint32_t(Mon::g_ReTranslator.Cache.uFill - At(0)); }
    void SetFill(uint32_t offset) { Mon::g_ReTranslator.Cache.uFill = At(offset); }
    static Mon::ReCachePage& Page(uint32_t p) { return Mon::g_ReCachePages[p]; }
    static Mon::ReCacheSlot& Slot(uint32_t offset)
    {
        return Page(offset / Mon::PAGE_SIZE).aSlots[offset % Mon::PAGE_SIZE / Mon::RE_CACHE_GRANULE];
    }
    // Places a piece of copied guest code at the fill pointer.
    Mon::ReRecovEntry* Piece(uint32_t size, uint64_t guest = 0, Mon::ListLink* owner = nullptr,
                             uint8_t kind = Mon::RE_KIND_GUEST_CODE)
    {
        uint64_t place = 0;
        EXPECT_EQ(Mon::ReCacheAlloc(&place, size, owner, guest, kind, Mon::RE_CACHE_VALUE_CODE), 0u);
        return Mon::ReRecovFindBlock(place);
    }
    void UseMode16(bool code16)
    {
        mode_ = {};
        mode_.Key.bCode32 = code16 ? 0 : 1;
        Mon::CaState.GlobModesState.CurrentMode = &mode_;
    }
    static uint32_t Env(uint32_t i) { return Mon::ReStatPage.aEnv[i]; }

    Saved<Mon::RE_TRANSLATOR> translator_{Mon::g_ReTranslator};
    Saved<Mon::CaStateRecord> modes_{Mon::CaState};
    TestRegs::Scope regs_;
    uint8_t* memory_ = nullptr;
    Mon::ReRecovTable table_{};
    Mon::CaMode mode_{};
};

// The translator on, as the block tests have it over guest memory: its
// lists and code-page records, every stub kind, the debug checks, cleared
// statistics and no exit pending; no indirect-branch cache.
inline void ReTranslatorOnForTest(Mon::ReRecovTable* table)
{
    using namespace Mon;
    ReCreateLists();
    ReCodePagesInit();
    RE_TRANSLATOR& t = g_ReTranslator;
    t.m_uPwn = 0x200;
    t.m_bReInitialized = 1;
    t.m_uStubsMask = ~0ull;
    t.m_bDebug = 1;
    t.m_bOpt = 0;
    t.m_pIbCache = nullptr;
    t.m_pRecovTable = table;
    MonState.Param.bReEnable = 1;
    std::memset(ReStatPage.aEnv, 0, sizeof ReStatPage.aEnv);
    std::memset(ReStatPage.aStub, 0, sizeof ReStatPage.aStub);
    ReShareSetExitRef(0, RE_EXIT_REF_NONE);
}

// Its blocks, code pages, cache and lists gone again.
inline void ReTranslatorOffForTest()
{
    Mon::ReCacheReset();
    Mon::ReFreeAllCodePages();
    Mon::ReFreeAllBlocks();
    Mon::ReDestroyLists();
}
