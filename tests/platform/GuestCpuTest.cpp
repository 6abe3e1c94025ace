// The guest processor of the stand-in: state loaded with hidden segment
// parts, stops in front of the instructions the library has no hook for,
// slices at block boundaries, #UD, the interrupt shadow, and the guest's
// paging (translation, its TLB, #PF error codes), and the FPU registers
// with CR0's FPU bits.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "GuestPages.h"
#include "GuestTranslated.h"
#include "Hw.h"
#include "Platform.h"

namespace {

using Plat::GuestCpuState;
using Plat::GuestPollState;
using Plat::GuestInsn;
using Plat::GuestSegment;
using Plat::GuestStop;
using Plat::GuestStopKind;
using Plat::u32;
using Plat::u64;
using Plat::u8;
using Plat::u16;

constexpr u32 kAr32Code = 0xC09B, kAr32Data = 0xC093, kAr16Code = 0x009B, kAr16Data = 0x0093;
constexpr u32 kArTss = 0x8B;

class GuestCpuTest : public GuestPagesTest {
protected:
    static GuestSegment Seg(u16 sel, u64 base, u32 limit, u32 ar) { return {sel, base, limit, ar}; }

    // Flat 32-bit protected mode at CPL 0 without paging, code at rip.
    GuestCpuState Flat32(u64 rip)
    {
        GuestCpuState s;
        s.cr0 = 0x11;
        s.rip = rip;
        s.gpr[Plat::GPR_RSP] = Pa(0x3000);
        for (auto& g : s.seg)
            g = Seg(0x10, 0, 0xFFFFFFFF, kAr32Data);
        s.seg[Plat::GSEG_CS] = Seg(0x08, 0, 0xFFFFFFFF, kAr32Code);
        s.gdtrBase = Pa(0x8000);
        s.gdtrLimit = 0xFF;
        s.idtrLimit = 0x7FF;
        s.ldtr.accessRights = Plat::GUEST_AR_UNUSABLE;
        s.tr = Seg(0x18, 0, 0x67, kArTss);
        return s;
    }

    GuestStop Run(const GuestCpuState& s, u64 slice = 100000)
    {
        Plat::GuestCpuLoad(s);
        Plat::GuestRunLimits l;
        l.instructions = slice;
        return Plat::GuestCpuRun(l);
    }
    GuestCpuState Saved()
    {
        GuestCpuState s;
        Plat::GuestCpuSave(&s);
        return s;
    }

    // Page tables of one form (2: 32-bit, 3: PAE, 4: 4-level) built in the
    // test's pages from 0x20000 on.
    struct Tables {
        GuestCpuTest& t;
        u32 levels;
        u64 next;
        u64 root = 0;
        u64 NewTable()
        {
            const u64 pa = t.Pa(next);
            next += 0x1000;
            std::memset(t.Ptr(pa), 0, 0x1000);
            return pa;
        }
        Tables(GuestCpuTest& owner, u32 n, u64 start = 0x20000) : t(owner), levels(n), next(start) { root = NewTable(); }
        // Maps linear onto pa with the leaf's flags at leafLevel (1: 4 KB,
        // 2: a large page); the levels above get P, W and U.
        void Map(u64 linear, u64 pa, u64 flags, u32 leafLevel = 1)
        {
            const u32 size = levels == 2 ? 4 : 8;
            u64 table = root;
            u32 shift = levels == 4 ? 39 : levels == 3 ? 30 : 22;
            for (u32 level = levels; level > leafLevel; level--) {
                const u32 bits = size == 4 ? 10 : (levels == 3 && level == 3) ? 2 : 9;
                u8* at = t.Ptr(table) + ((linear >> shift) & ((1u << bits) - 1)) * size;
                u64 e = 0;
                std::memcpy(&e, at, size);
                if (!(e & 1)) {
                    e = NewTable() | ((levels == 3 && level == 3) ? 1 : 7);
                    std::memcpy(at, &e, size);
                }
                table = e & 0xFFFFFFFFFF000ull;
                shift -= bits == 2 ? 9 : bits;
            }
            const u64 leaf = pa | flags | (leafLevel > 1 ? 0x80 : 0);
            std::memcpy(t.Ptr(table) + ((linear >> shift) & (size == 4 ? 1023 : 511)) * size, &leaf, size);
        }
        // The entry of a 4 KB mapping.
        u8* Leaf(u64 linear)
        {
            const u32 size = levels == 2 ? 4 : 8;
            u64 table = root;
            u32 shift = levels == 4 ? 39 : levels == 3 ? 30 : 22;
            for (; shift > 12; shift -= (size == 4 ? 10 : 9)) {
                u64 e = 0;
                const u64 mask = size == 4 ? 1023 : (levels == 3 && shift == 30) ? 3 : 511;
                std::memcpy(&e, t.Ptr(table) + ((linear >> shift) & mask) * size, size);
                table = e & 0xFFFFFFFFFF000ull;
            }
            return t.Ptr(table) + ((linear >> 12) & (size == 4 ? 1023 : 511)) * size;
        }
        u64 LeafValue(u64 linear)
        {
            u64 e = 0;
            std::memcpy(&e, Leaf(linear), levels == 2 ? 4 : 8);
            return e;
        }
        void SetLeaf(u64 linear, u64 value) { std::memcpy(Leaf(linear), &value, levels == 2 ? 4 : 8); }
    };

    // The state of a paging form: 32-bit code for 2 and 3 levels, 64-bit
    // code for 4.
    GuestCpuState Paged(const Tables& tables, u64 rip, u64 efer = 0)
    {
        GuestCpuState s = Flat32(rip);
        s.cr0 = 0x80000011;
        s.cr3 = tables.root;
        s.cr4 = tables.levels == 2 ? 0x10 : 0x20;
        s.efer = efer;
        if (tables.levels == 4) {
            s.efer |= 0x500;
            s.seg[Plat::GSEG_CS].accessRights = 0xA09B;
        }
        return s;
    }
};

// Each instruction the library cannot hook stops the run in front of it,
// with its length: the nops before it ran, it did not.
TEST_F(GuestCpuTest, StopsInFrontOfInstructionsWithoutHooks)
{
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        GuestInsn kind;
    };
    const Case cases[] = {
        {"rdmsr", {0x0F, 0x32}, GuestInsn::Rdmsr},
        {"wrmsr", {0x0F, 0x30}, GuestInsn::Wrmsr},
        {"rdtsc", {0x0F, 0x31}, GuestInsn::Rdtsc},
        {"rdtscp", {0x0F, 0x01, 0xF9}, GuestInsn::Rdtscp},
        {"mov cr0, eax", {0x0F, 0x22, 0xC0}, GuestInsn::MovToCr},
        {"mov eax, cr3", {0x0F, 0x20, 0xD8}, GuestInsn::MovFromCr},
        {"mov dr7, eax", {0x0F, 0x23, 0xF8}, GuestInsn::MovDr},
        {"invlpg [eax]", {0x0F, 0x01, 0x38}, GuestInsn::Invlpg},
        {"hlt", {0xF4}, GuestInsn::Hlt},
        {"vmcall", {0x0F, 0x01, 0xC1}, GuestInsn::Vmcall},
        {"vmlaunch", {0x0F, 0x01, 0xC2}, GuestInsn::Vmlaunch},
        {"invd", {0x0F, 0x08}, GuestInsn::Invd},
        {"pause", {0xF3, 0x90}, GuestInsn::Pause},
        {"monitor", {0x0F, 0x01, 0xC8}, GuestInsn::Monitor},
        {"mwait", {0x0F, 0x01, 0xC9}, GuestInsn::Mwait},
        {"xsetbv", {0x0F, 0x01, 0xD1}, GuestInsn::Xsetbv},
        {"cpuid", {0x0F, 0xA2}, GuestInsn::Cpuid},
        {"in al, dx", {0xEC}, GuestInsn::In},
        {"out 0x80, al", {0xE6, 0x80}, GuestInsn::Out},
        {"rep outsb", {0xF3, 0x6E}, GuestInsn::Outs},
        {"int 0x30", {0xCD, 0x30}, GuestInsn::Int},
        {"int3", {0xCC}, GuestInsn::Int3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> code = {0x40, 0x40, 0x90};   // inc eax twice
        code.insert(code.end(), c.bytes.begin(), c.bytes.end());
        code.push_back(0xF4);
        Put(Pa(0x1000), code);
        GuestCpuState s = Flat32(Pa(0x1000));
        const GuestStop stop = Run(s);
        EXPECT_EQ(stop.kind, GuestStopKind::Instruction);
        EXPECT_EQ(stop.insn, c.kind);
        EXPECT_EQ(stop.length, c.bytes.size());
        EXPECT_EQ(0, std::memcmp(stop.bytes, c.bytes.data(), c.bytes.size()));
        const GuestCpuState after = Saved();
        EXPECT_EQ(after.rip, Pa(0x1003));
        EXPECT_EQ(after.gpr[Plat::GPR_RAX], 2u);
        EXPECT_EQ(stop.executed, 3u);
    }
}

// Hidden segment parts reach the library: a data segment's base, a 16-bit
// code segment with a base (the stop's RIP is relative to it), and real
// mode.
TEST_F(GuestCpuTest, LoadsHiddenSegmentState)
{
    *reinterpret_cast<u32*>(Ptr(Pa(0x5000))) = 0x11112222;
    *reinterpret_cast<u32*>(Ptr(Pa(0x5010))) = 0x33334444;
    {
        SCOPED_TRACE("32-bit data segment with a base");
        Put(Pa(0x1000), {0xA1, 0x10, 0x00, 0x00, 0x00, 0x0F, 0xA2});   // mov eax, [0x10]; cpuid
        GuestCpuState s = Flat32(Pa(0x1000));
        s.seg[Plat::GSEG_DS] = Seg(0x20, Pa(0x5000), 0xFFFF, kAr32Data);
        EXPECT_EQ(Run(s).insn, GuestInsn::Cpuid);
        GuestCpuState after = Saved();
        EXPECT_EQ(after.gpr[Plat::GPR_RAX], 0x33334444u);
        EXPECT_EQ(after.seg[Plat::GSEG_DS].base, Pa(0x5000));
    }
    {
        SCOPED_TRACE("16-bit code segment with a base");
        Put(Pa(0x1100), {0xA1, 0x10, 0x00, 0x0F, 0xA2});   // mov ax, [0x10] (16-bit); cpuid
        GuestCpuState s = Flat32(0x100);
        s.gpr[Plat::GPR_RAX] = 0xAAAA0000;
        s.seg[Plat::GSEG_CS] = Seg(0x28, Pa(0x1000), 0xFFFF, kAr16Code);
        s.seg[Plat::GSEG_DS] = Seg(0x20, Pa(0x5000), 0xFFFF, kAr16Data);
        const GuestStop stop = Run(s);
        EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
        GuestCpuState after = Saved();
        EXPECT_EQ(after.rip, 0x103u);
        EXPECT_EQ(after.gpr[Plat::GPR_RAX], 0xAAAA4444u);
    }
    {
        SCOPED_TRACE("real mode");
        const u64 seg = Pa(0x1000) >> 4;
        Put(Pa(0x1200), {0xA1, 0x10, 0x40, 0x0F, 0xA2});   // mov ax, [0x4010]; cpuid
        GuestCpuState s = Flat32(0x200);
        s.cr0 = 0x10;
        s.gpr[Plat::GPR_RAX] = 0;
        s.seg[Plat::GSEG_CS] = Seg(static_cast<Plat::u16>(seg), seg << 4, 0xFFFF, kAr16Code);
        for (u32 i : {0u, 2u, 3u, 4u, 5u})
            s.seg[i] = Seg(static_cast<Plat::u16>(seg), seg << 4, 0xFFFF, kAr16Data);
        s.gpr[Plat::GPR_RSP] = 0x2000;
        EXPECT_EQ(Run(s).insn, GuestInsn::Cpuid);
        GuestCpuState after = Saved();
        EXPECT_EQ(after.rip, 0x203u);
        EXPECT_EQ(after.gpr[Plat::GPR_RAX], 0x4444u);
    }
    {
        // The loader runs on a 32-bit stack; a real-mode one stays 16-bit.
        SCOPED_TRACE("real mode, a push with SP 0 wraps within the stack segment");
        const u16 seg = static_cast<u16>(Pa(0x1000) >> 4);
        Put(Pa(0x1400), {0x50, 0x0F, 0xA2});   // push ax; cpuid
        GuestCpuState s = Flat32(0x400);
        s.cr0 = 0x10;
        s.seg[Plat::GSEG_CS] = Seg(seg, u64{seg} << 4, 0xFFFF, kAr16Code);
        for (u32 i : {0u, 2u, 3u, 4u, 5u})
            s.seg[i] = Seg(seg, u64{seg} << 4, 0xFFFF, kAr16Data);
        s.gpr[Plat::GPR_RSP] = 0;
        s.gpr[Plat::GPR_RAX] = 0x5A5A;
        EXPECT_EQ(Run(s).insn, GuestInsn::Cpuid);
        EXPECT_EQ(Saved().gpr[Plat::GPR_RSP], 0xFFFEu);
        EXPECT_EQ(Get<u16>(Pa(0x1000 + 0xFFFE)), 0x5A5A);
    }
    {
        // A reset-like CS whose base is not its selector x 16: the code
        // runs at selector x 16, and a far jump to the same selector goes
        // on there with the right RIP and base.
        SCOPED_TRACE("real mode, CS base not selector x 16");
        const u16 seg = static_cast<u16>(Pa(0x1000) >> 4);
        // jmp far seg:0x310; at 0x310: cpuid
        Put(Pa(0x1300), {0xEA, 0x10, 0x03, static_cast<u8>(seg), static_cast<u8>(seg >> 8)});
        Put(Pa(0x1310), {0x0F, 0xA2});
        GuestCpuState s = Flat32(0x300);
        s.cr0 = 0x10;
        s.seg[Plat::GSEG_CS] = Seg(seg, 0xFFFF0000, 0xFFFF, kAr16Code);
        for (u32 i : {0u, 2u, 3u, 4u, 5u})
            s.seg[i] = Seg(seg, u64{seg} << 4, 0xFFFF, kAr16Data);
        s.gpr[Plat::GPR_RSP] = 0x2000;
        EXPECT_EQ(Run(s).insn, GuestInsn::Cpuid);
        GuestCpuState after = Saved();
        EXPECT_EQ(after.rip, 0x310u);
        EXPECT_EQ(after.seg[Plat::GSEG_CS].selector, seg);
        EXPECT_EQ(after.seg[Plat::GSEG_CS].base, u64{seg} << 4);
    }
}

// A MOV to CR0 that switches protected mode on or off keeps the hidden
// segment state: into protected mode the real-mode segments (null DS and
// SS among them) stay until loaded, and a far jump then loads CS from the
// guest's GDT; out of it the 16-bit protected-mode segments stay.
TEST_F(GuestCpuTest, AMoveToCr0KeepsTheHiddenSegmentState)
{
    const u16 seg = static_cast<u16>(Pa(0x1000) >> 4);
    const u32 gdt = static_cast<u32>(Pa(0x8000));
    // GDT: 08h flat 32-bit code.
    *reinterpret_cast<u64*>(Ptr(Pa(0x8008))) = 0x00CF9A000000FFFFull;
    // Real mode at seg:0x400: mov cr0, eax; mov ax, [0x10]; cpuid;
    // jmp far 08h:Pa(0x1500) (32-bit operand); at 0x500: cpuid.
    Put(Pa(0x1400), {0x0F, 0x22, 0xC0, 0xA1, 0x10, 0x00, 0x0F, 0xA2, 0x66, 0xEA});
    const u32 target = static_cast<u32>(Pa(0x1500));
    std::memcpy(Ptr(Pa(0x140A)), &target, 4);
    Put(Pa(0x140E), {0x08, 0x00});
    Put(Pa(0x1500), {0x0F, 0xA2});
    *reinterpret_cast<u16*>(Ptr(Pa(0x1010))) = 0x5A5A;
    GuestCpuState s = Flat32(0x400);
    s.cr0 = 0x10;
    s.gdtrBase = gdt;
    s.gdtrLimit = 0xF;
    s.seg[Plat::GSEG_CS] = Seg(seg, u64{seg} << 4, 0xFFFF, kAr16Code);
    for (u32 i : {0u, 3u, 4u, 5u})
        s.seg[i] = Seg(seg, u64{seg} << 4, 0xFFFF, kAr16Data);
    s.seg[Plat::GSEG_SS] = Seg(0, 0, 0xFFFF, kAr16Data);
    s.gpr[Plat::GPR_RAX] = 0x11;
    s.gpr[Plat::GPR_RSP] = 0x2000;
    GuestStop stop = Run(s);
    ASSERT_EQ(stop.insn, GuestInsn::MovToCr);
    ASSERT_TRUE(Plat::GuestCpuMoveToCr0(0x11));
    GuestCpuState after = Saved();
    EXPECT_EQ(after.cr0, 0x11u);
    EXPECT_EQ(after.rip, 0x403u);
    EXPECT_EQ(after.gpr[Plat::GPR_RAX], 0x11u) << "the source register keeps the guest's value";
    EXPECT_EQ(after.seg[Plat::GSEG_CS].selector, seg);
    EXPECT_EQ(after.seg[Plat::GSEG_CS].base, u64{seg} << 4);
    EXPECT_EQ(after.seg[Plat::GSEG_SS].selector, 0u);
    EXPECT_FALSE(after.seg[Plat::GSEG_SS].accessRights & Plat::GUEST_AR_UNUSABLE);

    // On in protected mode with the real-mode segments: DS still reads at
    // seg x 16, and the far jump takes CS from the GDT.
    Plat::GuestCpuLoad(after);
    Plat::GuestRunLimits l;
    stop = Plat::GuestCpuRun(l);
    ASSERT_EQ(stop.insn, GuestInsn::Cpuid);
    after = Saved();
    EXPECT_EQ(after.rip, 0x406u);
    EXPECT_EQ(after.gpr[Plat::GPR_RAX] & 0xFFFF, 0x5A5Au);
    after.rip += 2;
    Plat::GuestCpuLoad(after);
    stop = Plat::GuestCpuRun(l);
    ASSERT_EQ(stop.insn, GuestInsn::Cpuid);
    after = Saved();
    EXPECT_EQ(after.rip, target);
    EXPECT_EQ(after.seg[Plat::GSEG_CS].selector, 0x08u);
    EXPECT_EQ(after.seg[Plat::GSEG_CS].accessRights & 0xC0FF, 0xC09Bu) << "loaded, so accessed";
}

// Segments the running code loaded keep the descriptors the loads read
// when the page of the guest's GDT leaves its tables before the stop (the
// monitor's shadow dropped it, say): a processor keeps hidden state
// whatever becomes of the tables.
TEST_F(GuestCpuTest, SegmentsLoadedByTheRunningCodeKeepTheirStateWhenTheGdtPageLeaves)
{
    auto descriptor = [](u64 base, u32 limit, u32 ar) {
        return (limit & 0xFFFFull) | (base & 0xFFFFFF) << 16 | u64{ar & 0xFF} << 40 | u64{(limit >> 16) & 0xF} << 48 |
               u64{(ar >> 12) & 0xF} << 52 | ((base >> 24) & 0xFF) << 56;
    };
    Tables tables(*this, 2);
    for (u64 page : {0x1000, 0x2000, 0x5000, 0x8000})
        tables.Map(Pa(page), Pa(page), 0x3);
    *reinterpret_cast<u64*>(Ptr(Pa(0x8020))) = descriptor(Pa(0x5000), 0xFFFF, 0x4093);
    *reinterpret_cast<u64*>(Ptr(Pa(0x8028))) = descriptor(Pa(0x1000), 0xFFFF, 0x009B);
    // mov ax, 20h; mov ds, ax; jmp far 28h:100h; at 100h: cpuid
    Put(Pa(0x1000), {0x66, 0xB8, 0x20, 0x00, 0x8E, 0xD8, 0xEA, 0x00, 0x01, 0x00, 0x00, 0x28, 0x00});
    Put(Pa(0x1100), {0x0F, 0xA2});
    GuestCpuState s = Paged(tables, Pa(0x1000));
    ASSERT_EQ(Run(s).insn, GuestInsn::Cpuid);
    tables.SetLeaf(Pa(0x8000), 0);
    const GuestCpuState after = Saved();
    EXPECT_EQ(after.rip, 0x100u);
    const GuestSegment& ds = after.seg[Plat::GSEG_DS];
    const GuestSegment& cs = after.seg[Plat::GSEG_CS];
    EXPECT_EQ(ds.selector, 0x20u);
    EXPECT_EQ(ds.base, Pa(0x5000));
    EXPECT_EQ(ds.limit, 0xFFFFu);
    EXPECT_EQ(ds.accessRights, 0x4093u);
    EXPECT_EQ(cs.selector, 0x28u);
    EXPECT_EQ(cs.base, Pa(0x1000));
    EXPECT_EQ(cs.accessRights, 0x009Bu);
}

// Real mode entered with protected mode's segments still in place (a
// switch that exits at its MOV to CR0, before its far jump): each keeps
// the base it had and the selector it showed; a far jump then loads CS the
// real-mode way.
TEST_F(GuestCpuTest, RealModeKeepsTheBasesProtectedModeLeft)
{
    ASSERT_LT(Pa(0x6000), 0x100000u);
    // At CS base Pa(0x1000), IP 0x100: mov ax, [0x10]; push cs; cpuid;
    // jmp far seg:0x200; at 0x200: cpuid.
    const u16 seg = static_cast<u16>(Pa(0x1000) >> 4);
    Put(Pa(0x1100), {0xA1, 0x10, 0x00, 0x0E, 0x0F, 0xA2, 0xEA, 0x00, 0x02, static_cast<u8>(seg), static_cast<u8>(seg >> 8)});
    Put(Pa(0x1200), {0x0F, 0xA2});
    *reinterpret_cast<u16*>(Ptr(Pa(0x5010))) = 0xBEEF;
    GuestCpuState s = Flat32(0x100);
    s.cr0 = 0x10;
    s.seg[Plat::GSEG_CS] = Seg(0x28, Pa(0x1000), 0xFFFF, kAr16Code);
    for (u32 i : {Plat::GSEG_ES, Plat::GSEG_DS, Plat::GSEG_FS, Plat::GSEG_GS})
        s.seg[i] = Seg(0x30, Pa(0x5000), 0xFFFF, kAr16Data);
    s.seg[Plat::GSEG_SS] = Seg(0x30, Pa(0x4000), 0xFFFF, kAr16Data);
    s.gpr[Plat::GPR_RSP] = 0x100;
    ASSERT_EQ(Run(s).insn, GuestInsn::Cpuid);
    GuestCpuState after = Saved();
    EXPECT_EQ(after.rip, 0x104u);
    EXPECT_EQ(after.gpr[Plat::GPR_RAX] & 0xFFFF, 0xBEEFu) << "through DS's base";
    EXPECT_EQ(Get<u16>(Pa(0x40FE)), 0x28u) << "CS's selector on SS's stack";
    for (u32 i = 0; i < Plat::GSEG_COUNT; i++) {
        EXPECT_EQ(after.seg[i].selector, s.seg[i].selector) << i;
        EXPECT_EQ(after.seg[i].base, s.seg[i].base) << i;
    }
    after.rip += 2;
    Plat::GuestCpuLoad(after);
    Plat::GuestRunLimits l;
    ASSERT_EQ(Plat::GuestCpuRun(l).insn, GuestInsn::Cpuid);
    after = Saved();
    EXPECT_EQ(after.rip, 0x200u);
    EXPECT_EQ(after.seg[Plat::GSEG_CS].selector, seg);
    EXPECT_EQ(after.seg[Plat::GSEG_CS].base, u64{seg} << 4);
}

// Code the guest ran before (here: the same 16-bit protected-mode code,
// entered by a load) is where the MOV to CR0 that switches modes and the
// segment loader end their runs: each still stops in front of it.
TEST_F(GuestCpuTest, RunsEndInFrontOfCodeTranslatedBefore)
{
    const u16 seg = static_cast<u16>(Pa(0x1000) >> 4), other = static_cast<u16>(Pa(0x2000) >> 4);
    // seg:0x400: mov cr0, eax; mov ax, [0x10]; cpuid; ud2.
    Put(Pa(0x1400), {0x0F, 0x22, 0xC0, 0xA1, 0x10, 0x00, 0x0F, 0xA2, 0x0F, 0x0B});
    *reinterpret_cast<u16*>(Ptr(Pa(0x1010))) = 0x5A5A;
    *reinterpret_cast<u16*>(Ptr(Pa(0x2010))) = 0x6B6B;
    // A selector names one descriptor: the data segments take another
    // than CS while the loader gives them their hidden parts.
    const u16 data = static_cast<u16>(seg - 8);
    GuestCpuState s = Flat32(0x403);
    s.seg[Plat::GSEG_CS] = Seg(seg, u64{seg} << 4, 0xFFFF, kAr16Code);
    for (u32 i : {0u, 2u, 3u, 4u, 5u})
        s.seg[i] = Seg(data, u64{seg} << 4, 0xFFFF, kAr16Data);
    s.gpr[Plat::GPR_RSP] = 0x2000;
    GuestStop stop = Run(s);
    ASSERT_EQ(stop.insn, GuestInsn::Cpuid);
    EXPECT_EQ(Saved().rip, 0x406u);

    s.cr0 = 0x10;
    s.rip = 0x400;
    for (u32 i : {0u, 2u, 3u, 4u, 5u})
        s.seg[i] = Seg(seg, u64{seg} << 4, 0xFFFF, kAr16Data);
    s.gpr[Plat::GPR_RAX] = 0x11;
    stop = Run(s);
    ASSERT_EQ(stop.insn, GuestInsn::MovToCr);
    ASSERT_TRUE(Plat::GuestCpuMoveToCr0(0x11));
    GuestCpuState after = Saved();
    EXPECT_EQ(after.rip, 0x403u);
    EXPECT_EQ(after.gpr[Plat::GPR_RAX], 0x11u);
    stop = Run(after);
    ASSERT_EQ(stop.insn, GuestInsn::Cpuid);
    after = Saved();
    EXPECT_EQ(after.rip, 0x406u);
    EXPECT_EQ(after.gpr[Plat::GPR_RAX] & 0xFFFF, 0x5A5Au);

    // Other data segments: the loader runs to the same code.
    after.rip = 0x403;
    for (u32 i : {0u, 2u, 3u, 4u, 5u})
        after.seg[i] = Seg(data, u64{other} << 4, 0xFFFF, kAr16Data);
    stop = Run(after);
    ASSERT_EQ(stop.insn, GuestInsn::Cpuid);
    after = Saved();
    EXPECT_EQ(after.rip, 0x406u);
    EXPECT_EQ(after.gpr[Plat::GPR_RAX] & 0xFFFF, 0x6B6Bu);
}

// Protected mode entered with real-mode leftovers in CS and SS (null
// selectors, usable segments): a state loaded like that runs, and its
// selectors read back as the guest's.
TEST_F(GuestCpuTest, LoadsNullCodeAndStackSelectorsLeftFromRealMode)
{
    // At Pa(0x600), CS base 0: mov ax, [Pa(0x700)] (16-bit); cpuid
    ASSERT_LT(Pa(0x700), 0x10000u);
    const u16 data = static_cast<u16>(Pa(0x700));
    Put(Pa(0x600), {0xA1, static_cast<u8>(data), static_cast<u8>(data >> 8), 0x0F, 0xA2});
    *reinterpret_cast<u16*>(Ptr(Pa(0x700))) = 0x1234;
    // Protected mode, and long mode entered from real mode with one MOV to
    // CR0 (compatibility mode until the far jump).
    for (const bool longMode : {false, true}) {
        SCOPED_TRACE(longMode ? "long mode" : "protected mode");
        GuestCpuState s = Flat32(Pa(0x600));
        if (longMode) {
            Tables t(*this, 4);
            t.Map(Pa(0), Pa(0), 3);
            s = Paged(t, Pa(0x600));
        }
        for (auto& g : s.seg)
            g = Seg(0, 0, 0xFFFF, kAr16Data);
        s.seg[Plat::GSEG_CS] = Seg(0, 0, 0xFFFF, kAr16Code);
        s.gpr[Plat::GPR_RSP] = Pa(0x3000);
        ASSERT_EQ(Run(s).insn, GuestInsn::Cpuid);
        GuestCpuState after = Saved();
        EXPECT_EQ(after.rip, Pa(0x603));
        EXPECT_EQ(after.gpr[Plat::GPR_RAX] & 0xFFFF, 0x1234u);
        for (u32 i : {Plat::GSEG_CS, Plat::GSEG_SS}) {
            EXPECT_EQ(after.seg[i].selector, 0u) << i;
            EXPECT_FALSE(after.seg[i].accessRights & Plat::GUEST_AR_UNUSABLE) << i;
        }
    }
}

// Real-mode leftovers in protected mode (the state a switch to protected
// mode leaves until the far jump): registers that share a selector with
// different hidden states (code and data), and a selector whose TI and RPL
// bits a descriptor load would refuse (RPL 3 over DPL 0). Each register
// keeps its own hidden state and its selector.
TEST_F(GuestCpuTest, ProtectedModeLoadsRealModeLeftovers)
{
    const u16 code = static_cast<u16>(Pa(0x1000) >> 4), data = static_cast<u16>(Pa(0x4000) >> 4);
    const u16 odd = static_cast<u16>((Pa(0x2000) >> 4) | 7);
    struct Case {
        const char* name;
        u16 ds, es;
    };
    const Case cases[] = {{"CS, DS, ES and SS share a selector", code, code}, {"ES with TI and RPL 3", data, odd}};
    // At CS:0x100 (16-bit code): mov ax, [0x10]; mov bx, es:[0x10]; cpuid
    Put(Pa(0x1100), {0xA1, 0x10, 0x00, 0x26, 0x8B, 0x1E, 0x10, 0x00, 0x0F, 0xA2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *reinterpret_cast<u16*>(Ptr(u64{c.es} << 4) + 0x10) = 0x2222;
        *reinterpret_cast<u16*>(Ptr(u64{c.ds} << 4) + 0x10) = 0x1111;
        GuestCpuState s = Flat32(0x100);
        s.seg[Plat::GSEG_CS] = Seg(code, u64{code} << 4, 0xFFFF, kAr16Code);
        s.seg[Plat::GSEG_SS] = Seg(c.ds, u64{c.ds} << 4, 0xFFFF, kAr16Data);
        s.seg[Plat::GSEG_DS] = Seg(c.ds, u64{c.ds} << 4, 0xFFFF, kAr16Data);
        s.seg[Plat::GSEG_ES] = Seg(c.es, u64{c.es} << 4, 0xFFFF, kAr16Data);
        s.gpr[Plat::GPR_RSP] = 0x800;
        const GuestStop stop = Run(s);
        ASSERT_EQ(stop.kind, GuestStopKind::Instruction);
        EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
        const GuestCpuState after = Saved();
        EXPECT_EQ(after.rip, 0x108u);
        EXPECT_EQ(after.gpr[Plat::GPR_RAX] & 0xFFFF, 0x1111u);
        EXPECT_EQ(after.gpr[Plat::GPR_RBX] & 0xFFFF, c.es == c.ds ? 0x1111u : 0x2222u);
        for (u32 i : {Plat::GSEG_ES, Plat::GSEG_CS, Plat::GSEG_SS, Plat::GSEG_DS}) {
            EXPECT_EQ(after.seg[i].selector, s.seg[i].selector) << i;
            EXPECT_EQ(after.seg[i].accessRights, s.seg[i].accessRights) << i;
        }
    }
}

// A usable data or stack segment with a null selector (a real-mode
// selector's leftover after the switch to protected mode) keeps its hidden
// state and its selector: the 16-bit stack and the data segment's base are
// used, and the guest reads the null selectors back. The library refuses a
// null SS outside 64-bit code, so these states never reached the guest.
TEST_F(GuestCpuTest, UsableSegmentsWithNullSelectorsKeepTheirHiddenState)
{
    struct Case {
        const char* name;
        u32 cpl;
        bool compat;      // long mode, 32-bit code
    };
    const Case cases[] = {{"CPL 0", 0, false}, {"CPL 3", 3, false}, {"compatibility mode", 0, true}};
    // push eax; mov ecx, [0x10]; mov dx, ss; mov si, ds; cpuid
    const std::vector<u8> code = {0x50, 0x8B, 0x0D, 0x10, 0, 0, 0, 0x66, 0x8C, 0xD2, 0x66, 0x8C, 0xDE, 0x0F, 0xA2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(Pa(0x1000), code);
        *reinterpret_cast<u32*>(Ptr(Pa(0x5010))) = 0x600DDA7A;
        Tables tables(*this, 4);
        GuestCpuState s = Flat32(Pa(0x1000));
        if (c.compat) {
            for (u64 page : {0x1000u, 0x4000u, 0x5000u, 0x8000u})
                tables.Map(Pa(page), Pa(page), 0x3);
            s = Paged(tables, Pa(0x1000));
            s.seg[Plat::GSEG_CS].accessRights = kAr32Code;
        }
        const u32 dpl = c.cpl << 5;
        const u16 null = static_cast<u16>(c.cpl);
        s.seg[Plat::GSEG_CS] = Seg(static_cast<u16>(0x08 | c.cpl), 0, 0xFFFFFFFF, s.seg[Plat::GSEG_CS].accessRights | dpl);
        for (u32 i : {Plat::GSEG_ES, Plat::GSEG_FS, Plat::GSEG_GS})
            s.seg[i] = Seg(static_cast<u16>(0x20 | c.cpl), 0, 0xFFFFFFFF, kAr32Data | dpl);
        s.seg[Plat::GSEG_SS] = Seg(null, Pa(0x4000), 0xFFFF, kAr16Data | dpl);
        s.seg[Plat::GSEG_DS] = Seg(null, Pa(0x5000), 0xFFFFFFFF, kAr32Data | dpl);
        s.gpr[Plat::GPR_RAX] = 0x5A5A5A5A;
        s.gpr[Plat::GPR_RSP] = 0xABCD0100;
        s.gpr[Plat::GPR_RDX] = s.gpr[Plat::GPR_RSI] = 0xFFFFFFFF;
        const GuestStop stop = Run(s);
        ASSERT_EQ(stop.kind, GuestStopKind::Instruction);
        EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
        const GuestCpuState after = Saved();
        EXPECT_EQ(after.gpr[Plat::GPR_RSP], 0xABCD00FCu) << "a 16-bit stack";
        EXPECT_EQ(Get<u32>(Pa(0x40FC)), 0x5A5A5A5Au) << "at the stack segment's base";
        EXPECT_EQ(static_cast<u32>(after.gpr[Plat::GPR_RCX]), 0x600DDA7Au) << "through the data segment's base";
        EXPECT_EQ(after.gpr[Plat::GPR_RDX] & 0xFFFF, null);
        EXPECT_EQ(after.gpr[Plat::GPR_RSI] & 0xFFFF, null);
        for (u32 i : {Plat::GSEG_SS, Plat::GSEG_DS}) {
            EXPECT_EQ(after.seg[i].selector, null);
            EXPECT_EQ(after.seg[i].base, s.seg[i].base);
            EXPECT_EQ(after.seg[i].accessRights, s.seg[i].accessRights);
        }
        Plat::GuestCpuFlushTlb(true);
    }
}

// The guest's KernelGSBase is the thread's processor's (where VMLOAD puts
// it and VMSAVE finds it): SWAPGS in 64-bit code exchanges it with the GS
// base.
TEST_F(GuestCpuTest, SwapgsExchangesTheGsBaseWithTheProcessorsKernelGsBase)
{
    Tables t(*this, 4);
    t.Map(Pa(0x1000), Pa(0x1000), 3);
    Put(Pa(0x1000), {0x0F, 0x01, 0xF8, 0x0F, 0xA2});   // swapgs; cpuid
    GuestCpuState s = Paged(t, Pa(0x1000));
    s.seg[Plat::GSEG_GS].base = 0x1111000;
    Plat::CurrentCpu().kernelGsBase = 0xFFFF800000002000ull;
    ASSERT_EQ(Run(s).insn, GuestInsn::Cpuid);
    EXPECT_EQ(Saved().seg[Plat::GSEG_GS].base, 0xFFFF800000002000ull);
    EXPECT_EQ(Plat::CurrentCpu().kernelGsBase, 0x1111000u);
    Plat::CurrentCpu().kernelGsBase = 0;
}

// A slice ends at a block boundary after about its instruction count and
// never repeats a read-modify-write instruction: the counter in memory
// equals the loop iterations the count says ran.
TEST_F(GuestCpuTest, SlicesEndAtBlockBoundariesWithoutRepeatingInstructions)
{
    // loop: add dword [counter], 1; inc ecx; jmp loop
    Put(Pa(0x1000), {0x83, 0x05, 0, 0, 0, 0, 0x01, 0x41, 0xEB, 0xF6});
    const u32 counter = static_cast<u32>(Pa(0x5000));
    std::memcpy(Ptr(Pa(0x1002)), &counter, 4);
    GuestCpuState s = Flat32(Pa(0x1000));
    for (u64 slice : {1u, 10u, 1000u}) {
        SCOPED_TRACE(slice);
        *reinterpret_cast<u32*>(Ptr(Pa(0x5000))) = 0;
        s.gpr[Plat::GPR_RCX] = 0;
        const GuestStop stop = Run(s, slice);
        EXPECT_EQ(stop.kind, GuestStopKind::SliceEnd);
        EXPECT_GE(stop.executed, slice);
        EXPECT_LT(stop.executed, slice + 3);
        const GuestCpuState after = Saved();
        EXPECT_EQ(after.rip, Pa(0x1000));
        EXPECT_EQ(Get<u32>(Pa(0x5000)), after.gpr[Plat::GPR_RCX]);
        EXPECT_EQ(stop.executed, 3 * after.gpr[Plat::GPR_RCX]);
    }
}

// #UD stops at the instruction; a stop can run the instruction once
// natively when asked.
TEST_F(GuestCpuTest, UndefinedOpcodesAndPassingAnInstructionOnce)
{
    Put(Pa(0x1000), {0x90, 0x0F, 0x0B});
    GuestStop stop = Run(Flat32(Pa(0x1000)));
    EXPECT_EQ(stop.kind, GuestStopKind::Exception);
    EXPECT_EQ(stop.vector, 6u);
    EXPECT_EQ(Saved().rip, Pa(0x1001));

    Put(Pa(0x1000), {0xF3, 0x90, 0x40, 0x0F, 0xA2});   // pause; inc eax; cpuid
    GuestCpuState s = Flat32(Pa(0x1000));
    EXPECT_EQ(Run(s).insn, GuestInsn::Pause);
    Plat::GuestRunLimits l;
    l.passOnce = GuestInsn::Pause;
    stop = Plat::GuestCpuRun(l);
    EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
    EXPECT_EQ(Saved().gpr[Plat::GPR_RAX], 1u);
}

// The instruction after STI runs in its shadow: a poll at the next block
// boundary sees it.

TEST_F(GuestCpuTest, TracksTheStiShadow)
{
    Put(Pa(0x1000), {0xFB, 0x90, 0x0F, 0xA2});   // sti; nop; cpuid
    GuestCpuState s = Flat32(Pa(0x1000));
    Plat::GuestCpuLoad(s);
    Plat::GuestRunLimits l;
    int calls = 0;
    l.pollContext = &calls;
    l.poll = [](void* ctx, const GuestPollState& partial) {
        int& n = *static_cast<int*>(ctx);
        return ++n == 2 && partial.stiShadow;
    };
    const GuestStop stop = Plat::GuestCpuRun(l);
    EXPECT_EQ(stop.kind, GuestStopKind::Poll);
    const GuestCpuState after = Saved();
    EXPECT_EQ(after.rip, Pa(0x1001));
    EXPECT_TRUE(after.stiShadow);
    EXPECT_TRUE(after.rflags & 0x200);
}

// A poll reads RFLAGS.IF as the blocks before it left it: after CLI, STI,
// POPF and IRET inside the run, and on the blocks between them.
TEST_F(GuestCpuTest, PollsSeeTheInterruptFlagTheBlocksBeforeLeft)
{
    const u32 afterIret = static_cast<u32>(Pa(0x1000) + 0x24);
    std::vector<u8> code = {
        0xFA, 0xEB, 0x00,                   // 00 cli; jmp
        0x90, 0xEB, 0x00,                   // 03 nop; jmp
        0xFB, 0xEB, 0x00,                   // 06 sti; jmp
        0x90, 0xEB, 0x00,                   // 09 nop; jmp
        0x6A, 0x00, 0x9D, 0xEB, 0x00,       // 0C push 0; popf; jmp
        0x90, 0xEB, 0x00,                   // 11 nop; jmp
        0x68, 0x02, 0x02, 0x00, 0x00,       // 14 push 202h
        0x0E,                               // 19 push cs
        0x68, static_cast<u8>(afterIret), static_cast<u8>(afterIret >> 8), static_cast<u8>(afterIret >> 16),
        static_cast<u8>(afterIret >> 24),   // 1A push the return address
        0xCF,                               // 1F iretd
        0x90, 0x90, 0x90, 0x90,             // 20
        0x90, 0xEB, 0x00,                   // 24 nop; jmp
        0x0F, 0xA2,                         // 27 cpuid
    };
    Put(Pa(0x1000), code);
    // GDT: 08h flat 32-bit code, for the IRET.
    *reinterpret_cast<u64*>(Ptr(Pa(0x8008))) = 0x00CF9A000000FFFFull;
    // The flag as each offset's instructions leave it for the next block.
    struct Span {
        u64 from;
        bool interruptFlag;
    };
    static const Span kExpected[] = {{0x00, true}, {0x01, false}, {0x07, true}, {0x0F, false}, {0x24, true}};
    struct Seen {
        u64 base;
        int polls = 0, wrong = 0;
    } seen{Pa(0x1000)};
    GuestCpuState s = Flat32(Pa(0x1000));
    s.rflags = 0x202;
    Plat::GuestCpuLoad(s);
    Plat::GuestRunLimits l;
    l.pollContext = &seen;
    l.poll = [](void* ctx, const GuestPollState& partial) {
        Seen& v = *static_cast<Seen*>(ctx);
        bool expected = false;
        for (const Span& sp : kExpected)
            if (partial.rip - v.base >= sp.from)
                expected = sp.interruptFlag;
        v.polls++;
        v.wrong += partial.InterruptFlag() != expected;
        return false;
    };
    const GuestStop stop = Plat::GuestCpuRun(l);
    EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
    EXPECT_GE(seen.polls, 8);
    EXPECT_EQ(seen.wrong, 0);
    EXPECT_TRUE(Saved().rflags & 0x200);
}

// With the guest-processor limit on, each instruction-set feature CPUID
// offers runs on the guest processor, under every profile and this
// machine's own answers (RDRAND offered and then #UD stopped a kernel).
TEST_F(GuestCpuTest, WhatCpuidOffersTheGuestProcessorRuns)
{
    enum { EAX, EBX, ECX, EDX };
    struct Feature {
        const char* name;
        u32 leaf, subleaf, reg, bit;
        std::vector<u8> bytes;   // eax points at readable memory, ecx is 0
    };
    const Feature features[] = {
        {"SSE3 haddps", 1, 0, ECX, 0, {0xF2, 0x0F, 0x7C, 0xC1}},
        {"PCLMULQDQ", 1, 0, ECX, 1, {0x66, 0x0F, 0x3A, 0x44, 0xC1, 0x00}},
        {"SSSE3 pshufb", 1, 0, ECX, 9, {0x66, 0x0F, 0x38, 0x00, 0xC1}},
        {"FMA", 1, 0, ECX, 12, {0xC4, 0xE2, 0x71, 0x98, 0xC2}},
        {"SSE4.1 pblendw", 1, 0, ECX, 19, {0x66, 0x0F, 0x3A, 0x0E, 0xC1, 0x01}},
        {"SSE4.2 crc32", 1, 0, ECX, 20, {0xF2, 0x0F, 0x38, 0xF1, 0xC1}},
        {"MOVBE", 1, 0, ECX, 22, {0x0F, 0x38, 0xF0, 0x08}},
        {"POPCNT", 1, 0, ECX, 23, {0xF3, 0x0F, 0xB8, 0xC1}},
        {"AES", 1, 0, ECX, 25, {0x66, 0x0F, 0x38, 0xDC, 0xC1}},
        {"XSAVE xgetbv", 1, 0, ECX, 26, {0x0F, 0x01, 0xD0}},
        {"AVX vxorps ymm", 1, 0, ECX, 28, {0xC5, 0xFC, 0x57, 0xC0}},
        {"F16C", 1, 0, ECX, 29, {0xC4, 0xE2, 0x79, 0x13, 0xC1}},
        {"RDRAND", 1, 0, ECX, 30, {0x0F, 0xC7, 0xF0}},
        {"BMI1 andn", 7, 0, EBX, 3, {0xC4, 0xE2, 0x70, 0xF2, 0xC2}},
        {"AVX2 vpaddd ymm", 7, 0, EBX, 5, {0xC5, 0xF5, 0xFE, 0xC2}},
        {"BMI2 shlx", 7, 0, EBX, 8, {0xC4, 0xE2, 0x69, 0xF7, 0xC1}},
        {"RDSEED", 7, 0, EBX, 18, {0x0F, 0xC7, 0xF8}},
        {"ADX adcx", 7, 0, EBX, 19, {0x66, 0x0F, 0x38, 0xF6, 0xC1}},
        {"CLFLUSHOPT", 7, 0, EBX, 23, {0x66, 0x0F, 0xAE, 0x38}},
        {"CLWB", 7, 0, EBX, 24, {0x66, 0x0F, 0xAE, 0x30}},
        {"SHA", 7, 0, EBX, 29, {0x0F, 0x3A, 0xCC, 0xC1, 0x00}},
        {"GFNI", 7, 0, ECX, 8, {0x66, 0x0F, 0x38, 0xCF, 0xC1}},
        {"RDPID", 7, 0, ECX, 22, {0xF3, 0x0F, 0xC7, 0xF8}},
        {"MOVDIRI", 7, 0, ECX, 27, {0x0F, 0x38, 0xF9, 0x08}},
        {"LZCNT", 0x80000001, 0, ECX, 5, {0xF3, 0x0F, 0xBD, 0xC1}},
        {"PREFETCHW", 0x80000001, 0, ECX, 8, {0x0F, 0x0D, 0x08}},
    };
    const Plat::CpuidProfile* profiles[] = {&Plat::kCpuidProfileIntel, &Plat::kCpuidProfileIntelOld,
                                            &Plat::kCpuidProfileAmd, nullptr};
    Plat::SetCpuidGuestCpuLimit(true);
    for (const Plat::CpuidProfile* profile : profiles) {
        SCOPED_TRACE(profile ? profile->name : "this machine");
        Plat::SetCpuidProfile(profile);
        for (const Feature& f : features) {
            u32 regs[4];
            Plat::CpuidQuery(f.leaf, f.subleaf, regs);
            if (!(regs[f.reg] >> f.bit & 1))
                continue;
            SCOPED_TRACE(f.name);
            std::vector<u8> code = f.bytes;
            code.push_back(0xF4);
            Put(Pa(0x1000), code);
            GuestCpuState s = Flat32(Pa(0x1000));
            s.cr4 = 0x600;   // OSFXSR, OSXMMEXCPT
            s.gpr[Plat::GPR_RAX] = Pa(0x5000);
            const GuestStop stop = Run(s);
            EXPECT_EQ(stop.kind, GuestStopKind::Instruction) << "vector " << stop.vector;
            EXPECT_EQ(stop.insn, GuestInsn::Hlt);
        }
    }
    Plat::SetCpuidGuestCpuLimit(false);
    Plat::SetCpuidProfile(nullptr);
}

// After LTR the TSS is busy, in the GDT and in TR as it is read back (an
// entry check refuses an available TSS in TR).
TEST_F(GuestCpuTest, TrIsBusyAfterLtr)
{
    const u64 tss = Pa(0x4000);
    const u64 available = 0x67 | (tss & 0xFFFFFF) << 16 | u64{0x89} << 40 | (tss >> 24 & 0xFF) << 56;
    Put(Pa(0x8028), std::vector<u8>(16, 0));
    std::memcpy(Ptr(Pa(0x8028)), &available, 8);
    Put(Pa(0x1000), {0x66, 0xB8, 0x28, 0x00, 0x0F, 0x00, 0xD8, 0xF4});   // mov ax, 0x28; ltr ax; hlt
    const GuestStop stop = Run(Flat32(Pa(0x1000)));
    ASSERT_EQ(stop.kind, GuestStopKind::Instruction);
    EXPECT_EQ(stop.insn, GuestInsn::Hlt);
    const GuestCpuState after = Saved();
    EXPECT_EQ(after.tr.selector, 0x28);
    EXPECT_EQ(after.tr.base, tss);
    EXPECT_EQ(after.tr.limit, 0x67u);
    EXPECT_EQ(after.tr.accessRights, kArTss);
    EXPECT_EQ(Get<u8>(Pa(0x8028) + 5), kArTss);
}

// The thread's x87, SSE and AVX registers are the guest processor's while
// it runs: an x87 addition on a stack with TOP = 6 and an SSE addition see
// the values the image holds and leave their results in it, the upper YMM
// halves pass through; CR0.TS makes the FPU instructions fault with #NM
// (WAIT only with MP too), and clearing it lets them run.
TEST_F(GuestCpuTest, FpuRegistersAreTheThreadsAndFollowCr0)
{
    alignas(64) u8 image[Plat::FPU_IMAGE_SIZE] = {};
    auto put = [&](u32 at, u64 v, u32 n) { std::memcpy(image + at, &v, n); };
    put(0, 0x37F, 2);
    put(2, 6u << 11, 2);                                 // TOP = 6: ST0 is R6, ST1 R7
    image[4] = 0xC0;                                     // R6 and R7 in use
    put(24, 0x1F80, 4);
    put(32, 0x8000000000000000, 8), put(40, 0x3FFF, 2);  // ST0 = 1.0
    put(48, 0x8000000000000000, 8), put(56, 0x4000, 2);  // ST1 = 2.0
    put(160, 0x3F8000003F800000, 8);                     // XMM0 = 1.0f x 2
    put(176, 0x4000000040000000, 8);                     // XMM1 = 2.0f x 2
    put(576, 0x1122334455667788, 8);                     // the upper half of YMM0
    Plat::FpuWriteImage(image);

    Put(Pa(0x1000), {0xDE, 0xC1, 0x0F, 0x58, 0xC1, 0xF4});   // faddp st(1), st; addps xmm0, xmm1; hlt
    GuestCpuState s = Flat32(Pa(0x1000));
    s.cr4 = 0x200;
    Plat::GuestCpuLoad(s);
    Plat::GuestCpuLoadFpu();
    Plat::GuestRunLimits l;
    GuestStop stop = Plat::GuestCpuRun(l);
    EXPECT_EQ(stop.insn, GuestInsn::Hlt);
    Plat::GuestCpuSaveFpu();
    alignas(64) u8 after[Plat::FPU_IMAGE_SIZE];
    Plat::FpuReadImage(after);
    u16 fsw, st0Exp;
    u64 st0, xmm0, ymm0High;
    std::memcpy(&fsw, after + 2, 2);
    std::memcpy(&st0, after + 32, 8);
    std::memcpy(&st0Exp, after + 40, 2);
    std::memcpy(&xmm0, after + 160, 8);
    std::memcpy(&ymm0High, after + 576, 8);
    EXPECT_EQ((fsw >> 11) & 7, 7) << "one register popped";
    EXPECT_EQ(after[4], 0x80) << "R7 alone in use";
    EXPECT_EQ(st0, 0xC000000000000000u);
    EXPECT_EQ(st0Exp, 0x4000) << "ST0 = 3.0";
    EXPECT_EQ(xmm0, 0x4040000040400000u) << "3.0f x 2";
    EXPECT_EQ(ymm0High, 0x1122334455667788u);

    struct Case {
        u64 cr0Bits;
        std::vector<u8> code;
        bool faults;
    } cases[] = {
        {0x8, {0xD9, 0xE8, 0xF4}, true},          // fld1 with TS
        {0x8, {0x0F, 0x58, 0xC1, 0xF4}, true},    // addps with TS
        {0x8, {0x9B, 0xF4}, false},               // wait with TS alone
        {0xA, {0x9B, 0xF4}, true},                // wait with MP and TS
        {0x2, {0xD9, 0xE8, 0xF4}, false},         // fld1 with MP alone
        {0x0, {0x0F, 0x58, 0xC1, 0xF4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cr0Bits);
        Put(Pa(0x1000), c.code);
        GuestCpuState t = Flat32(Pa(0x1000));
        t.cr0 |= c.cr0Bits;
        t.cr4 = 0x200;
        stop = Run(t);
        if (c.faults) {
            EXPECT_EQ(stop.kind, GuestStopKind::Exception);
            EXPECT_EQ(stop.vector, 7u);
            EXPECT_EQ(Saved().rip, Pa(0x1000));
        } else {
            EXPECT_EQ(stop.insn, GuestInsn::Hlt);
        }
    }

    // With TS the library's block at FLD1 ends there; without it, the
    // longer block at the same address has its CPUID stopped at too.
    Put(Pa(0x1000), {0xD9, 0xE8, 0x0F, 0xA2, 0xF4});   // fld1; cpuid; hlt
    GuestCpuState t = Flat32(Pa(0x1000));
    t.cr0 |= 0x8;
    t.cr4 = 0x200;
    EXPECT_EQ(Run(t).vector, 7u);
    t.cr0 &= ~0x8ull;
    EXPECT_EQ(Run(t).insn, GuestInsn::Cpuid) << "CPUID ran without its hook";
    Plat::FpuResetThread();
}

void PutImage(u8* image, u32 at, u64 v, u32 n) { std::memcpy(image + at, &v, n); }

// An FPU image whose ADDPS XMM0, XMM1 adds 2.0 to 1.0 in each lane.
void PutOnePlusTwo(u8* image)
{
    PutImage(image, 0, 0x37F, 2);                 // FCW
    PutImage(image, 24, 0x1F80, 4);               // MXCSR
    PutImage(image, 160, 0x3F8000003F800000, 8);  // XMM0 = 1.0f x 2
    PutImage(image, 176, 0x4000000040000000, 8);  // XMM1 = 2.0f x 2
}

// The registers stay the guest's across loads: a load whose segments
// differ runs the segment loader from a context of its own, and a stay
// that follows one which left the registers unchanged finds them in place.
TEST_F(GuestCpuTest, FpuRegistersOutlastSegmentLoadsAndStays)
{
    alignas(64) u8 image[Plat::FPU_IMAGE_SIZE] = {};
    auto put = [&](u32 at, u64 v, u32 n) { PutImage(image, at, v, n); };
    PutOnePlusTwo(image);
    Plat::FpuWriteImage(image);
    auto xmm0 = [] {
        alignas(64) u8 now[Plat::FPU_IMAGE_SIZE];
        Plat::FpuReadImage(now);
        u64 v;
        std::memcpy(&v, now + 160, 8);
        return v;
    };

    Put(Pa(0x1000), {0x0F, 0x58, 0xC1, 0xF4});   // addps xmm0, xmm1; hlt
    GuestCpuState s = Flat32(Pa(0x1000));
    Plat::GuestCpuLoad(s);
    Plat::GuestCpuLoadFpu();
    s.seg[Plat::GSEG_ES].base = 0x10000;          // other hidden state: the loader runs
    Plat::GuestCpuLoad(s);
    Plat::GuestRunLimits l;
    EXPECT_EQ(Plat::GuestCpuRun(l).insn, GuestInsn::Hlt);
    Plat::GuestCpuSaveFpu();
    EXPECT_EQ(xmm0(), 0x4040000040400000u) << "1.0 + 2.0 in each lane";

    // The next stay: the image is what the library holds, and the
    // addition goes on from it.
    Plat::GuestCpuLoad(s);
    Plat::GuestCpuLoadFpu();
    EXPECT_EQ(Plat::GuestCpuRun(l).insn, GuestInsn::Hlt);
    Plat::GuestCpuSaveFpu();
    EXPECT_EQ(xmm0(), 0x40A0000040A00000u) << "3.0 + 2.0";

    // An image changed at the host between stays reaches the library.
    put(160, 0x3F8000003F800000, 8);
    Plat::FpuWriteImage(image);
    Plat::GuestCpuLoad(s);
    Plat::GuestCpuLoadFpu();
    EXPECT_EQ(Plat::GuestCpuRun(l).insn, GuestInsn::Hlt);
    Plat::GuestCpuSaveFpu();
    EXPECT_EQ(xmm0(), 0x4040000040400000u) << "1.0 + 2.0 again";
}

// The library keeps the guest's registers after a stay until the thread's
// registers are next used: stays back to back go on from what it holds;
// the monitor's own save and restore (FXSAVE, XRSTOR) between stays read
// the guest's results and hand their change to the next stay; closing the
// guest processor gives the thread its registers first.
TEST_F(GuestCpuTest, FpuRegistersHeldByTheLibraryReachEveryUse)
{
    alignas(64) u8 image[Plat::FPU_IMAGE_SIZE] = {};
    auto put = [&](u32 at, u64 v, u32 n) { PutImage(image, at, v, n); };
    PutOnePlusTwo(image);
    put(576, 0x1122334455667788, 8);   // the upper half of YMM0
    put(512, 7, 8);                    // XSTATE_BV: x87, SSE and AVX present
    auto xmm0Of = [](const u8* area) {
        u64 v;
        std::memcpy(&v, area + 160, 8);
        return v;
    };
    Put(Pa(0x1000), {0x0F, 0x58, 0xC1, 0xF4});   // addps xmm0, xmm1; hlt
    const GuestCpuState s = Flat32(Pa(0x1000));
    auto stay = [&] {
        Plat::GuestCpuLoad(s);
        Plat::GuestCpuLoadFpu();
        Plat::GuestRunLimits l;
        EXPECT_EQ(Plat::GuestCpuRun(l).insn, GuestInsn::Hlt);
        Plat::GuestCpuSaveFpu();
    };

    Plat::FpuWriteImage(image);
    stay();
    stay();
    alignas(64) u8 area[Plat::FPU_IMAGE_SIZE] = {};
    Mon::HwFxSave(area);
    EXPECT_EQ(xmm0Of(area), 0x40A0000040A00000u) << "1.0 + 2.0 + 2.0";

    put(160, 0x3F8000003F800000, 8);
    Mon::HwXRstor(image, 7);
    stay();
    alignas(64) u8 now[Plat::FPU_IMAGE_SIZE];
    Plat::FpuReadImage(now);
    EXPECT_EQ(xmm0Of(now), 0x4040000040400000u) << "the restored 1.0 + 2.0";
    u64 ymm0High;
    std::memcpy(&ymm0High, now + 576, 8);
    EXPECT_EQ(ymm0High, 0x1122334455667788u);

    std::thread other([&] {
        Plat::FpuWriteImage(image);
        stay();
        Plat::GuestCpuClose();
        alignas(64) u8 after[Plat::FPU_IMAGE_SIZE];
        Plat::FpuReadImage(after);
        EXPECT_EQ(xmm0Of(after), 0x4040000040400000u) << "the stay's result outlasts the close";
    });
    other.join();
    Plat::FpuResetThread();
}

// mov (r|e)ax, imm; followed by the given bytes (REX.W in 64-bit code).
std::vector<u8> LoadAddress(bool code64, u32 reg, u64 value, std::vector<u8> then = {})
{
    std::vector<u8> code;
    if (code64)
        code.push_back(0x48);
    code.push_back(static_cast<u8>(0xB8 + reg));
    for (u32 i = 0; i < (code64 ? 8u : 4u); i++)
        code.push_back(static_cast<u8>(value >> (8 * i)));
    code.insert(code.end(), then.begin(), then.end());
    return code;
}

// Each paging form translates fetches, reads and writes through the
// guest's tables onto physical pages that differ from the linear ones,
// with 4 KB and large leaves, and sets the accessed and dirty bits.
TEST_F(GuestCpuTest, TranslatesThroughEachPagingForm)
{
    struct Case {
        const char* name;
        u32 levels, leafLevel;
        u64 linearBase;
    };
    const Case cases[] = {
        {"32-bit", 2, 1, 0x00400000},        {"32-bit, 4 MB page", 2, 2, 0x00C00000},
        {"PAE", 3, 1, 0x40400000},           {"PAE, 2 MB page", 3, 2, 0x40800000},
        {"4-level", 4, 1, 0x7F0000400000},   {"4-level, 2 MB page", 4, 2, 0x7F0000800000},
    };
    const u64 code = Pa(0x6000), data = Pa(0x7000), written = Pa(0x8000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables tables(*this, c.levels);
        const bool code64 = c.levels == 4;
        u64 lc, ld, lw;
        if (c.leafLevel == 1) {
            lc = c.linearBase;
            ld = c.linearBase + 0x5000;
            lw = c.linearBase + 0x9000;
            tables.Map(lc, code, 0x3);
            tables.Map(ld, data, 0x3);
            tables.Map(lw, written, 0x3);
        } else {
            // Two large pages from the frame holding the test's pages.
            const u64 large = c.levels == 2 ? 4ull << 20 : 2ull << 20;
            const u64 frame = code & ~(large - 1);
            tables.Map(c.linearBase, frame, 0x3, 2);
            tables.Map(c.linearBase + large, frame + large, 0x3, 2);
            lc = c.linearBase + (code - frame);
            ld = c.linearBase + (data - frame);
            lw = c.linearBase + (written - frame);
        }
        *reinterpret_cast<u32*>(Ptr(data)) = 0xCAFE0001;
        *reinterpret_cast<u32*>(Ptr(written)) = 0;
        std::vector<u8> bytes = LoadAddress(code64, 0, ld, {0x8B, 0x00});                       // mov eax, [rax]
        const std::vector<u8> store = LoadAddress(code64, 3, lw, {0xC7, 0x03, 0x78, 0x56, 0x34, 0x12, 0x0F, 0xA2});
        bytes.insert(bytes.end(), store.begin(), store.end());                                  // mov dword [rbx], ..; cpuid
        Put(code, bytes);
        const GuestStop stop = Run(Paged(tables, lc));
        ASSERT_EQ(stop.kind, GuestStopKind::Instruction);
        EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
        const GuestCpuState after = Saved();
        EXPECT_EQ(after.rip, lc + bytes.size() - 2);
        EXPECT_EQ(static_cast<u32>(after.gpr[Plat::GPR_RAX]), 0xCAFE0001u);
        EXPECT_EQ(Get<u32>(written), 0x12345678u);
        if (c.leafLevel == 1) {
            EXPECT_EQ(tables.LeafValue(ld) & 0x60, 0x20u) << "read: accessed, not dirty";
            EXPECT_EQ(tables.LeafValue(lw) & 0x60, 0x60u) << "written: accessed and dirty";
        }
        Plat::GuestCpuFlushTlb(true);
    }
}

// A changed entry is seen after the guest's flush, and not before (the
// processor may keep the old translation): INVLPG, a CR3 load (global
// pages stay), a full flush, a new CR3.
TEST_F(GuestCpuTest, KeepsTranslationsUntilTheGuestFlushes)
{
    Tables tables(*this, 4);
    const u64 lc = 0x600000, ld = 0x900000;
    tables.Map(lc, Pa(0x6000), 0x3);
    tables.Map(ld, Pa(0x7000), 0x3);
    *reinterpret_cast<u32*>(Ptr(Pa(0x7000))) = 1;
    *reinterpret_cast<u32*>(Ptr(Pa(0x8000))) = 2;
    Put(Pa(0x6000), LoadAddress(true, 0, ld, {0x8B, 0x00, 0x0F, 0xA2}));
    GuestCpuState s = Paged(tables, lc);
    s.cr4 |= 0x80;   // global pages on
    auto read = [&]() {
        EXPECT_EQ(Run(s).insn, GuestInsn::Cpuid);
        return static_cast<u32>(Saved().gpr[Plat::GPR_RAX]);
    };
    EXPECT_EQ(read(), 1u);
    tables.SetLeaf(ld, Pa(0x8000) | 0x3);
    EXPECT_EQ(read(), 1u) << "no flush yet";
    Plat::GuestCpuInvalidatePage(ld);
    EXPECT_EQ(read(), 2u);

    tables.SetLeaf(ld, Pa(0x7000) | 0x103);   // global
    Plat::GuestCpuFlushTlb(false);
    EXPECT_EQ(read(), 1u);
    tables.SetLeaf(ld, Pa(0x8000) | 0x103);
    Plat::GuestCpuFlushTlb(false);
    EXPECT_EQ(read(), 1u) << "a CR3 load keeps global pages";
    Plat::GuestCpuFlushTlb(true);
    EXPECT_EQ(read(), 2u);

    tables.SetLeaf(ld, Pa(0x7000) | 0x103);
    s.cr4 &= ~0x80ull;
    EXPECT_EQ(read(), 1u) << "clearing CR4.PGE flushes";

    Tables other(*this, 4, tables.next);
    other.Map(lc, Pa(0x6000), 0x3);
    other.Map(ld, Pa(0x8000), 0x3);
    s.cr3 = other.root;
    EXPECT_EQ(read(), 2u) << "a new CR3";

    // The code page's entry cleared without a flush (by another processor,
    // say): the page is still run, and a block not run before is decoded
    // from it, its CPUID stopped at.
    Put(Pa(0x6100), {0x90, 0x0F, 0xA2});   // nop; cpuid
    other.SetLeaf(lc, 0);
    GuestCpuState t = s;
    t.rip = lc + 0x100;
    EXPECT_EQ(Run(t).insn, GuestInsn::Cpuid);
}

// A page the shadow lacks is filled inside the run, which goes on from the
// faulting instruction in the shadow that instruction is in: not in the STI
// shadow the run began in (after a CLI that would be a shadow with IF
// clear, a state no VM entry takes).
TEST_F(GuestCpuTest, AMissInsideTheRunKeepsTheShadowOfItsInstruction)
{
    Tables tables(*this, 4);
    const u64 lc = 0x600000, ld = 0x900000;
    tables.Map(lc, Pa(0x6000), 0x3);
    tables.Map(ld, Pa(0x7000), 0x3);
    std::vector<u8> code = {0x90, 0xFA};                               // nop; cli
    const std::vector<u8> read = LoadAddress(true, 3, ld, {0x8B, 0x03, 0x0F, 0xA2});   // mov eax, [rbx]; cpuid
    code.insert(code.end(), read.begin(), read.end());
    Put(Pa(0x6000), code);
    GuestCpuState s = Paged(tables, lc);
    s.rflags = 0x202;
    s.stiShadow = true;
    Plat::GuestCpuFlushTlb(true);
    Plat::GuestCpuLoad(s);
    Plat::GuestRunLimits l;
    int shadowWithoutIf = 0;
    l.pollContext = &shadowWithoutIf;
    l.poll = [](void* ctx, const GuestPollState& partial) {
        if (partial.stiShadow && !partial.InterruptFlag())
            ++*static_cast<int*>(ctx);
        return false;
    };
    const GuestStop stop = Plat::GuestCpuRun(l);
    EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
    EXPECT_EQ(shadowWithoutIf, 0);
    const GuestCpuState after = Saved();
    EXPECT_FALSE(after.stiShadow);
    EXPECT_FALSE(after.rflags & 0x200);
}

// A guest that touches far more distinct pages than the library holds
// regions (64 MB, 16,384 pages, through one page table shared by 32 page
// directory entries, onto 8 pages of its own) runs to its end, reading
// each page through its own translation.
TEST_F(GuestCpuTest, TouchesSixtyFourMegabytesOfDistinctPages)
{
    Tables tables(*this, 4);
    const u64 lc = 0x600000, base = 0x40000000;
    constexpr u32 kPagesTouched = 16384, kFrames = 8;
    tables.Map(lc, Pa(0x6000), 0x3);
    for (u32 i = 0; i < 512; i++)
        tables.Map(base + i * 0x1000ull, Pa(0x10000 + (i % kFrames) * 0x1000ull), 0x3);
    for (u32 k = 0; k < kFrames; k++)
        *reinterpret_cast<u32*>(Ptr(Pa(0x10000 + k * 0x1000ull))) = k + 1;
    // The page directory of base: each of its next 31 entries names the
    // same page table.
    const u64 pdpt = Get<u64>(tables.root) & 0xFFFFFFFFFF000ull;
    const u64 pd = Get<u64>(pdpt + 8 * ((base >> 30) & 511)) & 0xFFFFFFFFFF000ull;
    const u64 entry = Get<u64>(pd);
    for (u32 i = 1; i < kPagesTouched / 512; i++)
        std::memcpy(Ptr(pd + 8 * i), &entry, 8);
    // mov rax, base; mov ecx, pages; xor edx, edx;
    // again: add edx, [rax]; add rax, 1000h; dec ecx; jnz again; cpuid
    std::vector<u8> code = LoadAddress(true, 0, base, {0xB9});
    for (u32 i = 0; i < 4; i++)
        code.push_back(static_cast<u8>(kPagesTouched >> (8 * i)));
    const std::vector<u8> loop = {0x31, 0xD2, 0x03, 0x10, 0x48, 0x05, 0x00, 0x10, 0x00, 0x00,
                                  0xFF, 0xC9, 0x75, 0xF4, 0x0F, 0xA2};
    code.insert(code.end(), loop.begin(), loop.end());
    Put(Pa(0x6000), code);
    const GuestStop stop = Run(Paged(tables, lc), ~0ull);
    ASSERT_EQ(stop.kind, GuestStopKind::Instruction);
    EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
    const GuestCpuState after = Saved();
    EXPECT_EQ(static_cast<u32>(after.gpr[Plat::GPR_RCX]), 0u);
    EXPECT_EQ(static_cast<u32>(after.gpr[Plat::GPR_RDX]), kPagesTouched / kFrames * (kFrames * (kFrames + 1) / 2));
    Plat::GuestCpuFlushTlb(true);
}

// Code that changed since the library translated it runs as it is now: the
// host writes its bytes between runs, the guest's tables put another page
// at its address (with the guest's flush), the page leaves the TLB and
// comes back changed.
TEST_F(GuestCpuTest, ChangedCodeRunsAsItIsNow)
{
    enum class Change { HostWrite, OtherPage, FlushedAndWritten };
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"the host writes the code", Change::HostWrite},
        {"another page at the code's address", Change::OtherPage},
        {"the page leaves the TLB and is written meanwhile", Change::FlushedAndWritten},
    };
    const u64 lc = 0x600000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tables tables(*this, 4);
        tables.Map(lc, Pa(0x6000), 0x3);
        // mov eax, imm; cpuid
        Put(Pa(0x6000), {0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0xA2});
        Put(Pa(0x7000), {0xB8, 0x02, 0x00, 0x00, 0x00, 0x0F, 0xA2});
        const GuestCpuState s = Paged(tables, lc);
        ASSERT_EQ(Run(s).insn, GuestInsn::Cpuid);
        ASSERT_EQ(Saved().gpr[Plat::GPR_RAX], 1u);
        switch (c.change) {
        case Change::HostWrite:
            Put(Pa(0x6001), {0x02});
            break;
        case Change::OtherPage:
            tables.SetLeaf(lc, Pa(0x7000) | 0x3);
            Plat::GuestCpuInvalidatePage(lc);
            break;
        case Change::FlushedAndWritten:
            Plat::GuestCpuFlushTlb(true);
            Put(Pa(0x6001), {0x02});
            break;
        }
        ASSERT_EQ(Run(s).insn, GuestInsn::Cpuid);
        EXPECT_EQ(Saved().gpr[Plat::GPR_RAX], 2u);
        // And unchanged again, with no change since: still the same code.
        ASSERT_EQ(Run(s).insn, GuestInsn::Cpuid);
        EXPECT_EQ(Saved().gpr[Plat::GPR_RAX], 2u);
        Plat::GuestCpuFlushTlb(true);
    }
}

// The guest's own store over code it ran earlier in the same run: the
// code runs as the store left it.
TEST_F(GuestCpuTest, TheGuestsStoreOverItsOwnCodeTakesEffectInTheRun)
{
    const u32 imm = static_cast<u32>(Pa(0x1006));
    Put(Pa(0x1000), {
                        0xB9, 0x02, 0x00, 0x00, 0x00,   // 00 mov ecx, 2
                        0xB8, 0x01, 0x00, 0x00, 0x00,   // 05 mov eax, 1 (its immediate at 06)
                        0x49,                           // 0A dec ecx
                        0x74, 0x0B,                     // 0B jz 18
                        0xC6, 0x05, static_cast<u8>(imm), static_cast<u8>(imm >> 8), static_cast<u8>(imm >> 16),
                        static_cast<u8>(imm >> 24), 0x05,   // 0D mov byte [06], 5
                        0xEB, 0xEF,                     // 14 jmp 05
                        0x90, 0x90,                     // 16
                        0x0F, 0xA2,                     // 18 cpuid
                    });
    EXPECT_EQ(Run(Flat32(Pa(0x1000))).insn, GuestInsn::Cpuid);
    EXPECT_EQ(Saved().gpr[Plat::GPR_RAX], 5u);
}

// A page the guest stored to before any code ran from it, then runs and
// rewrites from inside: the store over a block of the page takes effect,
// although the library let the page's earlier stores skip its check of
// written code.
TEST_F(GuestCpuTest, AStoreOverCodeCountsOnAPageStoredToBeforeItHadCode)
{
    const u64 p = Pa(0x5000);
    auto imm = [](u64 v) { return std::vector<u8>{static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)}; };
    std::vector<u8> first = {0xC6, 0x05};   // 00 mov byte [p + 800h], 55h
    for (u8 b : imm(p + 0x800))
        first.push_back(b);
    first.insert(first.end(), {0x55, 0xB9, 0x02, 0x00, 0x00, 0x00, 0xBA});   // mov ecx, 2; mov edx, p
    for (u8 b : imm(p))
        first.push_back(b);
    first.insert(first.end(), {0xFF, 0xE2});   // jmp edx
    Put(Pa(0x1000), first);
    std::vector<u8> loop = {
        0xB8, 0x01, 0x00, 0x00, 0x00,   // 00 mov eax, 1 (its immediate at 01)
        0x49,                           // 05 dec ecx
        0x74, 0x0D,                     // 06 jz 15
        0xC6, 0x05,                     // 08 mov byte [p + 1], 2
    };
    for (u8 b : imm(p + 1))
        loop.push_back(b);
    loop.insert(loop.end(), {0x02, 0xEB, 0xEF, 0x90, 0x90, 0x90, 0x90, 0x0F, 0xA2});   // jmp 00; 11 nops; 15 cpuid
    Put(p, loop);
    ASSERT_EQ(Run(Flat32(Pa(0x1000))).insn, GuestInsn::Cpuid);
    EXPECT_EQ(Saved().gpr[Plat::GPR_RAX], 2u);
    EXPECT_EQ(Get<u8>(p + 0x800), 0x55);
}

// A flush of nested translations: a page whose translation moved or lost
// its write right is found again or refused; with the guest's paging on, a
// moved page of its tables takes the pages it maps along.
TEST_F(GuestCpuTest, PagesTheNestedTranslationChangedGoAfterItsFlush)
{
    struct Nested {
        u64 from = ~0ull, to = 0, readOnly = ~0ull;
    } n;
    auto translate = [](void* context, const Plat::GuestNestedAccess& a, u64* host, u32* rights) {
        const Nested& nested = *static_cast<const Nested*>(context);
        const u64 page = a.guestPhys & ~0xFFFull;
        if (page == nested.readOnly && (a.access & Plat::GUEST_ACCESS_WRITE))
            return false;
        if (page == nested.readOnly)
            *rights &= ~Plat::GUEST_RIGHT_WRITE;
        if (page == nested.from)
            *host = nested.to | (a.guestPhys & 0xFFF);
        return true;
    };
    Plat::GuestCpuSetNested(translate, &n, 1);
    const u64 data = Pa(0x5000), written = Pa(0x6000);
    *reinterpret_cast<u32*>(Ptr(data)) = 0x11;
    *reinterpret_cast<u32*>(Ptr(Pa(0x7000))) = 0x22;
    std::vector<u8> code = LoadAddress(false, 0, data, {0x8B, 0x00});              // mov eax, [data]
    const std::vector<u8> store = LoadAddress(false, 3, written, {0x89, 0x1B});   // mov [written], ebx
    code.insert(code.end(), store.begin(), store.end());
    code.insert(code.end(), {0x0F, 0xA2});
    Put(Pa(0x1000), code);
    ASSERT_EQ(Run(Flat32(Pa(0x1000))).insn, GuestInsn::Cpuid);
    ASSERT_EQ(Saved().gpr[Plat::GPR_RAX], 0x11u);
    n.from = data;
    n.to = Pa(0x7000);
    n.readOnly = written;
    Plat::GuestCpuRecheckNested(translate, &n);
    const GuestStop stop = Run(Flat32(Pa(0x1000)));
    ASSERT_EQ(stop.kind, GuestStopKind::Nested);
    EXPECT_EQ(stop.nested.guestPhys, written);
    EXPECT_EQ(stop.nested.access, Plat::GUEST_ACCESS_WRITE);
    EXPECT_EQ(Saved().gpr[Plat::GPR_RAX], 0x22u);

    // Paged: the leaf table's page moves to a copy that maps the data
    // elsewhere; the data page's own translation stays as it was.
    n = {};
    Plat::GuestCpuFlushTlb(true);
    Tables tables(*this, 4);
    const u64 lc = 0x600000, ld = 0x900000;
    tables.Map(lc, Pa(0x1000), 0x3);
    tables.Map(ld, data, 0x3);
    Put(Pa(0x1000), LoadAddress(true, 0, ld, {0x8B, 0x00, 0x0F, 0xA2}));   // mov eax, [ld]; cpuid
    ASSERT_EQ(Run(Paged(tables, lc)).insn, GuestInsn::Cpuid);
    ASSERT_EQ(Saved().gpr[Plat::GPR_RAX], 0x11u);
    const u64 leafTable = (reinterpret_cast<u64>(tables.Leaf(ld)) - reinterpret_cast<u64>(Ptr(0))) & ~0xFFFull;
    std::memcpy(Ptr(Pa(0x9000)), Ptr(leafTable), 0x1000);
    Put64(Pa(0x9000) + ((ld >> 12) & 511) * 8, Pa(0x7000) | 0x63);
    n.from = leafTable;
    n.to = Pa(0x9000);
    Plat::GuestCpuRecheckNested(translate, &n);
    ASSERT_EQ(Run(Paged(tables, lc)).insn, GuestInsn::Cpuid);
    EXPECT_EQ(Saved().gpr[Plat::GPR_RAX], 0x22u);
    Plat::GuestCpuSetNested(nullptr, nullptr, 0);
}

// A write to one block's bytes leaves the other blocks of the page as
// they were made and changes that one: each runs as its bytes are now.
TEST_F(GuestCpuTest, AWriteOnACodePageChangesTheBlocksItTouches)
{
    const u64 lc = 0x600000;
    Tables tables(*this, 4);
    tables.Map(lc, Pa(0x6000), 0x3);
    // Three blocks: mov eax, imm; cpuid at 0, 40h and 80h.
    for (u32 i = 0; i < 3; i++)
        Put(Pa(0x6000 + 0x40 * i), {0xB8, static_cast<u8>(1 + i), 0x00, 0x00, 0x00, 0x0F, 0xA2});
    auto eaxAt = [&](u64 offset) {
        EXPECT_EQ(Run(Paged(tables, lc + offset)).insn, GuestInsn::Cpuid);
        return Saved().gpr[Plat::GPR_RAX];
    };
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(eaxAt(0x40 * i), 1u + i);
    Put(Pa(0x6041), {0x07});   // the middle block's immediate
    Put(Pa(0x6F00), {0x55});   // data beside the code
    EXPECT_EQ(eaxAt(0x00), 1u);
    EXPECT_EQ(eaxAt(0x40), 7u);
    EXPECT_EQ(eaxAt(0x80), 3u);
    Put(Pa(0x6001), {0x09});   // the first block, after the page was compared again
    EXPECT_EQ(eaxAt(0x00), 9u);
    EXPECT_EQ(eaxAt(0x40), 7u);
    Plat::GuestCpuFlushTlb(true);
}

// #PF from the guest's tables: the error code (P, W/R, U/S, RSVD, I/D)
// with CR2; the faulting instruction did not run and the run stops in
// front of it.
TEST_F(GuestCpuTest, PageFaultsCarryTheArchitecturalErrorCode)
{
    struct Case {
        const char* name;
        bool user, wp;
        u64 flags;                  // of the target page; 0: not present
        std::vector<u8> access;     // after mov rax, target
        u32 error;                  // ~0u: no fault
    };
    const std::vector<u8> read = {0x8B, 0x00}, write = {0x89, 0x18}, jump = {0xFF, 0xE0}, call = {0xFF, 0xD0};
    const Case cases[] = {
        {"read, not present", false, true, 0, read, 0x0},
        {"write, not present", false, true, 0, write, 0x2},
        {"fetch, not present", false, true, 0, jump, 0x10},
        {"fetch by a call, not present", false, true, 0, call, 0x10},
        {"read of a jump's pointer, not present", false, true, 0, {0xFF, 0x20}, 0x0},
        {"read of a call's pointer, not present", false, true, 0, {0xFF, 0x10}, 0x0},
        {"user read of a supervisor page", true, true, 0x3, read, 0x5},
        {"user write to a read-only page", true, true, 0x5, write, 0x7},
        {"supervisor write to a read-only page", false, true, 0x1, write, 0x3},
        {"supervisor write, CR0.WP clear", false, false, 0x1, write, ~0u},
        {"reserved bit", false, true, 0x3 | (1ull << 51), read, 0x9},
        {"fetch from a no-execute page", false, true, 0x3 | (1ull << 63), jump, 0x11},
        {"fetch from a no-execute page read before", false, true, 0x3 | (1ull << 63), {0x8B, 0x18, 0xFF, 0xE0}, 0x11},
        {"read of a no-execute page", false, true, 0x3 | (1ull << 63), read, ~0u},
        {"write to a no-execute page", false, true, 0x3 | (1ull << 63), write, ~0u},
        {"fetch from an executable page read before", false, true, 0x3, {0x8B, 0x18, 0xFF, 0xE0}, ~0u},
        {"user read of a user page", true, true, 0x5, read, ~0u},
    };
    const u64 lc = 0x600000, target = 0x900000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables tables(*this, 4);
        tables.Map(lc, Pa(0x6000), 0x7);
        tables.Map(0x700000, Pa(0x9000), 0x7);   // the stack
        if (c.flags)
            tables.Map(target, Pa(0x7000), c.flags);
        std::vector<u8> bytes = LoadAddress(true, 0, target, c.access);
        bytes.push_back(0x0F);
        bytes.push_back(0xA2);
        Put(Pa(0x6000), bytes);
        Put(Pa(0x7000), {0x0F, 0xA2});
        GuestCpuState s = Paged(tables, lc, 0x800);
        s.gpr[Plat::GPR_RSP] = 0x701000;
        if (!c.wp)
            s.cr0 &= ~(1ull << 16);
        else
            s.cr0 |= 1ull << 16;
        if (c.user) {
            s.seg[Plat::GSEG_CS] = Seg(0x1B, 0, 0xFFFFFFFF, 0xA0FB);
            s.seg[Plat::GSEG_SS] = Seg(0x23, 0, 0xFFFFFFFF, 0xC0F3);
        }
        const GuestStop stop = Run(s);
        const GuestCpuState after = Saved();
        const bool branch = c.access.size() >= 2 && c.access[c.access.size() - 2] == 0xFF &&
                            (c.access.back() == 0xE0 || c.access.back() == 0xD0);
        if (c.error == ~0u) {
            EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
            EXPECT_EQ(after.rip, branch ? target : lc + 12);
            continue;
        }
        ASSERT_EQ(stop.kind, GuestStopKind::Exception);
        EXPECT_EQ(stop.vector, 14u);
        EXPECT_EQ(stop.errorCode, c.error);
        EXPECT_EQ(stop.cr2, target);
        EXPECT_EQ(after.rip, branch ? target : lc + 10);
        EXPECT_EQ(after.gpr[Plat::GPR_RSP], s.gpr[Plat::GPR_RSP] - (c.access == call ? 8 : 0));
        Plat::GuestCpuFlushTlb(true);
    }
}

// Behind a nested translation the guest's physical addresses are the
// owner's to map: a mapped page reads from where the owner put it, a
// refused data page or page-table page stops the run in front of the
// instruction with the access it made.
TEST_F(GuestCpuTest, GuestPhysicalMemoryGoesThroughTheNestedTranslation)
{
    struct Nested {
        u64 moved, to, refused, noFetch = ~0ull;
    };
    Tables tables(*this, 4);
    const u64 lc = 0x600000, ld = 0x900000, lr = 0xA00000, lt = 0xC00000;
    Nested n{Pa(0xB000), Pa(0x7000), Pa(0xC000)};
    tables.Map(lc, Pa(0x6000), 0x3);
    tables.Map(ld, n.moved, 0x3);
    tables.Map(lr, n.refused + 0x0, 0x3);
    tables.Map(lt, Pa(0xD000), 0x3);
    *reinterpret_cast<u32*>(Ptr(Pa(0x7000))) = 0x77;
    *reinterpret_cast<u32*>(Ptr(n.moved)) = 0xBB;
    auto translate = [](void* context, const Plat::GuestNestedAccess& a, u64* host, u32* rights) {
        const Nested& nested = *static_cast<const Nested*>(context);
        const u64 page = a.guestPhys & ~0xFFFull;
        if (page == nested.refused || (page == nested.noFetch && (a.access & Plat::GUEST_ACCESS_FETCH)))
            return false;
        if (page == nested.noFetch)
            *rights &= ~Plat::GUEST_RIGHT_FETCH;
        if (page == nested.moved)
            *host = nested.to | (a.guestPhys & 0xFFF);
        return true;
    };
    Plat::GuestCpuSetNested(translate, &n, 1);
    std::vector<u8> code = LoadAddress(true, 0, ld, {0x8B, 0x00});                 // mov eax, [ld]
    const std::vector<u8> store = LoadAddress(true, 3, lr + 0x24, {0x89, 0x03});   // mov [lr + 0x24], eax
    code.insert(code.end(), store.begin(), store.end());
    Put(Pa(0x6000), code);
    GuestStop stop = Run(Paged(tables, lc));
    ASSERT_EQ(stop.kind, GuestStopKind::Nested);
    EXPECT_EQ(Saved().gpr[Plat::GPR_RAX], 0x77u) << "read where the translation put the page";
    EXPECT_EQ(Saved().rip, lc + 22);
    EXPECT_EQ(stop.nested.guestPhys, n.refused + 0x24);
    EXPECT_EQ(stop.nested.linear, lr + 0x24);
    EXPECT_TRUE(stop.nested.linearValid);
    EXPECT_FALSE(stop.nested.guestTable);
    EXPECT_EQ(stop.nested.access, Plat::GUEST_ACCESS_WRITE);

    // A page-table page the translation refuses: the walk's own access.
    const u64 table = reinterpret_cast<u64>(tables.Leaf(lt)) - reinterpret_cast<u64>(Ptr(0));
    n.refused = table & ~0xFFFull;
    Put(Pa(0x6000), LoadAddress(true, 0, lt, {0x8B, 0x00, 0x0F, 0xA2}));
    stop = Run(Paged(tables, lc));
    ASSERT_EQ(stop.kind, GuestStopKind::Nested);
    EXPECT_EQ(stop.nested.guestPhys, table);
    EXPECT_TRUE(stop.nested.guestTable);
    EXPECT_EQ(stop.nested.linear, lt);
    EXPECT_EQ(stop.nested.access, 0u);

    // A page the translation gives no fetch right: read, then jumped to.
    n.refused = ~0ull;
    n.noFetch = Pa(0xD000);
    Put(Pa(0xD000), {0x0F, 0xA2});
    Put(Pa(0x6000), LoadAddress(true, 0, lt, {0x8B, 0x18, 0xFF, 0xE0}));
    stop = Run(Paged(tables, lc));
    ASSERT_EQ(stop.kind, GuestStopKind::Nested);
    EXPECT_EQ(stop.nested.guestPhys, Pa(0xD000));
    EXPECT_EQ(stop.nested.access, Plat::GUEST_ACCESS_FETCH);
    EXPECT_EQ(Saved().rip, lt);
    Plat::GuestCpuSetNested(nullptr, nullptr, 0);
}

// Locked instructions are atomic across the instances of several threads
// sharing memory: LOCK INC of one counter, LOCK XADD of another, and an
// XCHG spin lock whose release is a plain store (a store falling between
// another thread's XCHG read and write would be lost, and the lock held
// by nobody for ever) around a plain increment of a third.
TEST_F(GuestCpuTest, LockedInstructionsAreAtomicAcrossThreads)
{
    constexpr u32 kThreads = 4, kLoops = 2000, kMaxSlices = 20000;
    const u32 a = static_cast<u32>(Pa(0x5000)), b = static_cast<u32>(Pa(0x5004));
    const u32 lock = static_cast<u32>(Pa(0x5008)), counted = static_cast<u32>(Pa(0x500C));
    std::vector<u8> code;
    auto bytes = [&code](std::initializer_list<u8> list) { code.insert(code.end(), list); };
    auto dword = [&code](u32 v) {
        for (u32 i = 0; i < 4; i++)
            code.push_back(static_cast<u8>(v >> (8 * i)));
    };
    bytes({0xF0, 0xFF, 0x05});           // loop: lock inc dword [a]
    dword(a);
    bytes({0xB8, 1, 0, 0, 0});           // mov eax, 1
    bytes({0xF0, 0x0F, 0xC1, 0x05});     // lock xadd [b], eax
    dword(b);
    bytes({0xB0, 0x01});                 // mov al, 1
    bytes({0x86, 0x05});                 // spin: xchg [lock], al
    dword(lock);
    bytes({0x84, 0xC0, 0x75, 0xF6});     // test al, al; jnz spin
    bytes({0xA1});                       // mov eax, [counted]
    dword(counted);
    bytes({0x40, 0xA3});                 // inc eax; mov [counted], eax
    dword(counted);
    bytes({0xC6, 0x05});                 // mov byte [lock], 0
    dword(lock);
    bytes({0x00});
    bytes({0x49, 0x75, 0xCB, 0xF4});     // dec ecx; jnz loop; hlt
    Put(Pa(0x1000), code);

    std::vector<std::thread> threads;
    std::vector<int> halted(kThreads, 0);
    for (u32 t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            GuestCpuState s = Flat32(Pa(0x1000));
            s.gpr[Plat::GPR_RCX] = kLoops;
            Plat::GuestCpuLoad(s);
            // Bounded: a lost release leaves every thread spinning.
            for (u32 slice = 0; slice < kMaxSlices; slice++) {
                Plat::GuestRunLimits l;
                l.instructions = 5000;
                const GuestStop stop = Plat::GuestCpuRun(l);
                if (stop.kind != GuestStopKind::SliceEnd) {
                    halted[t] = stop.kind == GuestStopKind::Instruction && stop.insn == GuestInsn::Hlt;
                    break;
                }
            }
            Plat::GuestCpuClose();
        });
    for (std::thread& t : threads)
        t.join();
    for (u32 t = 0; t < kThreads; t++)
        EXPECT_TRUE(halted[t]) << t;
    EXPECT_EQ(Get<u32>(a), kThreads * kLoops) << "LOCK INC";
    EXPECT_EQ(Get<u32>(b), kThreads * kLoops) << "LOCK XADD";
    EXPECT_EQ(Get<u32>(counted), kThreads * kLoops) << "XCHG spin lock released by a plain store";
    EXPECT_EQ(Get<u8>(lock), 0);
}

} // namespace

namespace {

// A segment register the running code loaded itself (the state loaded
// before holds another) decides which page an access touches: a push
// through the new SS is a write, a string move's source through the new DS
// is read first, as the refusal of the nested translation reports them.
TEST_F(GuestCpuTest, AccessesThroughSegmentsLoadedByTheRunningCodeAreTheirOwn)
{
    struct Case {
        const char* what;
        u8 sregModRm;          // mov sreg, ax
        std::vector<u8> then;
        u64 offset;            // in the refused page
        u32 access;
    };
    const u64 refused = Pa(0x9000);
    const u16 seg = static_cast<u16>(Pa(0x1000) >> 4), moved = static_cast<u16>(refused >> 4);
    const Case cases[] = {
        {"call pushes through the new SS", 0xD0, {0xE8, 0x00, 0x00}, 0xFE, Plat::GUEST_ACCESS_WRITE},
        {"movsb reads through the new DS", 0xD8, {0xA4}, 0x10, 0},
    };
    auto translate = [](void* context, const Plat::GuestNestedAccess& a, u64*, u32*) {
        return (a.guestPhys & ~0xFFFull) != *static_cast<const u64*>(context);
    };
    u64 context = refused;
    Plat::GuestCpuSetNested(translate, &context, 2);
    for (const Case& c : cases) {
        std::vector<u8> code = {0xB8, static_cast<u8>(moved), static_cast<u8>(moved >> 8), 0x8E, c.sregModRm};
        code.insert(code.end(), c.then.begin(), c.then.end());
        Put(Pa(0x1400), code);
        GuestCpuState s = Flat32(0x400);
        s.cr0 = 0x10;
        for (auto& g : s.seg)
            g = Seg(seg, u64{seg} << 4, 0xFFFF, kAr16Data);
        s.seg[Plat::GSEG_CS] = Seg(seg, u64{seg} << 4, 0xFFFF, kAr16Code);
        s.gpr[Plat::GPR_RSP] = 0x100;
        s.gpr[Plat::GPR_RSI] = 0x10;
        s.gpr[Plat::GPR_RDI] = 0x20;
        const GuestStop stop = Run(s);
        ASSERT_EQ(stop.kind, GuestStopKind::Nested) << c.what;
        EXPECT_EQ(stop.nested.guestPhys, refused + c.offset) << c.what;
        EXPECT_EQ(stop.nested.access, c.access) << c.what;
        EXPECT_EQ(Saved().rip, 0x405u) << c.what;
    }
    Plat::GuestCpuSetNested(nullptr, nullptr, 0);
}

} // namespace

namespace {

// SYSCALL from CPL 3 enters LSTAR at CPL 0 with STAR's selectors and
// FMASK applied, SYSRET returns to RCX at CPL 3 with R11's flags; each
// faults as the processor does.
TEST_F(GuestCpuTest, SyscallAndSysretChangePrivilegeThroughTheProcessorsMsrs)
{
    constexpr u64 kStar = (0x18ull << 48) | (0x10ull << 32), kLstar = 0x700000, kFmask = 0x47700;
    const u64 saved[] = {Plat::ReadMsr(0xC0000081), Plat::ReadMsr(0xC0000082), Plat::ReadMsr(0xC0000084)};
    Plat::WriteMsr(0xC0000081, kStar);
    Plat::WriteMsr(0xC0000082, kLstar);
    Plat::WriteMsr(0xC0000084, kFmask);
    Tables tables(*this, 4);
    const u64 lu = 0x600000;
    tables.Map(lu, Pa(0x6000), 0x7);
    tables.Map(kLstar, Pa(0x7000), 0x3);
    Put(Pa(0x6000), {0x0F, 0x05, 0x0F, 0xA2});                           // syscall; cpuid
    Put(Pa(0x7000), {0x0F, 0xA2, 0x48, 0xFF, 0xC0, 0x48, 0x0F, 0x07});   // cpuid; inc rax; sysretq
    GuestCpuState user = Paged(tables, lu, 0x1);
    user.seg[Plat::GSEG_CS] = Seg(0x33, 0, 0xFFFFFFFF, 0xA0FB);
    user.seg[Plat::GSEG_SS] = Seg(0x2B, 0, 0xFFFFFFFF, 0xC0F3);
    user.rflags = 0x302;   // IF and TF: FMASK clears both
    user.gpr[Plat::GPR_RAX] = 41;

    ASSERT_EQ(Run(user).insn, GuestInsn::Cpuid);
    GuestCpuState kernel = Saved();
    EXPECT_EQ(kernel.rip, kLstar);
    EXPECT_EQ(kernel.seg[Plat::GSEG_CS].selector, 0x10);
    EXPECT_EQ(kernel.seg[Plat::GSEG_CS].accessRights & 0x60, 0u) << "CPL 0";
    EXPECT_EQ(kernel.seg[Plat::GSEG_SS].selector, 0x18);
    EXPECT_EQ(kernel.gpr[Plat::GPR_RCX], lu + 2);
    EXPECT_EQ(kernel.gpr[11], 0x302u);
    EXPECT_EQ(kernel.rflags, 0x2u);

    kernel.rip += 2;
    ASSERT_EQ(Run(kernel).insn, GuestInsn::Cpuid);
    const GuestCpuState back = Saved();
    EXPECT_EQ(back.rip, lu + 2);
    EXPECT_EQ(back.gpr[Plat::GPR_RAX], 42u);
    EXPECT_EQ(back.seg[Plat::GSEG_CS].selector, 0x2B);
    EXPECT_EQ(back.seg[Plat::GSEG_SS].selector, 0x23);
    EXPECT_EQ(back.seg[Plat::GSEG_CS].accessRights & 0x60, 0x60u) << "CPL 3";
    EXPECT_EQ(back.rflags, 0x302u);

    Put(Pa(0x6100), {0x48, 0x0F, 0x07});   // sysretq at CPL 3
    struct Fault {
        const char* name;
        const GuestCpuState& from;
        u64 rip, rcx;
        bool sce;
        u32 vector;
    };
    const Fault faults[] = {
        {"SYSCALL without EFER.SCE", user, lu, 0, false, 6},
        {"SYSRET without EFER.SCE", kernel, kLstar + 5, lu, false, 6},
        {"SYSRET at CPL 3", user, lu + 0x100, lu, true, 13},
        {"SYSRET to a non-canonical RCX", kernel, kLstar + 5, 0x0000800000000000ull, true, 13},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        GuestCpuState s = f.from;
        s.efer = f.sce ? s.efer | 1 : s.efer & ~1ull;
        s.rip = f.rip;
        s.gpr[Plat::GPR_RCX] = f.rcx;
        const GuestStop stop = Run(s);
        ASSERT_EQ(stop.kind, GuestStopKind::Exception);
        EXPECT_EQ(stop.vector, f.vector);
        EXPECT_EQ(stop.errorCode, 0u);
        EXPECT_EQ(Saved().rip, f.rip) << "nothing ran";
    }
    Plat::GuestCpuFlushTlb(true);
    Plat::WriteMsr(0xC0000081, saved[0]);
    Plat::WriteMsr(0xC0000082, saved[1]);
    Plat::WriteMsr(0xC0000084, saved[2]);
}

} // namespace

namespace {

// The library translates a block on into the next page before it runs any
// of it: that page's fault is a fetch, so a read-only code page after a
// store, or after a push to a stack elsewhere, lets the code run.
TEST_F(GuestCpuTest, CodeRunningIntoTheNextPageFetchesFromIt)
{
    Tables tables(*this, 4);
    const u64 la = 0x600000, lb = la + 0x1000, ld = 0x900000;
    tables.Map(la, Pa(0x6000), 0x3);
    tables.Map(lb, Pa(0x7000), 0x1);
    tables.Map(ld, Pa(0x8000), 0x3);
    struct Case {
        const char* name;
        std::vector<u8> first;
    };
    const Case cases[] = {
        {"mov [rbx], eax", {0x89, 0x03}},
        {"push rax", {0x50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(Ptr(Pa(0x8000)), 0, 0x1000);
        std::vector<u8> code = c.first;   // then nops into the next page
        code.resize(16, 0x90);
        Put(Pa(0x6000) + 0x1000 - code.size(), code);
        Put(Pa(0x7000), {0x0F, 0xA2});   // cpuid
        GuestCpuState s = Paged(tables, lb - code.size(), 0x800);
        s.cr0 |= 1ull << 16;
        s.gpr[Plat::GPR_RAX] = 0x55;
        s.gpr[Plat::GPR_RBX] = ld;
        s.gpr[Plat::GPR_RSP] = ld + 0x108;
        EXPECT_EQ(Run(s).insn, GuestInsn::Cpuid);
        EXPECT_EQ(Saved().rip, lb);
        EXPECT_EQ(Get<u32>(Pa(0x8000)) | Get<u32>(Pa(0x8100)), 0x55u) << "the store ran";
        Plat::GuestCpuFlushTlb(true);
    }
}


// A state whose segments the loader must set up, starting near the end of
// a page the guest maps and before one it does not: the loader ends in
// front of the guest's block, which the library translates on into the
// next page. That fetch goes through the guest's tables, not the loader's,
// and faults as the guest's own.
TEST_F(GuestCpuTest, TheLoaderTranslatesNoBlockIntoAPageTheGuestLacks)
{
    struct Case {
        const char* name;
        u32 levels;
    };
    const Case cases[] = {{"PAE", 3}, {"4-level", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables tables(*this, c.levels);
        // Far from the physical pages, which the stand-in maps at their
        // own addresses for itself.
        const u64 la = 0x2F600000, lb = la + 0x1000;
        tables.Map(la, Pa(0x6000), 0x3);
        std::memset(Ptr(Pa(0x6000)), 0x90, 0x1000);   // nops into the missing page
        Put(Pa(0x6000), {0x0F, 0xA2});                 // cpuid
        GuestCpuState s = Paged(tables, la, c.levels == 4 ? 0x800 : 0);
        ASSERT_EQ(Run(s).insn, GuestInsn::Cpuid);
        // Another data segment: the loader runs, to a target on a mapped page.
        s.rip = lb - 16;
        s.seg[Plat::GSEG_DS].base = 0x1000;
        const GuestStop stop = Run(s);
        ASSERT_EQ(stop.kind, GuestStopKind::Exception);
        EXPECT_EQ(stop.vector, 14u);
        EXPECT_EQ(stop.cr2, lb);
        Plat::GuestCpuFlushTlb(true);
    }
}

// A load that empties the TLB (CR0.WP changes) and loads other segments:
// the loader's target is on a page the TLB no longer holds. Its first
// block runs from the guest's bytes whether it ends on that page or runs
// on into the next, and a page the guest never reached keeps its accessed
// bit clear.
TEST_F(GuestCpuTest, TheLoaderRunsTheFirstBlockAfterTheTlbWasEmptied)
{
    struct Case {
        const char* name;
        std::vector<u8> code;   // at the end of the first page
        u64 cpuidAt;            // from the second page's start
        bool nextReached;
    };
    const Case cases[] = {
        {"into the next page", std::vector<u8>(16, 0x90), 0, true},
        {"a branch on its page", {0xEB, 0x02, 0x90, 0x90, 0x0F, 0xA2, 0xEB, 0xFE}, ~0ull - 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables tables(*this, 4);
        const u64 la = 0x2F600000, lb = la + 0x1000;
        tables.Map(la, Pa(0x6000), 0x3);
        tables.Map(lb, Pa(0x7000), 0x3);
        std::memset(Ptr(Pa(0x7000)), 0x90, 0x1000);
        Put(Pa(0x6000), {0x0F, 0xA2});
        Put(Pa(0x6000) + 0x1000 - c.code.size(), c.code);
        Put(Pa(0x7000), {0x0F, 0xA2});
        GuestCpuState s = Paged(tables, la, 0x800);
        ASSERT_EQ(Run(s).insn, GuestInsn::Cpuid);
        s.cr0 |= 1ull << 16;
        s.seg[Plat::GSEG_DS].base = 0x1000;
        s.rip = lb - c.code.size();
        const GuestStop stop = Run(s);
        EXPECT_EQ(stop.insn, GuestInsn::Cpuid);
        EXPECT_EQ(Saved().rip, lb + c.cpuidAt);
        EXPECT_EQ((tables.LeafValue(lb) & 0x20) != 0, c.nextReached) << "the next page's accessed bit";
        Plat::GuestCpuFlushTlb(true);
    }
}
} // namespace


namespace {

// The guest's x87, SSE and AVX registers stay in the processor while the
// segments are loaded anew (an event or a system call between privilege
// levels, a selector the owner changed): a kernel's page fault in the middle
// of a copy through XMM registers must not turn the copied bytes to zeros.
TEST_F(GuestCpuTest, LoadingOtherSegmentsKeepsTheFpuRegisters)
{
    alignas(64) u8 image[Plat::FPU_IMAGE_SIZE] = {};
    auto put = [&](u32 at, u64 v, u32 n) { std::memcpy(image + at, &v, n); };
    put(0, 0x27F, 2);
    put(2, 7u << 11, 2);                                 // TOP = 7: ST0 is R7
    image[4] = 0x80;
    put(24, 0x1FA0, 4);                                  // MXCSR with DAZ
    put(32, 0x8000000000000000, 8), put(40, 0x3FFF, 2);  // ST0 = 1.0
    put(160, 0x0123456789ABCDEF, 8), put(168, 0x0FEDCBA987654321, 8);   // XMM0
    put(400, 0x5A5A5A5A5A5A5A5A, 8);                     // XMM15
    put(576, 0x1122334455667788, 8);                     // the upper half of YMM0

    Tables tables(*this, 4);
    tables.Map(0x600000, Pa(0x6000), 0x7);
    Put(Pa(0x6000), {0x0F, 0xA2});                       // cpuid
    Put(Pa(0x1000), {0x0F, 0xA2});
    GuestCpuState user = Paged(tables, 0x600000);
    user.cr4 |= 0x600;
    user.seg[Plat::GSEG_CS] = Seg(0x33, 0, 0xFFFFFFFF, 0xA0FB);
    user.seg[Plat::GSEG_SS] = Seg(0x2B, 0, 0xFFFFFFFF, 0xC0F3);
    GuestCpuState kernel = Paged(tables, 0x600000);
    kernel.cr4 |= 0x600;
    GuestCpuState legacy = Flat32(Pa(0x1000));
    legacy.cr4 = 0x600;
    GuestCpuState otherData = legacy;
    otherData.seg[Plat::GSEG_ES].selector = 0x18;
    struct Case {
        const char* name;
        const GuestCpuState& from;
        const GuestCpuState& to;
    };
    const Case cases[] = {
        {"64-bit code from CPL 0 to CPL 3", kernel, user},
        {"legacy protected mode, another data selector", legacy, otherData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::FpuWriteImage(image);
        ASSERT_EQ(Run(c.from).insn, GuestInsn::Cpuid);
        Plat::GuestCpuLoadFpu();
        ASSERT_EQ(Run(c.to).insn, GuestInsn::Cpuid);
        Plat::FpuResetThread();
        Plat::GuestCpuSaveFpu();
        alignas(64) u8 after[Plat::FPU_IMAGE_SIZE];
        Plat::FpuReadImage(after);
        // FCW, FSW, MXCSR, ST0, XMM0, XMM15, YMM0's upper half.
        const struct {
            u32 at, size;
        } fields[] = {{0, 2}, {2, 2}, {24, 4}, {32, 8}, {40, 2}, {160, 8}, {168, 8}, {400, 8}, {576, 8}};
        for (const auto& f : fields) {
            u64 want = 0, got = 0;
            std::memcpy(&want, image + f.at, f.size);
            std::memcpy(&got, after + f.at, f.size);
            EXPECT_EQ(got, want) << "at byte " << f.at << " of the image";
        }
        EXPECT_EQ(after[4], 0x80) << "R7 alone in use";
        Plat::GuestCpuFlushTlb(true);
    }
    Plat::FpuResetThread();
}

// MOV from a segment register to memory through a segment override stores
// at that segment's base (the library alone would use DS), in legacy
// protected mode and in compatibility mode.
TEST_F(GuestCpuTest, SegmentStoresWithAnOverrideUseThatSegment)
{
    for (const bool compat : {false, true}) {
        SCOPED_TRACE(compat ? "compatibility mode" : "legacy mode");
        std::memset(Ptr(Pa(0x5000)), 0, 0x20);
        // mov [gs:0x10], cs; mov [gs:0x12], ss; mov [es:0x14], ss; hlt
        Put(Pa(0x1000), {0x65, 0x8C, 0x0D, 0x10, 0, 0, 0, 0x65, 0x8C, 0x15, 0x12, 0, 0, 0,
                         0x26, 0x8C, 0x15, 0x14, 0, 0, 0, 0xF4});
        Tables t(*this, 4);
        for (u64 page : {0x1000, 0x2000, 0x5000, 0x8000})
            t.Map(Pa(page), Pa(page), 3);
        GuestCpuState s = compat ? Paged(t, Pa(0x1000)) : Flat32(Pa(0x1000));
        s.seg[Plat::GSEG_CS].accessRights = kAr32Code;
        s.seg[Plat::GSEG_GS] = Seg(0x10, Pa(0x5000), 0xFFFF, kAr32Data);
        s.seg[Plat::GSEG_ES] = Seg(0x10, Pa(0x5000), 0xFFFF, kAr32Data);
        const GuestStop stop = Run(s);
        EXPECT_EQ(stop.insn, GuestInsn::Hlt);
        EXPECT_EQ(Get<u16>(Pa(0x5010)), 0x08);
        EXPECT_EQ(Get<u16>(Pa(0x5012)), 0x10);
        EXPECT_EQ(Get<u16>(Pa(0x5014)), 0x10);
        EXPECT_EQ(Get<u16>(Pa(0x10)), 0u) << "nothing at the DS offset";
    }
}

// Translated code at ring 1 in compatibility mode leaves where a processor
// would take it to the monitor; CPUID, PAUSE and RDTSC run on.
TEST_F(GuestCpuTest, TranslatedCodeLeavesAtItsExits)
{
    using Plat::TranslatedExitKind;
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        TranslatedExitKind kind;
        u32 vector;
        u64 ripAfter;      // from the code's start
    };
    const Case cases[] = {
        {"int 0x18", {0xCD, 0x18}, TranslatedExitKind::SoftwareInterrupt, 0x18, 2},
        {"sysenter", {0x0F, 0x34}, TranslatedExitKind::Sysenter, 0, 0},
        {"syscall", {0x0F, 0x05}, TranslatedExitKind::Syscall, 0, 0},
        {"an unlinked jump's displacement", {0xFF, 0xFF}, TranslatedExitKind::Exception, 6, 0},
        {"hlt", {0xF4}, TranslatedExitKind::Exception, 13, 0},
        {"out 0x80, al", {0xE6, 0x80}, TranslatedExitKind::Exception, 13, 0},
        {"mov cr3, eax", {0x0F, 0x22, 0xD8}, TranslatedExitKind::Exception, 13, 0},
        {"vmcall", {0x0F, 0x01, 0xC1}, TranslatedExitKind::Exception, 6, 0},
        {"cpuid, pause, rdtsc, then int 0x18", {0x0F, 0xA2, 0xF3, 0x90, 0x0F, 0x31, 0xCD, 0x18},
         TranslatedExitKind::SoftwareInterrupt, 0x18, 8},
        {"a write to a read-only page", {0xA3, 0x00, 0x70, 0, 0}, TranslatedExitKind::Exception, 14, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> code = {0x40, 0x90};
        code.insert(code.end(), c.bytes.begin(), c.bytes.end());
        code.resize(16, 0xFF);   // #UD past the case's code
        Put(Pa(0x1000), code);
        Tables t(*this, 4);
        for (u64 page : {0x1000, 0x2000, 0x8000})
            t.Map(Pa(page), Pa(page), 3);
        t.Map(0x7000, Pa(0x6000), 1);
        GuestCpuState s = Paged(t, Pa(0x1000));
        s.cr0 |= 0x10000;   // WP: the monitor's read-only pages hold at ring 1
        s.seg[Plat::GSEG_CS] = Seg(0x09, 0, 0xFFFFFFFF, kAr32Code | 0x20);
        for (u32 i : {Plat::GSEG_SS, Plat::GSEG_DS, Plat::GSEG_ES})
            s.seg[i] = Seg(0x11, 0, 0xFFFFFFFF, kAr32Data | 0x20);
        const Plat::TranslatedExit e = Plat::GuestTranslatedRun(&s, false);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.vector, c.vector);
        EXPECT_EQ(s.rip, Pa(0x1002) + c.ripAfter);
        const bool cpuid = c.bytes[0] == 0x0F && c.bytes[1] == 0xA2;
        if (cpuid)
            EXPECT_NE(s.gpr[Plat::GPR_RBX], 0u) << "CPUID's vendor";
        else
            EXPECT_EQ(s.gpr[Plat::GPR_RAX], 1u) << "the code before ran";
        if (c.vector == 14) {
            EXPECT_EQ(e.cr2, 0x7000u);
            EXPECT_EQ(e.errorCode, 3u) << "present, write, supervisor";
        }
    }
}

// A nested translation a VMX or SVM stay left on the thread's processor
// (its tables since freed: it maps nothing) is not translated code's
// memory: the code runs on the tables it is entered with.
TEST_F(GuestCpuTest, TranslatedCodeRunsWithoutANestedTranslationLeftBehind)
{
    Put(Pa(0x1000), {0x40, 0x90, 0xCD, 0x18});
    Tables t(*this, 4);
    for (u64 page : {0x1000, 0x2000, 0x8000})
        t.Map(Pa(page), Pa(page), 3);
    Plat::GuestCpuSetNested([](void*, const Plat::GuestNestedAccess&, u64*, u32*) { return false; }, nullptr, 1);
    GuestCpuState s = Paged(t, Pa(0x1000));
    s.seg[Plat::GSEG_CS] = Seg(0x09, 0, 0xFFFFFFFF, kAr32Code | 0x20);
    for (u32 i : {Plat::GSEG_SS, Plat::GSEG_DS, Plat::GSEG_ES})
        s.seg[i] = Seg(0x11, 0, 0xFFFFFFFF, kAr32Data | 0x20);
    const Plat::TranslatedExit e = Plat::GuestTranslatedRun(&s, false);
    EXPECT_EQ(e.kind, Plat::TranslatedExitKind::SoftwareInterrupt);
    EXPECT_EQ(e.vector, 0x18u);
    EXPECT_EQ(s.gpr[Plat::GPR_RAX], 1u);
}

// A host interrupt pending for the thread ends translated code at a block
// boundary when interrupts are on, and waits while they are off.
TEST_F(GuestCpuTest, TranslatedCodeLeavesForAHostInterruptBetweenBlocks)
{
    // inc eax; jmp $-3 (to the inc), forever, until the pending vector is
    // seen; without interrupts the INT 0x18 behind a counted loop ends it.
    Put(Pa(0x1000), {0x40, 0x3D, 0x00, 0x10, 0, 0, 0x75, 0xF8, 0xCD, 0x18});
    Tables t(*this, 4);
    for (u64 page : {0x1000, 0x2000, 0x8000})
        t.Map(Pa(page), Pa(page), 3);
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "interrupts on" : "interrupts off");
        ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x41));
        GuestCpuState s = Paged(t, Pa(0x1000));
        s.seg[Plat::GSEG_CS] = Seg(0x09, 0, 0xFFFFFFFF, kAr32Code | 0x20);
        for (u32 i : {Plat::GSEG_SS, Plat::GSEG_DS, Plat::GSEG_ES})
            s.seg[i] = Seg(0x11, 0, 0xFFFFFFFF, kAr32Data | 0x20);
        const Plat::TranslatedExit e = Plat::GuestTranslatedRun(&s, on);
        if (on) {
            EXPECT_EQ(e.kind, Plat::TranslatedExitKind::HostInterrupt);
            EXPECT_TRUE(s.rip == Pa(0x1000) || s.rip == Pa(0x1008)) << std::hex << s.rip;
        } else {
            EXPECT_EQ(e.kind, Plat::TranslatedExitKind::SoftwareInterrupt);
            EXPECT_EQ(s.gpr[Plat::GPR_RAX], 0x1000u);
        }
        EXPECT_EQ(Plat::TakePendingInterrupt(), 0x41) << "the vector is the caller's to take";
    }
}

} // namespace

namespace {

// Debug-register breakpoints: an execute breakpoint faults in front of its
// instruction (not while RF is set for it), a data breakpoint traps after
// the access of its kind, and DR6's B bit names the slot.
TEST_F(GuestCpuTest, DebugRegisterBreakpointsStopWithTheirSlot)
{
    const u32 code = static_cast<u32>(Pa(0x1000)), data = static_cast<u32>(Pa(0x2000));
    auto le = [](u32 v) { return std::vector<u8>{u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; };
    std::vector<u8> bytes = {0xB8, 1, 0, 0, 0, 0xA3};    // mov eax, 1; mov [data], eax
    for (u8 b : le(data))
        bytes.push_back(b);
    bytes.insert(bytes.end(), {0x90, 0x8B, 0x0D});       // +10 nop; +11 mov ecx, [data + 4]
    for (u8 b : le(data + 4))
        bytes.push_back(b);
    bytes.insert(bytes.end(), {0x90, 0xF4});             // +17 nop; +18 hlt
    Put(code, bytes);
    // DR7: L0 or L2 with R/W and LEN (11: four bytes).
    constexpr u64 L0 = 0x1, L2 = 0x10, RW0_WRITE = 1ull << 16, RW0_ANY = 3ull << 16, LEN0_4 = 3ull << 18;
    struct Case {
        const char* name;
        u32 slot;
        u64 address, dr7;
        u64 stopAt;     // 0: no #DB, the run ends at HLT
    };
    const Case cases[] = {
        {"execute", 0, code + 10, L0, code + 10},
        {"execute in slot 2", 2, code + 11, L2, code + 11},
        {"write of the store", 0, data, L0 | RW0_WRITE | LEN0_4, code + 10},
        {"one byte inside the store", 0, data + 3, L0 | RW0_WRITE, code + 10},
        {"read or write, a read", 0, data + 4, L0 | RW0_ANY | LEN0_4, code + 17},
        {"write watch, a read", 0, data + 4, L0 | RW0_WRITE | LEN0_4, 0},
        {"disabled", 0, code + 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mon::HwWriteDr(c.slot, c.address);
        GuestCpuState s = Flat32(code);
        s.dr7 = 0x400 | c.dr7;
        const GuestStop stop = Run(s);
        Mon::HwWriteDr(c.slot, 0);
        if (!c.stopAt) {
            EXPECT_EQ(stop.kind, GuestStopKind::Instruction);
            EXPECT_EQ(stop.insn, GuestInsn::Hlt);
            continue;
        }
        EXPECT_EQ(stop.kind, GuestStopKind::Exception);
        EXPECT_EQ(stop.vector, 1u);
        EXPECT_EQ(stop.dr6, 1u << c.slot);
        EXPECT_EQ(Saved().rip, c.stopAt);
    }

    // Resumed with RF the instruction runs; the run goes on to HLT.
    Mon::HwWriteDr(0, code + 10);
    GuestCpuState s = Flat32(code);
    s.dr7 = 0x400 | L0;
    ASSERT_EQ(Run(s).vector, 1u);
    s = Saved();
    s.rflags |= 1ull << 16;
    const GuestStop stop = Run(s);
    Mon::HwWriteDr(0, 0);
    EXPECT_EQ(stop.kind, GuestStopKind::Instruction);
    EXPECT_EQ(stop.insn, GuestInsn::Hlt);
    EXPECT_EQ(Saved().gpr[Plat::GPR_RAX], 1u);
}

} // namespace
