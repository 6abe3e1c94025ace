// The guest register tables: the VT-x cache over the simulated VMCS, the
// VMCB instance at its architectural offsets, the segment-attribute
// conversions and the choice of the live table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "Core/HostCpu.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Hw.h"
#include "Platform.h"
#include "Vanderpool/Vmcs.h"
#include "support/HvtOps.h"
#include "support/MonFormat.h"
#include "support/TestHost.h"

namespace {

using namespace Mon;

constexpr u32 MSR_KERNEL_GS_BASE = 0xC0000102;
// The VMCB getters are expected to return this image for a record whose present bit is clear,
// whatever else its attrib word holds.
constexpr u64 kNullSegmentImage = 0x0000F5000000FFFF;

// Spreads the index over the nibbles, so that i = 0 gives 0x0123456789ABCDEF and i = 1 gives
// 0x1032547698BADCFE. The values differ even in their low 16 bits for every index used here, so a
// slot wired to the wrong field shows up in a 2-byte selector as well.
u64 Value(size_t i) { return 0x0123456789ABCDEFull ^ (i * 0x1111111111111111ull); }
// Eight bytes need their own case because shifting a 64-bit value by 64 is undefined; two bytes
// give 0xFFFF.
u64 Mask(u32 bytes) { return bytes == 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// The slots of plain cached VMCS fields (the access rights are reached
// through the attribute slots).
struct VmcsField {
    const char* name;
    // The slots are kept as pointers to table members, so one loop can call each of them through
    // whichever table instance the fixture has bound.
    RegsGetFn RegsVTable::*get;
    RegsSetFn RegsVTable::*set;
    u32 encoding;
    // The width a value is cut to before it is compared; the raw test values are always 64 bits
    // wide.
    u32 bytes;
};
// A row's position selects its test value: GuestRanWith pokes Value(i) and the tests expect
// Value(i) for the same i, so both sides must walk this table in the same order.
const VmcsField kVmcsFields[] = {
    {"GDTR limit", &RegsVTable::GetGdtrLimit, &RegsVTable::SetGdtrLimit, VMCS_GUEST_GDTR_LIMIT, 4},
    {"GDTR base", &RegsVTable::GetGdtrBase, &RegsVTable::SetGdtrBase, VMCS_GUEST_GDTR_BASE, 8},
    {"IDTR limit", &RegsVTable::GetIdtrLimit, &RegsVTable::SetIdtrLimit, VMCS_GUEST_IDTR_LIMIT, 4},
    {"IDTR base", &RegsVTable::GetIdtrBase, &RegsVTable::SetIdtrBase, VMCS_GUEST_IDTR_BASE, 8},
    {"LDTR selector", &RegsVTable::GetLdtrSel, &RegsVTable::SetLdtrSel, VMCS_GUEST_LDTR_SEL, 2},
    {"LDTR limit", &RegsVTable::GetLdtrLimit, &RegsVTable::SetLdtrLimit, VMCS_GUEST_LDTR_LIMIT, 4},
    {"LDTR base", &RegsVTable::GetLdtrBase, &RegsVTable::SetLdtrBase, VMCS_GUEST_LDTR_BASE, 8},
    {"TR selector", &RegsVTable::GetTrSel, &RegsVTable::SetTrSel, VMCS_GUEST_TR_SEL, 2},
    {"TR limit", &RegsVTable::GetTrLimit, &RegsVTable::SetTrLimit, VMCS_GUEST_TR_LIMIT, 4},
    {"TR base", &RegsVTable::GetTrBase, &RegsVTable::SetTrBase, VMCS_GUEST_TR_BASE, 8},
    {"RSP", &RegsVTable::GetRsp, &RegsVTable::SetRsp, VMCS_GUEST_RSP, 8},
    {"RIP", &RegsVTable::GetRip, &RegsVTable::SetRip, VMCS_GUEST_RIP, 8},
    {"RFLAGS", &RegsVTable::GetRflags, &RegsVTable::SetRflags, VMCS_GUEST_RFLAGS, 8},
    {"SYSENTER_CS", &RegsVTable::GetSysenterCs, &RegsVTable::SetSysenterCs, VMCS_GUEST_SYSENTER_CS, 4},
    {"SYSENTER_ESP", &RegsVTable::GetSysenterEsp, &RegsVTable::SetSysenterEsp, VMCS_GUEST_SYSENTER_ESP, 8},
    {"SYSENTER_EIP", &RegsVTable::GetSysenterEip, &RegsVTable::SetSysenterEip, VMCS_GUEST_SYSENTER_EIP, 8},
    {"DR7", &RegsVTable::GetDr7, &RegsVTable::SetDr7, VMCS_GUEST_DR7, 8},
};

// The caches are globals that outlive a test, so the fixtures clear them on the way in and on the
// way out. In a cleared cache no entry is stale or dirty, which means that a get returns the
// cached zero instead of going to the VMCS.
void ClearCaches()
{
    for (VMCS_REG_CACHE& c : VmcsRegCache)
        c = {};
    for (VTX_VCPU_CONTROLS& k : VtxVcpuControls)
        k = {};
}

// The state right after VM entry: every entry must be read again.
void MarkAllStale(u32 vcpu)
{
    // Only the stale masks change. Dirty masks and cached values stay as they are, so call this on
    // a cleared cache if nothing is to be written back later.
    VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    c.Bits16.uStale = VMCS_C16_ALL;
    c.Bits32.uStale = VMCS_C32_ALL;
    c.Natural.uStale = VMCS_CN_ALL;
    c.Msr.uStale = REGS_CACHE_MSR_ALL;
    c.Cr.uStale = REGS_CACHE_CR_ALL;
}

// Every group's stale or dirty mask (which) is all ones, or zero.
void ExpectEveryGroup(u32 vcpu, u32 RegsCacheMasks::*which, bool all)
{
    const VMCS_REG_CACHE& c = VmcsRegCache[vcpu];
    // The two arrays run in parallel: each group has its own number of entries and so its own
    // all-ones mask.
    const RegsCacheMasks* groups[] = {&c.Bits16, &c.Bits32, &c.Natural, &c.Msr, &c.Cr};
    const u32 ones[] = {VMCS_C16_ALL, VMCS_C32_ALL, VMCS_CN_ALL, REGS_CACHE_MSR_ALL, REGS_CACHE_CR_ALL};
    for (size_t i = 0; i < std::size(groups); i++)
        EXPECT_EQ(groups[i]->*which, all ? ones[i] : 0u) << "group " << i;
}

// Returns the field encodings in the order they were written since the trace was last cleared, so
// a test can check the order as well as the set of fields.
std::vector<u64> Vmwrites()
{
    std::vector<u64> out;
    for (const Plat::VmxAccess& a : Plat::VmxTrace())
        if (a.op == Plat::VmxOp::Vmwrite)
            out.push_back(a.operand);
    return out;
}

// VCPU 0 under VT-x with its VMCS current on this thread's processor.
class RegsVmcs : public ::testing::Test {
protected:
    // The order matters: physical memory must exist before Region can allocate from it, VMXON must
    // succeed before VMPTRLD, and a VMCS must be current before a cache access can miss and reach
    // it.
    void SetUp() override
    {
        TestHost::Install();
        Plat::ResetCurrentCpu();
        TestHost::BecomeVcpu(0);
        ASSERT_TRUE(Plat::PhysMemInit());
        Plat::VmxReset();
        vmxon = Region();
        vmcs = Region();
        // VMXON raises an invalid-opcode fault while CR4.VMXE is clear.
        Plat::CurrentCpu().cr[4] |= CR4_VMXE;
        ASSERT_EQ(Plat::VmxOn(vmxon), Plat::VMX_SUCCEED);
        ASSERT_EQ(HwVmptrld(vmcs), Plat::VMX_SUCCEED);
        ClearCaches();
        g_pRegsVTable = &RegsVTableIntel;
        // Loading the whole cache from the VMCS aborts unless this VCPU is flagged as running
        // under VT-x.
        VcpuExecFlags[0].uFlags = VCPU_EXEC_VTX;
        // Bits set in a Fixed0 value must be 1 in the hardware register, and bits clear in a
        // Fixed1 value must be 0. Here CR0 must have PE, NE and PG (0x80000021) and CR4 must have
        // VMXE (0x2000).
        g_Vtx.uCr0Fixed0 = 0x80000021;
        g_Vtx.uCr0Fixed1 = 0xFFFFFFFF;
        g_Vtx.uCr4Fixed0 = 0x2000;
        g_Vtx.uCr4Fixed1 = 0x7767FF;
        hvt_.emplace();
    }

    void TearDown() override
    {
        // Undoes SetUp from the end: the installed operations go first, and the VMX state is reset
        // before the pages that served as its regions are freed.
        hvt_.reset();
        Plat::VmxReset();
        for (u64 page : pages_)
            Plat::PhysMemFreePage(page);
        ClearCaches();
        g_pRegsVTable = nullptr;
        VcpuExecFlags[0] = {};
        Plat::ResetCurrentCpu();
    }

    // Allocates a page usable as a VMXON region or as a VMCS and returns its physical address, the
    // page number times 4096. The page is noted in pages_ and belongs to the fixture until
    // TearDown.
    u64 Region()
    {
        u64 page = Plat::PhysMemAllocPage();
        EXPECT_NE(page, Plat::PHYS_NO_PAGE);
        // The processor compares the first four bytes of a region with its VMCS revision
        // identifier, and VMXON and VMPTRLD fail on a mismatch.
        std::memcpy(Plat::PhysMemPtr(page), &Plat::VMCS_REVISION_ID, 4);
        pages_.push_back(page);
        return page << 12;
    }

    // What the guest left in the VMCS: every cached field, the access
    // rights, CR0 and CR4 (the guest owns CR0.MP and CR0.TS: their hardware
    // bits count, the read shadows give the rest), and the processor-held
    // KernelGSBase and CR2.
    void GuestRanWith(u64 where)
    {
        // The full 64-bit value is poked whatever the field's width; the reader applies Mask to
        // what it expects.
        for (size_t i = 0; i < std::size(kVmcsFields); i++)
            Plat::VmcsPoke(where, kVmcsFields[i].encoding, Value(i));
        Plat::VmcsPoke(where, VMCS_GUEST_LDTR_AR, 0x82);
        Plat::VmcsPoke(where, VMCS_GUEST_TR_AR, 0x808B);
        // 0xA is MP (bit 1) and TS (bit 3). The guest's CR0 is then (0x80010033 & 0xA) |
        // (0x80000039 & ~0xA) = 0x2 | 0x80000031 = 0x80000033: MP comes from the hardware value,
        // and the TS bit set in the shadow is ignored.
        VtxVcpuControls[0].uCr0GuestOwned = 0xA;
        Plat::VmcsPoke(where, VMCS_GUEST_CR0, 0x80010033);
        Plat::VmcsPoke(where, VMCS_CR0_READ_SHADOW, 0x80000039);
        // The hardware value carries VMXE (0x2000), which the shadow hides, so the guest's CR4
        // reads as 0x6F0.
        Plat::VmcsPoke(where, VMCS_GUEST_CR4, 0x26F0);
        Plat::VmcsPoke(where, VMCS_CR4_READ_SHADOW, 0x6F0);
        // These two have no VMCS field in this cache; they are read from and written to the
        // processor itself, so they never appear in the VMX trace.
        HwWriteMsr(MSR_KERNEL_GS_BASE, 0xFFFF888000001000);
        HwWriteCr(2, 0x7FFE1234);
    }

    RegsVTable& t = RegsVTableIntel;
    u64 vmxon = 0, vmcs = 0;
    // Held in an optional so that the operations are installed at the end of SetUp and removed at
    // the start of TearDown, not over the whole life of the fixture object.
    std::optional<TestHvt::OpsInstalled> hvt_;

private:
    std::vector<u64> pages_;
};

TEST_F(RegsVmcs, AfterAFlushEveryCachedFieldCostsOneVmread)
{
    GuestRanWith(vmcs);
    // With nothing dirty the flush writes nothing and only marks every entry stale, which is the
    // state a VM entry leaves behind.
    RegsCacheFlushVmcs(0);
    Plat::VmxClearTrace();
    // The first pass fills the cache from the VMCS and the second must be served from it, so the
    // counts below have to be one, not two.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        for (size_t i = 0; i < std::size(kVmcsFields); i++) {
            const VmcsField& f = kVmcsFields[i];
            SCOPED_TRACE(f.name);
            EXPECT_EQ((t.*f.get)(0), Value(i) & Mask(f.bytes));
        }
        // Access rights become descriptor bits 40 and up: 0x82 lands in the access byte. For TR,
        // bit 15 of 0x808B lands in bit 55, the granularity bit.
        EXPECT_EQ(t.GetLdtrAttr(0), 0x82ull << 40);
        EXPECT_EQ(t.GetLdtrValid(0), 1u);
        EXPECT_EQ(t.GetTrAttr(0), 0x808Bull << 40);
        EXPECT_EQ(t.GetTrValid(0), 1u);
        EXPECT_EQ(t.GetCr0(0), 0x80000033u);
        EXPECT_EQ(t.GetCr4(0), 0x6F0u);
        EXPECT_EQ(t.GetKernelGSBase(0), 0xFFFF888000001000u);
        EXPECT_EQ(t.GetCr2(0), 0x7FFE1234u);
    }
    for (const VmcsField& f : kVmcsFields)
        EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Vmread, f.encoding), 1u) << f.name;
    // The attribute and valid slots share one cached access-rights entry, hence a single read for
    // both. CR0 and CR4 each take two reads, the hardware value and its shadow, again only once.
    for (u32 encoding : {VMCS_GUEST_LDTR_AR, VMCS_GUEST_TR_AR, VMCS_GUEST_CR0, VMCS_CR0_READ_SHADOW, VMCS_GUEST_CR4,
                         VMCS_CR4_READ_SHADOW})
        EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Vmread, encoding), 1u) << std::hex << encoding;
    EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Vmwrite), 0u);
}

// A set replaces the whole entry, so it needs no earlier read: it clears the stale bit, sets the
// dirty bit and leaves the VMCS alone. That is why it works for a VCPU whose VMCS is not current
// here, while a get of a stale entry does not.
TEST_F(RegsVmcs, ASetIsReadBackWithoutTheVmcsOnAnyVcpu)
{
    MarkAllStale(1);   // VCPU 1 runs elsewhere
    Plat::VmxClearTrace();
    for (size_t i = 0; i < std::size(kVmcsFields); i++) {
        const VmcsField& f = kVmcsFields[i];
        SCOPED_TRACE(f.name);
        (t.*f.set)(1, Value(i));
        // For the LDTR selector (i = 4) the low half-word is 0xCDEF ^ 0x4444, so the slot must
        // give back 0x89AB and nothing above it.
        EXPECT_EQ((t.*f.get)(1), Value(i) & Mask(f.bytes)) << "truncated to the field's width";
    }
    // The access rights are entries of the 32-bit group too; without these two sets its dirty mask
    // would not be complete below.
    t.SetLdtrAttr(1, 0x82ull << 40, 1);
    t.SetTrAttr(1, 0x8Bull << 40, 1);
    EXPECT_EQ(t.GetTrAttr(1), 0x8Bull << 40);
    t.SetKernelGSBase(1, 0xFFFF880000000000);
    EXPECT_EQ(t.GetKernelGSBase(1), 0xFFFF880000000000u);
    // CR3 and CR4 are left out on purpose, so that the masks below can show that the entries of a
    // group are tracked one by one.
    t.SetCr0(1, 0x11);
    t.SetCr2(1, 0x2222);
    // The value comes back exactly as set; no guest-owned bits are merged in from the hardware
    // CR0.
    EXPECT_EQ(t.GetCr0(1), 0x11u);
    EXPECT_EQ(t.GetCr2(1), 0x2222u);
    EXPECT_TRUE(Plat::VmxTrace().empty());

    const VMCS_REG_CACHE& c = VmcsRegCache[1];
    EXPECT_EQ(c.Bits16.uDirty, VMCS_C16_ALL);
    EXPECT_EQ(c.Bits32.uDirty, VMCS_C32_ALL);
    EXPECT_EQ(c.Natural.uDirty, VMCS_CN_ALL);
    EXPECT_EQ(c.Msr.uDirty, REGS_CACHE_MSR_ALL);
    EXPECT_EQ(c.Cr.uDirty, 0x3u);
    EXPECT_EQ(c.Cr.uStale, 0xCu) << "CR3 and CR4 are still to be read";
}

// A stale entry can only be filled on the processor that holds the VCPU's state. This thread is
// VCPU 0, so each access to VCPU 1 must abort, including those to registers that live in the
// processor and not in the VMCS.
TEST_F(RegsVmcs, AStaleAccessOffItsOwnVcpuAborts)
{
    MarkAllStale(1);
    // The last row changes the execution flags of VCPU 0 and does not restore them, so it has to
    // stay last; TearDown clears them.
    struct Case {
        const char* what;
        std::function<void()> fn;
        const char* message;
    } cases[] = {
        {"a VMCS field", [&] { t.GetRip(1); }, "Bad VCPU number"},
        {"access rights", [&] { t.GetTrValid(1); }, "Bad VCPU number"},
        {"KernelGSBase", [&] { t.GetKernelGSBase(1); }, "Bad VCPU number"},
        {"CR2", [&] { t.GetCr2(1); }, "Bad VCPU number"},
        {"CR3", [&] { t.GetCr3(1); }, "Bad VCPU number"},
        {"loading all", [&] { RegsCacheLoadAllVmcs(1); }, "Bad VCPU number"},
        {"loading all without VT-x", [&] { VcpuExecFlags[0].uFlags = VCPU_EXEC_SVM; RegsCacheLoadAllVmcs(0); },
         "VMX is not enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plat::VmxClearTrace();
        auto r = TestHost::RunCatchingAbort(c.fn);
        ASSERT_TRUE(r.aborted);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(Plat::VmxTrace().empty()) << "the check comes before the VMCS";
    }
}

TEST_F(RegsVmcs, VmxFailuresAbortWithTheFieldAndTheFlags)
{
    RegsCacheFlushVmcs(0);
    // The one dirty entry, so the flush below is certain to fail on RSP.
    t.SetRsp(0, 0x8000);
    ASSERT_EQ(HwVmclear(vmcs), Plat::VMX_SUCCEED);   // no current VMCS: every access fails with CF

    // The entry is stale after the flush, so the get must issue a VMREAD. With no current VMCS the
    // instruction reports failure through CF, bit 0 of the flags, hence the 1 in the message. The
    // flush fails the same way, but in a VMWRITE and with another panic code.
    auto r = TestHost::RunCatchingAbort([&] { t.GetRip(0); });
    ASSERT_TRUE(r.aborted);
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@56.71(%p,%x)", (void*)(uptr)VMCS_GUEST_RIP, 1u));
    r = TestHost::RunCatchingAbort([&] { RegsCacheFlushVmcs(0); });
    ASSERT_TRUE(r.aborted);
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@56.74(%p,%x)", (void*)(uptr)VMCS_GUEST_RSP, 1u));
}

TEST_F(RegsVmcs, AFlushWritesTheDirtyEntriesBackInGroupOrder)
{
    // Set in an order unlike the groups'.
    t.SetCr4(0, 0x2020);
    // CR2 and KernelGSBase are also dirty, but the flush sends them to the processor, so they are
    // missing from the list of VMWRITEs below.
    t.SetCr2(0, 0xBAD000);
    t.SetCr3(0, 0x5000);
    t.SetCr0(0, 0x80000011);
    t.SetSysenterEip(0, 0xE1);
    t.SetRip(0, 0x401000);
    t.SetDr7(0, 0x400);
    t.SetLdtrBase(0, 0x9000);
    t.SetSysenterCs(0, 0x10);
    t.SetTrAttr(0, 0x8Bull << 40, 1);
    t.SetGdtrLimit(0, 0x7F);
    t.SetTrSel(0, 0x28);
    t.SetLdtrSel(0, 0x30);
    t.SetKernelGSBase(0, 0xFFFF880000000000);
    Plat::VmxClearTrace();

    RegsCacheFlushVmcs(0);
    // Fourteen sets give thirteen writes: nine plain fields with one each, CR0 and CR4 with two
    // each (hardware value, then read shadow), and none for CR2, CR3 and KernelGSBase.
    const std::vector<u64> expected = {
        VMCS_GUEST_LDTR_SEL,     VMCS_GUEST_TR_SEL,                                  // 16-bit
        VMCS_GUEST_GDTR_LIMIT,   VMCS_GUEST_TR_AR,        VMCS_GUEST_SYSENTER_CS,    // 32-bit
        VMCS_GUEST_LDTR_BASE,    VMCS_GUEST_DR7,          VMCS_GUEST_RIP,            // natural width
        VMCS_GUEST_SYSENTER_EIP,
        VMCS_GUEST_CR0,          VMCS_CR0_READ_SHADOW,                               // CR0, CR3 (kept without
        VMCS_GUEST_CR4,          VMCS_CR4_READ_SHADOW,                               // EPT), CR4
    };
    EXPECT_EQ(Vmwrites(), expected);
    EXPECT_EQ(Plat::VmcsPeek(vmcs, VMCS_GUEST_TR_AR), 0x8Bu);
    EXPECT_EQ(Plat::VmcsPeek(vmcs, VMCS_GUEST_RIP), 0x401000u);
    // The shadow holds the CR0 the guest believes it has, without the bits the monitor adds to the
    // hardware value.
    EXPECT_EQ(Plat::VmcsPeek(vmcs, VMCS_CR0_READ_SHADOW), 0x80000011u);
    EXPECT_EQ(HwReadMsr(MSR_KERNEL_GS_BASE), 0xFFFF880000000000u);
    EXPECT_EQ(HwReadCr(2), 0xBAD000u);

    // A flush leaves each group with nothing to write and everything to read, because the guest
    // may change any register once it runs.
    ExpectEveryGroup(0, &RegsCacheMasks::uDirty, false);
    ExpectEveryGroup(0, &RegsCacheMasks::uStale, true);

    Plat::VmxClearTrace();
    RegsCacheFlushVmcs(0);
    EXPECT_TRUE(Vmwrites().empty()) << "nothing dirty, nothing written";
    // The first get after the exit reads what the guest left.
    Plat::VmcsPoke(vmcs, VMCS_GUEST_RIP, 0x401005);
    EXPECT_EQ(t.GetRip(0), 0x401005u);
    // CR3 is stale as well, yet no VMCS field was written for it; the flush kept the value
    // elsewhere and the get brings it back.
    EXPECT_EQ(t.GetCr3(0), 0x5000u);
}

TEST_F(RegsVmcs, LoadAllCarriesTheGuestStateIntoAnotherVmcs)
{
    GuestRanWith(vmcs);
    RegsCacheFlushVmcs(0);
    Plat::VmxClearTrace();
    // Reads whatever is stale, then marks every entry dirty although no value has changed. That
    // makes the cache the only copy needed, so the next flush fills whichever VMCS is current by
    // then.
    RegsCacheLoadAllVmcs(0);
    for (const VmcsField& f : kVmcsFields)
        EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Vmread, f.encoding), 1u) << f.name;
    ExpectEveryGroup(0, &RegsCacheMasks::uStale, false);
    ExpectEveryGroup(0, &RegsCacheMasks::uDirty, true);

    // The VMCS is cleared here and a fresh one made current, as when the
    // VCPU moves to another processor: the next flush writes it all.
    const u64 other = Region();
    ASSERT_EQ(HwVmclear(vmcs), Plat::VMX_SUCCEED);
    ASSERT_EQ(HwVmptrld(other), Plat::VMX_SUCCEED);
    // Zeroed so that the old values found at the end can only have come from the flush.
    HwWriteMsr(MSR_KERNEL_GS_BASE, 0);
    HwWriteCr(2, 0);
    RegsCacheFlushVmcs(0);
    for (size_t i = 0; i < std::size(kVmcsFields); i++)
        EXPECT_EQ(Plat::VmcsPeek(other, kVmcsFields[i].encoding), Value(i) & Mask(kVmcsFields[i].bytes))
            << kVmcsFields[i].name;
    EXPECT_EQ(Plat::VmcsPeek(other, VMCS_GUEST_TR_AR), 0x808Bu);
    // The shadow now holds the merged guest value worked out from the first VMCS, not the
    // 0x80000039 that was poked there.
    EXPECT_EQ(Plat::VmcsPeek(other, VMCS_CR0_READ_SHADOW), 0x80000033u);
    EXPECT_EQ(Plat::VmcsPeek(other, VMCS_GUEST_CR0), 0x80010033u) << "ET, WP and the fixed bits added";
    EXPECT_EQ(HwReadMsr(MSR_KERNEL_GS_BASE), 0xFFFF888000001000u);
    EXPECT_EQ(HwReadCr(2), 0x7FFE1234u);
}

// VCPU 0 with a VMCB in simulated physical memory.
class RegsVmcb : public ::testing::Test {
protected:
    // No VMX state is needed: these slots reach the VMCB through g_apVmcb, so the pointer has to
    // be set before any of them is called.
    void SetUp() override
    {
        TestHost::Install();
        Plat::ResetCurrentCpu();
        TestHost::BecomeVcpu(0);
        ASSERT_TRUE(Plat::PhysMemInit());
        page = Plat::VmcbAlloc();
        ASSERT_NE(page.ptr, nullptr);
        g_apVmcb[0] = reinterpret_cast<VMCB*>(page.ptr);
        ClearCaches();
        g_pRegsVTable = &RegsVTableAmd;
    }

    void TearDown() override
    {
        // The global pointer is dropped before its page is freed, so it never refers to released
        // memory.
        g_apVmcb[0] = nullptr;
        Plat::VmcbFree(page);
        ClearCaches();
        g_pRegsVTable = nullptr;
        Plat::ResetCurrentCpu();
    }

    RegsVTable& t = RegsVTableAmd;
    Plat::VmcbPage page{};
};

struct VmcbField {
    const char* name;
    RegsGetFn RegsVTable::*get;
    RegsSetFn RegsVTable::*set;
    // Byte offset from the start of the VMCB page. It is used for direct reads and writes that
    // bypass the slots, so a wrong structure layout cannot cancel itself out.
    u32 offset;
    u32 bytes;
};

TEST_F(RegsVmcb, EverySlotReachesItsOwnBytes)
{
    namespace O = Plat::VmcbOffset;
    const VmcbField fields[] = {
        {"GDTR limit", &RegsVTable::GetGdtrLimit, &RegsVTable::SetGdtrLimit, O::GDTR + O::SEG_LIMIT, 4},
        {"GDTR base", &RegsVTable::GetGdtrBase, &RegsVTable::SetGdtrBase, O::GDTR + O::SEG_BASE, 8},
        {"IDTR limit", &RegsVTable::GetIdtrLimit, &RegsVTable::SetIdtrLimit, O::IDTR + O::SEG_LIMIT, 4},
        {"IDTR base", &RegsVTable::GetIdtrBase, &RegsVTable::SetIdtrBase, O::IDTR + O::SEG_BASE, 8},
        {"LDTR selector", &RegsVTable::GetLdtrSel, &RegsVTable::SetLdtrSel, O::LDTR + O::SEG_SELECTOR, 2},
        {"LDTR limit", &RegsVTable::GetLdtrLimit, &RegsVTable::SetLdtrLimit, O::LDTR + O::SEG_LIMIT, 4},
        {"LDTR base", &RegsVTable::GetLdtrBase, &RegsVTable::SetLdtrBase, O::LDTR + O::SEG_BASE, 8},
        {"TR selector", &RegsVTable::GetTrSel, &RegsVTable::SetTrSel, O::TR + O::SEG_SELECTOR, 2},
        {"TR limit", &RegsVTable::GetTrLimit, &RegsVTable::SetTrLimit, O::TR + O::SEG_LIMIT, 4},
        {"TR base", &RegsVTable::GetTrBase, &RegsVTable::SetTrBase, O::TR + O::SEG_BASE, 8},
        {"RSP", &RegsVTable::GetRsp, &RegsVTable::SetRsp, O::RSP, 8},
        {"RIP", &RegsVTable::GetRip, &RegsVTable::SetRip, O::RIP, 8},
        {"RFLAGS", &RegsVTable::GetRflags, &RegsVTable::SetRflags, O::RFLAGS, 8},
        {"SYSENTER_ESP", &RegsVTable::GetSysenterEsp, &RegsVTable::SetSysenterEsp, O::SYSENTER_ESP, 8},
        {"SYSENTER_EIP", &RegsVTable::GetSysenterEip, &RegsVTable::SetSysenterEip, O::SYSENTER_EIP, 8},
        {"KernelGSBase", &RegsVTable::GetKernelGSBase, &RegsVTable::SetKernelGSBase, O::KERNEL_GS_BASE, 8},
        {"DR6", &RegsVTable::GetDr6, &RegsVTable::SetDr6, O::DR6, 8},
        {"DR7", &RegsVTable::GetDr7, &RegsVTable::SetDr7, O::DR7, 8},
        {"CR2", &RegsVTable::GetCr2, &RegsVTable::SetCr2, O::CR2, 8},
    };
    u8* vmcb = page.ptr;
    for (size_t i = 0; i < std::size(fields); i++) {
        const VmcbField& f = fields[i];
        SCOPED_TRACE(f.name);
        // Writes at the architectural offset and reads through the slot, then the other way round
        // with the complement. Since every bit differs, a set that does nothing or stops short is
        // noticed.
        Plat::VmcbWrite(vmcb, f.offset, f.bytes, Value(i));
        EXPECT_EQ((t.*f.get)(0), Value(i) & Mask(f.bytes));
        const std::vector<u8> before(vmcb, vmcb + Plat::VMCB_SIZE);
        (t.*f.set)(0, ~Value(i));
        EXPECT_EQ(Plat::VmcbRead(vmcb, f.offset, f.bytes), ~Value(i) & Mask(f.bytes));
        std::vector<u8> after(vmcb, vmcb + Plat::VMCB_SIZE);
        // Puts the field's old bytes back into the later copy; any difference that remains is a
        // byte the set should not have touched.
        std::memcpy(after.data() + f.offset, before.data() + f.offset, f.bytes);
        EXPECT_TRUE(after == before) << "only the field's own bytes change";
    }

    // SYSENTER_CS is a 64-bit field of which the slots use the low half.
    Plat::VmcbWrite(vmcb, O::SYSENTER_CS, 8, 0xFFFFFFFF00000010);
    // This field is kept out of the table because a set clears its upper half too: 0x100000008 is
    // cut to 0x8 and all eight bytes then read 0x8, which the check for untouched neighbours would
    // reject.
    EXPECT_EQ(t.GetSysenterCs(0), 0x10u);
    t.SetSysenterCs(0, 0x100000008);
    EXPECT_EQ(Plat::VmcbRead(vmcb, O::SYSENTER_CS, 8), 0x8u);
}

TEST_F(RegsVmcb, ControlRegistersLiveInTheCacheAroundVmrun)
{
    namespace O = Plat::VmcbOffset;
    u8* vmcb = page.ptr;
    // The guest's CR0 runs without exits: its MP and TS come from the VMCB.
    SvmSetGuestCr0(0, 0x80010011);
    SvmSetGuestCr3(0, 0x3000);
    SvmSetGuestCr4(0, 0x20);
    RegsCacheFlushVmcb(0);   // before VMRUN: nothing dirty, everything stale
    EXPECT_EQ(t.GetCr0(0), 0x80010011u);
    EXPECT_EQ(t.GetCr3(0), 0x3000u);
    EXPECT_EQ(t.GetCr4(0), 0x20u);

    // Changes CR0 behind the cache by adding MP. The get still returns the value it read earlier,
    // and only a flush makes it look at the VMCB again.
    Plat::VmcbWrite(vmcb, O::CR0, 8, 0x80010013);
    EXPECT_EQ(t.GetCr0(0), 0x80010011u) << "a valid entry is not read again";
    // On the flush 0x80000039 gains WP (0x10000) and becomes 0x80010039. CR4 0x6F0 gains PCE
    // (0x100) and becomes 0x7F0; its PAE bit was already set.
    t.SetCr0(0, 0x80000039);
    t.SetCr4(0, 0x6F0);
    EXPECT_EQ(Plat::VmcbRead(vmcb, O::CR0, 8), 0x80010013u) << "a set only caches";
    RegsCacheFlushVmcb(0);
    EXPECT_EQ(Plat::VmcbRead(vmcb, O::CR0, 8), 0x80010039u) << "WP under shadow paging";
    EXPECT_EQ(Plat::VmcbRead(vmcb, O::CR4, 8), 0x7F0u) << "PCE, and PAE under shadow paging";
    EXPECT_EQ(VmcsRegCache[0].Cr.uStale, REGS_CACHE_CR_ALL);
    EXPECT_EQ(VmcsRegCache[0].Cr.uDirty, 0u);

    SvmSetGuestCr3(0, 0x4000);
    // The flush left everything stale, so this reads the new CR3 and marks the whole group dirty,
    // as the VT-x counterpart does.
    RegsCacheLoadAllVmcb(0);
    EXPECT_EQ(VmcsRegCache[0].Cr.uStale, 0u);
    EXPECT_EQ(VmcsRegCache[0].Cr.uDirty, REGS_CACHE_CR_ALL);
    EXPECT_EQ(t.GetCr3(0), 0x4000u);

    // This thread is VCPU 0, so filling a stale entry of VCPU 1 must abort here as it does under
    // VT-x.
    VmcsRegCache[1].Cr.uStale = REGS_CACHE_CR_ALL;
    auto r = TestHost::RunCatchingAbort([&] { t.GetCr4(1); });
    ASSERT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "Bad VCPU number");
}

// The attribute slots: the VT-x instance converts the cached access rights,
// the AMD-V one the VMCB attrib words; both hand out a descriptor image.
class RegsAttributes : public RegsVmcb {};

TEST_F(RegsAttributes, VmxAccessRights)
{
    RegsVTable& intel = RegsVTableIntel;
    struct Case {
        const char* what;
        // Bit 16 marks a segment unusable and is the inverse of the valid argument. The other
        // attributes are kept beside it, as the unusable LDT row shows, and the getter leaves bit
        // 16 out of the image.
        u32 accessRights;
        u64 image;
        u32 valid;
    } cases[] = {
        {"64-bit code, DPL 0", 0xA09B, 0x00A09B0000000000, 1},
        {"32-bit data, DPL 3, page granular", 0xC0F3, 0x00C0F30000000000, 1},
        {"LDT", 0x0082, 0x0000820000000000, 1},
        {"busy TSS", 0x008B, 0x00008B0000000000, 1},
        {"unusable", 0x10000, 0, 0},
        {"unusable LDT", 0x10082, 0x0000820000000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        intel.SetLdtrAttr(0, c.image, c.valid);
        EXPECT_EQ(VmcsRegCache[0].a32[VMCS_C32_LDTR_AR], c.accessRights);
        EXPECT_EQ(intel.GetLdtrAttr(0), c.image);
        EXPECT_EQ(intel.GetLdtrValid(0), c.valid);
    }

    // Only the attribute bits travel: not the limit nibble of byte 6 nor
    // the other bytes of the image, nor access-rights bits 8-11.
    intel.SetTrAttr(0, 0xFFCF9BFFFFFFFFFF, 1);
    // The image shifted right by 40 is 0xFFCF9B; masked with 0xF0FF it gives 0xC09B, which drops
    // the limit nibble F.
    EXPECT_EQ(VmcsRegCache[0].a32[VMCS_C32_TR_AR], 0xC09Bu);
    VmcsRegCache[0].a32[VMCS_C32_TR_AR] = 0xF9B;
    EXPECT_EQ(intel.GetTrAttr(0), 0x9Bull << 40);
}

TEST_F(RegsAttributes, VmcbAttributes)
{
    VMCB_SAVE_AREA& save = g_apVmcb[0]->Save;
    struct Case {
        const char* what;
        // The VMCB packs the attributes into 12 bits, the access byte and then the four flags.
        // 0xA9B therefore becomes access byte 0x9B and flag nibble 0xA in bits 52-55 of the image.
        u16 attrib;
        u64 ldtrImage;
        // For TR, type 9 (available) is reported as type 0xB (busy), so 0x89 reads as 0x8B; the
        // code and data rows are unaffected.
        u64 trImage;   // TR reads as a busy TSS
        u32 valid;
    } cases[] = {
        {"64-bit code, DPL 0", 0xA9B, 0x00A09B0000000000, 0x00A09B0000000000, 1},
        {"32-bit data, DPL 3, page granular", 0xCF3, 0x00C0F30000000000, 0x00C0F30000000000, 1},
        {"available TSS", 0x089, 0x0000890000000000, 0x00008B0000000000, 1},
        {"not present", 0x00B, kNullSegmentImage, kNullSegmentImage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        save.Ldtr.uAttrib = save.Tr.uAttrib = c.attrib;
        EXPECT_EQ(t.GetLdtrAttr(0), c.ldtrImage);
        EXPECT_EQ(t.GetLdtrValid(0), c.valid);
        EXPECT_EQ(t.GetTrAttr(0), c.trImage);
        EXPECT_EQ(t.GetTrValid(0), c.valid);
        // The round trip uses the LDTR image, since the TR image may have had its type changed.
        // With valid zero the stored word is 0 whatever the image says.
        t.SetLdtrAttr(0, c.ldtrImage, c.valid);
        EXPECT_EQ(save.Ldtr.uAttrib, c.valid ? c.attrib : 0);
    }
    t.SetLdtrAttr(0, 0x00C09B0000000000, 0);
    EXPECT_EQ(save.Ldtr.uAttrib, 0u) << "an unusable segment has no attributes";
    EXPECT_EQ(t.GetLdtrValid(0), 0u);

    // The descriptor is rebuilt around the record's base and limit.
    DESCRIPTOR_INFO d = {};
    d.uBase = 0xAB345678;
    d.uLimitInBytes = 0xFFFFFFFF;
    // Base and limit must be filled in first, as the descriptor is built from them. With the
    // granularity bit set the byte limit 0xFFFFFFFF is stored in pages as 0xFFFFF, which gives
    // 0xABCF93345678FFFF.
    SvmSetSegAttrib(&d, 0xC93);
    EXPECT_EQ(d.Descr64[0], 0xABCF93345678FFFFu);
    EXPECT_EQ(d.bValid, 1u);
    EXPECT_EQ(SvmGetSegAttrib(&d), 0xC93u);
    d.uBase = 0;
    d.uLimitInBytes = 0x1234;
    SvmSetSegAttrib(&d, 0x093);
    EXPECT_EQ(d.Descr64[0], 0x0000930000001234u) << "byte granular";
}

TEST(RegsVTableChoice, TheHostVendorChoosesTheInstance)
{
    // MonState is shared with other tests, so the vendor is saved and put back. The loop uses only
    // non-fatal checks, so the restore is reached even after a mismatch.
    const u32 vendor = MonState.CpuFeatures.uVendorCode;
    struct Case {
        u32 vendor;
        RegsVTable* table;
    } cases[] = {{CPU_VENDOR_INTEL, &RegsVTableIntel}, {CPU_VENDOR_AMD, &RegsVTableAmd}, {CPU_VENDOR_UNKNOWN, &RegsVTableAmd}};
    for (const Case& c : cases) {
        MonState.CpuFeatures.uVendorCode = c.vendor;
        RegsVTableSelect();
        EXPECT_EQ(g_pRegsVTable, c.table) << c.vendor;
    }
    MonState.CpuFeatures.uVendorCode = vendor;
    g_pRegsVTable = nullptr;
}

} // namespace
