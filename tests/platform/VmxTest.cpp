// The simulated VMX through the processor layer: field widths, the VMfail
// results, the current-VMCS pointer of each CPU and the store behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "Hw.h"
#include "Platform.h"

namespace {

using Mon::u32;
using Mon::u64;

// Also a target in the failure table, where writing it fails with 13, so a test cannot set this
// field through VMWRITE.
constexpr u32 kErrorField = 0x4400;

// Each test begins in VMX operation with no current VMCS. vmcsA and vmcsB are prepared but not
// loaded, so a test that touches fields must run VMPTRLD first.
class SimVmx : public ::testing::Test {
protected:
    // The order matters: the regions need physical memory, and VMXON needs both a region with the
    // right revision word and CR4.VMXE already set.
    void SetUp() override
    {
        ASSERT_TRUE(Plat::PhysMemInit());
        Plat::VmxReset();
        vmxon = Region(Plat::VMCS_REVISION_ID);
        vmcsA = Region(Plat::VMCS_REVISION_ID);
        vmcsB = Region(Plat::VMCS_REVISION_ID);
        EnableVmx();
        ASSERT_EQ(Plat::VmxOn(vmxon), Plat::VMX_SUCCEED);
    }

    // The reset comes first, so that the pages are freed only after the simulated processor has
    // been taken out of the test's VMX state.
    void TearDown() override
    {
        Plat::VmxReset();
        for (u64 page : pages_)
            Plat::PhysMemFreePage(page);
    }

    // VMXON needs CR4.VMXE on the calling thread's processor.
    static void EnableVmx() { Plat::CurrentCpu().cr[4] |= Mon::CR4_VMXE; }

    // A 4 KB region starting with the given revision word.
    u64 Region(u32 revision)
    {
        // The allocator deals in page numbers, while the VMX instructions take byte addresses:
        // page 0x123 is returned as 0x123000, which also makes the region 4 KB aligned.
        u64 page = Plat::PhysMemAllocPage();
        EXPECT_NE(page, Plat::PHYS_NO_PAGE);
        std::memcpy(Plat::PhysMemPtr(page), &revision, sizeof revision);
        pages_.push_back(page);
        return page << 12;
    }

    // The VM-instruction error of the current VMCS.
    u64 Error()
    {
        // Needs a current VMCS. The all-ones start value matches no expected error number, so a
        // VMREAD that stores nothing cannot look like a right answer.
        u64 e = ~0ull;
        EXPECT_EQ(Mon::HwVmread(kErrorField, &e), Plat::VMX_SUCCEED);
        return e;
    }

    u64 vmxon = 0, vmcsA = 0, vmcsB = 0;

private:
    // Page numbers, not addresses, as TearDown hands them straight to PhysMemFreePage.
    std::vector<u64> pages_;
};

TEST_F(SimVmx, TheWidthComesFromTheEncoding)
{
    ASSERT_EQ(Mon::HwVmptrld(vmcsA), Plat::VMX_SUCCEED);
    // Bits 14:13 of the encoding give the width: 0x080C has 0 (16-bit), 0x2806 has 1 (64-bit),
    // 0x4820 has 2 (32-bit) and 0x681E has 3 (natural). Bits beyond the width are dropped on the
    // write, so 0x123456789A reads back as 0x3456789A.
    struct Case {
        u32 encoding;
        u64 written;
        u64 read;
    } cases[] = {
        {0x080C, 0xABCD1234, 0x1234},                          // 16-bit: LDTR selector
        {0x4820, 0x123456789A, 0x3456789A},                    // 32-bit: LDTR access rights
        {0x2806, 0x1122334455667788, 0x1122334455667788},      // 64-bit: guest EFER
        {0x681E, 0xFFFF800012345678, 0xFFFF800012345678},      // natural: RIP
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        u64 v = 0;
        EXPECT_EQ(Mon::HwVmwrite(c.encoding, c.written), Plat::VMX_SUCCEED);
        EXPECT_EQ(Mon::HwVmread(c.encoding, &v), Plat::VMX_SUCCEED);
        EXPECT_EQ(v, c.read);
    }

    // The high access of a 64-bit field reaches its upper half only.
    u64 v = 0;
    // Bit 0 of the encoding selects the high half, so 0x2807 is the upper part of 0x2806, which
    // still holds 0x1122334455667788 from the loop.
    EXPECT_EQ(Mon::HwVmread(0x2807, &v), Plat::VMX_SUCCEED);
    EXPECT_EQ(v, 0x11223344u);
    // Only the low 32 bits of the operand, 0xAABBCCDD, are stored, and the lower half 0x55667788
    // must survive.
    EXPECT_EQ(Mon::HwVmwrite(0x2807, 0xFFFFFFFFAABBCCDD), Plat::VMX_SUCCEED);
    EXPECT_EQ(Mon::HwVmread(0x2806, &v), Plat::VMX_SUCCEED);
    EXPECT_EQ(v, 0xAABBCCDD55667788u);
}

// Every field the processor has keeps its own value, and a VMCS made
// current again has its own fields: a write through every encoding that
// VMWRITE takes reads back unchanged after all the others, in the VMCS it
// went to. Encodings between two fields of one group are not fields.
TEST_F(SimVmx, EveryFieldKeepsItsOwnValue)
{
    ASSERT_EQ(Mon::HwVmptrld(vmcsA), Plat::VMX_SUCCEED);
    std::vector<u32> written;
    // The step of 2 skips the high accesses, which would overwrite the upper half of a field
    // already written. Using the encoding as the value makes it unique per field, and being below
    // 0x8000 it fits even a 16-bit field without truncation.
    for (u32 e = 0; e < 0x8000; e += 2)
        if (Mon::HwVmwrite(e, e) == Plat::VMX_SUCCEED)
            written.push_back(e);
    // Without this the read-back loop would pass trivially if VMWRITE refused everything.
    EXPECT_GT(written.size(), 100u);
    ASSERT_EQ(Mon::HwVmptrld(vmcsB), Plat::VMX_SUCCEED);
    // A nonzero start shows that the zero comes from the VMREAD and not from the initial value.
    u64 v = 1;
    EXPECT_EQ(Mon::HwVmread(0x681E, &v), Plat::VMX_SUCCEED);
    EXPECT_EQ(v, 0u) << "another VMCS";
    ASSERT_EQ(Mon::HwVmptrld(vmcsA), Plat::VMX_SUCCEED);
    for (u32 e : written) {
        v = ~0ull;
        EXPECT_EQ(Mon::HwVmread(e, &v), Plat::VMX_SUCCEED) << std::hex << e;
        EXPECT_EQ(v, e) << std::hex << e;
    }
    // One gap for each width: 64-bit, 32-bit, 16-bit and natural.
    for (u32 gap : {0x2030u, 0x482Cu, 0x0006u, 0x6C18u}) {
        EXPECT_EQ(Mon::HwVmread(gap, &v), Mon::HW_VMX_FAIL_VALID) << std::hex << gap;
        EXPECT_EQ(Error(), 12u);
    }
}

TEST_F(SimVmx, FailuresWithoutACurrentVmcsSetOnlyTheCarry)
{
    u64 v = 0, current = 0;
    EXPECT_EQ(Mon::HwVmread(0x681E, &v), Mon::HW_VMX_FAIL_INVALID);
    EXPECT_EQ(Mon::HwVmwrite(0x681E, 1), Mon::HW_VMX_FAIL_INVALID);
    // The address is misaligned, which gives error 9 when a current VMCS can hold it.
    EXPECT_EQ(Mon::HwVmptrld(vmcsA + 8), Mon::HW_VMX_FAIL_INVALID) << "VMfail(9) with no VMCS to hold the error";
    EXPECT_EQ(Mon::HwVmptrst(&current), Plat::VMX_SUCCEED);
    EXPECT_EQ(current, Plat::VMCS_NONE);
}

TEST_F(SimVmx, FailuresWithACurrentVmcsLeaveTheErrorInIt)
{
    ASSERT_EQ(Mon::HwVmptrld(vmcsA), Plat::VMX_SUCCEED);
    const u64 beyondMemory = Plat::PhysMemTotalPages() << 12;
    // Aligned and inside memory, so the revision word is the only thing VMPTRLD can object to.
    const u64 wrongRevision = Region(Plat::VMCS_REVISION_ID + 1);
    // Bit 31 of the first word marks a shadow VMCS; the revision in the lower bits is the right
    // one.
    const u64 shadowVmcs = Region(Plat::VMCS_REVISION_ID | 0x80000000);
    u64 v;
    // The operations are lambdas so that they run one at a time in the loop below, each followed
    // by its own check of the error field.
    struct Case {
        const char* what;
        std::function<u32()> op;
        u32 error;
    } cases[] = {
        {"VMREAD of the high half of a 16-bit field", [&] { return Mon::HwVmread(0x080D, &v); }, 12},
        {"VMREAD with encoding bit 12", [&] { return Mon::HwVmread(0x1800, &v); }, 12},
        {"VMREAD with encoding bits 63:32", [&] { return Mon::HwVmread(1ull << 32 | 0x681E, &v); }, 12},
        {"VMWRITE of an unknown field", [&] { return Mon::HwVmwrite(0x6928, 0); }, 12},
        {"VMWRITE of the exit reason", [&] { return Mon::HwVmwrite(0x4402, 0); }, 13},
        {"VMWRITE of the exit qualification", [&] { return Mon::HwVmwrite(0x6400, 0); }, 13},
        {"VMWRITE of the VM-instruction error", [&] { return Mon::HwVmwrite(kErrorField, 0); }, 13},
        {"VMCLEAR of a misaligned address", [&] { return Mon::HwVmclear(vmcsB + 0x10); }, 2},
        {"VMCLEAR of the VMXON region", [&] { return Mon::HwVmclear(vmxon); }, 3},
        {"VMPTRLD of a misaligned address", [&] { return Mon::HwVmptrld(vmcsB + 0x800); }, 9},
        {"VMPTRLD beyond physical memory", [&] { return Mon::HwVmptrld(beyondMemory); }, 9},
        {"VMPTRLD of the VMXON region", [&] { return Mon::HwVmptrld(vmxon); }, 10},
        {"VMPTRLD of another revision", [&] { return Mon::HwVmptrld(wrongRevision); }, 11},
        {"VMPTRLD of a shadow VMCS", [&] { return Mon::HwVmptrld(shadowVmcs); }, 11},
        {"VMXON in VMX operation", [&] { return Plat::VmxOn(vmxon); }, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(), Mon::HW_VMX_FAIL_VALID);
        // Error() is itself a VMREAD, so it must come after the operation's status has been
        // checked.
        EXPECT_EQ(Error(), c.error);
        EXPECT_EQ(Plat::CurrentVmcs(), vmcsA) << "the current VMCS stays";
    }

    // Read-only fields read like any other.
    Plat::VmcsPoke(vmcsA, 0x4402, 30);
    // VMWRITE of 0x4402 fails with 13, so the value had to be placed with VmcsPoke.
    EXPECT_EQ(Mon::HwVmread(0x4402, &v), Plat::VMX_SUCCEED);
    EXPECT_EQ(v, 30u);
}

TEST_F(SimVmx, VmclearEndsTheCurrentVmcsAndKeepsItsContents)
{
    ASSERT_EQ(Mon::HwVmptrld(vmcsA), Plat::VMX_SUCCEED);
    ASSERT_EQ(Mon::HwVmwrite(0x681E, 0x401000), Plat::VMX_SUCCEED);
    EXPECT_EQ(Mon::HwVmclear(vmcsB), Plat::VMX_SUCCEED) << "another VMCS: the current one stays";
    EXPECT_EQ(Plat::CurrentVmcs(), vmcsA);
    EXPECT_EQ(Mon::HwVmclear(vmcsA), Plat::VMX_SUCCEED);
    u64 v = 0, current = 0;
    EXPECT_EQ(Mon::HwVmptrst(&current), Plat::VMX_SUCCEED);
    EXPECT_EQ(current, Plat::VMCS_NONE);
    EXPECT_EQ(Mon::HwVmread(0x681E, &v), Mon::HW_VMX_FAIL_INVALID);
    // Loading the region again shows that VMCLEAR dropped only the pointer, not the fields.
    ASSERT_EQ(Mon::HwVmptrld(vmcsA), Plat::VMX_SUCCEED);
    EXPECT_EQ(Mon::HwVmread(0x681E, &v), Plat::VMX_SUCCEED);
    EXPECT_EQ(v, 0x401000u);
}

TEST_F(SimVmx, EachCpuHasItsOwnCurrentVmcsOverOneStore)
{
    ASSERT_EQ(Mon::HwVmptrld(vmcsA), Plat::VMX_SUCCEED);
    // Allocated before the thread starts, because Region appends to pages_ without a lock.
    const u64 otherVmxon = Region(Plat::VMCS_REVISION_ID);
    std::thread other([&] {
        EXPECT_EQ(Plat::CurrentVmcs(), Plat::VMCS_NONE) << "a new CPU is not in VMX operation";
        // CR4 belongs to the calling thread's processor, so SetUp's call does not cover this one.
        EnableVmx();
        ASSERT_EQ(Plat::VmxOn(otherVmxon), Plat::VMX_SUCCEED);
        ASSERT_EQ(Mon::HwVmptrld(vmcsB), Plat::VMX_SUCCEED);
        EXPECT_EQ(Mon::HwVmwrite(0x681C, 0x7FF0), Plat::VMX_SUCCEED);
        // Releases vmcsB on this CPU before the main thread makes it current there.
        EXPECT_EQ(Mon::HwVmclear(vmcsB), Plat::VMX_SUCCEED);
        Plat::VmxOff();
    });
    other.join();
    EXPECT_EQ(Plat::CurrentVmcs(), vmcsA);
    // The VMCS moves to this CPU with what the other one wrote.
    ASSERT_EQ(Mon::HwVmptrld(vmcsB), Plat::VMX_SUCCEED);
    u64 v = 0;
    EXPECT_EQ(Mon::HwVmread(0x681C, &v), Plat::VMX_SUCCEED);
    EXPECT_EQ(v, 0x7FF0u);
}

TEST_F(SimVmx, TheTraceCountsEveryInstruction)
{
    // Drops what SetUp recorded, so that the counts and indexes below start at this test's first
    // instruction.
    Plat::VmxClearTrace();
    u64 v = 0;
    Mon::HwVmread(0x681E, &v);   // fails: no current VMCS, still counted
    Mon::HwVmptrld(vmcsA);
    Mon::HwVmwrite(0x681E, 5);
    Mon::HwVmread(0x681E, &v);
    Mon::HwVmread(0x681C, &v);
    // The second argument narrows the count to one operand, an encoding or an address; without it,
    // the read of 0x681C is included as well.
    EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Vmread, 0x681E), 2u);
    EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Vmread), 3u);
    EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Vmptrld, vmcsA), 1u);
    ASSERT_EQ(Plat::VmxTrace().size(), 5u);
    EXPECT_EQ(Plat::VmxTrace()[0].status, Mon::HW_VMX_FAIL_INVALID);
    EXPECT_EQ(Plat::VmxTrace()[2].value, 5u);
}

TEST_F(SimVmx, TheCapabilityMsrsAnswerFromTheProfile)
{
    const Plat::VmxProfile* profiles[] = {&Plat::kVmxProfileRecent, &Plat::kVmxProfileNoSecondary,
                                          &Plat::kVmxProfileNoVpid, &Plat::kVmxProfilePreemptionErratum};
    for (const Plat::VmxProfile* p : profiles) {
        SCOPED_TRACE(p->name);
        Plat::SetVmxProfile(p);
        // Listed in MSR order, so that index i belongs to MSR 0x480 + i, from 0x480 to 0x48C.
        const u64 expected[] = {p->basic, p->pinBased, p->procBased, p->exit, p->entry, p->misc, p->cr0Fixed0,
                                p->cr0Fixed1, p->cr4Fixed0, p->cr4Fixed1, p->vmcsEnum, p->procBased2, p->eptVpidCap};
        for (u32 i = 0; i < 13; i++)
            EXPECT_EQ(Mon::HwReadMsr(0x480 + i), expected[i]) << std::hex << 0x480 + i;
    }
    // The upper half of a control MSR holds the allowed-1 bits, so control bit 31 is tested at 63,
    // and the secondary control bit 5 for VPID at 37.
    EXPECT_FALSE(Plat::kVmxProfileNoSecondary.procBased >> 63) << "no secondary controls to activate";
    EXPECT_FALSE(Plat::kVmxProfileNoVpid.procBased2 >> 37 & 1) << "no VPID";
    EXPECT_FALSE(Plat::kVmxProfileNoVpid.eptVpidCap >> 32) << "no INVVPID";

    // The erratum processor also identifies as one.
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    Plat::SetVmxProfile(&Plat::kVmxProfilePreemptionErratum);
    u32 leaf1[4];
    Mon::HwCpuid(1, 0, leaf1);
    EXPECT_EQ(leaf1[0], 0x206E6u);
    // Null takes back the profiles chosen here, so that they do not carry over into later tests.
    Plat::SetCpuidProfile(nullptr);
    Plat::SetVmxProfile(nullptr);
}

TEST_F(SimVmx, InveptAndInvvpidOfATypeTheProcessorLacksFail)
{
    ASSERT_EQ(Mon::HwVmptrld(vmcsA), Plat::VMX_SUCCEED);
    Plat::SetVmxProfile(&Plat::kVmxProfileNoVpid);
    EXPECT_EQ(Mon::HwInvvpid(1, 5, 0), Plat::VMX_FAIL_VALID);
    EXPECT_EQ(Error(), 28u);
    // The profile lacks only VPID, so INVEPT of type 1 still works.
    EXPECT_EQ(Mon::HwInvept(1, 0x1000), Plat::VMX_SUCCEED);
    Plat::SetVmxProfile(nullptr);
    EXPECT_EQ(Mon::HwInvvpid(0, 5, 0x7000), Plat::VMX_SUCCEED);
    // INVEPT defines types 1 and 2 only.
    EXPECT_EQ(Mon::HwInvept(3, 0x1000), Plat::VMX_FAIL_VALID);
    // A failed instruction is traced too. Calling Error() before this would put a VMREAD at the
    // end of the trace.
    ASSERT_EQ(Plat::VmxTrace().back().op, Plat::VmxOp::Invept);
}

} // namespace
