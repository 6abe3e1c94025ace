// Data accesses through CS on the guest processor: in protected mode a
// code segment refuses every write and, when it is execute-only, every
// read, with #GP(0) in front of the instruction; real mode and 64-bit code
// let them through. The library itself makes no such check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GuestPages.h"
#include "Platform.h"

namespace {

using Plat::GuestCpuState;
using Plat::GuestInsn;
using Plat::GuestStop;
using Plat::GuestStopKind;
using Plat::u32;
using Plat::u64;
using Plat::u8;

// Selects the register setup in State and the one-byte instruction the test puts before the
// access.
enum class Form { Legacy32, Compat16, Real, Long64 };

class GuestCpuCodeSegmentTest : public GuestPagesTest {
protected:
    // Code at CS base Pa(0x1000), data at Pa(0x5000) (offset 0x4000 in
    // the 16-bit forms, whose CS is based at the code), CPL 0.
    GuestCpuState State(Form form, u32 csAr)
    {
        GuestCpuState s;
        // Protection on, paging off: linear addresses are physical ones, which is all the 32-bit
        // form needs.
        s.cr0 = 0x11;
        s.gpr[Plat::GPR_RSP] = Pa(0x3000);
        // Every segment starts as flat writable data. CS then gets the access rights under test,
        // so an access can be refused because of CS alone.
        for (auto& g : s.seg)
            g = {0x10, 0, 0xFFFFFFFF, 0xC093};
        s.seg[Plat::GSEG_CS] = {0x08, 0, 0xFFFFFFFF, csAr};
        s.gdtrBase = Pa(0x8000);
        s.gdtrLimit = 0xFF;
        s.idtrLimit = 0x7FF;
        s.ldtr.accessRights = Plat::GUEST_AR_UNUSABLE;
        s.tr = {0x18, 0, 0x67, 0x8B};
        s.rip = Pa(0x1000);
        s.gpr[Plat::GPR_RBX] = s.gpr[Plat::GPR_RSI] = Pa(0x5000);
        // A 16-bit offset cannot reach Pa(0x5000) from base 0, so CS is based at the code and rip
        // becomes 0. The data is then at offset 0x4000: Pa(0x1000) + 0x4000 = Pa(0x5000). The
        // stack likewise gets its own base.
        if (form == Form::Compat16 || form == Form::Real) {
            s.seg[Plat::GSEG_CS] = {0x28, Pa(0x1000), 0xFFFF, csAr};
            s.seg[Plat::GSEG_SS] = {0x30, Pa(0x3000), 0xFFFF, 0x0093};
            s.rip = 0;
            s.gpr[Plat::GPR_RSP] = 0xFF0;
            s.gpr[Plat::GPR_RBX] = s.gpr[Plat::GPR_RSI] = 0x4000;
        }
        // Clearing bit 0 of CR0 leaves protected mode; the segment bases set above stay in use.
        if (form == Form::Real)
            s.cr0 = 0x10;
        // Compatibility mode is a part of long mode, so it needs the same paging and EFER as
        // 64-bit code. The CS access rights tell the two apart.
        if (form == Form::Compat16 || form == Form::Long64) {
            // Identity with 2 MB pages over the test's memory.
            const u64 pml4 = Pa(0x10000), pdpt = Pa(0x11000), pd = Pa(0x12000);
            Put64(pml4 + ((base_ >> 39) & 511) * 8, pdpt | 3);
            Put64(pdpt + ((base_ >> 30) & 511) * 8, pd | 3);
            // The test's memory may begin or end inside a 2 MB page, so the loop runs from the
            // page of its first byte to that of its last. The - 1 keeps memory that ends on a
            // boundary from mapping one page more. 0x83 is present, writable and large.
            for (u64 big = base_ >> 21; big <= (base_ + kPages * 0x1000 - 1) >> 21; big++)
                Put64(pd + (big & 511) * 8, (big << 21) | 0x83);
            s.cr0 = 0x80000011;
            s.cr3 = pml4;
            s.cr4 = 0x20;
            // Long mode enabled and active, to go with paging and protection in CR0 and PAE in
            // CR4.
            s.efer = 0x500;
        }
        return s;
    }

};

TEST_F(GuestCpuCodeSegmentTest, ProtectedModeCodeSegmentsRefuseWritesAndExecuteOnlyOnesReads)
{
    // The low digit is the segment type: 9 is execute-only and B is readable, both already
    // accessed. The leading C makes the segment 32-bit with a limit counted in pages.
    constexpr u32 kExecOnly32 = 0xC099, kReadable32 = 0xC09B, kExecOnly16 = 0x0099, kReadable16 = 0x009B;
    struct Case {
        const char* name;
        Form form;
        u32 csAr;
        std::vector<u8> insn;
        bool faults;
    };
    // Byte 0x2E is the CS override. Besides plain loads and stores there is an add, which reads
    // and writes, and a string load. lea and the long nop name a CS operand without touching
    // memory, so they must pass even on an execute-only segment.
    const Case cases[] = {
        {"mov edx, cs:[ebx], execute-only", Form::Legacy32, kExecOnly32, {0x2E, 0x8B, 0x13}, true},
        {"mov edx, cs:[ebx], readable", Form::Legacy32, kReadable32, {0x2E, 0x8B, 0x13}, false},
        {"mov cs:[ebx], edx, readable", Form::Legacy32, kReadable32, {0x2E, 0x89, 0x13}, true},
        {"add cs:[ebx], edx, readable", Form::Legacy32, kReadable32, {0x2E, 0x01, 0x13}, true},
        {"lodsb from cs:[esi], execute-only", Form::Legacy32, kExecOnly32, {0x2E, 0xAC}, true},
        {"lea edx, cs:[ebx], execute-only", Form::Legacy32, kExecOnly32, {0x2E, 0x8D, 0x13}, false},
        {"wide nop through cs, execute-only", Form::Legacy32, kExecOnly32,
         {0x66, 0x2E, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
        {"mov dx, cs:[bx], compatibility mode, execute-only", Form::Compat16, kExecOnly16, {0x2E, 0x8B, 0x17}, true},
        {"mov dx, cs:[bx], compatibility mode, readable", Form::Compat16, kReadable16, {0x2E, 0x8B, 0x17}, false},
        {"mov cs:[bx], dx, real mode", Form::Real, kReadable16, {0x2E, 0x89, 0x17}, false},
        {"mov cs:[rbx], edx, 64-bit code", Form::Long64, 0xA09B, {0x2E, 0x89, 0x13}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // inc eax (inc ax; in 64-bit code: a REX prefix of nothing, so nop
        // stands in), the access, hlt.
        std::vector<u8> code = {static_cast<u8>(c.form == Form::Long64 ? 0x90 : 0x40)};
        code.insert(code.end(), c.insn.begin(), c.insn.end());
        code.push_back(0xF4);
        std::memcpy(Ptr(Pa(0x1000)), code.data(), code.size());
        const u32 data = 0x11223344;
        // Written anew for each case, since an allowed store in an earlier case changes it.
        std::memcpy(Ptr(Pa(0x5000)), &data, sizeof data);
        GuestCpuState s = State(c.form, c.csAr);
        // EDX is the source of the stores and the target of the loads: a refused load has to leave
        // 0x5555 in it.
        s.gpr[Plat::GPR_RDX] = 0x5555;
        Plat::GuestCpuLoad(s);
        Plat::GuestRunLimits l;
        // A backstop in case the hlt is missed; the code itself is three instructions long.
        l.instructions = 1000;
        const GuestStop stop = Plat::GuestCpuRun(l);
        GuestCpuState after;
        Plat::GuestCpuSave(&after);
        u32 now;
        std::memcpy(&now, Ptr(Pa(0x5000)), sizeof now);
        // Vector 13 is #GP. The fault must come before the access has any effect: rip is one byte
        // on, past the inc, and the inc's result is kept.
        if (c.faults) {
            EXPECT_EQ(stop.kind, GuestStopKind::Exception);
            EXPECT_EQ(stop.vector, 13u);
            EXPECT_TRUE(stop.hasErrorCode);
            EXPECT_EQ(stop.errorCode, 0u);
            EXPECT_EQ(stop.executed, 1u) << "the instruction before ran, the access did not";
            EXPECT_EQ(after.rip, s.rip + 1) << "at the access";
            EXPECT_EQ(after.gpr[Plat::GPR_RAX], 1u);
            EXPECT_EQ(after.gpr[Plat::GPR_RDX], 0x5555u);
            // lodsb would have moved ESI on, so this catches a string load that was half done.
            EXPECT_EQ(after.gpr[Plat::GPR_RSI], s.gpr[Plat::GPR_RSI]);
            EXPECT_EQ(now, data) << "nothing written";
        } else {
            EXPECT_EQ(stop.kind, GuestStopKind::Instruction);
            EXPECT_EQ(stop.insn, GuestInsn::Hlt);
            // The stop leaves rip on the hlt, the last byte: for a three-byte access the code is 5
            // bytes long and rip has moved by 4.
            EXPECT_EQ(after.rip, s.rip + code.size() - 1);
        }
    }
}

} // namespace
