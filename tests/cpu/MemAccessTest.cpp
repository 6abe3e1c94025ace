// Guest memory access for emulated instructions: the segment checks of
// each mode (the CPU emulator library makes no segment limit or type
// checks, so these follow the processor manual), the partial transfers of
// string instructions, the translation cache, accesses split at pages,
// compare-exchange across pages, data breakpoints and string port I/O.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/DataBp.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/DataBpState.h"

using namespace Mon;

namespace {

constexpr u64 kGdt = 0x10000;
constexpr u64 P = GPTE_P, RW = GPTE_RW, US = GPTE_US;

class MemAccess : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        SetGdt(kGdt, 0xFF);
    }

    // Loads a segment register from a descriptor at GDT selector sel.
    void LoadSeg(u32 seg, u16 sel, u64 descriptor)
    {
        PutDescriptor(kGdt, sel, descriptor);
        ASSERT_FALSE(Catch([&] { SetSegReg(seg, sel); }).raised);
    }

    // A read through ReadSegMem: the exception it raised, if any.
    Raised Read(u32 seg, u64 offset, u32 size, void* dst = nullptr)
    {
        u8 buffer[16];
        return Catch([&] { ReadSegMem(seg, offset, dst ? dst : buffer, size); });
    }
    Raised Write(u32 seg, u64 offset, u32 size)
    {
        const u8 buffer[16] = {};
        return Catch([&] { WriteSegMem(seg, offset, buffer, size); });
    }
};

TEST_F(MemAccess, ExpandDownLimits)
{
    struct {
        u32 access, flags;     // of the descriptor (limit 0x0FFF)
        u64 offset;
        u32 size;
        bool passes;
    } const cases[] = {
        {0x97, 0, 0x1000, 1, true},
        {0x97, 0, 0xFFFF, 1, true},
        {0x97, 0, 0x0FFF, 1, false},
        {0x97, 0, 0xFFFF, 2, false},          // runs past the 16-bit top
        {0x97, 0x40, 0xFFFF, 2, true},        // B set: the top is 4 GB
        {0x97, 0x40, 0xFFFFFFFF, 2, false},
        {0x93, 0, 0x0FFF, 1, true},           // expand-up for comparison
        {0x93, 0, 0x0FFF, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size) + " B " + std::to_string(c.flags));
        LoadSeg(SEG_ES, 0x18, Descriptor(0x20000, 0x0FFF, c.access, c.flags));
        const Raised r = Read(SEG_ES, c.offset, c.size);
        EXPECT_EQ(!r.raised, c.passes);
        if (r.raised) {
            EXPECT_EQ(r.vector, VEC_GP);
            EXPECT_EQ(r.errorCode, 0u);
        }
    }
    // Through SS the fault is #SS(0).
    LoadSeg(SEG_SS, 0x20, Descriptor(0x20000, 0x0FFF, 0x97));
    const Raised ss = Read(SEG_SS, 0x0FFF, 1);
    EXPECT_EQ(ss.vector, VEC_SS);
    EXPECT_EQ(ss.errorCode, 0u);
}

TEST_F(MemAccess, PartialTransfersMoveTheBytesBeforeTheLimit)
{
    for (u64 i = 0; i <= 0x10; i++)
        Poke<u8>(0x2FFF0 + i, (u8)(0xA0 + i));
    // Expand-up, limit 0xFFFF: a 4-byte read at 0xFFFD faults at base +
    // 0x10000; with partial transfer the 3 bytes below the limit move.
    LoadSeg(SEG_DS, 0x18, Descriptor(0x20000, 0xFFFF, 0x93));
    GuestFaultInfo f{};
    CheckReadSegment(SEG_DS, 0xFFFD, 4, &f);
    EXPECT_EQ(f.uVector, VEC_GP);
    EXPECT_EQ(f.uFaultAddress, 0x30000u);
    u8 out[4] = {0, 0, 0, 0x55};
    EXPECT_EQ(ReadSegMemPartial(SEG_DS, 0xFFFD, out, 4, 1, &f), 1u);
    EXPECT_EQ(out[0], 0xADu);
    EXPECT_EQ(out[2], 0xAFu);
    EXPECT_EQ(out[3], 0x55u);
    EXPECT_EQ(f.uVector, VEC_GP);
    EXPECT_EQ(ReadSegMemPartial(SEG_DS, 0xFFFD, out, 4, 0, &f), 4u);
    EXPECT_EQ(ReadSegMemPartial(SEG_DS, 0xFFFD, out, 0, 1, &f), 0u);
    EXPECT_EQ(ReadSegMemPartial(SEG_DS, 0xFFF0, out, 4, 1, &f), 0u);
    EXPECT_EQ(f.uVector, 0u) << "no fault recorded";

    // Expand-down with B clear: the bytes up to the top (0xFFFF) move too.
    LoadSeg(SEG_DS, 0x20, Descriptor(0x20000, 0x0FFF, 0x97));
    EXPECT_EQ(ReadSegMemPartial(SEG_DS, 0xFFFD, out, 4, 1, &f), 1u);
    EXPECT_EQ(f.uVector, VEC_GP);
    EXPECT_EQ(out[0], 0xADu);
    EXPECT_EQ(out[2], 0xAFu);

    // Writes alike.
    const u8 in[4] = {1, 2, 3, 4};
    LoadSeg(SEG_ES, 0x28, Descriptor(0x20000, 0xFFFF, 0x93));
    EXPECT_EQ(WriteSegMemPartial(SEG_ES, 0xFFFE, in, 4, 1, &f), 2u);
    EXPECT_EQ(Peek<u16>(0x2FFFE), 0x0201u);
    EXPECT_EQ(Peek<u8>(0x30000), 0xB0u);
}

TEST_F(MemAccess, TypesDecideReadsAndWrites)
{
    LogCapture log;
    struct {
        u32 seg, access;
        bool readPasses, writePasses;
        u32 vector;
    } const cases[] = {
        {SEG_DS, 0x93, true, true, VEC_GP},
        {SEG_DS, 0x91, true, false, VEC_GP},      // read-only data
        {SEG_DS, 0x99, false, false, VEC_GP},     // execute-only code
        {SEG_DS, 0x9B, true, false, VEC_GP},      // readable code reads like data
        {SEG_SS, 0x91, true, false, VEC_SS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access);
        // Installed as the checks find them; the loading rules are not
        // the subject here.
        DESCRIPTOR_INFO d{};
        d.Descr64[0] = Descriptor(0x20000, 0xFFFF, c.access);
        GatherDescriptorInfo(&d);
        CommitSegReg(c.seg, 0x18, &d);
        const Raised r = Read(c.seg, 0x100, 4), w = Write(c.seg, 0x100, 4);
        EXPECT_EQ(!r.raised, c.readPasses);
        EXPECT_EQ(!w.raised, c.writePasses);
        if (r.raised) {
            EXPECT_EQ(r.vector, c.vector);
        }
        if (w.raised) {
            EXPECT_EQ(w.vector, c.vector);
            EXPECT_EQ(w.errorCode, 0u);
        }
    }
    EXPECT_TRUE(log.Contains("PANIC@71.5(3,259,65535)")) << "logged, and the monitor goes on";
    EXPECT_TRUE(log.Contains("PANIC@71.5(2,259,65535)"));
}

TEST_F(MemAccess, AnAccessWrappingPastFourGigabytesIsOutsideASmallSegment)
{
    LoadSeg(SEG_DS, 0x18, Descriptor(0x20000, 0xFFFF, 0x93));
    EXPECT_EQ(Read(SEG_DS, 0xFFFFFFFE, 4).vector, VEC_GP);
    // A flat 4 GB segment keeps the wrap.
    LoadSeg(SEG_DS, 0x20, Descriptor(0, 0xFFFFF, 0x93, 0xC0));
    EXPECT_FALSE(Read(SEG_DS, 0xFFFFFFFE, 4).raised);
}

TEST_F(MemAccess, RealModeChecksTheLimitOnly)
{
    LoadSeg(SEG_DS, 0x18, Descriptor(0, 0xFFFF, 0x93));
    env.SetMode(DcTest::Mode::Real);
    ASSERT_FALSE(Catch([&] { SetSegReg(SEG_DS, 0x2000); }).raised);
    Poke<u32>(0x2FFFC, 0x11223344);
    u32 v = 0;
    EXPECT_FALSE(Read(SEG_DS, 0xFFFC, 4, &v).raised);
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_EQ(Read(SEG_DS, 0xFFFD, 4).vector, VEC_GP);
    EXPECT_FALSE(Write(SEG_DS, 0xFFFC, 4).raised) << "no type check";
}

TEST_F(MemAccess, SixtyFourBitCodeUsesOnlyFsAndGsBasesAndCanonicalAddresses)
{
    env.SetMode(DcTest::Mode::Long64);
    UsePaging(Paging::Long);
    Map(0x00400000, 0x00800000, P | RW);
    Map(0x7FFFFFFFF000, 0x00801000, P | RW);
    Poke<u32>(0x00800010, 0xCAFEF00D);
    env.SetSegment(SEG_DS, 0x10, 0x1000000);     // ignored in 64-bit code
    env.SetSegment(SEG_FS, 0x10, 0x3FFFF0);
    u32 v = 0;
    EXPECT_FALSE(Read(SEG_DS, 0x00400010, 4, &v).raised);
    EXPECT_EQ(v, 0xCAFEF00Du);
    v = 0;
    EXPECT_FALSE(Read(SEG_FS, 0x20, 4, &v).raised);
    EXPECT_EQ(v, 0xCAFEF00Du);

    u32 guard = 0x5A5A5A5A;
    Raised r = Read(SEG_SS, 0x0000800000000000ull, 4, &guard);
    EXPECT_EQ(r.vector, VEC_SS);
    EXPECT_EQ(r.errorCode, 0u);
    EXPECT_EQ(guard, 0x5A5A5A5Au) << "nothing read";
    EXPECT_EQ(Read(SEG_DS, 0x0000800000000000ull, 4).vector, VEC_GP);
    EXPECT_EQ(Read(SEG_DS, 0xFFFF800000000000ull, 4).vector, VEC_PF) << "canonical: the walk decides";
    // The last byte must be canonical as well as the first.
    EXPECT_EQ(Read(SEG_DS, 0x00007FFFFFFFFFFEull, 4).vector, VEC_GP);
    EXPECT_FALSE(Read(SEG_DS, 0x00007FFFFFFFFFFCull, 4).raised);
    GuestFaultInfo f{};
    u8 out[4];
    EXPECT_EQ(ReadSegMemPartial(SEG_DS, 0x0000800000000000ull, out, 4, 1, &f), 4u);
    EXPECT_EQ(f.uVector, VEC_GP);
    EXPECT_EQ(f.uFaultAddress, 0x0000800000000000ull);
}

TEST_F(MemAccess, TranslationCacheKeepsTwoEntriesPerRights)
{
    UsePaging(Paging::Pae);
    const u64 pteA = Map(0x00400000, 0x00800000, P | RW);
    Map(0x00401000, 0x00801000, P | RW);
    Map(0x00402000, 0x00802000, P | RW);
    const LinPhysCache& c = g_LinPhysCache[VCPU];
    EXPECT_EQ(c.uInsertCount, 0u) << "flushed by the mode switch";
    EXPECT_EQ(LinearToPhysAddr(0x00400123, 0, nullptr), 0x00800123u);
    EXPECT_EQ(c.uInsertCount, 1u);
    EXPECT_EQ(c.aEntries[0].uPage, 0x800u);
    EXPECT_EQ(LinearToPhysAddr(0x00400456, 0, nullptr), 0x00800456u);
    EXPECT_EQ(c.uInsertCount, 1u) << "a hit";
    EXPECT_EQ(LinearToPhysAddr(0x00401000, 0, nullptr), 0x00801000u);
    EXPECT_EQ(LinearToPhysAddr(0x00402000, 0, nullptr), 0x00802000u);
    EXPECT_EQ(c.uInsertCount, 3u);
    EXPECT_EQ(c.aEntries[0].uPage, 0x802u) << "the third replaces entry 0";
    EXPECT_EQ(c.aEntries[1].uPage, 0x801u);

    // A translation walked for a read does not serve a write: the write
    // walks and sets the dirty bit.
    LinPhysCacheFlush(VCPU);
    LinearToPhysAddr(0x00400000, 0, nullptr);
    EXPECT_EQ(Peek<u64>(pteA) & GPTE_D, 0u);
    LinearToPhysAddr(0x00400000, PF_ERR_WRITE, nullptr);
    EXPECT_EQ(Peek<u64>(pteA) & GPTE_D, GPTE_D);

    // After a flush only the scanned entries count: a stale entry 1 is
    // not used.
    LinPhysCacheFlush(VCPU);
    SetEntry(0x00401000, 1, 0);
    EXPECT_EQ(LinearToPhysAddr(0x00400000, 0, nullptr), 0x00800000u);
    GuestFaultInfo f{};
    EXPECT_EQ(LinearToPhysAddr(0x00401000, 0, &f), ~0ull);
    EXPECT_EQ(f.uVector, VEC_PF);
    EXPECT_EQ(LinearToPhysPage(0x00401000, 0), LIN_PHYS_NO_PAGE);
    EXPECT_EQ(LinearToPhysPage(0x00402000, 0), 0x802u);
}

TEST_F(MemAccess, AccessesSplitAtPagesStopAtTheFirstFault)
{
    UsePaging(Paging::Long);
    Map(kRefCode, kRefCode, P | RW);
    Map(0x00401000, 0x00801000, P | RW);
    Poke<u32>(0x00801FFC, 0x44332211);
    // A 4-byte read at the end of a page whose successor is not present.
    const RefRun ref = Reference(0x00401FFE, 0, {}, 4);
    u8 out[4] = {};
    GuestFaultInfo f{};
    EXPECT_EQ(EmReadLinear(0x00401FFE, 4, 0, out, &f), 2u);
    EXPECT_EQ(out[0], 0x33u);
    EXPECT_EQ(out[1], 0x44u);
    EXPECT_EQ(f.uVector, VEC_PF);
    EXPECT_EQ(f.uErrorCode, 0u);
    EXPECT_EQ(f.uFaultAddress, 0x00402000u);
    EXPECT_TRUE(ref.faulted);
    EXPECT_EQ(ref.cr2, f.uFaultAddress);

    // Without a record the fault is raised with CR2 at the second page.
    const Raised r = Catch([&] { EmWriteLinear(0x00401FFE, 4, PF_ERR_WRITE, out, nullptr); });
    EXPECT_EQ(r.vector, VEC_PF);
    EXPECT_EQ(r.errorCode, PF_ERR_WRITE);
    EXPECT_EQ(R().cr2, 0x00402000u);

    // Both pages present: one access across both.
    Map(0x00402000, 0x00802000, P | RW);
    const u8 in[4] = {9, 8, 7, 6};
    EXPECT_EQ(EmWriteLinear(0x00401FFE, 4, PF_ERR_WRITE, in, nullptr), 0u);
    EXPECT_EQ(Peek<u16>(0x00801FFE), 0x0809u);
    EXPECT_EQ(Peek<u16>(0x00802000), 0x0607u);
}

TEST_F(MemAccess, CompareExchangeAcrossPagesWithOneVcpu)
{
    UsePaging(Paging::Legacy);
    Map(0x00401000, 0x00801000, P | RW);
    Map(0x00402000, 0x00805000, P | RW);
    Poke<u32>(0x00801FFC, 0x44332211);
    Poke<u32>(0x00805000, 0x88776655);
    const u64 expected = 0x8877665544332211ull, desired = 0x0102030405060708ull;
    const u64 wrong = expected + 1;
    EXPECT_EQ(EmCmpXchgLinear(0x00401FFC, 8, PF_ERR_WRITE, &wrong, &desired), 0u);
    EXPECT_EQ(Peek<u32>(0x00805000), 0x88776655u) << "no write when the value differs";
    EXPECT_EQ(EmCmpXchgLinear(0x00401FFC, 8, PF_ERR_WRITE, &expected, &desired), 1u);
    EXPECT_EQ(Peek<u32>(0x00801FFC), 0x05060708u);
    EXPECT_EQ(Peek<u32>(0x00805000), 0x01020304u);

    // A fault on the second page ends the instruction before any byte of
    // the first page is written.
    SetEntry(0x00402000, 1, 0x00805000 | P);     // read-only
    LinPhysCacheFlush(VCPU);                      // as the guest's INVLPG does
    const Raised r = Catch([&] { EmCmpXchgLinear(0x00401FFC, 8, PF_ERR_WRITE, &desired, &expected); });
    EXPECT_EQ(r.vector, VEC_PF);
    EXPECT_EQ(r.errorCode, PF_ERR_P | PF_ERR_WRITE);
    EXPECT_EQ(Peek<u32>(0x00801FFC), 0x05060708u);
}

class MemAccessTwoVcpus : public MemAccess {
protected:
    MemAccessTwoVcpus() { vcpus_ = 2; }
};

TEST_F(MemAccessTwoVcpus, LockedIncrementsAcrossAPageStayAtomic)
{
    // Both VCPUs run with paging off: linear = physical. Each adds to an
    // 8-byte counter that crosses a page, as a locked ADD's
    // read-compute-compare-exchange loop does.
    constexpr u64 kCounter = 0x00401FFC;
    constexpr int kRounds = 3000;
    Poke<u64>(kCounter, 0);
    TestRegs::Of(1).cr0 = CR0_PE;
    auto add = [&] {
        for (int i = 0; i < kRounds; i++) {
            u64 old, next;
            do {
                EmReadLinear(kCounter, 8, 0, &old, nullptr);
                next = old + 1;
            } while (!EmCmpXchgLinear(kCounter, 8, PF_ERR_WRITE, &old, &next));
        }
    };
    SpawnVcpu(1, add);
    add();
    JoinVcpus();
    EXPECT_EQ(Peek<u64>(kCounter), 2u * kRounds);
}

TEST_F(MemAccess, ReadModifyWriteOperands)
{
    LoadSeg(SEG_DS, 0x18, Descriptor(0x20000, 0xFFFF, 0x93));
    Poke<u32>(0x20100, 7);
    u32 v = 0;
    ASSERT_FALSE(Catch([&] { ReadSegMemForWrite(SEG_DS, 0x100, &v, 4); }).raised);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(Cpu().uRmwLinearAddress, 0x20100u);
    const u32 eight = 8, nine = 9;
    u32 expected = 6;
    EXPECT_EQ(CmpXchgSegMemRmw(&expected, 4, &nine), 0u);
    EXPECT_EQ(expected, 7u) << "the current value comes back";
    EXPECT_EQ(CmpXchgSegMemRmw(&expected, 4, &eight), 1u);
    EXPECT_EQ(WriteSegMemRmw(&nine, 4), 0u);
    EXPECT_EQ(Peek<u32>(0x20100), 9u);

    // The operand is checked for writing before it is read.
    LoadSeg(SEG_ES, 0x20, Descriptor(0x20000, 0xFFFF, 0x91));
    const Raised r = Catch([&] { ReadSegMemForWrite(SEG_ES, 0x100, &v, 4); });
    EXPECT_EQ(r.vector, VEC_GP);
}

TEST_F(MemAccess, LinearAccessWithTheCplRaisesNothing)
{
    UsePaging(Paging::Long);
    Map(0x00400000, 0x00800000, P | RW);            // supervisor only
    Map(0x00401000, 0x00801000, P | RW | US);
    Poke<u32>(0x00801000, 0x12345678);
    env.SetCpl(3);
    u32 v = 0;
    const u32 nv = 0xAABBCCDD;
    EXPECT_EQ(ReadGuestLinear(0x00400000, &v, 4), 4u);
    EXPECT_EQ(WriteGuestLinear(0x00400000, &nv, 4), 4u);
    EXPECT_EQ(ReadGuestLinear(0x00401000, &v, 4), 0u);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(WriteGuestLinear(0x00401000, &nv, 4), 0u);
    EXPECT_EQ(Peek<u32>(0x00801000), nv);
    env.SetCpl(0);
    EXPECT_EQ(ReadGuestLinear(0x00400000, &v, 4), 0u);
}

TEST_F(MemAccess, DataBreakpointsOnEmulatedAccesses)
{
    // Breakpoint 1: write, 4 bytes at 0x20100; breakpoint 2: read or write,
    // 2 bytes at 0x20200. Both native and enabled.
    MonState.aGuestBreakPointInfo[1] = {1, 3, 0x20100, 0x20100, 0x20100, 4};
    MonState.aGuestBreakPointInfo[2] = {3, 1, 0x20200, 0x20200, 0x20200, 2};
    MonState.bIsGuestDRxNative[1] = MonState.bIsGuestDRxNative[2] = 1;
    MonState.bIsAnyGuestDRxNative = 1;
    R().dr7 = (1u << 2) | (1u << 5);
    struct {
        u64 linear;
        u32 kind, size, hits;
    } const cases[] = {
        {0x20100, 0, 4, 0},          // a read does not hit a write breakpoint
        {0x20100, 1, 4, 0x2},
        {0x200FE, 1, 4, 0x2},        // starts below, reaches into it
        {0x20104, 1, 4, 0},
        {0x201FF, 0, 1, 0},
        {0x201FF, 0, 2, 0x4},
        {0x20000, 1, 0x400, 0x6},
    };
    for (const auto& c : cases) {
        Cpu().uDebugFlags = 0;
        CheckDataBreakpoints(c.linear, c.kind, c.size);
        EXPECT_EQ(Cpu().uDebugFlags & 0xF, c.hits) << std::hex << c.linear << " " << c.kind;
    }
    EXPECT_EQ(DataBpClampLength(0x20000, 1, 0x400), 0x100u);
    EXPECT_EQ(DataBpClampLength(0x20000, 0, 0x400), 0x200u);
    EXPECT_EQ(DataBpClampLength(0x20101, 1, 0x10), 0u);
    EXPECT_EQ(DataBpClampLength(0x20300, 1, 0x10), 0x10u);

    // An emulated write through the segment reaches the check.
    LoadSeg(SEG_DS, 0x18, Descriptor(0x20000, 0xFFFF, 0x93));
    Cpu().uDebugFlags = 0;
    EXPECT_FALSE(Write(SEG_DS, 0x102, 1).raised);
    EXPECT_EQ(Cpu().uDebugFlags & 0xF, 0x2u);

    // With a debugger attached nothing hits.
    VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_GUEST_DEBUGGER;
    Cpu().uDebugFlags = 0;
    CheckDataBreakpoints(0x20100, 1, 4);
    EXPECT_EQ(Cpu().uDebugFlags & 0xF, 0u);
    EXPECT_EQ(DataBpClampLength(0x20300, 1, 0x10), 0u);
    VcpuExecFlags[VCPU].uFlags = 0;
    MonState.bIsAnyGuestDRxNative = 0;
    MonState.bIsGuestDRxNative[1] = MonState.bIsGuestDRxNative[2] = 0;
}

TEST_F(MemAccess, StringPortBlocksAdvanceTheirRegisters)
{
    DcInstruction instr{};
    instr.uRepeat = DC_REP_E;
    instr.uAddrSize = DC_SIZE_16;
    instr.uSegment = SEG_ES;
    g_DcContext[VCPU].pCurInstr = &instr;
    LoadSeg(SEG_ES, 0x18, Descriptor(0x20000, 0xFFFF, 0x93));
    for (u32 i = 0; i < 8; i++)
        Poke<u8>(0x20010 + i, (u8)i);
    env.Gpr(6) = 0xABCD0010;     // rSI: the upper half stays with 16-bit addressing
    env.Gpr(1) = 0x00050004;
    u16 words[4] = {};
    EXPECT_EQ(StringIoRead(words, 2, 4), 0u);
    EXPECT_EQ(words[3], 0x0706u);
    EXPECT_EQ(env.Gpr(6), 0xABCD0018u);
    EXPECT_EQ(env.Gpr(1), 0x00050000u);

    // INS writes to ES:rDI whatever the override; a block that meets the
    // segment limit raises before anything moves.
    instr.uSegment = SEG_NONE;
    instr.uAddrSize = DC_SIZE_32;
    env.Gpr(7) = 0xFFF8;
    env.Gpr(1) = 3;
    const u32 in[3] = {1, 2, 3};
    const Raised r = Catch([&] { StringIoWrite(in, 4, 3); });
    EXPECT_EQ(r.vector, VEC_GP);
    EXPECT_EQ(env.Gpr(7), 0xFFF8u);
    env.Gpr(1) = 2;
    EXPECT_EQ(StringIoWrite(in, 4, 2), 0u);
    EXPECT_EQ(Peek<u32>(0x2FFFC), 2u);
    EXPECT_EQ(env.Gpr(7), 0x10000u);
    EXPECT_EQ(env.Gpr(1), 0u);

    // Without REP, or with DF set, the monitor stops.
    instr.uRepeat = 0;
    auto abort = TestHost::RunCatchingAbort([&] { StringIoRead(words, 2, 1); });
    EXPECT_EQ(abort.message, "PANIC@71.8");
    instr.uRepeat = DC_REP_E;
    R().rflags |= 1u << 10;
    abort = TestHost::RunCatchingAbort([&] { StringIoWrite(in, 4, 1); });
    EXPECT_EQ(abort.message, "PANIC@71.9(3)");
    R().rflags &= ~(1u << 10);
    g_DcContext[VCPU].pCurInstr = nullptr;
}

TEST_F(MemAccess, PagedStringBlockStopsAtAPageFault)
{
    UsePaging(Paging::Pae);
    Map(0x00400000, 0x00800000, P | RW);
    DcInstruction instr{};
    instr.uRepeat = DC_REP_E;
    instr.uAddrSize = DC_SIZE_32;
    instr.uSegment = SEG_NONE;
    g_DcContext[VCPU].pCurInstr = &instr;
    env.Gpr(7) = 0x00400FF8;
    env.Gpr(1) = 4;
    const u32 in[4] = {1, 2, 3, 4};
    EXPECT_EQ(StringIoWrite(in, 4, 4), 2u) << "the page fault stays with the caller";
    EXPECT_EQ(env.Gpr(7), 0x00401000u);
    EXPECT_EQ(env.Gpr(1), 2u);
    EXPECT_EQ(Peek<u32>(0x00800FFC), 2u);
    g_DcContext[VCPU].pCurInstr = nullptr;
}

} // namespace

namespace {

// A segment index past GS is a monitor defect: the access entry points and
// the segment checks stop under the segment routines' source name.
TEST_F(MemAccess, ASegmentIndexPastGsAbortsUnderTheSegmentRoutinesName)
{
    struct Case {
        const char* what;
        std::function<void()> access;
        const char* message;
    } const cases[] = {
        {"read", [] { u8 b[4]; ReadSegMem(SEG_COUNT, 0, b, 4); }, "PANIC@80.1(6)"},
        {"read check", [] { GuestFaultInfo f{}; CheckReadSegment(SEG_COUNT, 0, 4, &f); }, "PANIC@80.8(6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(TestHost::RunCatchingAbort(c.access).message, c.message);
        EXPECT_TRUE(log.Contains("ABORT at Emulation\\Cpu-64\\SegmentOps:")) << log.Text();
    }
}

} // namespace
