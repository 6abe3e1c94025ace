// The tagged guest-TLB flushes: INVVPID of the VCPU's VPID in the narrowest
// form the processor offers, INVEPT for a VCPU on EPT, nothing while VMX is
// off on the host CPU; and the AMD-V pair.
#include <gtest/gtest.h>

#include "Core/Hvt/Ept.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Hvt/Svm/Vmcb.h"
#include "vtx/VtxVcpu.h"

namespace {

using namespace Mon;
using namespace VtxTest;

// Slot 3 with a stride of 32 VPIDs per slot gives 3 * 32 = 96 plus the VCPU index, so the expected
// VPID is never 0 and shows that the slot was applied.
constexpr uint16_t kSlot = 3;
constexpr uint16_t kVpid = kSlot * 32 + VCPU;

class VtxTlb : public VtxVcpu {
protected:
    // Can be called repeatedly in one test, since ActivateVtx resets the simulated VMX and the
    // VCPU's execution flags. The trace is cleared last, so the tests see just what follows
    // activation.
    void Activate(const Plat::VmxProfile* profile)
    {
        ActivateVtx({.profile = profile, .capability = kCapVtx | kCapNested, .taggedTlbSlot = kSlot});
        ASSERT_EQ(GuestTlbFlushOps, &VtxNestedPagingOps.Flush);
        Plat::VmxClearTrace();
    }

    // The INVEPT and INVVPID the flush executed, as {type, VPID or EPT
    // pointer, linear}.
    std::vector<std::vector<uint64_t>> Invalidations(Plat::VmxOp op)
    {
        std::vector<std::vector<uint64_t>> out;
        for (const Plat::VmxAccess& a : Plat::VmxTrace())
            if (a.op == op)
                out.push_back({a.operand, a.value, a.linear});
        return out;
    }
};

Plat::VmxProfile WithInvvpidTypes(uint64_t types)
{
    // INVVPID type n is advertised by bit 40 + n. Replacing bits 40 to 43 leaves the rest of the
    // recent profile as it was; types must fit in four bits or it would spill into its neighbours.
    Plat::VmxProfile p = Plat::kVmxProfileRecent;
    p.eptVpidCap = (p.eptVpidCap & ~(0xFull << 40)) | types << 40;
    return p;
}

TEST_F(VtxTlb, EachFlushUsesTheNarrowestInvvpidTheProcessorOffers)
{
    // 0x7 offers types 0, 1 and 2; 0x6 drops individual address (0); 0x4 leaves just all contexts
    // (2).
    const Plat::VmxProfile all = WithInvvpidTypes(0x7), single = WithInvvpidTypes(0x6),
                           global = WithInvvpidTypes(0x4);
    const struct Case {
        const char* name;
        const Plat::VmxProfile* profile;
        // The wider types take no address, and all contexts takes no VPID either, so the unused
        // operands are expected as 0.
        std::vector<uint64_t> flushAll, flushPage;   // {type, VPID, linear}
    } cases[] = {
        {"every type", &all, {1, kVpid, 0}, {0, kVpid, 0x7000}},
        {"no individual address", &single, {1, kVpid, 0}, {1, kVpid, 0}},
        {"all contexts only", &global, {2, 0, 0}, {2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Activate(c.profile);
        GuestTlbFlushOps->FlushAll();
        GuestTlbFlushOps->FlushPage(0x7000);
        // Comparing the whole list also pins the order and that each flush executes exactly one
        // INVVPID.
        EXPECT_EQ(Invalidations(Plat::VmxOp::Invvpid), (std::vector<std::vector<uint64_t>>{c.flushAll, c.flushPage}));
        for (const Plat::VmxAccess& a : Plat::VmxTrace())
            EXPECT_EQ(a.status, Plat::VMX_SUCCEED);
    }
}

TEST_F(VtxTlb, WithoutAnyInvvpidEachFlushSaysSoAndGoesOn)
{
    const Plat::VmxProfile none = WithInvvpidTypes(0);
    Activate(&none);
    // Counting starts here, so messages logged during activation are left out.
    const size_t before = log.Text().size();
    GuestTlbFlushOps->FlushAll();
    GuestTlbFlushOps->FlushPage(0x7000);
    EXPECT_TRUE(Invalidations(Plat::VmxOp::Invvpid).empty());
    size_t lines = 0;
    const std::string text = log.Text().substr(before);
    // Searching on from at + 1 steps past the match just found; one message per flush makes two.
    for (size_t at = text.find("No suitable INVVPID instruction supported on this CPU!!\n"); at != std::string::npos;
         at = text.find("No suitable INVVPID", at + 1))
        lines++;
    EXPECT_EQ(lines, 2u);
}

TEST_F(VtxTlb, AVcpuOnEptFlushesItsEptContextButInvalidatesPagesByVpid)
{
    Plat::VmxProfile allContexts = Plat::kVmxProfileRecent;
    allContexts.eptVpidCap &= ~VMX_CAP_INVEPT_SINGLE_CONTEXT;
    for (const Plat::VmxProfile* profile : {&Plat::kVmxProfileRecent, static_cast<const Plat::VmxProfile*>(&allContexts)}) {
        Activate(profile);
        // Must come after Activate, which clears the VCPU's execution flags.
        VcpuExecFlags[VCPU].uFlags = VcpuExecFlags[VCPU].uFlags | VCPU_EXEC_EPT;
        GuestTlbFlushOps->FlushAll();
        GuestTlbFlushOps->FlushPage(0x7000);
        const uint64_t type = profile == &allContexts ? VMX_INV_ALL_CONTEXT : VMX_INV_SINGLE_CONTEXT;
        // One entry for two flushes: FlushAll issues the INVEPT, and FlushPage adds none.
        EXPECT_EQ(Invalidations(Plat::VmxOp::Invept), (std::vector<std::vector<uint64_t>>{{type, EptPointer(), 0}}));
        EXPECT_EQ(Invalidations(Plat::VmxOp::Invvpid), (std::vector<std::vector<uint64_t>>{{0, kVpid, 0x7000}}));
    }
}

TEST_F(VtxTlb, WhileVmxIsOffOnTheHostCpuThereIsNothingToFlush)
{
    Activate(&Plat::kVmxProfileRecent);
    Run([] { VtxFree(); });
    EXPECT_FALSE(Plat::VmxIsOn());
    EXPECT_EQ(VtxIsVmxOnThisCpu(), 0u);
    GuestTlbFlushOps->FlushAll();
    GuestTlbFlushOps->FlushPage(0x7000);
    // The one VMCLEAR comes from VtxFree; the flushes added nothing. The size is tested first, so
    // element 0 is not read from an empty trace.
    EXPECT_TRUE(Plat::VmxTrace().size() == 1 && Plat::VmxTrace()[0].op == Plat::VmxOp::Vmclear);
}

TEST_F(VtxTlb, AnAmdGuestFlushesAtItsNextVmrun)
{
    VMCB vmcb{};
    Saved<VMCB*> saved(g_apVmcb[VCPU]);
    g_apVmcb[VCPU] = &vmcb;
    // Called directly, as this test activates no VT-x. The flush is just a request left in the
    // VMCB, which the processor acts on at VMRUN.
    SvmGuestTlbFlushOps.FlushAll();
    EXPECT_EQ(vmcb.Ctrl.uTlbControl, SVM_TLB_CONTROL_FLUSH_GUEST);
    Plat::InvlpgaClearTrace();
    SvmGuestTlbFlushOps.FlushPage(0x7000);
    EXPECT_TRUE(Plat::InvlpgaTrace().empty()) << "AMD-V is not on for this host CPU";
}

} // namespace
