// Failed VT-x entries and activations end in the abort path with the
// message that names the failure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Core/HostLink/HostRet.h"
#include "Core/Vcpu/FpuState.h"
#include "support/TestHost.h"
#include "vtx/VtxVcpu.h"

namespace {

using namespace Mon;
using namespace VtxTest;
using Plat::VmxExit;

// Provokes one failure per run and checks that the guest run comes back aborted with the matching
// message. Each test builds VT-x with StartVtx, puts the guest in protected mode, scripts the
// simulated processor's exits and calls RunGuest. The failure is planted in the control words, in
// an exit step's callback, in the exit reason or in the VMCS memory, and has to come after
// StartVtx, which sets up what it damages.
class VtxFailT : public VtxVcpu {};

TEST_F(VtxFailT, ARefusedEntryAbortsWithTheInstructionThatFailed)
{
    struct Case {
        const char* name;
        std::function<void(VtxFailT&)> before;   // before the run
        // An empty script makes the first entry, a VMLAUNCH, the one that fails; one exit step
        // lets that entry succeed, and the step's change then meets the VMRESUME.
        std::vector<Plat::VmxExitStep> steps;
        const char* message;
        uint64_t error;                          // the VM-instruction error the VMCS holds
    };
    const Case cases[] = {
        {"VMLAUNCH with an entry control the processor does not offer",
         [](VtxFailT&) { g_Vtx.uEntryControls |= 0x80000000; }, {}, "PANIC@56.12", VMXERR_INVALID_CONTROL_FIELDS},
        {"VMRESUME after the host state was broken",
         nullptr,
         {VmxExit(VMX_EXIT_PREEMPTION_TIMER,
                  [](Plat::VmxGuestState& g) { Plat::VmcsPoke(g.vmcs, VMCS_HOST_CR0, 0); })},
         "PANIC@56.13", VMXERR_INVALID_HOST_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartVtx();
        GuestInProtectedMode();
        // Runs after StartVtx because the set-up computes the control words anew and would undo
        // the change.
        if (c.before)
            c.before(*this);
        Plat::VmxScriptReset();
        Plat::VmxScriptSetDelivery(VCPU, false);
        ScriptExits(c.steps, false);
        EventTest::Outcome out = RunGuest();
        EXPECT_TRUE(out.aborted);
        EXPECT_EQ(out.abortMessage, c.message);
        // VMfailValid leaves its error number in the current VMCS, so the field can still be read
        // after the abort.
        EXPECT_EQ(Plat::VmcsPeek(Vmcs(), VMCS_VM_INSTRUCTION_ERROR), c.error);
        // The abort path left the guest FPU state and VMX behind it.
        VcpuExecFlags[VCPU].uFlags = 0;
        VtxVcpuControls[VCPU] = {};
        g_FpuGuestStateLoaded[VCPU] = 1;
    }
}

TEST_F(VtxFailT, AnEntryWithInvalidGuestStateRunsTheChecksAndAborts)
{
    StartVtx();
    GuestInProtectedMode();
    // The guest's SS turns into a code segment behind the monitor's back.
    ScriptExits({VmxExit(VMX_EXIT_PREEMPTION_TIMER,
                         [](Plat::VmxGuestState& g) { g.seg[2].accessRights = 0x9B; })},
                false);
    EventTest::Outcome out = RunGuest();
    EXPECT_TRUE(out.aborted);
    // Bit 31 marks a failed entry and the low bits, 0x21 or 33, give the reason: invalid guest
    // state.
    EXPECT_EQ(out.abortMessage, "PANIC@56.14(0x80000021)");
    EXPECT_TRUE(log.Contains("[Abort] VMCS revision 0x13\n")) << log.Text();
    EXPECT_TRUE(log.Contains("[Abort] VMX abort indicator: 0x0\n"));
}

TEST_F(VtxFailT, AnExitWithoutAHandlerAbortsWithItsReason)
{
    StartVtx();
    GuestInProtectedMode();
    ScriptExits({VmxExit(3)}, false);
    EventTest::Outcome out = RunGuest();
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.abortMessage, "PANIC@56.14(0x3)");
    EXPECT_STREQ(VtxExitReasonName(3), "INIT signal");
    EXPECT_STREQ(VtxExitReasonName(0x80000021), "VM-entry failure (guest state)");
    // A reason without a name gives an empty string, not a null pointer.
    EXPECT_STREQ(VtxExitReasonName(56), "");
}

TEST_F(VtxFailT, AVmcsThatCannotBeMadeCurrentAgainAborts)
{
    StartVtx();
    GuestInProtectedMode();
    uint64_t vmcs = 0;
    TestHost::SetRequestHandler([&](uint32_t, uint32_t reason) {
        if (reason != HOST_RET_IRQ_REDIRECT)
            return;
        // Something damages the region while the VCPU is at the host.
        vmcs = Vmcs();
        // VMPTRLD compares the region's first 32 bits with the processor's revision identifier; a
        // mismatch makes the reload after the stay at the host fail.
        const uint32_t bad = 0x7777;
        std::memcpy(Plat::PhysMemPtr(vmcs >> 12), &bad, sizeof bad);
    });
    Plat::VmxExitStep interrupt = VmxExit(VMX_EXIT_EXTERNAL_INTERRUPT);
    interrupt.exitIntInfo = VMX_INT_INFO_VALID | 0x41;
    ScriptExits({interrupt}, false);
    EventTest::Outcome out = RunGuest();
    EXPECT_TRUE(out.aborted);
    char expected[64];
    std::snprintf(expected, sizeof expected, "PANIC@56.202(%x,%x)", static_cast<uint32_t>(vmcs), 0x1u);
    EXPECT_EQ(out.abortMessage, expected) << "VMfailInvalid: no VMCS is current to take the error";
    EXPECT_FALSE(Plat::VmxIsOn()) << "the abort path turned VMX off";
}

} // namespace
