// Fast system calls under the translator: a kernel-like program goes
// between CPL 0 and CPL 3 by SYSEXIT and SYSENTER, run by the guest
// processor alone (which carries them out as the processor manual has
// them), by the emulator alone and translated, where the guest's
// instructions are the host's fast-call instruction in the cache and reach
// the gate handler. Three hosts: one that takes system calls by SYSENTER
// (every SYSENTER and SYSEXIT reaches the gate); one that takes them by
// SYSCALL, which destroys ECX: only the SYSEXITs after the known sequence,
// which says where ECX is, reach the gate, the others and every SYSENTER
// are emulated; and a SYSENTER host whose CPL 3 already uses SYSCALL, so
// that the user's SYSENTER is emulated with a warning. The runs through
// the gates take each fast call through the gate's own code on the first
// two hosts.
#include "re/ReRun.h"
#include "Core/HostCpu.h"
#include "Core/HostCpuState.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/DescrTab/DescrTabState.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Cpuid.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

extern "C" const uint8_t GuestTranslatedSysctl[], GuestTranslatedSysctlEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

// Worked out by hand from the program: the selectors, stacks and IF that
// SYSENTER and SYSEXIT give each side.
const std::vector<Check> kSysctlChecks = {{41, 3151894405u}, {42, 2056684548u}};

struct SysctlHost {
    const char* name;
    CpuVendor vendor;
    u8 cpl3;            // registered for CPL 3 before the runs
    u32 gates;          // guest instructions that reach the gate
    const char* logged;
};

class ReRunSysctl : public ReRunT, public ::testing::WithParamInterface<SysctlHost> {
protected:
    ReRunSysctl()
    {
        program_ = GuestTranslatedSysctl;
        programEnd_ = GuestTranslatedSysctlEnd;
    }
    // The host's fast system calls as the first start leaves them, and the
    // registration the case begins with.
    void UseHost()
    {
        CPU_FEATURES_INFO& f = MonState.CpuFeatures;
        f.uVendorCode = GetParam().vendor;
        f.uLeaf1Edx = CPUID1_EDX_SEP;
        f.uExtEdx = CPUIDX_EDX_SYSCALL | CPUIDX_EDX_LM;
        f.Masks.uExtEdxMask = f.uExtEdx;
        MonState.Param.uSysenterMode = 2;
        bReSysctlOpt = 0;
        // The flat descriptors SYSENTER and SYSEXIT load, as at first start.
        InitSysctlDescriptors();
        FastSysctlInit();
        std::memset(g_FastSysPatched, 0, sizeof g_FastSysPatched);
        g_FastSysctl.auRegistered[3] = GetParam().cpl3;
    }

    Saved<CPU_FEATURES_INFO> features_{MonState.CpuFeatures};
    Saved<SYSCTL_PATCHED[FAST_SYSCTL_CELLS]> cells_{g_FastSysPatched};
    Saved<FastSysctlEntry[FAST_SYSCTL_ENTRIES]> table_{g_FastSysctlTable};
    Saved<u32> opt_{bReSysctlOpt};
    // The processor's SYSENTER MSRs, which the program writes in the run
    // by the processor alone.
    struct Msrs {
        u64 v[3];
        Msrs() { for (u32 i = 0; i < 3; i++) v[i] = Plat::ReadMsr(0x174 + i); }
        ~Msrs() { for (u32 i = 0; i < 3; i++) Plat::WriteMsr(0x174 + i, v[i]); }
    } msrs_;
};

TEST_P(ReRunSysctl, RoundTripsEndAsTheProcessorAndTheEmulatorDo)
{
    const SysctlHost& h = GetParam();
    const Outcome onProcessor = OnProcessor(true);
    ASSERT_EQ(onProcessor.checks, kSysctlChecks);
    UseHost();
    const Outcome emulated = Emulated(true);
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    UseHost();
    LogCapture log;
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated against the processor");
    EXPECT_EQ(gates_, h.gates);
    if (h.logged)
        EXPECT_TRUE(log.Contains(h.logged)) << h.logged;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ReRunSysctl,
    ::testing::Values(SysctlHost{"sysenter", CPU_VENDOR_INTEL, 0, 14, nullptr},
                      SysctlHost{"syscall", CPU_VENDOR_AMD, 0, 6, nullptr},
                      SysctlHost{"sysenter_cpl3_syscall", CPU_VENDOR_INTEL, SYSCTL_SYSCALL, 7,
                                 "Warning: SYSENTER (0x34!=0x05) registration failed for cpl=3, it will be emulated"}),
    [](const ::testing::TestParamInfo<SysctlHost>& i) { return std::string(i.param.name); });

// The same round trips with every fast call through the monitor's own
// gate: this thread's processor carries the host's SYSENTER or SYSCALL out
// through the MSRs the VCPU's images give it; the gate's assembly builds
// the trap frame on the VCPU's monitor stack and calls the handler, whose
// exit code picks the exit table's path, and that path's IRETQ into guest
// code hands the run its next state. The frame's RIP is whatever the
// processor left: nothing on a SYSENTER, the cache's address past the
// SYSCALL on an AMD host, where the SYSEXIT's ECX is found from the guest's
// bytes before the guest's SYSEXIT. As in Gate, the VCPU is not marked as
// running translated code, so the handler goes on through the short
// restart path, whose entry is at the guest's own RIP.
class ReRunSysctlGates : public ReRunSysctl {
protected:
    static constexpr u32 kMonStack = 0x4000;
    // The handler's calls run below the VCPU's 16 KB stack, whatever a
    // sanitizer adds to their frames.
    static constexpr u32 kStackBytes = 1u << 20;
    static constexpr u64 kFlatData = 0x00CFF3000000FFFFull;     // DPL 3

    void SetUp() override
    {
        ReRunSysctl::SetUp();
        stack_.assign(kStackBytes, 0);
        TestHost::ProvideBuffer(MONITOR_STACK_MEMORY, VCPU, stack_.data() + kStackBytes - kMonStack, kMonStack);
        // The selectors the gate and its exit path load: the monitor's data
        // segment, and the data and share-record selectors translated code
        // runs with. The per-VCPU selector's empty slot gives GS the
        // thread's GS base, which reaches the VCPU's shared record.
        gdt_.assign(0x10000 / 8, 0);
        for (u16 sel : {u16(0x10), RE_DATA_SELECTOR, u16(FAST_SYSCTL_CS + 8)})
            gdt_[sel / 8] = kFlatData;
        tables_ = std::make_unique<DESCR_TAB_STATE>();
        Plat::SetCpuidProfile(GetParam().vendor == CPU_VENDOR_AMD ? &Plat::kCpuidProfileAmd : &Plat::kCpuidProfileIntel);
    }
    void TearDown() override
    {
        Plat::SetCpuidProfile(profile_);
        TestHost::ProvideBuffer(MONITOR_STACK_MEMORY, VCPU, nullptr, 0);
        ReRunSysctl::TearDown();
    }

    // The monitor's tables and the MSRs as the host MSR switch loads them
    // before guest code runs.
    void LoadMonitorContext()
    {
        Plat::SimCpu& cpu = Plat::CurrentCpu();
        cpu.gdtr.base = (u64)(uptr)gdt_.data();
        cpu.gdtr.limit = 0xFFFF;
        const SysctlMsrImages& img = g_FastSysctl.aImages[VCPU];
        const HOST_MSR_SWITCH& sw = MonState.Vcpu[VCPU].MsrState.Switch;
        Plat::WriteMsr(0x174, img.uSysenterCs);
        Plat::WriteMsr(0x175, img.uSysenterEsp);
        Plat::WriteMsr(0x176, img.uSysenterEip);
        Plat::WriteMsr(0xC0000081, sw.uMonStar);
        Plat::WriteMsr(0xC0000083, sw.uMonCstar);
        Plat::WriteMsr(0xC0000084, sw.uMonFmask);
        Plat::WriteMsr(0xC0000080, efer_.v | (sw.uMonCstar ? 1 : 0));
    }

    void FastCall(const Plat::TranslatedExit& e, u64, u32 cplAfter) override
    {
        VCPU_MONITOR_STATE& vs = MonState.Vcpu[VCPU];
        vs.uGuestCodeExecMode = (vs.uGuestCodeExecMode & ~CPU_MODE_MASK) | cplAfter;
        // No segment of the guest lives in monitor tables here: the run's
        // own stays load them.
        vs.SregMod.uEmulateMask = vs.SregMod.uNativeMask = 0;
        LoadMonitorContext();
        Plat::GuestState at;
        at.vcpu = VCPU;
        Plat::GuestTranslatedStore(lastStay_, &at);
        // The general registers live in the frame the gate builds.
        GuestSwitchStack* own = vs.pGuestFrame;
        vs.pGuestFrame = reinterpret_cast<GuestSwitchStack*>(GetVcpuMonStackTop(VCPU, 0) - sizeof(GuestSwitchStack));
        // That table is the VCPU's current monitor GDT too while the gate
        // runs, where the entry stage puts the segments it keeps there
        // (none here).
        tables_->aMonTables[vs.uMonGdtIndex].pGdt = gdt_.data();
        g_apDescrTabState[VCPU] = tables_.get();
        Plat::GuestState next;
        const Raised out = Catch([&] { ASSERT_TRUE(Plat::GuestFastCallThroughMonitor(at, e, &next)); });
        g_apDescrTabState[VCPU] = nullptr;
        vs.pGuestFrame = own;
        ASSERT_FALSE(out.raised) << "vector " << out.vector;
        const Plat::GuestRegs& g = next.regs;
        const u64 gpr[8] = {g.rax, g.rcx, g.rdx, g.rbx, next.rsp, g.rbp, g.rsi, g.rdi};
        for (u32 n = 0; n < 8; n++)
            if (n != 4)
                env.Gpr(n) = (u32)gpr[n];
        R().rsp = (u32)next.rsp;
        R().rip = (u32)next.rip;
        paths_.push_back(next.path);
        last_ = next;
        vs.uModeCheckReq = 0;
        gates_++;
    }

    std::vector<u8> stack_;
    std::unique_ptr<DESCR_TAB_STATE> tables_;
    Saved<DESCR_TAB_STATE*> tablesOf_{g_apDescrTabState[VCPU]};
    std::vector<u64> gdt_;
    std::vector<Plat::GuestEntryPath> paths_;
    Plat::GuestState last_;
    const Plat::CpuidProfile* profile_ = Plat::GetCpuidProfile();
    Saved<Plat::SimCpu> cpu_{Plat::CurrentCpu()};
    struct Efer {
        u64 v = Plat::ReadMsr(0xC0000080);
        ~Efer() { Plat::WriteMsr(0xC0000080, v); }
    } efer_;
    struct SyscallMsrs {
        u64 v[3] = {Plat::ReadMsr(0xC0000081), Plat::ReadMsr(0xC0000083), Plat::ReadMsr(0xC0000084)};
        ~SyscallMsrs()
        {
            Plat::WriteMsr(0xC0000081, v[0]);
            Plat::WriteMsr(0xC0000083, v[1]);
            Plat::WriteMsr(0xC0000084, v[2]);
        }
    } syscallMsrs_;
};

TEST_P(ReRunSysctlGates, RoundTripsThroughTheGatesEndAsTheProcessorDoes)
{
    const SysctlHost& h = GetParam();
    const Outcome onProcessor = OnProcessor(true);
    ASSERT_EQ(onProcessor.checks, kSysctlChecks);
    UseHost();
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated through the gates against the processor");
    EXPECT_EQ(gates_, h.gates);
    // The handler's exit code 1 (the short restart) and the entry path
    // that pops the frame's segments.
    for (Plat::GuestEntryPath p : paths_)
        EXPECT_EQ(p, Plat::GuestEntryPath::WithSegs);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ReRunSysctlGates,
    ::testing::Values(SysctlHost{"sysenter", CPU_VENDOR_INTEL, 0, 14, nullptr},
                      SysctlHost{"syscall", CPU_VENDOR_AMD, 0, 6, nullptr}),
    [](const ::testing::TestParamInfo<SysctlHost>& i) { return std::string(i.param.name); });

// The same round trips through the gates with the translator's
// optimisation on: the Alt gates, whose handler simulates the user's
// SYSENTER (exit code 2, every segment from the frame, into the kernel's
// translated code) and the kernel's SYSEXIT (exit code 3, FS, DS and ES
// from the frame, GS by the gate, into the user's code run directly)
// without the emulator. The kernel's first entry is known, as a Uni gate's
// handler learns it; the program's second entry is not, and its SYSENTER
// is emulated. Each entry lands where the processor's instruction went:
// the guest's RIP is the cache address's for the kernel, the user's own;
// the selectors the processor gives the user, and the user's GS.
class ReRunSysctlAltGates : public ReRunSysctlGates {
protected:
    void UseAltGates()
    {
        // The flat descriptors the simulations give CS and SS.
        ASSERT_EQ(DescrModelsInit(), 1u);
        UseHost();
        bReSysctlOpt = 1;
        g_FastSysctl.uCachedKernelEntry = KernelEntry();
        FastSysctlSetupMsrs(1, VCPU);
        for (MonDescrTables& t : tables_->aMonTables)
            t.pGdt = gdt_.data();
        // No guest descriptor here is clipped below the monitor.
        ListInit(&tables_->ClipList);
        // The user's selectors as the guest's table has them, shadowed.
        gdt_[kUserCs / 8] = 0x00CFFB000000FFFFull;
        gdt_[kUserSs / 8] = kFlatData;
    }
    // The instruction after the program's first SYSENTER.
    u64 KernelEntry() const
    {
        for (const uint8_t* b = program_; b + 1 < programEnd_; b++)
            if (b[0] == 0x0F && b[1] == 0x34)
                return kProgram + (b + 2 - program_);
        return 0;
    }
    void FastCall(const Plat::TranslatedExit& e, u64 at, u32 cplAfter) override
    {
        // The segments' places in the gate's frame.
        u64** slot = MonState.Vcpu[VCPU].SregMod.apSelectorSlot;
        Saved<u64* [SEG_COUNT]> runSlots{MonState.Vcpu[VCPU].SregMod.apSelectorSlot};
        GuestSwitchStack* gate =
            reinterpret_cast<GuestSwitchStack*>(GetVcpuMonStackTop(VCPU, 0) - sizeof(GuestSwitchStack));
        slot[SEG_ES] = &gate->uEs;
        slot[SEG_CS] = &gate->Cs;
        slot[SEG_SS] = &gate->Ss;
        slot[SEG_DS] = &gate->uDs;
        slot[SEG_FS] = &gate->uFs;
        slot[SEG_GS] = &gate->uGs;
        // The user model leaves the translator's data descriptor at DPL 0;
        // the mode switch that gives it back to a kernel that the emulator
        // entered is no part of these runs.
        gdt_[RE_DATA_SELECTOR / 8] = kFlatData;
        const u16 gsBefore = MonStateShare[VCPU].aSegRegSels[SEG_GS];
        ReRunSysctlGates::FastCall(e, at, cplAfter);
        const Plat::GuestState& n = last_;
        if (cplAfter == 3) {
            EXPECT_EQ(n.path, Plat::GuestEntryPath::FsDsEs);
            EXPECT_EQ(n.cs, kUserCs);
            EXPECT_EQ(n.ss, kUserSs);
            EXPECT_EQ(n.gs, gsBefore);
            // The run goes on translated, its segments all in the record.
            EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[VCPU];
            cpu.uSegSelLoadedMask = cpu.uSegDescrLoadedMask = (1u << SEG_COUNT) - 1;
            return;
        }
        // The emulated SYSENTER into the second entry goes on in the
        // short restart path.
        if (n.path != Plat::GuestEntryPath::WithSegs || !Plat::GuestEntersTranslated(n))
            return;
        // IRETQ takes SS at the ring of CS.
        EXPECT_EQ(n.ss, RE_DATA_SELECTOR | (n.cs & 3));
        u32 guestIp = 0;
        ASSERT_TRUE(ReRecovGuestIp(n.rip + g_ReTranslator.m_u16CodeBase, &guestIp)) << std::hex << n.rip;
        EXPECT_EQ(guestIp, g_FastSysctl.uCachedKernelEntry);
        R().rip = guestIp;
        simulated_++;
    }
    static constexpr u16 kUserCs = 0x1B, kUserSs = 0x23;
    u32 simulated_ = 0;
    Saved<u32> reOpt_{g_uReOpt};
};

TEST_P(ReRunSysctlAltGates, SimulatedRoundTripsEndAsTheProcessorDoes)
{
    const SysctlHost& h = GetParam();
    const Outcome onProcessor = OnProcessor(true);
    ASSERT_EQ(onProcessor.checks, kSysctlChecks);
    UseAltGates();
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated through the Alt gates against the processor");
    EXPECT_EQ(gates_, h.gates);
    // A SYSCALL host emulates every SYSENTER.
    EXPECT_EQ(simulated_, h.vendor == CPU_VENDOR_INTEL ? 6u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ReRunSysctlAltGates,
    ::testing::Values(SysctlHost{"sysenter", CPU_VENDOR_INTEL, 0, 14, nullptr},
                      SysctlHost{"syscall", CPU_VENDOR_AMD, 0, 6, nullptr}),
    [](const ::testing::TestParamInfo<SysctlHost>& i) { return std::string(i.param.name); });

} // namespace
