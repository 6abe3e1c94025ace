// Guest entry under VT-x on the simulated VMX: the first start builds the
// VMCS, entries launch and resume around stays at the host, pending events
// reach the entry, a failed entry ends as it must, and every exit comes
// back on the same stack.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "Core/Paging/Cr3Cache.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonitorMisc.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Emulation/Cpu-64/Apic.h"
#include "support/TestLapic.h"
#include "support/TestHost.h"
#include "vtx/VtxVcpu.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonitorOpenState.h"

namespace {

using namespace Mon;
using namespace VtxTest;
using Plat::VmxExit;

class VtxStartT : public VtxVcpu {
protected:
    // The guest runs its script; the run ends when the guest leaves
    // protected mode, and these are the entries it made.
    std::vector<Plat::VmxEntryRecord> RunScript(const std::vector<Plat::VmxExitStep>& steps)
    {
        ScriptExits(steps);
        EventTest::Outcome out = RunGuest();
        EXPECT_TRUE(out.restarted) << out.abortMessage << "\n" << log.Text();
        return Plat::VmxEntries(VCPU);
    }

    // A host interrupt that is not the monitor's IPI: the VCPU takes it to
    // the host and comes back.
    static Plat::VmxExitStep HostInterruptExit(uint8_t vector)
    {
        Plat::VmxExitStep s = VmxExit(VMX_EXIT_EXTERNAL_INTERRUPT);
        s.exitIntInfo = VMX_INT_INFO_VALID | vector;
        return s;
    }
};

TEST_F(VtxStartT, EntriesLaunchAfterEachStayAtTheHostAndResumeOtherwise)
{
    StartVtx();
    GuestInProtectedMode();
    std::vector<uint32_t> hostCpus;
    std::vector<bool> vmxOnAtHost;
    TestHost::SetRequestHandler([&](uint32_t, uint32_t reason) {
        if (reason != HOST_RET_IRQ_REDIRECT)
            return;
        vmxOnAtHost.push_back(Plat::VmxIsOn());
        // The host runs the VCPU on another processor next time.
        hostCpus.push_back(2);
        SetHostCpu(2);
    });
    auto entries = RunScript({VmxExit(VMX_EXIT_PREEMPTION_TIMER), HostInterruptExit(0x41),
                              VmxExit(VMX_EXIT_PREEMPTION_TIMER)});
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(Plat::VmxEntryCount(VCPU), 4u);
    EXPECT_FALSE(entries[0].resume);
    EXPECT_TRUE(entries[1].resume);
    EXPECT_FALSE(entries[2].resume) << "the VMCS was cleared for the stay at the host";
    EXPECT_TRUE(entries[3].resume);
    EXPECT_EQ(vmxOnAtHost, std::vector<bool>{false}) << "VMX is off whenever the host runs";
    EXPECT_EQ(hostCpus.size(), 1u);
    for (const auto& e : entries)
        EXPECT_EQ(e.vmcs, entries[0].vmcs) << "the same VMCS, reloaded";
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].uLaunch, 2u);
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].uResume, 2u);
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].uAllocCpu, 2u);
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auHostInterrupt[0x41], 1u);
    EXPECT_EQ(g_Vtx.auVmxonRegion[0], 0u);
    EXPECT_EQ(g_Vtx.auVmxonRegion[2], 0u) << "VMX left off when VT-x ended";
    EXPECT_EQ(Vmcs(), 0u) << "the next VT-x start builds a new VMCS";
    EXPECT_FALSE(VcpuExecFlags[VCPU].uFlags & (VCPU_EXEC_VTX | VCPU_EXEC_VMCS_LAUNCHED | VCPU_EXEC_VTX_STARTED));
}

TEST_F(VtxStartT, EachHostCpuTurnsVmxOnWithItsOwnRegion)
{
    StartVtx();
    GuestInProtectedMode();
    TestHost::SetRequestHandler([&](uint32_t, uint32_t reason) {
        if (reason == HOST_RET_IRQ_REDIRECT)
            SetHostCpu(1);
    });
    Plat::VmxClearTrace();
    RunScript({HostInterruptExit(0x41)});
    std::vector<uint64_t> regions;
    for (const Plat::VmxAccess& a : Plat::VmxTrace())
        if (a.op == Plat::VmxOp::Vmptrld)
            regions.push_back(a.operand);
    // VMXON itself is not traced; its region is the one the VMPTRLDs ran
    // under, and the revision word it holds.
    EXPECT_EQ(regions.size(), 2u);
    for (uint32_t c : {0u, 1u}) {
        uint32_t revision = 0;
        std::memcpy(&revision, Plat::PhysMemPtr(VmxonRegionPa(c) >> 12), sizeof revision);
        EXPECT_EQ(revision, Plat::VMCS_REVISION_ID) << "host CPU " << c;
    }
    EXPECT_TRUE(Plat::CurrentCpu().cr[4] & CR4_VMXE);
    EXPECT_TRUE(g_apMonContext[VCPU]->uCr4 & CR4_VMXE) << "the world switch keeps CR4.VMXE";
}

TEST_F(VtxStartT, TheVmcsHoldsWhatTheSetUpWrote)
{
    StartVtx({.capability = kCapVtx | kCapNested, .taggedTlbSlot = 3});
    GuestInProtectedMode();
    auto entries = RunScript({});
    ASSERT_FALSE(entries.empty());
    const Plat::VmxEntryRecord& e = entries[0];

    EXPECT_EQ(e.Field(VMCS_PIN_BASED_CONTROLS), g_Vtx.uPinControls);
    EXPECT_EQ(e.Field(VMCS_PROC_BASED_CONTROLS), g_Vtx.uProcControls & ~VMX_PROC_TPR_SHADOW)
        << "TPR shadowing waits for the APIC virtualisation";
    EXPECT_EQ(e.Field(VMCS_PROC_BASED_CONTROLS2), g_Vtx.uProc2Controls & ~(VMX_PROC2_APIC_ACCESS | VMX_PROC2_X2APIC));
    EXPECT_EQ(e.Field(VMCS_EXIT_CONTROLS), g_Vtx.uExitControls);
    EXPECT_EQ(e.Field(VMCS_EXCEPTION_BITMAP), 0x26003u) << "#DE, #DB, #GP, #PF, #AC";
    EXPECT_EQ(e.Field(VMCS_IO_BITMAP_A), g_HvtIopmPhyPages[0] << 12);
    EXPECT_EQ(e.Field(VMCS_IO_BITMAP_B), (g_HvtIopmPhyPages[0] << 12) + 0x1000);
    EXPECT_EQ(e.Field(VMCS_MSR_BITMAP), MsrBitmapPa());
    EXPECT_EQ(e.Field(VMCS_CR0_GUEST_HOST_MASK), ~0xAull) << "MP and TS are the guest's";
    EXPECT_EQ(e.Field(VMCS_CR4_GUEST_HOST_MASK), ~0ull);
    EXPECT_EQ(e.Field(VMCS_CR0_READ_SHADOW), R().cr0 | CR0_ET | CR0_NE);
    EXPECT_EQ(e.Field(VMCS_GUEST_CR0), R().cr0 | CR0_ET | CR0_NE | CR0_PG | CR0_WP);
    EXPECT_EQ(e.Field(VMCS_CR4_READ_SHADOW), 0u);
    EXPECT_EQ(e.Field(VMCS_GUEST_CR4), CR4_VMXE | CR4_PAE | CR4_PCE);
    EXPECT_EQ(e.Field(VMCS_VPID), 3u * 32 + VCPU);
    EXPECT_EQ(e.Field(VMCS_GUEST_VMCS_LINK_PTR), ~0ull);
    EXPECT_EQ(e.Field(VMCS_CR3_TARGET_COUNT), 0u);
    EXPECT_EQ(e.Field(VMCS_GUEST_TR_AR), 0x8Bu) << "a TR never loaded enters as a busy TSS";
    EXPECT_EQ(e.Field(VMCS_GUEST_RIP), 0x401000u);
    EXPECT_EQ(e.Field(VMCS_HOST_RIP), reinterpret_cast<uint64_t>(&VtxExitEntry));
    EXPECT_EQ(e.Field(VMCS_HOST_RSP), MonitorStackTop() - 0x40);
    EXPECT_EQ(e.Field(VMCS_HOST_CS_SEL), 0xFF60u);
    EXPECT_EQ(e.Field(VMCS_HOST_SS_SEL), 0xFF68u);
    EXPECT_EQ(e.Field(VMCS_HOST_TR_SEL), 0xFF78u);

    // Everything intercepted but the SYSENTER MSRs and the segment bases.
    const uint8_t* bitmap = MsrBitmap();
    auto intercepted = [&](uint32_t msr, bool write) {
        const uint32_t offset = (msr >= 0xC0000000 ? 0x400 : 0) + (write ? 0x800 : 0);
        const uint32_t bit = msr & 0x1FFF;
        return (bitmap[offset + bit / 8] >> (bit % 8)) & 1;
    };
    const std::set<uint32_t> passed = {0x174, 0x175, 0x176, 0xC0000100, 0xC0000101, 0xC0000102};
    for (uint32_t msr : {0x10u, 0x174u, 0x175u, 0x176u, 0x277u, 0xC0000080u, 0xC0000100u, 0xC0000101u,
                         0xC0000102u, 0xC0000103u}) {
        EXPECT_EQ(intercepted(msr, false), passed.count(msr) ? 0 : 1) << std::hex << msr;
        EXPECT_EQ(intercepted(msr, true), passed.count(msr) ? 0 : 1) << std::hex << msr;
    }
}

// The CR3 cache's own records become the CR3-target list at the next entry:
// the shadow CR3 of each filled entry, all ones for an empty one.
TEST_F(VtxStartT, TheCr3CacheFillsTheCr3TargetList)
{
    StartVtx();
    GuestInProtectedMode();
    ASSERT_EQ(Cr3CacheEntries(), 4u) << "the profile offers four CR3-target values";
    Cr3CacheEnable();
    Cr3CacheRecord* r = Cr3CacheRecordOf(VCPU);
    ASSERT_NE(r, nullptr);
    // Filled while the VCPU is at the host, after start-up emptied them.
    TestHost::SetRequestHandler([&](uint32_t, uint32_t reason) {
        if (reason != HOST_RET_IRQ_REDIRECT)
            return;
        r->aEntries[0] = {0x5000, 0x11000};
        r->aEntries[2] = {0x7000, 0x33000};
        r->aEntries[3] = {0x9001, 0x44000};   // emptied by a write to its table
        r->uChanged = 1;
    });
    auto entries = RunScript({HostInterruptExit(0x31)});
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].Field(VMCS_CR3_TARGET_COUNT), 4u);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(entries[0].Field(VmcsCr3TargetValue(i)), ~0ull) << "emptied at start-up: " << i;
    const uint64_t expect[4] = {0x11000, ~0ull, 0x33000, ~0ull};
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(entries[1].Field(VmcsCr3TargetValue(i)), expect[i]) << i;
    // The end of VT-x frees the shadow roots and empties the cache with
    // them: the next start writes the targets again.
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_NE(r->aEntries[i].uGuestCr3 & CR3_CACHE_ENTRY_EMPTY, 0u) << i;
    EXPECT_EQ(r->uChanged, 1u);
}

TEST_F(VtxStartT, TheExceptionBitmapFollowsTheGuest)
{
    const struct {
        int32_t osType;
        uint32_t compat;
        uint32_t kvm;
        uint32_t bitmap;
    } cases[] = {
        {0x90A, 0, 0, 0x26003}, {0x90A, 2, 0, 0x24003}, {0x801, 2, 0, 0x26043},
        {0x8FF, 0, 0, 0x26043}, {0x805, 2, 0, 0x24003}, {0x90A, 2, 1, 0x24043},
    };
    StartVtx();
    Saved<KvmState> kvm(g_Kvm);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.osType << " compat " << c.compat << " kvm " << c.kvm);
        MonState.Param.iOsType = c.osType;
        MonState.Param.uVmCompatLevel = c.compat;
        g_Kvm.bEnabled = c.kvm;
        GuestInProtectedMode();
        Plat::VmxScriptReset();
        Plat::VmxScriptSetDelivery(VCPU, false);
        auto entries = RunScript({});
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].Field(VMCS_EXCEPTION_BITMAP), c.bitmap);
        EXPECT_FALSE(entries[0].resume) << "every VT-x start builds its VMCS afresh";
    }
}

TEST_F(VtxStartT, APendingInterruptReachesTheEntryAndAnInterruptedOneComesBack)
{
    TestLapic::StartUp(VCPU + 1);
    StartVtx();
    GuestInProtectedMode();
    g_pRegsVTable->SetRflags(VCPU, 0x202);
    APICAcceptInterrupt(VCPU, 0x51, APIC_TRIGGER_EDGE, APIC_SOURCE_IPI);

    // The first stay ends while the interrupt was being delivered; the next
    // one while the guest's INT 0x80 (2 bytes) was.
    Plat::VmxExitStep interrupted = VmxExit(VMX_EXIT_PREEMPTION_TIMER);
    interrupted.idtVectoringInfo = VMX_INT_INFO_VALID | 0x51;
    Plat::VmxExitStep software = VmxExit(VMX_EXIT_PREEMPTION_TIMER);
    software.idtVectoringInfo = VMX_INT_INFO_VALID | 0x480;
    software.instructionLength = 2;
    auto entries = RunScript({interrupted, software});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].injected, VMX_INT_INFO_VALID | 0x51) << "the APIC's vector, at VMLAUNCH";
    EXPECT_FALSE(entries[0].resume);
    EXPECT_EQ(entries[1].injected, VMX_INT_INFO_VALID | 0x51) << "delivered again";
    EXPECT_TRUE(entries[1].resume);
    EXPECT_EQ(entries[2].injected, VMX_INT_INFO_VALID | 0x480);
    EXPECT_EQ(entries[2].Field(VMCS_ENTRY_INSTRUCTION_LENGTH), 2u);
    EXPECT_EQ(g_Lapic[VCPU].Registers.ISR[0x51 / 32], 1u << (0x51 % 32)) << "acknowledged once";
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auGuestInterrupt[0x51], 1u);
    TestLapic::Clear();
}

TEST_F(VtxStartT, AMonitorCallCompletesInTheGuest)
{
    StartVtx();
    GuestInProtectedMode();
    // VMCALL_WRITE_CR3_OLD with the new CR3 in RBX, at CPL 0.
    Plat::VmxExitStep call = VmxExit(VMX_EXIT_VMCALL, [](Plat::VmxGuestState& g) {
        g.regs.rax = 1;
        g.regs.rbx = 0x9000;
    });
    auto entries = RunScript({call});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].Field(VMCS_GUEST_RIP), 0x401003u) << "past the 3-byte VMCALL";
    EXPECT_EQ(entries[1].injected, 0u);
    EXPECT_EQ(VmcsRegCache[VCPU].aCr[REGS_CACHE_CR3], 0x9000u);
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auCrWrite[3], 1u);
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auExitReason[VMX_EXIT_VMCALL], 1u);
}

TEST_F(VtxStartT, AnUnknownMonitorCallComesBackAsAnInvalidOpcode)
{
    StartVtx();
    GuestInProtectedMode();
    Plat::VmxExitStep call = VmxExit(VMX_EXIT_VMCALL, [](Plat::VmxGuestState& g) { g.regs.rax = 3; });
    auto entries = RunScript({call});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].injected, VMX_INT_INFO_VALID | 0x300 | VEC_UD) << "a hardware exception";
    EXPECT_EQ(entries[1].Field(VMCS_GUEST_RIP), 0x401000u) << "delivered at the VMCALL itself";
    EXPECT_TRUE(log.Contains("Unknown VMCALL #3"));
}

TEST_F(VtxStartT, AThousandExitsLeaveTheMonitorStackWhereItBegan)
{
    StartVtx();
    GuestInProtectedMode();
    std::vector<uintptr_t> depth;
    std::vector<Plat::VmxExitStep> steps;
    for (int i = 0; i < 1000; i++) {
        // Alternate a plain exit with a monitor call that raises #UD, whose
        // injection re-enters through a different path.
        steps.push_back(VmxExit(i % 2 ? VMX_EXIT_VMCALL : VMX_EXIT_PREEMPTION_TIMER, [&](Plat::VmxGuestState& g) {
            volatile int here = 0;
            depth.push_back(reinterpret_cast<uintptr_t>(&here));
            g.regs.rax = 0;
        }));
    }
    auto entries = RunScript(steps);
    EXPECT_EQ(Plat::VmxEntryCount(VCPU), 1001u);
    ASSERT_EQ(depth.size(), 1000u);
    // Entries from the timer path and from the injection path each stand on
    // the same stack depth every time; the first one came from the run loop.
    std::set<uintptr_t> timerDepths, callDepths;
    for (size_t i = 1; i < depth.size(); i++)
        (i % 2 ? timerDepths : callDepths).insert(depth[i]);
    EXPECT_EQ(timerDepths.size(), 1u);
    EXPECT_EQ(callDepths.size(), 1u);
    const uintptr_t top = MonitorStackTop();
    for (size_t i = 1; i < depth.size(); i++)
        EXPECT_LT(top - depth[i], 0x3000u) << "on the monitor stack";
}

} // namespace

namespace {

using namespace Mon;
using namespace VtxTest;

class VtxApicMode : public VtxVcpu {};

// The guest's APIC base write that enters or leaves x2APIC mode reaches the
// VMCS of a VCPU under VT-x with a TPR shadow: virtual x2APIC mode follows.
TEST_F(VtxApicMode, AnX2ApicModeChangeReachesTheVmcs)
{
    ActivateVtx();
    // The controls the set-up chose, with virtual x2APIC mode among them
    // (no entry follows, so the capability profile does not need it).
    g_Vtx.uProcControls |= VMX_PROC_TPR_SHADOW;
    g_Vtx.uProc2Controls |= VMX_PROC2_X2APIC;
    MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
    MonState.Param.bX2ApicEnable = 1;
    g_Lapic[VCPU].APICMSR = APIC_DEFAULT_BASE | APIC_BASE_ENABLE;
    EventTest::Outcome out = Run([] {
        VtxEnableApicVirtualization(VCPU);
        APICWriteBaseMsr(VCPU, APIC_DEFAULT_BASE | APIC_BASE_ENABLE | APIC_BASE_X2APIC);
    });
    ASSERT_FALSE(out.aborted) << out.abortMessage;
    EXPECT_TRUE(VtxVcpuControls[VCPU].uProc2Controls & VMX_PROC2_X2APIC);
    EXPECT_TRUE(Field(VMCS_PROC_BASED_CONTROLS2) & VMX_PROC2_X2APIC);

    // x2APIC mode is left through the disabled state.
    out = Run([] { APICWriteBaseMsr(VCPU, APIC_DEFAULT_BASE); });
    ASSERT_FALSE(out.aborted) << out.abortMessage;
    EXPECT_FALSE(Field(VMCS_PROC_BASED_CONTROLS2) & VMX_PROC2_X2APIC);
}

} // namespace
