/*
 * Lays out the window that holds the VCPU records, the indirect-branch cache, the statistics page
 * and the translation cache, and obtains, maps and releases the memory behind it. ReGetBuffers has
 * to succeed before ReMapFrames, which aborts when the cache has no monitor address. The first
 * switch on in ReSetActive runs ReStartCache, which needs a still empty cache and places the head
 * stubs in it. After that, ReEnterViaSysSegStub and ReLeaveSysSegStub pass a guest frame through
 * the current VCPU's own copy of the entry vector.
 */
#include "Re/ReFrames.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/DescrTab/DescrTabState.h"
#include "Re/Re.h"
#include "Re/ReBlock.h"
#include "Re/ReCache.h"
#include "Re/ReMode.h"
#include "Re/ReShare.h"
#include "Re/ReStubIret.h"
#include "Re/ReStubMatch.h"
#include "Re/ReTranslator.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReFrames"

namespace Mon {

namespace {

constexpr u64 STAT_PAGE_BYTES = 0x1000;
constexpr u8 HEAD_PAD = 0xCC;
constexpr u32 LOG_TRACE_LINE = 0x20000000;
// The byte of the fmc.vec stub that carries the ESP store's register, and
// the fast-call instruction's second opcode byte, counted from its end.
constexpr u32 FMC_STORE_REG_FROM_END = 7;
constexpr u32 FMC_OPCODE_FROM_END = 1;
// The entry vector's code after its frame data.
constexpr u64 SYS_SEG_ENTRY = 0x14;

u64 VcpuRecords() { return (u64)MonState.SmpData.uVcpuCount * MON_STATE_SHARE_SIZE; }

void SwitchTraceFormat(u64 on, u64 eip)
{
    OutputToLog(LOG_TRACE_LINE, "RE: %s, eip = 0x%x", on ? "ON" : "OFF", (u32)eip);
}

// Packs a present, ring 0, 32-bit code segment with a byte-granular limit, so limit bits above 19
// are dropped. Base 0x12345678 with limit 0x1F gives 0x12409A345678001F.
u64 CodeDescriptor(u64 base, u32 limit)
{
    return (limit & 0xFFFFull) | (base & 0xFFFFFFull) << 16 | 0x9Aull << 40 | (u64)((limit >> 16) & 0xF) << 48 |
           0x4ull << 52 | (base >> 24 & 0xFF) << 56;
}

// A head stub, placed by the translator itself for no guest instruction.
u8* PlaceHead(const ReStubMatcher* m)
{
    DcInstruction none{};
    u8* stub = nullptr;
    u32 size = 0;
    if (ReStubPlace(m->pType, &none, nullptr, &stub, &size))
        MON_ABORT("PANIC@10.35(%#p, %#p)", (void*)(uptr)g_ReTranslator.Cache.uFill,
                  (void*)(uptr)g_ReTranslator.Cache.uMonBase);
    return stub;
}

// Keeps the offset into the cache and swaps the base: an address 0x40 past uMonBase becomes
// uGuestBase + 0x40.
u64 GuestSide(const u8* monitorSide)
{
    const ReCacheState& c = g_ReTranslator.Cache;
    return (u64)(uptr)monitorSide - c.uMonBase + c.uGuestBase;
}

u64 PendingExitRef(u32 vcpu)
{
    // Bit 32 tells a pending reference of 0, returned as 0x100000000, from none at all, returned
    // as 0. Callers log the low half only.
    const u64 ref = ReShareExitRef(vcpu);
    return ref == RE_EXIT_REF_NONE ? 0 : ref | 1ull << 32;
}

// This VCPU's copy of the entry vector.
u8* SysSegCopy(u32 vcpu)
{
    // The copies lie back to back, one body length apart, because ReStartCache places them in VCPU
    // order with nothing between them.
    return g_ReTranslator.m_pSysSegStubs + vcpu * ReStubGetSysSeg3Matcher()->pType->pProto->cbBody;
}

// The copy's data: the frame the entry vector loads.
struct __attribute__((packed)) SysSegFrame {
    // Packing puts the fields at offsets 0, 4, 6 and 10, each offset followed directly by its
    // selector; natural alignment would move uEip to 8.
    u32 uEsp;
    u16 uSs;
    u32 uEip;
    u16 uCs;
};

} // namespace

u64 ReFrameIbCache() { return MonLayout.uFramesBase + VcpuRecords(); }
u64 ReFrameStatPage() { return ReFrameIbCache() + RE_IBCACHE_BYTES; }
u64 ReFrameCache() { return ReFrameStatPage() + STAT_PAGE_BYTES; }

u32 ReGetBuffers()
{
    RE_TRANSLATOR& t = g_ReTranslator;
    t.Cache.uMonBase = (u64)(uptr)MonBufAllocRetry(RE_FRAME_MEMORY, 0);
    t.m_pIbCache = static_cast<u8*>(MonBufAllocRetry(RE_IBCACHE_MEMORY, 0));
    t.m_pRecovTable = static_cast<ReRecovTable*>(MonBufAllocRetry(RE_RECOV_TABLE_MEMORY, 0));
    // One missing buffer makes the result 0. Nothing is released here, so those already obtained
    // stay allocated until ReFreeBuffers.
    return t.Cache.uMonBase && t.m_pIbCache && t.m_pRecovTable;
}

u32 ReFreeBuffers()
{
    MonBufFree(RE_RECOV_TABLE_MEMORY, 0);
    MonBufFree(RE_IBCACHE_MEMORY, 0);
    MonBufFree(RE_FRAME_MEMORY, 0);
    g_ReTranslator.m_pRecovTable = nullptr;
    g_ReTranslator.m_pIbCache = nullptr;
    g_ReTranslator.Cache.uMonBase = 0;
    return 1;
}

void ReMapFrames()
{
    RE_TRANSLATOR& t = g_ReTranslator;
    if (MonLayout.uFramesBase & (PAGE_SIZE - 1))
        MON_ABORT("PANIC@48.5(0x%zx)", (size_t)MonLayout.uFramesBase);
    MonLayout.uReCacheSize = ReGetCacheSize();
    t.Cache.uGuestBase = 0xFFFFFFFF;
    if (t.Cache.uMonBase == 0 || t.Cache.uMonBase == 0xFFFFFFFF)
        MON_ABORT("PANIC@48.2(0x%zx)", (size_t)t.Cache.uMonBase);
    ReCacheInit(t.Cache.uMonBase, ReFrameCache(), ReGetCacheSize(), g_ReFramePhyPages);
    // Translated code reaches the cache at its window address.
    ReCacheMapWindow(0, ReGetCacheSize() / PAGE_SIZE);
}

u64 ReStartCache()
{
    RE_TRANSLATOR& t = g_ReTranslator;
    ReCacheState& c = t.Cache;
    // The fill pointer must still be at the cache's start, since the head stubs have to be the
    // first thing in it.
    if (c.uFill != c.uMonBase)
        MON_ABORT("PANIC@10.35(%#p, %#p)", (void*)(uptr)c.uFill, (void*)(uptr)c.uMonBase);
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        u8* copy = PlaceHead(ReStubGetSysSeg3Matcher());
        if (v == 0)
            t.m_pSysSegStubs = copy;
        // The segment starts at the copy itself, so offset 0 is its frame data. A limit is the
        // last valid offset, hence the body length less 1.
        const u64 descr = CodeDescriptor(GuestSide(copy), (u32)ReStubGetSysSeg3Matcher()->pType->pProto->cbBody - 1);
        // The selector is the same on every VCPU, but each VCPU's tables describe that VCPU's
        // copy, so one never loads another's frame.
        if (g_apDescrTabState[v])
            for (MonDescrTables& tables : g_apDescrTabState[v]->aMonTables)
                if (tables.pGdt)
                    tables.pGdt[RE_SYSSEG_SELECTOR / 8] = descr;
    }
    // Rounds up to a page: a fill ending in 0x1234 moves to 0x2000, an aligned one stays. This
    // keeps the copies, written at run time, off the page of the stubs that follow; without room
    // the padding is skipped.
    const u64 padded = (c.uFill + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
    if (padded != c.uFill && ReCacheCheckSpace((u32)(padded - c.uFill)) == RE_CACHE_OK) {
        for (u8* p = reinterpret_cast<u8*>((uptr)c.uFill); p < reinterpret_cast<u8*>((uptr)padded); p++)
            *p = HEAD_PAD;
        c.uFill = padded;
    }
    t.m_pFmcStub = PlaceHead(ReStubGetFmcVecMatcher());
    const u32 fmcLength = (u32)ReStubGetFmcVecMatcher()->pType->pProto->cbBody;
    ReStubRewriteFastCall(t.m_pFmcStub + fmcLength - FMC_STORE_REG_FROM_END,
                          t.m_pFmcStub + fmcLength - FMC_OPCODE_FROM_END);
    t.m_pIbMissStub = PlaceHead(ReStubGetIbMissMatcher());
    // Measured from the first copy to the end of the miss stub, so any padding between them counts
    // too.
    t.m_uHeadLength =
        (u32)((uptr)t.m_pIbMissStub + ReStubGetIbMissMatcher()->pType->pProto->cbBody - (uptr)t.m_pSysSegStubs);
    return (u64)(uptr)t.m_pIbMissStub;
}

void ReSetActive(u32 on, u32 vcpu)
{
    RE_TRANSLATOR& t = g_ReTranslator;
    if (on) {
        // When ReInit fails, the VCPU's bReActive keeps its former value.
        if (!t.m_bReInitialized && !ReInit())
            return;
        if (const u64 ref = PendingExitRef(vcpu)) {
            OutputToLog(0, "RE ON: pReturnAddress = 0x%x", (u32)ref);
            MON_ABORT("PANIC@48.3");
        }
    } else {
        NoteVcpuInRing3(vcpu);
    }
    EventTraceAdd(vcpu, SwitchTraceFormat, on ? 1 : 0, g_pRegsVTable->GetRip(vcpu));
    if (const u64 ref = on ? 0 : PendingExitRef(vcpu)) {
        OutputToLog(0, "RE OFF: pReturnAddress = 0x%x", (u32)ref);
        MON_ABORT("PANIC@48.4");
    }
    // A head of 0 means the cache was never started. Setting it to 1 first makes this run once,
    // for whichever VCPU switches on first.
    if (on && t.m_pRecovTable && !(u32)t.m_pRecovTable->uHead) {
        t.m_pRecovTable->uHead = 1;
        ReStartCache();
        // Every slot sends its branch to the miss stub until a target is
        // recorded: a slot of zeros would jump to the cache's address 0.
        if (t.m_pIbCache)
            ReIbCacheClear(reinterpret_cast<u32*>(t.m_pIbCache));
    }
    MonState.Vcpu[vcpu].bReActive = on;
}

} // namespace Mon

namespace Mon {

// Code resuming on a 16-bit stack enters through the entry vector, which
// loads the full ESP and the frame from the copy.
void ReEnterViaSysSegStub()
{
    if (!g_ReTranslator.m_pSysSegStubs)
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 ring = GetCompressedRing(vcpu);
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    // Taken before Rip and Cs are replaced below, as the copy is then the only place that holds
    // them. ReLeaveSysSegStub reads them back from there.
    const SysSegFrame saved{(u32)g_pRegsVTable->GetRsp(vcpu), (u16)f->Ss, (u32)f->Rip, (u16)f->Cs};
    memcpy(SysSegCopy(vcpu), &saved, sizeof saved);
    f->Rip = SYS_SEG_ENTRY;
    // The selector's low bits are clear and take the ring: ring 1 gives 0xFFC1. The descriptor's
    // DPL must change with it, since a non-conforming code segment is entered only at its own
    // privilege level.
    f->Cs = RE_SYSSEG_SELECTOR | ring;
    u64* d = &CurrentMonGdt(vcpu)[RE_SYSSEG_SELECTOR / 8];
    *d = DescrWithDpl(*d, ring);
}

void ReLeaveSysSegStub()
{
    if (!g_ReTranslator.m_pSysSegStubs)
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    // Reads this VCPU's copy, so it is only meaningful after ReEnterViaSysSegStub on the same
    // VCPU. The 32-bit values are zero-extended into the frame.
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    SysSegFrame saved;
    memcpy(&saved, SysSegCopy(vcpu), sizeof saved);
    f->Cs = saved.uCs;
    f->Rip = saved.uEip;
    f->Ss = saved.uSs;
    f->Rsp = saved.uEsp;
}

} // namespace Mon
