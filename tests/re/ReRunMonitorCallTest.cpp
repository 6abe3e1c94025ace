// The stubs that hand a whole instruction to the monitor: VMCALL with the
// KVM hypercall interface on, the crash routine's MOV EAX, CR0 in a guest
// of the crash-probed family and a kernel's address-space switch, run by the guest processor alone, by
// the emulator alone and from the translation cache, also with a host
// interrupt in front of each instruction of these stubs.
#include "re/ReRun.h"

#include "Core/Guest/Kvm.h"
#include "Core/Paging/GuestPagingModes.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

extern "C" const uint8_t GuestTranslatedMonitorCalls[], GuestTranslatedMonitorCallsEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

constexpr u32 kPd = u32(kData32) + 0x1000, kBlock = u32(kData32) + 0x100, kThread = u32(kData32) + 0x200;
constexpr u64 kPcr = 0xFFDFF000, kPcrPage = kData32 + 0x4000;
const std::vector<Check> kMonitorCallChecks = {
    {51, u32(5 * -1000 + 2)}, {52, 3 * u32(CR0_PROTECTED)}, {53, 2 * (3 * kPd + kBlock + kThread)}};

class ReRunMonitorCalls : public ReRunT {
protected:
    ReRunMonitorCalls()
    {
        program_ = GuestTranslatedMonitorCalls;
        programEnd_ = GuestTranslatedMonitorCallsEnd;
        g_Kvm.bEnabled = 1;
        MonState.Param.iOsType = 8 << 8;
        // The guest's page directory and tables, and its processor block.
        for (u32 i = 1; i <= 4; i++)
            dataPages_.push_back(kData32 + i * PAGE_SIZE);
    }
    void OnStart() override { SetGuestPagingMode(VCPU); }
    // Translated code reaches the processor block where the guest maps it
    // (guest RAM is mapped as it is).
    void BeforeEntry() override { MapPage(kPcr, HostPage(kPcrPage)); }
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
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_SWCTX2, RE_STAT_ROLL), 4u);
    EXPECT_GT(Counter(RE_SPROTO_TYPE_BSOD, RE_STAT_PLACED), 0u);
    EXPECT_TRUE(log.Contains("BSOD Detected"));
}

TEST_F(ReRunMonitorCalls, AHostInterruptAtEachBoundaryOfTheMonitorCallStubs)
{
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks, kMonitorCallChecks);
    LogCapture log;
    RollEveryBoundary(true, {RE_SPROTO_TYPE_VMCALL, RE_SPROTO_TYPE_BSOD, RE_SPROTO_TYPE_SWCTX2}, reference);
}

} // namespace
