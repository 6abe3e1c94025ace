// The virtual machine the host program runs, driven through the guest
// executor's script: the exits of guest code and the entries back, the
// start of the application processors, the halt at the host, the host's
// events and the pause.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Emulation/Mainboard/PicState.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Emulation/ToolsGate/OtgRequest.h"
#include "Emulation/ToolsGate/ToolsGatePciState.h"
#include "host/RunningMonitor.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/MonParam.h"

using namespace Mon;
using namespace RunningMonitorTest;

namespace {

class VirtualMachine : public RunningMonitor {
protected:
    void Boot(uint32_t vcpus, const std::string& settings = "")
    {
        Open(vcpus, settings);
        ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u) << driver.Log();
        Plat::GuestScriptReset();
    }

    // Appends the guest's HLT to the VCPU's script: the step asks for the
    // halt as HLT's emulation, not built yet, will, and ends at the next
    // host interrupt.
    static void AppendHalt(uint32_t vcpu, Plat::GuestRun before = {})
    {
        Plat::GuestScriptAppend(vcpu, Plat::HostInterruptStep(Host::AsEmulation([before](Plat::GuestState& s) {
            if (before)
                before(s);
            SetHaltRequest(s.vcpu, DEBUG_FLAGS_HALT);
        })));
    }

    bool WaitForHalts(uint32_t vcpu, uint32_t n)
    {
        return WaitFor([&] { return app->Count(vcpu, APP_CMD_HALT) >= n; });
    }
};

// Fifteen distinct register values for step i.
Plat::GuestRegs Pattern(uint64_t i)
{
    Plat::GuestRegs r;
    uint64_t* w = &r.r15;
    for (uint64_t k = 0; k < sizeof r / sizeof *w; k++)
        w[k] = 0x0123456789ABCDEFull ^ (i << 56) ^ (k * 0x0101010101010101ull);
    return r;
}

bool SameRegs(const Plat::GuestRegs& a, const Plat::GuestRegs& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Whatever ends a stretch of guest code, the guest's registers are the
// same at the next entry, and the exit went where it belongs: an #UD back
// to the guest, an INT3 and a #GP to the emulation, an external interrupt
// to the host.
TEST_F(VirtualMachine, EachExitComesBackWithTheGuestsRegisters)
{
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    struct Exit {
        const char* name;
        Plat::GuestStep step;
    };
    std::vector<Exit> exits;
    exits.push_back({"#UD", Plat::ExceptionStep(VEC_UD)});
    exits.push_back({"INT3", Plat::SoftwareInterruptStep(VEC_BP, 1)});
    exits.push_back({"#GP", Plat::ExceptionStep(VEC_GP, 0)});
    exits.push_back({"IRQ 0x30", Plat::InterruptStep(0x30)});
    exits.push_back({"host interrupt", Plat::HostInterruptStep()});

    struct Seen {
        Plat::GuestRegs regs;
        EmulationCalls calls;
        uint32_t redirects;
    };
    std::vector<Seen> seen(exits.size() + 1);
    auto record = [this, &seen](size_t i) {
        return [this, &seen, i](Plat::GuestState& s) {
            seen[i] = {s.regs, g_EmulationCalls[0], app->Count(0, APP_CMD_IRQ_REDIRECT)};
            s.regs = Pattern(i);
        };
    };
    for (size_t i = 0; i < exits.size(); i++) {
        exits[i].step.run = record(i);
        Plat::GuestScriptAppend(0, exits[i].step);
    }
    AppendHalt(0, record(exits.size()));
    ASSERT_NO_FATAL_FAILURE(StartScripted());
    ASSERT_TRUE(WaitForHalts(0, 1)) << driver.Log();

    for (size_t i = 0; i < exits.size(); i++) {
        SCOPED_TRACE(exits[i].name);
        const Seen& after = seen[i + 1];
        EXPECT_TRUE(SameRegs(after.regs, Pattern(i)));
        const EmulationCalls& before = seen[i].calls;
        switch (i) {
        case 0:
            EXPECT_EQ(after.calls.uDeliverCount, before.uDeliverCount + 1);
            EXPECT_EQ(after.calls.uDeliverVector, (u32)VEC_UD);
            EXPECT_EQ(after.calls.bDeliverException, 1u);
            break;
        case 1:
            EXPECT_EQ(after.calls.uEmulateCount, before.uEmulateCount + 1);
            EXPECT_EQ(after.calls.uEmulateReason, (u32)EMULATE_REASON_BP);
            break;
        case 2:
            EXPECT_EQ(after.calls.uEmulateCount, before.uEmulateCount + 1);
            EXPECT_EQ(after.calls.uEmulateReason, (u32)EMULATE_REASON_GP);
            break;
        case 3:
            EXPECT_GT(after.redirects, seen[i].redirects);
            [[fallthrough]];
        default:
            EXPECT_EQ(after.calls.uEmulateCount, before.uEmulateCount);
            EXPECT_EQ(after.calls.uDeliverCount, before.uDeliverCount);
        }
    }
    // No firmware lies behind the reset vector here, so the emulation of
    // INT3 and #GP decodes all ones and logs the access past RAM; what
    // matters is that nothing aborted.
    EXPECT_FALSE(app->Aborted()) << driver.Log();
}

// VCPU 0's INIT and STARTUP start the other VCPU's thread at the STARTUP
// vector, where the emulation runs its code: a jump to itself.
TEST_F(VirtualMachine, AnApplicationProcessorStartsAtTheStartupVector)
{
    ASSERT_NO_FATAL_FAILURE(Boot(2));
    // The steps play the guest's stores to VCPU 0's local APIC page.
    Plat::GuestScriptAppend(0, Plat::HostInterruptStep(Host::AsEmulation([](Plat::GuestState&) {
        const uint8_t jumpToSelf[] = {0xEB, 0xFE};
        PhyMemWrite(uint64_t{Host::kDefaultStartupVector} << 12, sizeof jumpToSelf, jumpToSelf);
        Host::GuestSendIpi(0xC4500);     // INIT to all but self
    })));
    Plat::GuestScriptAppend(0, Plat::HostInterruptStep(Host::AsEmulation([](Plat::GuestState&) {
        Host::GuestSendIpi(0xC4600 | Host::kDefaultStartupVector);     // STARTUP
    })));
    AppendHalt(0);
    ASSERT_NO_FATAL_FAILURE(StartScripted());
    ASSERT_TRUE(WaitFor([&] { return app->Started(1); })) << driver.Log();
    // VCPU 1's records are read on VCPU 1, between its instructions: the
    // emulation moves RIP past the jump before the jump takes it back.
    EmulationCalls calls{};
    u32 mpState = 0;
    u16 cs = 0;
    u64 rip = ~0ull;
    auto readVcpu1 = [&] {
        RunInMonitor(1, [&] {
            calls = g_EmulationCalls[1];
            mpState = MonStateShare[1].uVcpuMpState;
            cs = MonStateShare[1].aSegRegSels[SEG_CS];
            rip = g_pRegsVTable->GetRip(1);
        });
    };
    ASSERT_TRUE(WaitFor([&] {
        readVcpu1();
        return calls.uEmulateCount > 10;
    })) << driver.Log();

    EXPECT_EQ(mpState, (u32)VCPU_MP_STARTED);
    EXPECT_EQ(calls.uEmulateReason, (u32)EMULATE_REASON_SECONDARY_VCPU);
    EXPECT_EQ(cs, Host::kDefaultStartupVector << 8);
    EXPECT_EQ(rip, 0u) << "the jump to itself";
    EXPECT_EQ(MonState.System.Vcpu[1].uReqFlags & (VCPU_REQ_INIT | VCPU_REQ_STARTUP), 0u);
    EXPECT_EQ(Plat::GuestEntryCount(1), 0u) << "its code runs under the emulation only";
    EXPECT_EQ(app->Count(0, APP_CMD_VCPU_SIGNAL), 1u);
}

// Flat 4 GB ring-0 code and data, as a guest's GDT gives them.
DESCRIPTOR_INFO Flat(u64 access)
{
    DESCRIPTOR_INFO d = {};
    d.Descr64[0] = 0x00CF00000000FFFFull | access << 40;
    d.uLimitInBytes = 0xFFFFFFFF;
    d.bValid = 1;
    return d;
}

// The guest sets CR0.PE and loads CS and SS from its GDT (the step plays
// MOV to CR0, the far jump and MOV to SS, whose emulation gives the
// register, the mode request and the segment loads): its next entry is in
// PM0, segment model 4 on monitor GDT 0. Clearing PE takes it back to real
// mode.
TEST_F(VirtualMachine, SettingCr0PeTakesTheGuestFromRealModeToPm0)
{
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    auto setPe = [](u32 vcpu, bool on) {
        const u64 cr0 = g_pRegsVTable->GetCr0(vcpu);
        g_pRegsVTable->SetCr0(vcpu, on ? cr0 | CR0_PE : cr0 & ~CR0_PE);
        MonState.Vcpu[vcpu].uModeCheckReq |= MODE_CHECK_RECOMPUTE;
    };
    struct Seen {
        u32 mode, model, gdt;
        u16 es, ds;     // as the guest runs with them
    };
    auto look = [](const Plat::GuestState& s) {
        const VCPU_MONITOR_STATE& vs = MonState.Vcpu[s.vcpu];
        return Seen{vs.uGuestCodeExecMode, vs.SregMod.uModelNo, vs.uMonGdtIndex, s.es, s.ds};
    };
    Seen before{}, inPm{}, after{};
    Plat::GuestScriptAppend(0, Plat::HostInterruptStep([&](Plat::GuestState& s) {
        before = look(s);
        setPe(s.vcpu, true);
        const DESCRIPTOR_INFO code = Flat(0x9B), data = Flat(0x93);
        CommitSegReg(SEG_CS, 0x08, &code);
        CommitSegReg(SEG_SS, 0x10, &data);
        CommitSegReg(SEG_DS, 0x10, &data);
    }));
    Plat::GuestScriptAppend(0, Plat::HostInterruptStep([&](Plat::GuestState& s) {
        inPm = look(s);
        setPe(s.vcpu, false);
    }));
    AppendHalt(0, [&](Plat::GuestState& s) { after = look(s); });
    ASSERT_NO_FATAL_FAILURE(StartScripted());
    ASSERT_TRUE(WaitForHalts(0, 1)) << driver.Log();

    EXPECT_STREQ(CpuModeName(before.mode & CPU_MODE_MASK), "RM");
    EXPECT_STREQ(CpuModeName(inPm.mode & CPU_MODE_MASK), "PM0");
    EXPECT_EQ(inPm.model, (u32)SEG_MODEL_PROTECTED);
    EXPECT_EQ(inPm.gdt, 1u) << "the first monitor table pair, made for CPL 0";
    EXPECT_EQ(inPm.ds, 0x10u) << "DS runs natively";
    EXPECT_EQ(inPm.es, 0xFFD1u) << "null ES runs in its shadow slot at ring 1";
    EXPECT_STREQ(CpuModeName(after.mode & CPU_MODE_MASK), "RM");
    EXPECT_EQ(after.model, (u32)SEG_MODEL_EMULATED);
    EXPECT_EQ(driver.Log().find("PANIC"), std::string::npos) << driver.Log();
}

// A halted VCPU waits at the host until its next timer deadline, comes
// back at once when woken, and halts again while no interrupt is pending.
TEST_F(VirtualMachine, AHaltWaitsForTheNextTimerOrAWakeUp)
{
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    AppendHalt(0);
    ASSERT_NO_FATAL_FAILURE(StartScripted());
    ASSERT_TRUE(WaitForHalts(0, 2)) << driver.Log();
    app->Wake(0);
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& h : app->Halts(0))
            if (h.woken)
                return true;
        return false;
    }));
    for (const auto& h : app->Halts(0)) {
        EXPECT_GT(h.timeoutUsec, 0u);
        EXPECT_LE(h.timeoutUsec, 1000000u) << "no later than the CMOS alarm's second";
        if (!h.woken) {
            EXPECT_GE(h.elapsedUsec + 1000, h.timeoutUsec);
        }
    }
    EXPECT_TRUE(MonState.Emulate.Cpu[0].uDebugFlags & DEBUG_FLAGS_HALT) << "still halted";
}

// Four VCPU threads: VCPU 0's INIT and STARTUP through its APIC page start
// the three others at the STARTUP vector; its Fixed IPI to all but itself
// then reaches each of them, and a lowest-priority IPI to a logical
// destination that two of them set up through their own pages reaches the
// lower numbered of the two.
TEST_F(VirtualMachine, IpisReachTheOtherVcpusOfAFourVcpuMachine)
{
    ASSERT_NO_FATAL_FAILURE(Boot(4));
    ASSERT_NO_FATAL_FAILURE(Start());
    for (uint32_t v = 1; v < 4; v++) {
        EXPECT_TRUE(app->Started(v)) << v;
        EXPECT_EQ(MonStateShare[v].uVcpuMpState, (u32)VCPU_MP_STARTED) << v;
        EXPECT_EQ(MonStateShare[v].aSegRegSels[SEG_CS], Host::kDefaultStartupVector << 8) << v;
    }
    // Requested or already taken: the VCPUs run and may acknowledge it.
    auto reached = [](uint32_t v, uint32_t vector) {
        const APIC_REGISTERS& r = g_Lapic[v].Registers;
        return ((r.IRR[vector / 32] | r.ISR[vector / 32]) >> (vector % 32) & 1) != 0;
    };
    RunInMonitor(0, [] { Host::GuestSendIpi(0xC0040); });     // Fixed 0x40, all but self
    for (uint32_t v = 1; v < 4; v++)
        EXPECT_TRUE(WaitFor([&] { return reached(v, 0x40); })) << v;
    EXPECT_FALSE(reached(0, 0x40));

    for (uint32_t v : {2u, 3u}) {
        RunInMonitor(v, [v] {
            const uint32_t ldr = (1u << v) << 24;
            PhyMemWrite(APIC_DEFAULT_BASE + XAPIC_LDR, sizeof ldr, &ldr);
        });
    }
    // Lowest priority, logical, to flat destination 0x0C.
    RunInMonitor(0, [] { Host::GuestSendIpi(0x0C00000000000941ull); });
    EXPECT_TRUE(WaitFor([&] { return reached(2, 0x41); }));
    EXPECT_FALSE(reached(3, 0x41));
    EXPECT_FALSE(reached(1, 0x41));
    EXPECT_EQ(driver.Log().find("PANIC"), std::string::npos) << driver.Log();
}

// The host's completions run their handlers once; an event for a monitor
// device the monitor did not register is counted and dropped.
TEST_F(VirtualMachine, HostEventsReachTheMonitorOnce)
{
    ASSERT_NO_FATAL_FAILURE(Boot(2));
    Host::ScriptDefaultMachine(2);
    ASSERT_NO_FATAL_FAILURE(StartScripted());
    ASSERT_TRUE(WaitForHalts(0, 1) && WaitForHalts(1, 1)) << driver.Log();

    // The PCI tools gate takes the host's completion bits.
    auto* completion =
        reinterpret_cast<uint32_t*>(driver.HostView(ASYNC_MEMORY, 0) + TOOLS_GATE_PCI_COMPLETION_OFFSET);
    __atomic_store_n(completion, 5u, __ATOMIC_SEQ_CST);
    app->PostEvents(ASYNC_EVENT_TOOLS_GATE_PCI);
    auto gateStatus = [&] {
        u32 s = 0;
        RunInMonitor(0, [&] { s = g_ToolsGate.Tg.uiStatus; });
        return s;
    };
    ASSERT_TRUE(WaitFor([&] { return gateStatus() == 5; })) << driver.Log();
    // The host describes a second device, which the monitor never registers.
    *reinterpret_cast<uint16_t*>(driver.HostView(MONEVENT_SHAREDINFO_BUFFER, 0)) = 2;
    app->PostMonitorDeviceEvent(1, 1);
    // VCPU 1 counts on VCPU 1: read there.
    auto unregistered = [&] {
        u32 n = 0;
        RunInMonitor(1, [&] { n = MonState.AsyncEvents.auMonevUnregisteredEvents[1]; });
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return unregistered() == 1; }));
    // A second look at the event word finds nothing left.
    app->Wake(0);
    app->Wake(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(__atomic_load_n(completion, __ATOMIC_SEQ_CST), 0u);
    EXPECT_EQ(gateStatus(), 5u);
    EXPECT_EQ(unregistered(), 1u);
}

// A pause gathers every VCPU at the host until the machine resumes; the
// guest then runs on.
TEST_F(VirtualMachine, APauseHoldsEveryVcpuUntilResumed)
{
    ASSERT_NO_FATAL_FAILURE(Boot(2));
    Host::ScriptDefaultMachine(2);
    ASSERT_NO_FATAL_FAILURE(StartScripted());
    ASSERT_TRUE(WaitForHalts(0, 1) && WaitForHalts(1, 1)) << driver.Log();

    app->PauseVcpus(false);
    ASSERT_TRUE(WaitFor([&] { return app->PausedCount() == 2; })) << driver.Log();
    EXPECT_EQ(LogCount("Pause: S0\n"), 1u);
    EXPECT_EQ(AtomicRead32(&MonState.InterVcpuSignal.uPausedMask), 3u);
    const u64 entries = Plat::GuestEntryCount(0);
    Plat::GuestScriptAppend(0, Plat::ExceptionStep(VEC_UD));
    app->ResumeVcpus();
    ASSERT_TRUE(WaitFor([&] { return AtomicRead32(&MonState.InterVcpuSignal.uPausedMask) == 0; })) << driver.Log();
    EXPECT_EQ(app->PausedCount(), 0u);
    EXPECT_EQ(LogCount("Pause: S0\n"), 1u) << "once";
    EXPECT_EQ(Plat::GuestEntryCount(0), entries) << "still halted";
}

// Sleeping in S3: the application processors go back to their INIT state
// and wait at the host, VCPU 0 wakes at the firmware's waking vector.
TEST_F(VirtualMachine, SleepInS3WakesVcpuZeroAtTheWakingVector)
{
    ASSERT_NO_FATAL_FAILURE(Boot(2));
    Host::ScriptDefaultMachine(2);
    ASSERT_NO_FATAL_FAILURE(StartScripted());
    ASSERT_TRUE(WaitForHalts(0, 1) && WaitForHalts(1, 1)) << driver.Log();

    // The guest's write of the sleep type to the PM1 control register.
    RunInMonitor(0, [] {
        g_PowerManState.uSleepingState = 3;
        g_PowerManState.uiFirmwareWakingVector = 0x9A5C4;
    });
    std::mutex wokeLock;   // VCPU 0's thread records, this one reads
    std::vector<Plat::GuestState> woke;
    std::vector<u16> wokeCs;
    Plat::GuestScriptAppend(0, Plat::ExceptionStep(VEC_UD, 0, [&](Plat::GuestState& s) {
        // The guest's CS as the entry left it (real-mode code keeps no
        // selector in the frame).
        std::lock_guard<std::mutex> g(wokeLock);
        wokeCs.push_back(MonStateShare[0].aSegRegSels[SEG_CS]);
        woke.push_back(s);
    }));
    AppendHalt(0);
    app->PauseVcpus(true);
    ASSERT_TRUE(WaitFor([&] { return app->PausedCount() == 1 && app->Count(1, APP_CMD_CLI_HALT) >= 1; }))
        << driver.Log();
    app->ResumeVcpus();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(wokeLock);
        return woke.size() == 1;
    })) << driver.Log();
    EXPECT_EQ(woke[0].rip, 4u);
    EXPECT_EQ(wokeCs[0], 0x9A5Cu);
    EXPECT_EQ(LogCount("Pause: S3\n"), 1u);
    u32 status = 0;
    RunInMonitor(0, [&] { status = g_PowerManState.ACPIState.PM1_STS; });
    EXPECT_EQ(status & (PM1_STS_WAK | PM1_STS_PWRBTN), PM1_STS_WAK | PM1_STS_PWRBTN) << "the wake status";
}

// The host presses the power button; the guest in ACPI mode, polling
// between host interrupts, sees the event with its SCI and turns the
// machine off through PM1_CNT: the VCPU leaves for good and the host knows
// the machine is off.
TEST_F(VirtualMachine, TheGuestTurnsTheMachineOffAfterThePowerButton)
{
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    constexpr u16 kPm = 0x4000;
    static std::atomic<bool> s_sawSci;
    s_sawSci = false;
    Plat::GuestScriptAppend(0, Plat::HostInterruptStep(Host::AsEmulation([](Plat::GuestState&) {
        u8 enable = 0xF1;
        IoPortWrite(APM_CNT_PORT, 1, &enable, 1);
        u16 pwrbtn = PM1_EN_PWRBTN;
        IoPortWrite(kPm + 2, 2, &pwrbtn, 1);
    })));
    for (int i = 0; i < 2000; i++) {
        Plat::GuestScriptAppend(0, Plat::HostInterruptStep(Host::AsEmulation([](Plat::GuestState&) {
            u16 status = 0;
            IoPortRead(kPm, 2, &status, 1);
            if (!(status & PM1_STS_PWRBTN) || g_PicState.PicSlave.cIRQ[1] == 0)
                return;
            s_sawSci = true;
            u32 off = PM1_CNT_SCI_EN | 7u << PM1_CNT_SLP_TYP_SHIFT | PM1_CNT_SLP_EN;
            IoPortWrite(kPm + 4, 4, &off, 1);
        })));
    }
    ASSERT_NO_FATAL_FAILURE(StartScripted());
    ASSERT_TRUE(WaitFor([] { return Plat::GuestScriptPending(0) < 2000; })) << driver.Log();
    EXPECT_FALSE(app->PoweredOff());

    ASSERT_TRUE(app->PostPowerEvent([](Host::HostPower& p) { return p.PressPowerButton(); }));
    ASSERT_TRUE(WaitFor([&] { return app->PoweredOff() && !app->Running(0); })) << driver.Log();
    EXPECT_TRUE(s_sawSci);
    EXPECT_EQ(LogCount("Acpi: going to sleep type 7"), 1u);
}

// A memory hot-add under the host program: its memory worker serves the
// added RAM before the guest hears of it, the monitor's per-page buffers
// grow into the room the open reserved for them, and a page of the added
// RAM is locked from the worker and keeps what was written there.
TEST_F(VirtualMachine, AMemoryHotAddMakesTheAddedRamLockable)
{
    Open(1, "", 64, true);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u) << driver.Log();
    Plat::GuestScriptReset();
    Host::ScriptDefaultMachine(1);
    ASSERT_NO_FATAL_FAILURE(StartScripted());
    ASSERT_TRUE(WaitForHalts(0, 1)) << driver.Log();

    constexpr u64 kAdded = 100ull << 20;      // inside the added 64 MB
    app->GrowGuestRam(128);
    ASSERT_TRUE(app->PostPowerEvent([](Host::HostPower& p) { return p.ChangeMemorySize(128); }));
    u32 pages = 0;
    ASSERT_TRUE(WaitFor([&] {
        RunInMonitor(0, [&] { pages = MonState.Param.uGuestMemPages; });
        return pages == 128u * 256;
    })) << driver.Log();
    u64 seen = 0;
    RunInMonitor(0, [&] {
        const u64 value = 0x0123456789ABCDEFull;
        PhyMemWrite(kAdded, sizeof value, &value);
        PhyMemRead(kAdded, sizeof seen, &seen);
    });
    EXPECT_EQ(seen, 0x0123456789ABCDEFull) << driver.Log();
    EXPECT_NE(app->PhysMem().LockedPage(uint32_t(kAdded >> 12)), ~0ull) << "the worker locked the added page";
    EXPECT_EQ(driver.Log().find("PANIC@97.89"), std::string::npos);
}

} // namespace
