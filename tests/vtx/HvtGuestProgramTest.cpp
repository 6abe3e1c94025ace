// Guest programs under each hardware-assisted back end on the simulated
// processor: each exit goes through the monitor's handlers and the
// program's checkpoints show what the guest saw of the handled instruction
// or event. The same program gives the same stream under VT-x and AMD-V,
// but for what the processor's identity shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/Hvt/HvtStats.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/ApicState.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Core/Time/Tsc.h"
#include "Hw.h"
#include "Platform.h"
#include "support/LegacyTasksStream.h"
#include "support/LongModeStream.h"
#include "support/Saved.h"
#include "vtx/HvtGuestProgram.h"
#include "Emulation/Mainboard/Power/PowerManState.h"
#include "Emulation/Mainboard/CmosState.h"

extern "C" const uint8_t GuestVtxExits[], GuestVtxExitsEnd[];
extern "C" const uint8_t GuestVtxPageFaults[], GuestVtxPageFaultsEnd[];
extern "C" const uint8_t GuestVtxTprShadow[], GuestVtxTprShadowEnd[];
extern "C" const uint8_t GuestVtxFpuState[], GuestVtxFpuStateEnd[];
extern "C" const uint8_t GuestLongModeStretches[], GuestLongModeStretchesEnd[];
extern "C" const uint8_t GuestVtxTaskSwitch[], GuestVtxTaskSwitchEnd[];
extern "C" const uint8_t GuestVtxMemoryChanges[], GuestVtxMemoryChangesEnd[];
extern "C" const uint8_t GuestVtxCr8Threshold[], GuestVtxCr8ThresholdEnd[];
extern "C" const uint8_t GuestTscPitCalibrate[], GuestTscPitCalibrateEnd[];
extern "C" const uint8_t GuestLegacyTasks[], GuestLegacyTasksEnd[];

namespace {

using namespace Mon;
using namespace HvtTest;

// The TSC tests' host: a 2.4 GHz TSC that moves a microsecond at each read.
constexpr uint64_t kTscHz = 2400000000;
constexpr uint64_t kTscStepPerRead = kTscHz / 1000000;

constexpr const char* kNoPaging =
    "the simulated processor does not follow the monitor's shadow tables yet, so guest code cannot run "
    "under hardware-assisted execution without nested paging";

template <class BackEnd>
class HvtGuestPrograms : public HvtGuestProgram<BackEnd> {
protected:
    using Result = typename HvtGuestProgram<BackEnd>::Result;
    static constexpr bool kSvm = HvtGuestProgram<BackEnd>::kSvm;

    struct Step {
        const char* what;
        uint32_t observed;
    };
    // Why the back end cannot run a program yet, or nullptr.
    static const char* CannotRun()
    {
        if (!HvtGuestProgram<BackEnd>::ProcessorFollowsPaging())
            return kNoPaging;
        return nullptr;
    }
    // Loads and runs the program to its end under the back end.
    Result RunProgram(const uint8_t* program, const uint8_t* end)
    {
        this->Load(program, end);
        Result r = this->RunToEnd();
        EXPECT_EQ(r.abortMessage, "");
        const std::string log = this->log.Text();
        EXPECT_TRUE(r.ended) << "the program halts with interrupts off at its end\n"
                             << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        return r;
    }
    // Runs the TSC calibration program: the ticks it counted over PIT
    // counter 2's 10 ms give the rate the monitor gives the VM, within a
    // factor of 2. The host's TSC steps by a fixed amount at each read, so
    // that virtual time moves with the monitor's work and no load on the
    // host moves the result.
    void ExpectTheVmsTscRateOverAPitPeriod()
    {
        Saved<TscRateInfo> savedRate{MonState.TscRate};
        SetTscFrequency(kTscHz);
        struct VirtualTsc {
            VirtualTsc() { Plat::TscSetVirtual(Plat::TscRead(), kTscStepPerRead); }
            ~VirtualTsc() { Plat::TscUseReal(); }
        } tsc;
        MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
        const Result r = RunProgram(GuestTscPitCalibrate, GuestTscPitCalibrateEnd);
        ASSERT_EQ(r.stream.size(), 2u);
        const uint64_t ticks = r.stream[0].observed | uint64_t{r.stream[1].observed} << 32;
        const double rate = ticks / (11932 / 1.193182);
        const double expected = kTscHz / 1e6;
        EXPECT_GT(rate, expected / 2) << ticks << " ticks";
        EXPECT_LT(rate, expected * 2) << ticks << " ticks";
    }
    // The checkpoints are steps 1, 2, ... with these observations.
    static void ExpectSteps(const Result& r, const std::vector<Step>& steps)
    {
        ASSERT_EQ(r.stream.size(), steps.size());
        for (uint32_t i = 0; i < steps.size(); i++) {
            SCOPED_TRACE(steps[i].what);
            EXPECT_EQ(r.stream[i].step, i + 1);
            EXPECT_EQ(r.stream[i].observed, steps[i].observed) << std::hex << r.stream[i].observed;
        }
    }
};

struct BackEndNames {
    template <class T>
    static std::string GetName(int) { return T::kName; }
};
using BackEnds = ::testing::Types<VtxBackEnd, VtxEptBackEnd, SvmBackEnd, RviBackEnd>;
TYPED_TEST_SUITE(HvtGuestPrograms, BackEnds, BackEndNames);

// Control and debug registers, CPUID, MSRs, #GP and #UD, CMOS RAM by port
// and by string I/O, INVLPG, a halt that IRQ 0 ends, and IRQ 0 injected
// through the interrupt window.
TYPED_TEST(HvtGuestPrograms, ExitsReachTheMonitorsHandlers)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    const typename TestFixture::Result r = this->RunProgram(GuestVtxExits, GuestVtxExitsEnd);
    EXPECT_GT(r.entries, 16u) << "under " << TypeParam::kName;

    TestFixture::ExpectSteps(r, {
        {"CR0: the guest's own (PE, ET), not the processor's PG, NE and WP", 0x11},
        {"CR4: OSFXSR through the monitor's handler, without the processor's own bits", 0x200},
        {"CR0: MP and TS, which the guest owns", 0x1B},
        {"CR0 after CLTS", 0x13},
        {"DR0 written and read", 0x12345678},
        {"DR7 written and read", 0x401},
        {"CPUID leaf 0: the vendor's first word", TestFixture::kSvm ? 0x68747541u : 0x756E6547u},
        {"SYSENTER_CS, passed by the MSR bitmap", 0x10},
        {"PAT, the monitor's", 0x00070106},
        {"WRMSR of an MSR the monitor does not model: logged and dropped, no #GP", 0},
        {"UD2: one #UD", 1},
        {"a CMOS RAM byte written and read by port", 0xA5},
        {"a CMOS RAM byte written by OUTSB, read three times by REP INSB", 0x005C5C5C},
        {"memory read after INVLPG", 0xAB},
        // STI's shadow covered the HLT alone: IRQ 0 comes in before the
        // instruction after it.
        {"the halt that IRQ 0 ends", 1},
        {"IRQ 0 after the instruction that follows STI", 0x101},
    });
    EXPECT_EQ(g_CmosState.aRegisters[0x34], 0xA5) << "the port reached the monitor's CMOS";
    EXPECT_EQ(g_CmosState.aRegisters[0x35], 0x5C);
}

// The guest's own page faults under shadow (or nested) paging: a read of a
// page that is not present and a write to a read-only page reach the
// guest's #PF handler with CR2 and the error code, and the retried
// accesses complete.
TYPED_TEST(HvtGuestPrograms, GuestPageFaultsReachTheGuestsHandler)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    const typename TestFixture::Result r = this->RunProgram(GuestVtxPageFaults, GuestVtxPageFaultsEnd);
    TestFixture::ExpectSteps(r, {
        {"CR0 with PG and WP", 0x80010011},
        {"the missing page, read after the handler mapped it", 0x11111111},
        {"CR2 of the read", 0x6004},
        {"error code of the read: not present, supervisor read", 0},
        {"the read-only page, written after the handler made it writable", 0x33333333},
        {"CR2 of the write", 0x7008},
        {"error code of the write: present, write", 3},
        {"two page faults", 2},
    });
}

// The guest's task priority through its APIC page: an interrupt whose class the TPR
// holds back waits, a TPR written and read back through the APIC page,
// lowered to the interrupt's class still holding it back, then below it,
// which lets the interrupt in at once. Under VT-x the TPR is the TPR
// shadow's: its reads and writes stay in the virtual-APIC page without an
// exit but for the threshold's, the other registers (SVR, the ICR's halves,
// EOI) exit as APIC accesses; under EPT the guest's RAM is mapped as it
// touches it.
TYPED_TEST(HvtGuestPrograms, TheTprHoldsBackAnInterruptUntilLoweredBelowItsClass)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    const HvtVcpuStatistics& s = g_HvtVcpuStatistics[TestFixture::VCPU];
    const HvtVcpuStatistics before = s;
    const typename TestFixture::Result r = this->RunProgram(GuestVtxTprShadow, GuestVtxTprShadowEnd);
    TestFixture::ExpectSteps(r, {
        {"TPR written and read back", 0x30},
        {"the IPI held back by the TPR", 0},
        {"TPR 20h still holds back vector 25h", 0x020},
        {"TPR 10h lets it in; the handler saw TPR 10h", 0x110},
    });
    auto exits = [&](uint32_t reason) { return s.auExitReason[reason] - before.auExitReason[reason]; };
    if constexpr (!TestFixture::kSvm) {
        EXPECT_EQ(exits(VMX_EXIT_TPR_BELOW_THRESHOLD), 1u) << "the write of TPR 10h";
        EXPECT_EQ(exits(VMX_EXIT_APIC_ACCESS), 4u) << "SVR, ICR high and low, EOI";
    }
    if constexpr (std::is_same_v<TypeParam, VtxEptBackEnd>) {
        EXPECT_GT(exits(VMX_EXIT_EPT_VIOLATION), 0u) << "RAM mapped as the guest touches it";
    }
}

// The guest's x87 and XMM registers across exits, among them x87 and SSE
// instructions the monitor emulates (their operand is in the APIC page),
// and CR0.TS: the guest's own #NM handler, then the instruction again.
TYPED_TEST(HvtGuestPrograms, FpuRegistersSurviveExitsAndEmulatedInstructions)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    const typename TestFixture::Result r = this->RunProgram(GuestVtxFpuState, GuestVtxFpuStateEnd);
    TestFixture::ExpectSteps(r, {
        {"the values loaded", 0},
        {"FILD of the APIC version register, emulated", 1},
        {"(0.5 + 3.0) x 2 from the x87 stack after the exits", 7},
        {"MOVD of the APIC version register into XMM2, emulated", 0},
        {"XMM0 + XMM1, the high word of the last lane", 0x8100},
        {"one #NM, then FLD1 ran", 0x101},
    });
}

// The emulator's real-to-long-mode program (from the reset vector through
// protected mode into long mode: an IST gate, IRETQ, #GP and #PF, a far
// return to compatibility mode, ring 3 and back) gives the stream the
// emulator alone gives. Its checkpoints go to port 0x80, which the
// monitor passes through to the host: intercepted here.
TYPED_TEST(HvtGuestPrograms, ARealToLongModeGuestGivesTheEmulatorsStream)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    DebugPort::Claim(DebugPort::kPort);
    static_cast<uint8_t*>(MonBufGetAddr(HVT_IOPM_MEM, 0))[DebugPort::kPort / 8] |= 1u << (DebugPort::kPort % 8);
    const typename TestFixture::Result r = this->RunProgram(GuestLongModeStretches, GuestLongModeStretchesEnd);
    DebugPort::Release(DebugPort::kPort);
    EXPECT_EQ(r.stream, LongModeStretchesStream());
    EXPECT_GT(r.entries, 0u) << "the guest ran under " << TypeParam::kName;
}

// The emulator's legacy protected-mode program (an LDT and a TSS of 8-byte
// descriptors, FS through the LDT and from real mode across exits, a call
// gate from ring 3 with a parameter, paged, then a CALL to a task through
// its TSS and its IRET back) gives the stream the emulator alone gives: the
// processor runs 32-bit code by legacy rules, not by those of
// compatibility mode, and stops at the task switches for the monitor.
TYPED_TEST(HvtGuestPrograms, ALegacyProtectedModeGuestGivesTheEmulatorsStream)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    DebugPort::Claim(DebugPort::kPort);
    static_cast<uint8_t*>(MonBufGetAddr(HVT_IOPM_MEM, 0))[DebugPort::kPort / 8] |= 1u << (DebugPort::kPort % 8);
    const typename TestFixture::Result r = this->RunProgram(GuestLegacyTasks, GuestLegacyTasksEnd);
    DebugPort::Release(DebugPort::kPort);
    EXPECT_EQ(r.stream, LegacyTasksStream());
    EXPECT_GT(r.entries, 0u) << "the guest ran under " << TypeParam::kName;
}

// A task switch through a task gate (INT 40h): the exit goes to the
// monitor's task switch, which saves the old task past the INT and starts
// the new one nested, with its registers from its TSS.
TYPED_TEST(HvtGuestPrograms, ATaskGateSwitchesToTheNestedTask)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    const typename TestFixture::Result r = this->RunProgram(GuestVtxTaskSwitch, GuestVtxTaskSwitchEnd);
    TestFixture::ExpectSteps(r, {
        {"EBX from the new TSS", 0x7A5C},
        {"the back link: the old TSS", 0x18},
        {"the old task's EIP: past the INT", 0xF0110},
        {"TR", 0x20},
        {"EFLAGS.NT", 0x4000},
    });
}

// A guest of 64 MB whose host may add RAM up to 128 MB while it runs.
template <class BackEnd>
class HvtGuestMemoryChanges : public HvtGuestPrograms<BackEnd> {
protected:
    static constexpr uint32_t kGrownRam = 0x8000;
    static constexpr uint16_t kActionPort = 0xE4;
    static constexpr uint32_t kWatchedPage = 0x6;

    HvtGuestMemoryChanges() { this->growPages_ = kGrownRam; }

    // The guest's requests: 1 watches the writes to its page, 2 adds RAM.
    static IoPortStatus Action(u16, u32, u64, void* data, void* context)
    {
        auto* self = static_cast<HvtGuestMemoryChanges*>(context);
        switch (*static_cast<const uint32_t*>(data)) {
        case 1:
            PhyMemRegisterPageHandler(kWatchedPage, IOMEM_TYPE_MONITOR, 1, PHY_PAGE_WRITE_PROTECT, Watch,
                                      reinterpret_cast<u64>(self), PHY_HANDLER_ARMED, 0, PAGE_SIZE);
            break;
        case 2:
            self->HostGrowsRam(kGrownRam);
            MemoryChangeHandler(kGrownRam);
            break;
        }
        return IOPORT_DONE;
    }
    static u32 Watch(u32, u32 offset, void*, u32 length, u32 access, void* ownerData)
    {
        auto* self = reinterpret_cast<HvtGuestMemoryChanges*>(static_cast<u64*>(ownerData)[0]);
        if (access == PHY_ACCESS_WRITE)
            self->watchedWrites.push_back(offset << 8 | length);
        return 0;
    }

    std::vector<uint32_t> watchedWrites;   // offset << 8 | length
    Saved<ACPI_STATE> acpi_{g_PowerManState.ACPIState};
};
TYPED_TEST_SUITE(HvtGuestMemoryChanges, BackEnds, BackEndNames);

// A page the guest wrote before its host watched it: the next write reaches
// the watch (under RVI the nested entry is made read-only and the guest's
// cached translation flushed). RAM added while the guest runs: its first
// write maps it (under RVI in nested tables laid out again for it).
TYPED_TEST(HvtGuestMemoryChanges, WatchedPagesAndAddedRamReachTheGuestWhileItRuns)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    IoPortSetWriteHandler(TestFixture::Action, TestFixture::kActionPort, static_cast<TestFixture*>(this));
    const typename TestFixture::Result r = this->RunProgram(GuestVtxMemoryChanges, GuestVtxMemoryChangesEnd);
    TestFixture::ExpectSteps(r, {
        {"the page before the watch", 0x11111111},
        {"the page written under the watch", 0x22222222},
        {"a page of the added RAM", 0x33333333},
    });
    EXPECT_EQ(this->watchedWrites, std::vector<uint32_t>{0x10 << 8 | 4}) << "one write of a dword at 0x10";
    EXPECT_EQ(MonState.Param.uGuestMemPages, TestFixture::kGrownRam);
}

// CR8 in 64-bit code under VT-x with the TPR shadow the monitor selects at
// its first entry: a move that stays at or above the threshold the held-back
// interrupt sets does not exit, the guest reading the new priority back
// through CR8 and the APIC page; the move below it ends in the threshold
// exit, and the interrupt comes in before the next instruction.
using HvtVtxGuestProgram = HvtGuestPrograms<VtxBackEnd>;
TEST_F(HvtVtxGuestProgram, Cr8BelowTheThresholdExitsAndLetsTheHeldBackInterruptIn)
{
    if (const char* why = CannotRun())
        GTEST_SKIP() << why;
    const HvtVcpuStatistics& stats = g_HvtVcpuStatistics[VCPU];
    const HvtVcpuStatistics before = stats;
    const Result r = RunProgram(GuestVtxCr8Threshold, GuestVtxCr8ThresholdEnd);
    ExpectSteps(r, {
        {"CR8 3 and the APIC's TPR 30h", 0x330},
        {"the IPI held back", 0},
        {"CR8 2 still holds back vector 25h: CR8 2, TPR 20h", 0x220},
        {"CR8 1 lets it in at once; the handler saw CR8 1", 0x101},
        {"CR8 1, TPR 10h", 0x110},
    });
    EXPECT_EQ(g_Lapic[VCPU].Tpr.uTprAccessMode, TPR_ACCESS_VTX_PAGE);
    const uint32_t reason = VMX_EXIT_TPR_BELOW_THRESHOLD;
    EXPECT_EQ(stats.auExitReason[reason] - before.auExitReason[reason], 1u) << "the move to CR8 1 alone";
    EXPECT_EQ(stats.auCrWrite[8], before.auCrWrite[8]) << "no move to CR8 exits";
    EXPECT_EQ(stats.auCrRead[8], before.auCrRead[8]) << "no move from CR8 exits";
}

// A guest that calibrates its TSC against PIT counter 2, as firmware does,
// finds the rate the monitor gives the VM, whether RDTSC exits to the
// monitor's emulated TSC or reads the host's TSC plus the offset.
TYPED_TEST(HvtGuestPrograms, AnInterceptedTscCountsAtTheVmsRateOverAPitPeriod)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    this->ExpectTheVmsTscRateOverAPitPeriod();
}

TYPED_TEST(HvtGuestPrograms, ANativeTscCountsAtTheVmsRateOverAPitPeriod)
{
    if (const char* why = TestFixture::CannotRun())
        GTEST_SKIP() << why;
    Saved<TscState> tsc{MonState.Tsc};
    Saved<u64> offset{MonStateShare[TestFixture::VCPU].TscGuestOffset};
    MonState.Tsc.bNativeRdtscEnabled = 1;
    MonState.Tsc.bInvariantTsc = 1;
    MonStateShare[TestFixture::VCPU].TscGuestOffset = 0 - HwReadTsc();
    this->ExpectTheVmsTscRateOverAPitPeriod();
}

} // namespace
