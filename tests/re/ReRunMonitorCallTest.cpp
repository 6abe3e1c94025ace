// The stubs that hand a whole instruction to the monitor: VMCALL with the
// KVM hypercall interface on, and the crash routine's MOV EAX, CR0 in a
// guest of the crash-probed family, run by the guest processor alone, by
// the emulator alone and from the translation cache, also with a host
// interrupt in front of each instruction of these stubs.
#include "re/ReRun.h"

#include "Core/Guest/Kvm.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

extern "C" const uint8_t GuestTranslatedMonitorCalls[], GuestTranslatedMonitorCallsEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

const std::vector<Check> kMonitorCallChecks = {{51, u32(5 * -1000 + 2)}, {52, 3 * u32(CR0_PROTECTED)}};

class ReRunMonitorCalls : public ReRunT {
protected:
    ReRunMonitorCalls()
    {
        program_ = GuestTranslatedMonitorCalls;
        programEnd_ = GuestTranslatedMonitorCallsEnd;
        g_Kvm.bEnabled = 1;
        MonState.Param.iOsType = 8 << 8;
    }
    // The processor alone answers VMCALL as the hypervisor does for a call
    // it does not serve.
    bool ProcessorInstruction(Plat::GuestCpuState& s, const Plat::GuestStop& st) override
    {
        if (st.insn != Plat::GuestInsn::Vmcall)
            return false;
        s.gpr[Plat::GPR_RAX] = u32(-1000);
        return true;
    }
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }

    Saved<KvmState> kvm_{g_Kvm};
};

TEST_F(ReRunMonitorCalls, HypercallsAndTheCrashProbeEndAsTheProcessorAndTheEmulatorDo)
{
    const Outcome onProcessor = OnProcessor(true);
    EXPECT_EQ(onProcessor.checks, kMonitorCallChecks);
    const Outcome emulated = Emulated(true);
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    LogCapture log;
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated against the processor");
    // Each VMCALL is served at its stub's exit; each crash probe dumps
    // once and its MOV is emulated.
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_VMCALL, RE_STAT_ROLL), 5u);
    EXPECT_GT(Counter(RE_SPROTO_TYPE_BSOD, RE_STAT_PLACED), 0u);
    EXPECT_TRUE(log.Contains("BSOD Detected"));
}

TEST_F(ReRunMonitorCalls, AHostInterruptAtEachBoundaryOfTheMonitorCallStubs)
{
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks, kMonitorCallChecks);
    LogCapture log;
    RollEveryBoundary(true, {RE_SPROTO_TYPE_VMCALL, RE_SPROTO_TYPE_BSOD}, reference);
}

} // namespace
