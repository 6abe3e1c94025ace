// VT-x exits that complete the guest's instruction or event: port I/O
// through the port table, the instruction exits, the windows, the TPR
// threshold, an event the exit interrupted, and the exception exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/FpuState.h"
#include "Emulation/IoPorts.h"
#include "support/TestHost.h"
#include "vtx/VtxVcpu.h"

namespace {

using namespace Mon;
using namespace VtxTest;
using Plat::VmxExit;
using Plat::VmxExitStep;
using Plat::VmxGuestState;

constexpr uint16_t kPort = 0x3F8;

// What the port handlers saw and what they answer. SetUp replaces the whole record, so no test
// inherits the writes of another.
struct PortLog {
    std::vector<std::pair<uint32_t, uint32_t>> writes;   // size, value
    uint32_t answer = 0x89ABCDEF;
    uint16_t lastPort = 0;
};
// Global because the handlers below are plain functions and are registered with a null context
// pointer.
PortLog g_Ports;

IoPortStatus RecordWrite(u16 port, u32 size, u64, void* data, void*)
{
    // Zeroed first because only size bytes are copied: a 1-byte OUT of 0x88 is recorded as
    // 0x00000088. The size must not exceed 4.
    uint32_t v = 0;
    std::memcpy(&v, data, size);
    g_Ports.writes.push_back({size, v});
    g_Ports.lastPort = port;
    return IOPORT_DONE;
}

IoPortStatus Answer(u16 port, u32 size, u64, void* data, void*)
{
    // Copies the low bytes of the answer, so 0x89ABCDEF reads as 0xEF in one byte and 0xCDEF in
    // two.
    std::memcpy(data, &g_Ports.answer, size);
    g_Ports.lastPort = port;
    return IOPORT_DONE;
}

// Fixture for scripted exits: a test lists the exits, the guest runs through them, and Observe
// steps capture the guest state in between. SetUp empties the port table before it registers its
// handlers, then starts VT-x with the guest in protected mode.
class VtxExitsT : public VtxVcpu {
protected:
    void SetUp() override
    {
        VtxVcpu::SetUp();
        IoPortTableReset();
        g_Ports = {};
        IoPortSetWriteHandler(RecordWrite, kPort, nullptr);
        IoPortSetReadHandler(Answer, kPort, nullptr);
        IoPortSetWriteHandler(RecordWrite, 0x71, nullptr);
        IoPortSetReadHandler(Answer, 0x71, nullptr);
        StartVtx();
        GuestInProtectedMode();
    }
    void TearDown() override
    {
        // Takes the test's handlers out of the port table before the base class tears down the
        // VCPU.
        IoPortTableReset();
        VtxVcpu::TearDown();
    }

    // One exit after guest code that set its registers; the state the
    // guest sees at its next entry is kept for the test.
    static VmxExitStep At(uint32_t reason, std::function<void(VmxGuestState&)> run = {})
    {
        return VmxExit(reason, std::move(run));
    }
    // A timer exit used as a probe: its hook runs as guest code would, after the entry that
    // followed the previous exit, and so copies the state the monitor resumed with. The step
    // captures this and must not outlive the fixture.
    VmxExitStep Observe()
    {
        return VmxExit(VMX_EXIT_PREEMPTION_TIMER, [this](VmxGuestState& g) { seen_.push_back(g); });
    }
    // Hides the base class's Run, which takes a function to call. It empties seen_ first, so index
    // 0 is the first Observe of this run. The check is an EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    EventTest::Outcome Run(const std::vector<VmxExitStep>& steps)
    {
        seen_.clear();
        ScriptExits(steps);
        EventTest::Outcome out = RunGuest();
        EXPECT_TRUE(out.restarted) << out.abortMessage << "\n" << log.Text();
        return out;
    }

    std::vector<VmxGuestState> seen_;
};

// Builds an I/O exit whose hook loads RAX and RDX just before the exit, as the guest would have
// had them at the instruction.
VmxExitStep IoExit(uint32_t qualification, uint32_t length, uint64_t rax, uint64_t rdx = 0)
{
    VmxExitStep s = VmxExit(VMX_EXIT_IO, [rax, rdx](VmxGuestState& g) {
        g.regs.rax = rax;
        g.regs.rdx = rdx;
    });
    s.qualification = qualification;
    s.instructionLength = length;
    return s;
}

// Sends IN and OUT in several sizes through the port handlers and checks four results: the data
// passed, the port used, what is left in RAX, and RIP after the instruction.
TEST_F(VtxExitsT, PortAccessesReachThePortTableAndMoveRipPastTheInstruction)
{
    struct Case {
        const char* name;
        uint32_t qualification;   // size - 1, IN, immediate, port
        uint32_t length;
        uint64_t rax, rdx;
        std::vector<std::pair<uint32_t, uint32_t>> writes;
        uint64_t raxAfter;
        uint16_t port;
    };
    // Bit 3 of the qualification is the direction and bit 6 marks an immediate port; the size less
    // one is in the low bits and the port number in bits 16-31.
    const uint32_t in = 0x8, imm = 0x40;
    // In the second row the qualification names port 0x71 but DX holds 0x3F8, the port expected;
    // the 1 above bit 15 of RDX must be ignored as well. The IN rows replace as many bytes of RAX
    // as were read: 0x1122334455667788 ends in EF after a byte and in 89ABCDEF after a doubleword.
    const Case cases[] = {
        {"OUT imm8, AL", 0x0 | imm | 0x710000, 2, 0x1122334455667788, 0, {{1, 0x88}}, 0x1122334455667788, 0x71},
        {"OUT DX, AX: the port from DX, not the qualification", 0x1 | 0x710000, 1, 0xAABBCCDD, 0x103F8,
         {{2, 0xCCDD}}, 0xAABBCCDD, kPort},
        {"OUT DX, EAX passes the low 32 bits", 0x3 | (kPort << 16), 1, 0x1122334455667788, kPort,
         {{4, 0x55667788}}, 0x1122334455667788, kPort},
        {"IN AL, imm8 replaces only AL", 0x0 | in | imm | 0x710000, 2, 0x1122334455667788, 0, {},
         0x11223344556677EF, 0x71},
        {"IN AX, DX", 0x1 | in | (kPort << 16), 1, 0xFFFFFFFFFFFFFFFF, kPort, {}, 0xFFFFFFFFFFFFCDEF, kPort},
        {"IN EAX, DX in 32-bit code keeps the upper half of RAX", 0x3 | in | (kPort << 16), 1, 0x1122334455667788,
         kPort, {}, 0x1122334489ABCDEF, kPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Ports.writes.clear();
        g_pRegsVTable->SetRip(VCPU, 0x401000);
        Plat::VmxScriptReset();
        Plat::VmxScriptSetDelivery(VCPU, false);
        Run({IoExit(c.qualification, c.length, c.rax, c.rdx), Observe()});
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(g_Ports.writes, c.writes);
        EXPECT_EQ(g_Ports.lastPort, c.port);
        EXPECT_EQ(seen_[0].regs.rax, c.raxAfter);
        EXPECT_EQ(seen_[0].rip, 0x401000u + c.length);
        // Starts the VCPU afresh, so that RIP and the segments of one case do not carry over to
        // the next.
        StartVtx();
        GuestInProtectedMode();
    }
    // The total over the whole table, so the statistics have to survive the StartVtx calls between
    // the cases.
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auExitReason[VMX_EXIT_IO], std::size(cases));
}

TEST_F(VtxExitsT, InstructionExitsAdvanceRipAndWrapItAt4GbOutside64BitCode)
{
    // INVD: a handler that neither faults, halts nor reads the clock here.
    g_pRegsVTable->SetRip(VCPU, 0xFFFFFFFD);
    VmxExitStep invd = At(VMX_EXIT_INVD);
    invd.instructionLength = 2;
    const uint64_t timeBefore = g_HvtInstrTime[VCPU];
    // From 0xFFFFFFFD two bytes lead to 0xFFFFFFFF, still in range. The next two would give
    // 0x100000001, which is cut to 32 bits and becomes 1.
    Run({invd, Observe(), invd, Observe()});
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].rip, 0xFFFFFFFFu);
    EXPECT_EQ(seen_[1].rip, 0x1u) << "EIP wraps";
    // The two INVD exits are charged as instructions; the timer exits of Observe add nothing.
    EXPECT_EQ(g_HvtInstrTime[VCPU] - timeBefore, 2 * HVT_INSTR_TIME_INSTRUCTION);
}

// CPUID is answered and the guest entered again at once, past the
// instruction and out of its STI shadow, without the pre-entry work of
// VtxStart; leaf 0x29A alone takes the full exit path.
TEST_F(VtxExitsT, CpuidTakesTheFastPathExceptForItsOwnLeaf)
{
    // The hook sets RBX to a marker, so an answer that was never written would show. It also puts
    // the guest in an STI shadow with IF set, the state from which leaving the shadow can be seen.
    auto cpuid = [](uint32_t leaf) {
        VmxExitStep s = VmxExit(VMX_EXIT_CPUID, [leaf](VmxGuestState& g) {
            g.regs.rax = leaf;
            g.regs.rcx = 0;
            g.regs.rbx = 0x5A5A;
            g.rflags |= RFLAGS_IF;
            g.interruptibility = VMX_BLOCKING_STI;
        });
        s.instructionLength = 2;
        return s;
    };
    // The expected answer is asked from the same source of CPUID data; element 1 is EBX.
    u32 vendor[4] = {};
    Plat::CpuidQuery(0, 0, vendor);
    struct Counts {
        u32 starts, entries, exits;
    };
    // Runs one CPUID and the probe after it, and returns how far the statistics moved. The values
    // before are copied, since the same counters keep running; launches and resumes are added up
    // because either can perform an entry.
    auto runOne = [&](uint32_t leaf, uint64_t rip = 0x403000) {
        g_pRegsVTable->SetRip(VCPU, rip);
        const HvtVcpuStatistics before = g_HvtVcpuStatistics[VCPU];
        Run({cpuid(leaf), Observe()});
        const HvtVcpuStatistics& after = g_HvtVcpuStatistics[VCPU];
        return Counts{after.uStart - before.uStart, after.uResume + after.uLaunch - before.uResume - before.uLaunch,
                      after.auExitReason[VMX_EXIT_CPUID] - before.auExitReason[VMX_EXIT_CPUID]};
    };
    // Leaf 0 takes the fast path, and its counts are the measure for the full path below.
    const Counts fast = runOne(0);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].rip, 0x403002u);
    EXPECT_EQ(seen_[0].regs.rbx, vendor[1]) << "the vendor's first word";
    EXPECT_EQ(seen_[0].interruptibility & VMX_BLOCKING_STI, 0u);
    EXPECT_EQ(fast.exits, 1u);

    StartVtx();
    GuestInProtectedMode();
    const Counts full = runOne(0x29A);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].rip, 0x403002u);
    EXPECT_EQ(seen_[0].interruptibility & VMX_BLOCKING_STI, 0u);
    EXPECT_EQ(full.exits, 1u);
    // Both paths need the same number of entries. What tells them apart is the one additional
    // start.
    EXPECT_EQ(full.entries, fast.entries);
    EXPECT_EQ(full.starts, fast.starts + 1) << "only the full path re-enters through VtxStart";

    // Outside 64-bit code EIP wraps at 4 GB.
    StartVtx();
    GuestInProtectedMode();
    // Leaf 0 again, so this covers the wrap on the fast path: 0xFFFFFFFF plus 2 gives 1.
    runOne(0, 0xFFFFFFFF);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].rip, 0x1u);
}

TEST_F(VtxExitsT, ThePauseExitYieldsToTheHostAndIsTracedByName)
{
    std::vector<uint32_t> requests;
    // Records the reason of each request to the host, in order, so the yield can be searched for
    // afterwards.
    TestHost::SetRequestHandler([&](uint32_t, uint32_t reason) { requests.push_back(reason); });
    g_pRegsVTable->SetRip(VCPU, 0x402000);
    VmxExitStep pause = At(VMX_EXIT_PAUSE);
    pause.instructionLength = 2;
    Run({pause, Observe()});
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].rip, 0x402002u);
    // Searched for and not compared by position, since the run may make other requests to the host
    // too.
    EXPECT_NE(std::find(requests.begin(), requests.end(), (uint32_t)HOST_RET_HALT), requests.end());
    HvtPrintEventsHistory(VCPU, 16);
    // 28 is the exit reason in hexadecimal, and the address is the one of the PAUSE itself, not
    // the 0x402002 where the guest continued.
    EXPECT_TRUE(log.Contains("VM-exit PAUSE (28) @0000000000402000")) << log.Text();
}

// When an exit interrupts a delivery, the processor reports the event in the IDT-vectoring fields.
// The monitor must carry it over to the next entry, or the guest would lose it.
TEST_F(VtxExitsT, AnExitDuringAnEventsDeliveryDeliversTheEventAgain)
{
    struct Case {
        const char* name;
        uint32_t vectoring, error, length;
        uint32_t entryInfo, entryError, entryLength;
    };
    const uint32_t valid = VMX_INT_INFO_VALID, withError = VMX_INT_INFO_ERROR_CODE;
    // A zero entryLength means the field is not checked. The external interrupt has one: its exit
    // reports a length of 2, which has no meaning for an event that came from no instruction.
    const Case cases[] = {
        {"an external interrupt", valid | 0x30, 0, 2, valid | 0x30, 0, 0},
        {"INT n, with its instruction length", valid | 4u << 8 | 0x80, 0, 2, valid | 4u << 8 | 0x80, 0, 2},
        {"a #GP with its error code", valid | withError | 3u << 8 | 13, 0x18, 0, valid | withError | 3u << 8 | 13,
         0x18, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::VmxScriptReset();
        Plat::VmxScriptSetDelivery(VCPU, false);
        // A page-table page of the handler's stack was out: the shadow
        // fill maps it, the event goes in again. An interrupt was being
        // delivered, so the guest took interrupts.
        VmxExitStep s = At(VMX_EXIT_PREEMPTION_TIMER, [](VmxGuestState& g) { g.rflags |= RFLAGS_IF; });
        s.idtVectoringInfo = c.vectoring;
        s.idtVectoringError = c.error;
        s.instructionLength = c.length;
        ScriptExits({s, At(VMX_EXIT_PREEMPTION_TIMER)});
        EventTest::Outcome out = RunGuest();
        ASSERT_TRUE(out.restarted) << out.abortMessage;
        auto entries = Plat::VmxEntries(VCPU);
        ASSERT_GE(entries.size(), 2u);
        // entries[0] started the run, so entries[1] is the one right after the interrupted
        // delivery and must carry the event.
        EXPECT_EQ(entries[1].Field(VMCS_ENTRY_INT_INFO), c.entryInfo);
        if (c.entryInfo & withError) {
            EXPECT_EQ(entries[1].Field(VMCS_ENTRY_EXCEPTION_ERROR), c.entryError);
        }
        if (c.entryLength) {
            EXPECT_EQ(entries[1].Field(VMCS_ENTRY_INSTRUCTION_LENGTH), c.entryLength);
        }
        // The second exit reports no interrupted event, so the entry after it must not inject
        // again.
        EXPECT_EQ(entries[2].Field(VMCS_ENTRY_INT_INFO) & VMX_INT_INFO_VALID, 0u) << "delivered once";
        StartVtx();
        GuestInProtectedMode();
    }
}

// Arms the interrupt window and a TPR threshold, then lets both exits occur. Each handler has to
// switch off its own cause, or the same exit would come back at every entry.
TEST_F(VtxExitsT, TheWindowsCloseWhenTheyOpenAndTheThresholdDrops)
{
    VtxVcpuControls[VCPU] = {};
    // As the injection step arms them while the guest cannot take the
    // interrupt.
    Run({At(VMX_EXIT_PREEMPTION_TIMER, [](VmxGuestState& g) {
             // Sets the bit in the monitor's copy and in the VMCS, so that the two agree when the
             // window exit clears it.
             VtxVcpuControls[VCPU].uProcControls |= VMX_PROC_INTERRUPT_WINDOW;
             Plat::VmcsPoke(g.vmcs, VMCS_PROC_BASED_CONTROLS, VtxVcpuControls[VCPU].uProcControls);
             Plat::VmcsPoke(g.vmcs, VMCS_TPR_THRESHOLD, 5);
         }),
         Observe(), At(VMX_EXIT_INTERRUPT_WINDOW), At(VMX_EXIT_TPR_BELOW_THRESHOLD), Observe()});
    auto entries = Plat::VmxEntries(VCPU);
    ASSERT_GE(entries.size(), 5u);
    // Exit n of the script is followed by entries[n + 1]. The arming step gives entries[1], the
    // window exit is the third and gives entries[3], and the threshold exit gives entries[4].
    EXPECT_TRUE(entries[1].Field(VMCS_PROC_BASED_CONTROLS) & VMX_PROC_INTERRUPT_WINDOW);
    EXPECT_EQ(entries[1].Field(VMCS_TPR_THRESHOLD), 5u);
    EXPECT_FALSE(entries[3].Field(VMCS_PROC_BASED_CONTROLS) & VMX_PROC_INTERRUPT_WINDOW);
    EXPECT_EQ(entries[4].Field(VMCS_TPR_THRESHOLD), 0u);
}

// --- exception exits ---------------------------------------------------------------

VmxExitStep ExceptionExit(uint32_t vector, bool hasError, uint32_t error, uint64_t qualification = 0)
{
    VmxExitStep s = VmxExit(VMX_EXIT_EXCEPTION);
    s.exitIntInfo = VMX_INT_INFO_VALID | 3u << 8 | vector | (hasError ? VMX_INT_INFO_ERROR_CODE : 0);
    s.exitIntError = error;
    s.qualification = qualification;
    return s;
}

// Exceptions that the monitor intercepts without having a use for them must reach the guest as
// they occurred: same vector, same type and same error code at the next entry.
TEST_F(VtxExitsT, ExceptionsTheMonitorDoesNotServeAreReflected)
{
    struct Case {
        const char* name;
        VmxExitStep exit;
        uint32_t entryInfo, entryError;
    };
    const uint32_t hw = VMX_INT_INFO_VALID | 3u << 8, err = VMX_INT_INFO_ERROR_CODE;
    // The #AC row has an error code of 0 and still expects the flag: the guest's handler finds an
    // error code on its stack whatever its value.
    const Case cases[] = {
        {"#GP with a selector error code", ExceptionExit(13, true, 0x28), hw | err | 13, 0x28},
        {"#UD", ExceptionExit(6, false, 0), hw | 6, 0},
        {"#AC", ExceptionExit(17, true, 0), hw | err | 17, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::VmxScriptReset();
        Plat::VmxScriptSetDelivery(VCPU, false);
        ScriptExits({c.exit, At(VMX_EXIT_PREEMPTION_TIMER)});
        EventTest::Outcome out = RunGuest();
        ASSERT_TRUE(out.restarted) << out.abortMessage;
        auto entries = Plat::VmxEntries(VCPU);
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[1].Field(VMCS_ENTRY_INT_INFO), c.entryInfo);
        if (c.entryInfo & err) {
            EXPECT_EQ(entries[1].Field(VMCS_ENTRY_EXCEPTION_ERROR), c.entryError);
        }
        StartVtx();
        GuestInProtectedMode();
    }
}

TEST_F(VtxExitsT, TheThousandthAlignmentCheckWarnsOnce)
{
    // Starts two short of the limit: the three exits count 999, 1000 and 1001, and the warning
    // belongs to the second.
    g_VtxAlignmentChecks = 998;
    std::vector<VmxExitStep> steps;
    for (int i = 0; i < 3; i++)
        steps.push_back(ExceptionExit(17, true, 0));
    Run(steps);
    EXPECT_EQ(g_VtxAlignmentChecks, 1001u);
    const std::string& text = log.Text();
    const std::string warning = "too many #AC. malicious guest?";
    const size_t first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    // A second search from just behind the first match finds a repeated warning, so the test fails
    // if the limit is compared with "at least" and not "equal".
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "the 1001st stays quiet";
}

TEST_F(VtxExitsT, ADebugExitWithOnlyBdReflectsDbWithTheHardwaresBits)
{
    // The low digit 5 leaves B0 and B2 set from an earlier event, to show that the new exit does
    // not keep them.
    g_pRegsVTable->SetDr6(VCPU, 0xFFFF0FF5);
    Run({ExceptionExit(1, false, 0, 0x2000), At(VMX_EXIT_PREEMPTION_TIMER)});
    EXPECT_TRUE(log.Contains("Exit Qualification wasn't serviced")) << log.Text();
    auto entries = Plat::VmxEntries(VCPU);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[1].Field(VMCS_ENTRY_INT_INFO), VMX_INT_INFO_VALID | 3u << 8 | 1u);
    // The four breakpoint bits are cleared, then bit 16 and the BD bit (0x2000) from the
    // qualification are set: 0xFFFF0FF5 becomes 0xFFFF2FF0.
    EXPECT_EQ(g_pRegsVTable->GetDr6(VCPU) & 0xFFFFFFFF, (0xFFFF0FF5u & ~0xFu) | 0x10000u | 0x2000u);
}

// States in which the monitor gives up: the run must end in an abort, and the exact message is
// compared so that each cause stays recognisable.
TEST_F(VtxExitsT, ExitsTheMonitorCannotContinueFromAbortWithTheirMessage)
{
    struct Case {
        const char* name;
        VmxExitStep exit;
        const char* message;
    };
    // The information word is left as VmxExit creates it, without the valid bit that ExceptionExit
    // would add.
    VmxExitStep noInfo = VmxExit(VMX_EXIT_EXCEPTION);
    // The number in a message is the value that could not be handled: 0x80000305 is the
    // information word with the valid bit, type 3 and vector 5, and 0x31 is the exit reason of the
    // EPT misconfiguration.
    const Case cases[] = {
        {"an exception exit without valid information", noInfo, "PANIC@56.307.001"},
        {"a vector the monitor never intercepts", ExceptionExit(5, false, 0), "PANIC@56.307.003(0x80000305)"},
        {"an EPT misconfiguration", VmxExit(VMX_EXIT_EPT_MISCONFIG), "PANIC@56.66(0x31)"},
        {"#BP without the guest debugger", ExceptionExit(3, false, 0), "Not handled bp by guest debugger"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plat::VmxScriptReset();
        Plat::VmxScriptSetDelivery(VCPU, false);
        ScriptExits({c.exit}, false);
        EventTest::Outcome out = RunGuest();
        EXPECT_TRUE(out.aborted);
        EXPECT_EQ(out.abortMessage, c.message);
        // An abort leaves the run in the middle of an exit, so the execution flags, the controls
        // and the FPU ownership are put back by hand before StartVtx begins the next case.
        VcpuExecFlags[VCPU].uFlags = 0;
        VtxVcpuControls[VCPU] = {};
        g_FpuGuestStateLoaded[VCPU] = 1;
        StartVtx();
        GuestInProtectedMode();
    }
}

} // namespace
