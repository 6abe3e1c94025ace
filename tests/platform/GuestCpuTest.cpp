// The guest processor of the stand-in: state loaded with hidden segment
// parts, stops in front of the instructions the library has no hook for,
// slices at block boundaries, #UD, and the interrupt shadow.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform.h"

namespace {

using Plat::GuestCpuState;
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

class GuestCpuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Plat::PhysMemInit());
        base_ = Plat::PhysMemAllocContiguous(kPages, true);
        ASSERT_NE(base_, Plat::PHYS_NO_PAGE);
        base_ <<= 12;
        std::memset(Plat::PhysMemPtr(base_ >> 12), 0, kPages * 0x1000);
    }
    void TearDown() override
    {
        for (u64 i = 0; i < kPages; i++)
            Plat::PhysMemFreePage((base_ >> 12) + i);
    }

    static constexpr u64 kPages = 64;
    u64 Pa(u64 offset) const { return base_ + offset; }
    u8* Ptr(u64 pa) { return static_cast<u8*>(Plat::PhysMemPtr(0)) + pa; }
    void Put(u64 pa, const std::vector<u8>& bytes) { std::memcpy(Ptr(pa), bytes.data(), bytes.size()); }
    template <class T>
    T Get(u64 pa)
    {
        T v;
        std::memcpy(&v, Ptr(pa), sizeof v);
        return v;
    }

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

    u64 base_ = 0;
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
    l.poll = [](void* ctx, const GuestCpuState& partial) {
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

} // namespace
