// The three ways a guest program runs for the translator's tests: the
// emulator alone, the guest processor alone over guest-physical memory,
// and translated, out of the cache the translator fills, byte for byte on
// the guest processor at the compressed ring (GuestTranslated.h), each
// exit recovered, linked or emulated as the monitor's exception and
// fast-call paths do. A run's outcome is its checkpoint stream and the
// state it ends in.
#pragma once

#include <gtest/gtest.h>
#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "Ca/CaMode.h"
#include "Core/MonHostPage.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/IoPortCalls.h"
#include "Core/MonitorStructures.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/Vcpu/ModeControl.h"
#include "Emulation/IoPorts.h"
#include "GuestCpu.h"
#include "GuestInsn.h"
#include "GuestTranslated.h"
#include "PhysMem.h"
#include "SimCpu.h"
#include "Re/ReBlock.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"
#include "Re/ReFrames.h"
#include "Re/ReMode.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReStubMatch.h"
#include "Re/ReTranslator.h"
#include "Re/ReStubTemplates.h"
#include "support/DebugPort.h"
#include "re/ReFixture.h"
#include "support/GuestMachine.h"

extern "C" const uint8_t GuestTranslatedLoops[], GuestTranslatedLoopsEnd[];
extern "C" const uint8_t GuestTranslatedStubs[], GuestTranslatedStubsEnd[];

using namespace Mon;

namespace ReRun {


constexpr u64 kProgram = 0x00300000;
constexpr u64 kData32 = 0x00380000;
constexpr u64 kStackTop = 0x7000;
constexpr u16 kEntry16 = 0x800;
constexpr u64 kCacheGuest = 0x10001000;
constexpr u32 kCachePages = 32;
// The VCPU's share record as translated code reaches it through GS, and
// the page its statistics counters go to: the monitor's own pages.
constexpr u64 kGsArea = 0x0FF00000;
constexpr u32 kGsStatOffset = 0x2000;
// The indirect-branch cache, GS-relative at this offset.
constexpr u32 kIbCacheOffset = 0x10000;
constexpr u32 kIbCachePages = 0x80;
constexpr u32 kLimit = 200000;

constexpr u64 PTE = 0x7;   // present, writable, user
constexpr u64 PTE_READ_ONLY = 0x5;
constexpr u64 CR0_PROTECTED = 0x31, CR0_PAGED = 0x80010031;
constexpr u32 AR_CODE = 0x9B, AR_DATA = 0x93, AR_BIG = 0xC000;
constexpr u32 AR_RING1 = 1u << 5;

struct Check {
    u32 step, ebx;
    bool operator==(const Check&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Check& c) { return o << "{" << c.step << ", " << c.ebx << "}"; }

// What a run leaves: the checkpoints, the general registers but ESP's
// high half, the arithmetic flags, the instruction pointer and the data.
struct Outcome {
    std::vector<Check> checks;
    u32 gpr[8] = {};
    u32 flags = 0;
    u32 ip = 0;
    u32 data32 = 0, data16 = 0;
};
constexpr u32 kArithFlags = 0x8D5;
constexpr u64 kOwnedFlags = 0x3B3300;

inline void ExpectSame(const Outcome& a, const Outcome& b, const char* what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(a.checks, b.checks);
    for (u32 n = 0; n < 8; n++)
        EXPECT_EQ(a.gpr[n], b.gpr[n]) << "register " << n;
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.ip, b.ip);
    EXPECT_EQ(a.data32, b.data32);
    EXPECT_EQ(a.data16, b.data16);
}

class ReRunT : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        Poke(kProgram, program_, u32(programEnd_ - program_));
        for (u64 page : dataPages_)
            Poke(page, std::vector<u8>(PAGE_SIZE).data(), PAGE_SIZE);
        IoPortTableReset();
        DebugPort::Claim();

        ReTranslatorOnForTest(&table_);
        // The cross-page stubs name their blocks by 32-bit offsets in the
        // monitor area: here an area around this process's block records.
        void* probe = ReTrackedAlloc(&g_ReTranslator.m_Blocks);
        MonLayout.Zone[0].uBase = (u64)(uptr)probe - 0x80000000ull;
        ReTrackedFree(&g_ReTranslator.m_Blocks, probe);
        MonLayout.Zone[0].uSize = 0xFFFFFFFF;
        MonLayout.Zone[0].uVcpuMask |= 1;
        cacheHost_ = Plat::PhysMemAllocContiguous(kCachePages);
        ASSERT_NE(cacheHost_, Plat::PHYS_NO_PAGE);
        ibHost_ = Plat::PhysMemAllocContiguous(kIbCachePages);
        ASSERT_NE(ibHost_, Plat::PHYS_NO_PAGE);
        g_ReTranslator.m_pIbCache = static_cast<u8*>(Plat::PhysMemPtr(ibHost_));
        ReShareSetWord(0, RE_GS_IBCACHE_OFF, kIbCacheOffset);
        cache_ = static_cast<u8*>(Plat::PhysMemPtr(cacheHost_));
        std::memset(cache_, 0xCC, kCachePages * PAGE_SIZE);
        ReCacheInit((u64)(uptr)cache_, cacheGuest_, kCachePages * PAGE_SIZE, nullptr);
        ReStubTableInit();
        ReStartCache();
        ReIbCacheClear(reinterpret_cast<u32*>(g_ReTranslator.m_pIbCache));
    }
    void TearDown() override
    {
        Plat::GuestCpuSetNested(nullptr, nullptr, 0);
        Plat::GuestCpuClose();
        ReTranslatorOffForTest();
        for (u64 p : tables_)
            Plat::PhysMemFreePage(p);
        for (u32 i = 0; i < kCachePages; i++)
            Plat::PhysMemFreePage(cacheHost_ + i);
        for (u32 i = 0; i < kIbCachePages; i++)
            Plat::PhysMemFreePage(ibHost_ + i);
        DebugPort::Release();
        IoPortTableReset();
        GuestMachine::TearDown();
    }

    // The guest at an entry point in protected mode at CPL 0, interrupts
    // off; its translation mode is the code's.
    void StartAt(bool code32)
    {
        // The program rewrites itself: each run starts from its image.
        Poke(kProgram, program_, u32(programEnd_ - program_));
        code32_ = code32;
        env.SetMode(code32 ? DcTest::Mode::Prot32 : DcTest::Mode::Prot16);
        const u64 limit = code32 ? 0xFFFFFFFF : 0xFFFF;
        env.SetSegment(SEG_CS, 0x08, code32 ? 0 : kProgram, limit);
        for (u32 seg : {SEG_SS, SEG_DS, SEG_ES})
            env.SetSegment(seg, 0x10, 0, limit);
        env.SetCpl(0);
        for (u32 n = 0; n < 8; n++)
            env.Gpr(n) = 0;
        R().rsp = kStackTop;
        R().rip = code32 ? kProgram : kEntry16;
        R().rflags = 0x2;
        R().cr0 = CR0_PROTECTED;
        R().cr2 = 0;
        R().cr3 = 0;
        R().cr4 = 0;
        mode_ = {};
        ListInit(&mode_.CodePages);
        mode_.Key.bCode32 = mode_.Key.bStack32 = code32;
        mode_.Key.uCodeBase = code32 ? 0 : kProgram;
        CaState.GlobModesState.CurrentMode = &mode_;
        OnStart();
    }
    // What a program's fixture adds to the start and to each stay of the
    // guest processor (descriptor tables, segment registers, counters).
    virtual void OnStart() {}
    virtual void BeforeStay(Plat::GuestCpuState&, bool /*translated*/) {}
    virtual void AfterStay(const Plat::GuestCpuState&, const Plat::TranslatedExit&) {}
    // An instruction the processor alone stops in front of that the
    // program's fixture carries out as the processor would (true: done).
    virtual bool ProcessorInstruction(Plat::GuestCpuState&, const Plat::GuestStop&) { return false; }
    // An instruction the trace of RollEveryBoundary takes as the run's
    // processor gives it rather than as the emulator does (true: done).
    virtual bool TracedInstruction() { return false; }
    // RDTSC and RDPMC as the processor reads them (the library has no
    // RDPMC): the thread's counters, without the VCPU's TSC offset.
    static bool ReadCounter(Plat::GuestCpuState& s, const Plat::GuestStop& st)
    {
        u64 value;
        if (st.insn == Plat::GuestInsn::Rdtsc)
            value = Plat::TscRead();
        else if (st.insn == Plat::GuestInsn::Rdpmc && (u32)s.gpr[Plat::GPR_RCX] < Plat::PMC_COUNT)
            value = Plat::CurrentCpu().pmc[(u32)s.gpr[Plat::GPR_RCX]];
        else
            return false;
        s.gpr[Plat::GPR_RAX] = (u32)value;
        s.gpr[Plat::GPR_RDX] = (u32)(value >> 32);
        return true;
    }
    u64 CsBase() const { return code32_ ? 0 : kProgram; }
    u64 LinearIp() { return CsBase() + (code32_ ? (u32)R().rip : (u16)R().rip); }

    Outcome Result(std::vector<Check> checks)
    {
        Outcome o;
        o.checks = std::move(checks);
        for (u32 n = 0; n < 8; n++)
            o.gpr[n] = n == 4 ? (u32)R().rsp : (u32)env.Gpr(n);
        o.flags = (u32)R().rflags & kArithFlags;
        o.ip = (u32)R().rip;
        o.data32 = Peek<u32>(kData32);
        o.data16 = Peek<u16>(0x6000);
        return o;
    }

    // --- the emulator alone ---
    Outcome Emulated(bool code32)
    {
        StartAt(code32);
        std::vector<Check> checks;
        RunProgram(kLimit, [&](u32 step, u32 ebx) { checks.push_back({step, ebx}); });
        EXPECT_TRUE(AtHlt());
        return Result(checks);
    }

    // --- the guest processor alone, over guest-physical memory ---
    static bool Nested(void* context, const Plat::GuestNestedAccess& a, u64* hostPhys, u32* rights)
    {
        auto& pages = *static_cast<std::map<u64, u64>*>(context);
        const auto p = pages.find(a.guestPhys >> 12);
        if (p == pages.end())
            return false;
        *hostPhys = (p->second << 12) | (a.guestPhys & 0xFFF);
        *rights = Plat::GUEST_RIGHT_READ | Plat::GUEST_RIGHT_WRITE | Plat::GUEST_RIGHT_FETCH;
        return true;
    }
    static Plat::GuestSegment Seg(u16 sel, u64 base, u32 limit, u32 ar) { return {sel, base, limit, ar}; }
    void Flat(Plat::GuestCpuState& s, u32 ring, u64 csBase, u16 cs, u16 data)
    {
        const u32 size = code32_ ? AR_BIG : 0;
        const u32 limit = code32_ ? 0xFFFFFFFF : 0xFFFF;
        s.seg[Plat::GSEG_CS] = Seg(cs, csBase, limit, AR_CODE | size | ring);
        for (u32 i : {Plat::GSEG_SS, Plat::GSEG_DS, Plat::GSEG_ES})
            s.seg[i] = Seg(data, 0, limit, AR_DATA | size | ring);
        s.seg[Plat::GSEG_FS] = Seg(0, 0, 0, Plat::GUEST_AR_UNUSABLE);
        s.seg[Plat::GSEG_GS] = Seg(0, 0, 0, Plat::GUEST_AR_UNUSABLE);
        s.ldtr = Seg(0, 0, 0, Plat::GUEST_AR_UNUSABLE);
        s.tr = Seg(0, 0, 0x67, 0x8B);
    }
    void ToProcessor(Plat::GuestCpuState& s)
    {
        for (u32 n = 0; n < 8; n++)
            s.gpr[n] = n == 4 ? R().rsp : (u32)env.Gpr(n);
        s.rflags = R().rflags;
    }
    void FromProcessor(const Plat::GuestCpuState& s)
    {
        for (u32 n = 0; n < 8; n++)
            if (n == 4)
                R().rsp = (u32)s.gpr[n];
            else
                env.Gpr(n) = (u32)s.gpr[n];
        R().rflags = s.rflags;
    }
    // IN AL/AX/EAX from DX or an immediate port, through the port table.
    static void PortIn(Plat::GuestCpuState& s, const Plat::GuestStop& st)
    {
        const bool word = st.bytes[0] == 0x66;
        const u8 op = st.bytes[word ? 1 : 0];
        const u16 port = (op & 8) ? (u16)s.gpr[Plat::GPR_RDX] : st.bytes[word ? 2 : 1];
        const u32 size = !(op & 1) ? 1 : word ? 2 : 4;
        u32 value = 0;
        IoPortRead(port, size, &value, 1);
        const u64 mask = size == 4 ? 0xFFFFFFFFull : (1ull << (size * 8)) - 1;
        s.gpr[Plat::GPR_RAX] = (s.gpr[Plat::GPR_RAX] & ~mask & 0xFFFFFFFF) | (value & mask);
    }
    // MOV to or from CR0, CR2, CR3 or CR4, which the library leaves to us.
    static void MoveCr(Plat::GuestCpuState& s, const Plat::GuestStop& st)
    {
        u64* const crs[8] = {&s.cr0, nullptr, &s.cr2, &s.cr3, &s.cr4};
        u64* cr = crs[(st.bytes[2] >> 3) & 7];
        u64& gpr = s.gpr[st.bytes[2] & 7];
        ASSERT_NE(cr, nullptr);
        if (st.bytes[1] == 0x20)
            gpr = (u32)*cr;
        else
            *cr = (u32)gpr;
    }
    Outcome OnProcessor(bool code32)
    {
        StartAt(code32);
        for (u64 page : TouchedPages())
            physical_[page >> 12] = HostPage(page);
        Plat::GuestCpuSetNested(Nested, &physical_, 1);
        Plat::GuestCpuState s;
        s.cr0 = CR0_PROTECTED;
        Flat(s, 0, CsBase(), 0x08, 0x10);
        ToProcessor(s);
        s.rip = R().rip;
        BeforeStay(s, false);
        std::vector<Check> checks;
        for (u32 n = 0; n < kLimit; n++) {
            Plat::GuestCpuLoad(s);
            const Plat::GuestStop st = Plat::GuestCpuRun({});
            Plat::GuestCpuSave(&s);
            if (st.kind == Plat::GuestStopKind::Instruction && st.insn == Plat::GuestInsn::Hlt)
                break;
            if (st.kind == Plat::GuestStopKind::Instruction &&
                (st.insn == Plat::GuestInsn::MovFromCr || st.insn == Plat::GuestInsn::MovToCr)) {
                MoveCr(s, st);
                Plat::GuestSkip(&s, {st});
                continue;
            }
            if (st.kind == Plat::GuestStopKind::Instruction && st.insn == Plat::GuestInsn::In) {
                PortIn(s, st);
                Plat::GuestSkip(&s, {st});
                continue;
            }
            // Into this thread's processor, whose SYSENTER MSRs the
            // processor's SYSENTER and SYSEXIT then read.
            if (st.kind == Plat::GuestStopKind::Instruction && st.insn == Plat::GuestInsn::Wrmsr) {
                Plat::GuestMsrCarryOut(&s, true);
                Plat::GuestSkip(&s, {st});
                continue;
            }
            if (st.kind == Plat::GuestStopKind::Instruction && ProcessorInstruction(s, st)) {
                Plat::GuestSkip(&s, {st});
                continue;
            }
            if (st.kind != Plat::GuestStopKind::Instruction || st.insn != Plat::GuestInsn::Out) {
                ADD_FAILURE() << "stop " << int(st.kind) << " at " << std::hex << s.rip;
                break;
            }
            checks.push_back({(u32)s.gpr[Plat::GPR_RAX], (u32)s.gpr[Plat::GPR_RBX]});
            Plat::GuestSkip(&s, {st});
        }
        FromProcessor(s);
        R().rip = s.rip;
        Plat::GuestCpuSetNested(nullptr, nullptr, 0);
        return Result(checks);
    }

    // --- translated code ---
    u64 HostPage(u64 guestPhys) { return PhyMemGetHostPageChecked(u32(guestPhys >> 12), 0, PHY_HOST_PAGE_MAY_FAIL); }
    u64 NewTable()
    {
        const u64 p = Plat::PhysMemAllocPage();
        std::memset(Plat::PhysMemPtr(p), 0, PAGE_SIZE);
        tables_.push_back(p);
        return p;
    }
    // Maps a linear page onto a memory-file page in 4-level tables.
    void MapPage(u64 linear, u64 host, u64 flags = PTE)
    {
        u64 table = root_;
        for (u32 level = 4; level > 1; level--) {
            u64* e = static_cast<u64*>(Plat::PhysMemPtr(table)) + ((linear >> (12 + 9 * (level - 1))) & 511);
            if (!(*e & 1))
                *e = (NewTable() << 12) | PTE;
            table = (*e & 0x000FFFFFFFFFF000ull) >> 12;
        }
        static_cast<u64*>(Plat::PhysMemPtr(table))[(linear >> 12) & 511] = (host << 12) | flags;
    }
    // The monitor context's tables: guest RAM where the program reaches
    // (its code read-only, as the translator's write watch keeps it), the
    // cache at its guest-side address, the GS area.
    void BuildTables()
    {
        root_ = NewTable();
        for (u64 page : TouchedPages())
            MapPage(page, HostPage(page), page - kProgram < 2 * PAGE_SIZE ? PTE_READ_ONLY : PTE);
        for (u32 i = 0; i < kCachePages; i++)
            MapPage(cacheGuest_ + i * PAGE_SIZE, cacheHost_ + i);
        const u8* share = reinterpret_cast<const u8*>(&MonStateShare[0]);
        for (u32 at = 0; at < MON_STATE_SHARE_SIZE; at += PAGE_SIZE) {
            ASSERT_NE(MonHostPageOf(share + at), MON_NO_HOST_PAGE);
            MapPage(gsArea_ + at, MonHostPageOf(share + at));
        }
        MapPage(gsArea_ + kGsStatOffset, MonHostPageOf(&ReStatPage));
        for (u32 i = 0; i < kIbCachePages; i++)
            MapPage(gsArea_ + kIbCacheOffset + i * PAGE_SIZE, ibHost_ + i);
    }

    // One entry into the cache at a monitor-side address, and the exit it
    // ends in; the guest's registers are the processor's afterwards, RIP
    // the cache's.
    Plat::TranslatedExit Enter(u64 cacheAddress, u64* exitAddress, u64 dr7 = 0x400)
    {
        const u64 guestSide = cacheAddress - (u64)(uptr)cache_ + cacheGuest_;
        const u64 csBase = code32_ ? 0 : ReCacheSegmentBase(cacheAddress);
        g_ReTranslator.m_u16CodeBase = csBase;
        Plat::GuestCpuState s;
        s.cr0 = CR0_PAGED;
        s.cr3 = root_ << 12;
        s.cr4 = 0x20;
        s.efer = 0x500;
        Flat(s, AR_RING1, csBase, RE_CODE_SELECTOR | 1, 0x11);
        s.seg[Plat::GSEG_GS] = Seg(RE_DATA_SELECTOR | 1, gsArea_, 0xFFFFFFFF, AR_DATA | AR_BIG | AR_RING1);
        ToProcessor(s);
        // I/O, CLI and STI trap at the compressed ring: IOPL below it.
        s.rflags &= ~0x3000ull;
        s.rip = guestSide - csBase;
        s.dr7 = dr7;
        BeforeStay(s, true);
        // The frames window's share record, as the stubs see it.
        MON_STATE_SHARE& share = MonStateShare[0];
        share.uGuestCr0 = R().cr0;
        share.uGuestCr2 = R().cr2;
        share.uGuestCr3 = R().cr3;
        share.uGuestCr4 = R().cr4;
        share.uGuestCr3NoCache = R().cr3 & ~0x18ull;
        MonShareSetRflags(&MonStateShare[0], R().rflags);
        // The stubs count into the statistics page where this GS area has it.
        const u32 keep = ReShareWord(0, RE_GS_STAT_OFF);
        ReShareSetWord(0, RE_GS_STAT_OFF, kGsStatOffset);
        const Plat::TranslatedExit e = Plat::GuestTranslatedRun(&s, false);
        ReShareSetWord(0, RE_GS_STAT_OFF, keep);
        lastStay_ = s;
        AfterStay(s, e);
        FromProcessor(s);
        // The guest's own values of the flags the monitor owns.
        R().rflags = (s.rflags & ~kOwnedFlags) | (MonShareGetRflags(&MonStateShare[0]) & kOwnedFlags);
        R().rip = s.rip;
        *exitAddress = csBase + (u32)s.rip;
        executed_ += e.executed;
        return e;
    }

    // Blocks with an exit patched to go straight to its target's code.
    static u32 LinkedBlocks()
    {
        u32 n = 0;
        ListLink* live = &g_ReTranslator.m_Blocks.Live;
        for (ListLink* l = live->pNext; l != live; l = l->pNext) {
            const u32 kind = LIST_ELEMENT(l, ReBlock, PoolLink)->Kind;
            n += (kind >= RE_EXIT_JCC_01 && kind <= RE_EXIT_JCC_11) || (kind >= RE_EXIT_LOOP_01 && kind <= RE_EXIT_LOOP_11) ||
                 kind == RE_EXIT_JMP_REL || kind == RE_EXIT_CALL_REL;
        }
        return n;
    }

    Outcome Translated(bool code32)
    {
        StartAt(code32);
        BuildTables();
        std::vector<Check> checks;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        auto emulate = [&] {
            const u32 before = port.count;
            const Raised out = Catch([] { EmulateInstruction(EMULATE_REASON_RE_RECOVERY, 0); });
            EXPECT_FALSE(out.raised) << "vector " << out.vector << " at " << std::hex << R().rip;
            if (port.count != before) {
                checks.push_back({port.value, u32(env.Gpr(3))});
                mostLinked_ = std::max(mostLinked_, LinkedBlocks());
            }
            return !out.raised;
        };
        for (u32 n = 0; n < kLimit && !AtHlt(); n++) {
            u64 address = 0;
            ReBlock* b = ReGetTranslation((u32)LinearIp(), &address);
            if (!b || b->CacheStart == RE_NO_CACHE_START) {
                if (!emulate())
                    break;
                continue;
            }
            entries_++;
            BeforeEntry();
            u64 at = 0;
            const Plat::TranslatedExit e = Enter(address, &at, inject_ ? inject_->Arm() : 0x400);
            env.Frame().uIntNo = e.vector;
            const bool injected = inject_ && e.kind == Plat::TranslatedExitKind::Exception && e.vector == 1 &&
                                  inject_->Hit(at);
            if (injected)
                env.Frame().uIntNo = kHostVector;
            // A write into a watched code page faults; the monitor emulates
            // the write, which its write watch sees.
            const bool watched = e.kind == Plat::TranslatedExitKind::Exception && e.vector == 14 &&
                                 (e.errorCode & 3) == 3 && e.cr2 - kProgram < 2 * PAGE_SIZE;
            // A fast call: a stub's fast monitor call leaves its words; a
            // guest SYSENTER or SYSEXIT placed as the host's instruction
            // leaves them idle and goes to the gate.
            const bool fastCall =
                e.kind == Plat::TranslatedExitKind::Sysenter || e.kind == Plat::TranslatedExitKind::Syscall;
            const bool idle = ReShareExitRef(VCPU) == RE_EXIT_REF_NONE;
            if (fastCall) {
                sysenters_++;
                env.Frame().uIntNo = 13;
            } else if (e.kind == Plat::TranslatedExitKind::Exception && e.vector != 6 && !watched && !injected) {
                ADD_FAILURE() << "exit vector " << e.vector << " at " << std::hex << at << " cr2 " << e.cr2;
                break;
            }
            watched_ += watched;
            const u32 recovered = ReRecoverGuestState(at);
            if (injected)
                inject_->Recovered(recovered, State());
            const u32 site = g_ReTranslator.m_pLastRecovEntry->Kind;
            if (fastCall && idle && (site == RE_KIND_SYSENTER_SITE || site == RE_KIND_SYSEXIT_SITE)) {
                FastCall(e, at, site == RE_KIND_SYSENTER_SITE ? 0 : 3);
                continue;
            }
            if ((recovered == RE_RECOVER_EMULATE || (recovered == RE_RECOVER_DONE && watched)) && !emulate())
                break;
            if (flushEvery_ && entries_ % flushEvery_ == 0)
                ReFlushAll(0);
        }
        return Result(checks);
    }

    // A guest SYSENTER or SYSEXIT that the host's instruction at `at`
    // stands for, with the CPL it goes to: the gate handler's part, as
    // Gate has it, unless a fixture takes it through the gate itself.
    virtual void FastCall(const Plat::TranslatedExit& e, u64 at, u32 cplAfter)
    {
        Gate(e.kind == Plat::TranslatedExitKind::Syscall, at, cplAfter);
    }

    // What the fast system-call gate does with a guest SYSENTER or SYSEXIT
    // that the host's instruction at `at` stands for (RIP at the guest's
    // now): its frame holds RIP past the instruction, and a SYSCALL has
    // put that address in the cache into ECX. The run loop's mode control
    // is no part of these runs: the handler's mode check finds the VCPU
    // already in the mode of the CPL the instruction goes to.
    void Gate(bool syscall, u64 at, u32 cplAfter)
    {
        VCPU_MONITOR_STATE& vs = MonState.Vcpu[VCPU];
        vs.uGuestCodeExecMode = (vs.uGuestCodeExecMode & ~CPU_MODE_MASK) | cplAfter;
        const u64 guestIp = LinearIp();
        if (syscall)
            env.Gpr(1) = (u32)(at + 2);
        GuestSwitchStack& f = env.Frame();
        f.Rip = R().rip + 2;
        f.Rsp = R().rsp;
        f.Eflags = R().rflags;
        const Raised out = Catch([&] { FastSysctlUniHandler(syscall ? guestIp : 0, VCPU); });
        EXPECT_FALSE(out.raised) << "vector " << out.vector << " at " << std::hex << guestIp;
        vs.uModeCheckReq = 0;
        gates_++;
    }

public:
    // A guest state at an instruction boundary: EIP (IP), the general
    // registers and the arithmetic flags.
    using StateKey = std::array<u32, 10>;
    StateKey State()
    {
        StateKey k{};
        k[0] = code32_ ? (u32)R().rip : (u16)R().rip;
        for (u32 n = 0; n < 8; n++)
            k[1 + n] = n == 4 ? (u32)R().rsp : (u32)env.Gpr(n);
        k[9] = (u32)R().rflags & kArithFlags;
        return k;
    }
    // Every state the emulator alone passes through, instruction by
    // instruction.
    std::set<StateKey> Traced(bool code32)
    {
        StartAt(code32);
        std::set<StateKey> states{State()};
        for (u32 n = 0; n < kLimit && !AtHlt(); n++) {
            if (TracedInstruction()) {
                states.insert(State());
                continue;
            }
            const Raised out = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            EXPECT_FALSE(out.raised) << "vector " << out.vector << " at " << std::hex << R().rip;
            if (out.raised)
                break;
            states.insert(State());
        }
        return states;
    }

    // A host interrupt injected into translated code: the run loop arms it
    // before each entry (the DR7 the entry runs with) and asks, at an exit,
    // whether it was its stop; Recovered sees the roll's result and state.
    struct Injector {
        virtual ~Injector() = default;
        virtual u64 Arm() = 0;
        virtual bool Hit(u64 linear) = 0;
        virtual void Recovered(u32 result, const StateKey& state) = 0;
    };
    static constexpr u32 kHostVector = 0x30;

    // The program run on the guest processor alone and translated: the
    // same checkpoints and the same end. Gives the processor's outcome.
    Outcome ReRunExpectTranslatedAsProcessor(const std::vector<u8>& image, bool code32)
    {
        program_ = image.data();
        programEnd_ = image.data() + image.size();
        const Outcome onProcessor = OnProcessor(code32);
        const Outcome translated = Translated(code32);
        ExpectSame(translated, onProcessor, "translated against the processor");
        return onProcessor;
    }

    // A host interrupt in front of each instruction of each stub of the
    // kinds the program runs, one run each.
    void RollEveryBoundary(bool code32, const std::vector<u32>& kinds, const Outcome& reference);

protected:
    // What the monitor's own paths would do before an entry into the cache,
    // and before each run of RollEveryBoundary.
    virtual void BeforeEntry() {}
    virtual void BeforeRollRun() {}

    Injector* inject_ = nullptr;
    // Guest pages zeroed before the runs.
    std::vector<u64> dataPages_{kData32, kStackTop - PAGE_SIZE, kStackTop};
    // Where the cache and the GS area are in the guest's linear space.
    u64 cacheGuest_ = kCacheGuest, gsArea_ = kGsArea;

    Saved<RE_TRANSLATOR> translator_{g_ReTranslator};
    Saved<CaStateRecord> modes_{CaState};
    Saved<ReStatPageLayout> stats_{ReStatPage};
    Saved<MON_STATE_SHARE> share_{MonStateShare[0]};
    Saved<MonParamData> param_{MonState.Param};
    Saved<MonLayoutRecord> layout_{MonLayout};
    Saved<FastSysctlState> sysctl_{g_FastSysctl};
    // The paging mode a program leaves, and the mode check's requests its
    // emulated instructions post.
    Saved<VCPU_MONITOR_STATE> vcpuState_{MonState.Vcpu[VCPU]};
    const uint8_t* program_ = GuestTranslatedLoops;
    const uint8_t* programEnd_ = GuestTranslatedLoopsEnd;
    CaMode mode_{};
    ReRecovTable table_{};
    bool code32_ = true;
    u8* cache_ = nullptr;
    u64 cacheHost_ = 0, ibHost_ = 0, root_ = 0;
    std::vector<u64> tables_;
    std::map<u64, u64> physical_;
    u64 executed_ = 0;
    u32 entries_ = 0, sysenters_ = 0, watched_ = 0, gates_ = 0;
    // The guest processor as the last stay left it.
    Plat::GuestCpuState lastStay_{};
    u32 flushEvery_ = 0;
    u32 mostLinked_ = 0;    // blocks with a linked exit, at the checkpoints    // entries between full flushes of the cache
};


// --- host interrupts at every instruction boundary of the stubs -----------------------

// The offset of the n-th instruction of the code at `at` as it stands in
// the cache (linked exits differ from the template); none past `size`.
inline bool NthBoundary(const u8* at, u32 size, bool code16, u32 n, u32* offset)
{
    ZydisDecoder d;
    ZydisDecoderInit(&d, code16 ? ZYDIS_MACHINE_MODE_LEGACY_16 : ZYDIS_MACHINE_MODE_LEGACY_32,
                     code16 ? ZYDIS_STACK_WIDTH_16 : ZYDIS_STACK_WIDTH_32);
    u32 o = 0;
    for (u32 i = 0; i < n; i++) {
        ZydisDecodedInstruction insn;
        if (o >= size || !ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&d, nullptr, at + o, size - o, &insn)))
            return false;
        o += insn.length;
    }
    *offset = o;
    return o < size;
}

// Stops the guest processor in front of the n-th instruction of the stubs
// of one kind, once per run, through the processor's execute breakpoints:
// code hooks the wrapper places before the run, never a stop from outside.
// The stop stands for a host interrupt there.
struct BoundaryInjector : ReRunT::Injector {
    u32 kind, n;
    bool code16;
    bool armedAny = false, hit = false;
    u64 armed[4] = {};
    u32 offsets[4] = {}, count = 0;
    u32 hitOffset = 0, result = 0;
    u64 rolledIp = 0;
    ReRunT::StateKey state{};

    BoundaryInjector(u32 k, u32 i, bool c16) : kind(k), n(i), code16(c16) {}

    void Consider(u32 cacheOffset, u32 size)
    {
        const ReCacheState& c = g_ReTranslator.Cache;
        u32 o;
        if (count == 4 || !NthBoundary(reinterpret_cast<const u8*>((uptr)(c.uMonBase + cacheOffset)), size, code16, n, &o))
            return;
        armed[count] = c.uGuestBase + cacheOffset + o;
        offsets[count++] = o;
    }
    u64 Arm() override
    {
        count = 0;
        if (hit)
            return 0x400;
        const u32 size = g_ReStubKinds.a[kind].cbBody;
        // The head stubs, placed once at the start of the cache.
        const u8* head = kind == RE_SPROTO_TYPE_FMCVEC    ? g_ReTranslator.m_pFmcStub
                         : kind == RE_SPROTO_TYPE_JMPIB2M ? g_ReTranslator.m_pIbMissStub
                                                          : nullptr;
        if (head) {
            Consider((u32)((uptr)head - g_ReTranslator.Cache.uMonBase), size);
        } else {
            ListLink* live = &g_ReTranslator.m_Blocks.Live;
            for (ListLink* l = live->pNext; l != live; l = l->pNext) {
                ListLink* recov = &LIST_ELEMENT(l, ReBlock, PoolLink)->Recov.RecovList;
                for (ListLink* r = recov->pNext; r != recov; r = r->pNext) {
                    const ReRecovEntry* e = LIST_ELEMENT(r, ReRecovEntry, BlockLink);
                    if (!e->IsReference && e->Kind == kind)
                        Consider(e->CacheOffset, size);
                }
            }
        }
        armedAny |= count != 0;
        u64 dr7 = 0x400;
        for (u32 i = 0; i < count; i++) {
            Plat::CurrentCpu().dr[i] = armed[i];
            dr7 |= 1ull << (2 * i);     // local enable; execute, one byte
        }
        return dr7;
    }
    bool Hit(u64 linear) override
    {
        for (u32 i = 0; i < count; i++)
            if (armed[i] == linear) {
                hit = true;
                hitOffset = offsets[i];
                return true;
            }
        return false;
    }
    void Recovered(u32 r, const ReRunT::StateKey& s) override
    {
        result = r;
        state = s;
        rolledIp = g_ReTranslator.m_pLastRecovEntry->GuestAddress;
    }
};

inline void ReRunT::RollEveryBoundary(bool code32, const std::vector<u32>& kinds, const Outcome& reference)
{
    const std::set<StateKey> states = Traced(code32);
    for (u32 kind : kinds) {
        std::set<u32> hitOffsets;
        for (u32 n = 0;; n++) {
            SCOPED_TRACE(testing::Message() << ReStatKindName(kind) << " instruction " << n);
            // Each run starts from an empty cache; the write watches the
            // last one dropped are freed as the run loop's passes free them.
            ReFlushAll(0);
            PhyMemQuiescentPoint();
            BeforeRollRun();
            BoundaryInjector inj(kind, n, !code32 && kind != RE_SPROTO_TYPE_FMCVEC && kind != RE_SPROTO_TYPE_JMPIB2M);
            inject_ = &inj;
            const Outcome translated = Translated(code32);
            inject_ = nullptr;
            if (!inj.armedAny)
                break;
            ExpectSame(translated, reference, "translated with the interrupt");
            if (!inj.hit)
                continue;
            hitOffsets.insert(inj.hitOffset);
            // The popf body borrows the arithmetic flags, which the POPF
            // emulated behind a roll loads from the stack: such a stop is
            // compared without them.
            const bool anyFlags = kind == RE_SPROTO_TYPE_POPF && inj.result == RE_RECOVER_EMULATE;
            const bool known = anyFlags ? std::any_of(states.begin(), states.end(),
                                                      [&](const StateKey& k) {
                                                          return std::equal(k.begin(), k.begin() + 9, inj.state.begin());
                                                      })
                                        : states.count(inj.state) != 0;
            EXPECT_TRUE(known) << "at offset " << inj.hitOffset << ": no such guest state, eip " << std::hex
                               << inj.state[0];
            EXPECT_TRUE(inj.result == RE_RECOVER_EMULATE || inj.result == RE_RECOVER_DONE ||
                        inj.result == RE_RECOVER_REBUILT)
                << inj.result;
            if (inj.result == RE_RECOVER_EMULATE) {
                EXPECT_EQ(inj.state[0], (u32)inj.rolledIp) << "at offset " << inj.hitOffset;
            }
        }
        const ReStubTemplate* t = nullptr;
        for (const ReStubTemplate& x : g_ReStubTemplates)
            if (x.uKind == kind)
                t = &x;
        ASSERT_NE(t, nullptr);
        for (const u64* roll = t->pRolls; *roll != RE_ROLL_END; roll++)
            EXPECT_TRUE(hitOffsets.count((u32)*roll)) << ReStatKindName(kind) << ": roll point " << std::hex << *roll
                                                      << " never interrupted";
    }
}

} // namespace ReRun
