// The #VMEXIT dispatch on the simulated SVM: decode-assisted register
// accesses move RIP to nRIP, port I/O goes through the port table with the
// permission map deciding what exits, MSR accesses, the instructions that
// raise #UD in the guest, the IRET tracking of NMI blocking, the CPUID fast
// path, the interrupted event that is delivered again, machine checks, and
// the invalid VMCB.
#include <gtest/gtest.h>

#include <cstring>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/DebugRegs.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/IoPorts.h"
#include "support/TestHost.h"
#include "svm/SvmRunVcpu.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"

namespace {

using namespace Mon;
using namespace SvmTest;
namespace Off = Plat::VmcbOffset;

constexpr uint64_t kRip = 0x401000;
constexpr uint64_t kValid = 1ull << 31;
constexpr uint16_t kPort = 0x1230;

// Builds an EVENTINJ value without an error code: Inj(6, 3) is 0x80000306. Callers that expect an
// error code OR in bit 11 and the code itself from bit 32 up.
uint64_t Inj(uint32_t vector, uint32_t type) { return kValid | uint64_t{type} << 8 | vector; }

// The port handlers are plain functions registered with a null context, so they share their values
// with the tests through one global, which SetUp resets.
struct PortLog {
    uint32_t lastWrite = 0;
    uint32_t lastSize = 0;
    uint32_t readValue = 0;
};
PortLog g_Port;

IoPortStatus PortWrite(u16, u32 size, u64, void* data, void*)
{
    g_Port.lastSize = size;
    // Zeroed before the copy, so a byte write leaves 0x88 and not the upper bytes of an earlier,
    // wider access. The copy relies on a size of at most 4.
    g_Port.lastWrite = 0;
    std::memcpy(&g_Port.lastWrite, data, size);
    return IOPORT_DONE;
}

IoPortStatus PortRead(u16, u32 size, u64, void* data, void*)
{
    // Copies the low bytes of the prepared value; the size must not exceed 4 here either.
    std::memcpy(data, &g_Port.readValue, size);
    return IOPORT_DONE;
}

class SvmExitsT : public SvmRunVcpu {
protected:
    void SetUp() override
    {
        SvmRunVcpu::SetUp();
        g_Port = {};
        IoPortSetWriteHandler(PortWrite, kPort, nullptr);
        IoPortSetReadHandler(PortRead, kPort, nullptr);
    }
    void TearDown() override
    {
        // Taken out before the base is torn down, so that no later test reaches these handlers
        // through kPort.
        IoPortSetWriteHandler(NULL_WRITE_HANDLER, kPort, nullptr);
        IoPortSetReadHandler(NULL_READ_HANDLER, kPort, nullptr);
        SvmRunVcpu::TearDown();
    }

    void Start(const SvmConfig& config = {})
    {
        StartSvm(config);
        GuestInProtectedMode();
        // Three pages of ones make each port exit. This follows StartSvm so that it overrides
        // whatever map the start left; a test then clears the bits of ports it wants to pass.
        std::memset(Plat::PhysMemPtr(IopmPa() >> 12), 0xFF, 0x3000);
    }

    GuestSwitchStack& Regs() { return *Vs().pGuestFrame; }
    uint64_t Rip() { return g_pRegsVTable->GetRip(VCPU); }
};

TEST_F(SvmExitsT, DecodeAssistedAccessesMoveTheRegisterAndContinueAtNextRip)
{
    // MOV DR exits only when the monitor emulates MOV DR.
    const SvmConfig dr = {kCapSvm, "kernel.hvt.mov_dr.emulate=1"};
    // The exit code names access and register: 0x00 and up are CR reads, 0x10 CR writes, 0x20 DR
    // reads and 0x30 DR writes. So 0x14 writes CR4 and 0x27 reads DR7.
    struct Case {
        const char* name;
        uint64_t code;
        uint32_t gpr;           // EXITINFO1 bits 0-3
        uint64_t gprValue;
        std::function<void()> check;
        SvmConfig config = {};
    } cases[] = {
        {"MOV CR4, RBX", 0x14, 3, 0x80,
         [] { EXPECT_EQ(g_pRegsVTable->GetCr4(VCPU), 0x80u); }},
        {"MOV RCX, CR0", 0x00, 1, 0xFFFFFFFF00000000ull,
         [] {
             EXPECT_EQ(MonState.Vcpu[VCPU].pGuestFrame->uEcx, 0xFFFFFFFF00000000ull | (g_pRegsVTable->GetCr0(VCPU) & 0xFFFFFFFF))
                 << "outside 64-bit code only the low half changes";
         }},
        {"MOV CR3, RDX", 0x13, 2, 0x9000, [] { EXPECT_EQ(g_pRegsVTable->GetCr3(VCPU), 0x9000u); }},
        {"MOV DR1, RBX", 0x31, 3, 0x5000, [] { EXPECT_EQ(MovFromDr(1, VCPU), 0x5000u); }, dr},
        {"MOV RDX, DR7", 0x27, 2, 0, [] { EXPECT_EQ(MonState.Vcpu[VCPU].pGuestFrame->uEdx, MovFromDr(7, VCPU)); }, dr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSvm();
        Start(c.config);
        // Follows the x86 register numbers, 1 for RCX, 2 for RDX and 3 for RBX. Any other number
        // falls through to RBX, so a case with a new register needs a branch here.
        uint64_t* slot = c.gpr == 1 ? &Regs().uEcx : c.gpr == 2 ? &Regs().uEdx : &Regs().uEbx;
        *slot = c.gprValue;
        // Bit 63 marks the access as a MOV with a valid register number in bits 0-3. Without it a
        // CR access is not decoded.
        Plat::SvmExitStep s = Exit(c.code, (1ull << 63) | c.gpr);
        // RIP must end at exactly this value, so the handler is seen to take the length from nRIP.
        s.nextRip = kRip + 3;
        RunScript({s});
        EXPECT_EQ(Rip(), kRip + 3);
        c.check();
    }

    // INVLPG names its linear address in EXITINFO1.
    ResetSvm();
    Start();
    // Taken as a baseline, so the check counts this one exit whatever the counter held before.
    const uint32_t invlpgs = SvmStatistics.uInvlpg;
    Plat::SvmExitStep s = Exit(0x79, 0x403000);
    s.nextRip = kRip + 3;
    RunScript({s});
    EXPECT_EQ(Rip(), kRip + 3) << "INVLPG";
    EXPECT_EQ(SvmStatistics.uInvlpg, invlpgs + 1);
}

TEST_F(SvmExitsT, WithoutDecodeAssistsRegisterAccessesGoToTheEmulator)
{
    // A result of 0 means the access was finished, 1 that it is left to the emulator. With bit 63
    // clear the CR access is refused while the DR access, which does not depend on that bit, is
    // still done. Without the decode assists both are refused, and the further capability bit
    // 0x10000 changes nothing.
    struct Case {
        uint64_t capability;
        uint64_t info1;
        uint32_t cr, dr;
    } cases[] = {
        {kCapSvm, (1ull << 63) | 3, 0, 0},
        {kCapSvm, 3, 1, 0},
        {kCapSvmPlain, (1ull << 63) | 3, 1, 1},
        {kCapSvmPlain | 0x10000, (1ull << 63) | 3, 1, 1},
    };
    for (const Case& c : cases) {
        ResetSvm();
        Start({c.capability});
        Vmcb()->Ctrl.uExitCode = 0x14;
        Vmcb()->Ctrl.uExitInfo1 = c.info1;
        Vmcb()->Ctrl.uNextRip = kRip + 3;
        // 2 is neither expected result, so a call that was not reached cannot pass for one.
        uint32_t cr = 2, dr = 2;
        EventTest::Outcome out = Run([&] {
            cr = SvmCrAccess(Vmcb());
            // The same VMCB now describes a write to DR7 from register 3; EXITINFO1 and nRIP stay
            // as they were.
            Vmcb()->Ctrl.uExitCode = 0x37;
            dr = SvmDrAccess(Vmcb());
        });
        ASSERT_FALSE(out.aborted) << out.abortMessage;
        EXPECT_EQ(cr, c.cr) << std::hex << c.capability << " " << c.info1;
        EXPECT_EQ(dr, c.dr) << std::hex << c.capability << " " << c.info1;
        // One finished access is enough to move RIP to nRIP. In the second case the CR access is
        // refused, but the DR access takes RIP to kRip + 3.
        EXPECT_EQ(Rip(), c.cr && c.dr ? kRip : kRip + 3) << "RIP stays for the emulator";
    }
}

TEST_F(SvmExitsT, PortAccessesGoThroughThePortTableAndTheMapDecidesWhatExits)
{
    Start();
    uint8_t* iopm = static_cast<uint8_t*>(Plat::PhysMemPtr(IopmPa() >> 12));
    // The map has one bit per port: port 0x80 is bit 0 of byte 16. Clearing it lets the port
    // through.
    iopm[0x80 / 8] &= ~1u;
    Regs().uEax = 0x1122334455667788ull;
    g_Port.readValue = 0xCAFEBABE;
    // EXITINFO1 of a port access has the port in bits 16-31, the size in bytes from bit 4 and the
    // direction in bit 0, set for IN. The byte OUT is therefore 0x12300010 and the dword IN
    // 0x12300041.
    const uint64_t outByte = uint64_t{kPort} << 16 | 1u << 4;
    const uint64_t inDword = uint64_t{kPort} << 16 | 4u << 4 | 1;
    const uint64_t passedPort = uint64_t{0x80} << 16 | 1u << 4;
    std::vector<uint64_t> raxSeen;
    // Reads RAX when the guest runs again after the IN. It has to happen before this CPUID is
    // handled, as CPUID overwrites RAX.
    Plat::SvmExitStep check = Exit(0x72, 0, 0, [&](Plat::SvmGuest& g) { raxSeen.push_back(g.regs.rax); });
    // The third argument is EXITINFO2, the address after the instruction, which the handler
    // continues at. Had the passed step exited, its kRip + 3 would have counted as an access too.
    RunScript({Exit(0x7B, outByte, kRip + 1), Exit(0x7B, passedPort, kRip + 3), Exit(0x7B, inDword, kRip + 2), check});
    EXPECT_EQ(g_Port.lastWrite, 0x88u);
    EXPECT_EQ(g_Port.lastSize, 1u);
    ASSERT_EQ(raxSeen.size(), 1u);
    EXPECT_EQ(raxSeen[0], 0x11223344CAFEBABEull) << "an IN of a dword outside 64-bit code keeps bits 32-63";
    EXPECT_EQ(Plat::SvmPassedSteps(VCPU), std::vector<uint64_t>{0x7B}) << "port 0x80 passes through";
    EXPECT_EQ(Rip(), kRip + 2 + 2) << "IN continued at EXITINFO2, CPUID after it";
    EXPECT_EQ(SvmStatistics.uIo, 2u);
}

TEST_F(SvmExitsT, InOfADwordInSixtyFourBitCodeClearsTheUpperHalf)
{
    Start();
    // 64-bit code needs both halves: long mode active in EFER and the L bit in the CS descriptor.
    // With only one of them the dword rule of the test above would apply.
    MonState.Emulate.Cpu[VCPU].Efer = EFER_LME | EFER_LMA;
    DESCRIPTOR_INFO& cs = Share().aSegRegDescrs[SEG_CS];
    cs.Descr64[0] = 0x00AF9B000000FFFFull;
    Regs().uEax = 0x1122334455667788ull;
    g_Port.readValue = 0xCAFEBABE;
    const uint64_t inDword = uint64_t{kPort} << 16 | 4u << 4 | 1;
    // An address above 4 GB shows a truncated RIP at once: 0x100401000 would become 0x401000.
    RunScript({Exit(0x7B, inDword, 0x100000000ull + kRip)});
    EXPECT_EQ(Regs().uEax, 0xCAFEBABEull);
    EXPECT_EQ(Rip(), 0x100000000ull + kRip) << "all 64 bits of RIP in 64-bit code";
}

TEST_F(SvmExitsT, MsrAccessesExitUnlessTheMapPassesThem)
{
    Start();
    Regs().uEcx = 0x277;
    // WRMSR takes its value from EDX:EAX, so the two equal halves must appear as
    // 0x0007040600070406.
    Regs().uEax = 0x00070406;
    Regs().uEdx = 0x00070406;
    // RCX is set inside the step, when the guest runs, because the map is consulted with the
    // number it holds then. The second step puts 0x277 back, which the map does not pass.
    Plat::SvmExitStep passed = Exit(0x7C, 1, 0, [](Plat::SvmGuest& g) { g.regs.rcx = 0x174; });
    Plat::SvmExitStep wrmsr = Exit(0x7C, 1, 0, [](Plat::SvmGuest& g) { g.regs.rcx = 0x277; });
    RunScript({passed, wrmsr});
    EXPECT_EQ(MonState.Vcpu[VCPU].MsrState.Guest.IA32_CR_PAT, 0x0007040600070406ull);
    // Only the WRMSR that exits adds its two bytes; the passed step leaves RIP alone.
    EXPECT_EQ(Rip(), kRip + 2);
    EXPECT_EQ(Plat::SvmPassedSteps(VCPU), std::vector<uint64_t>{0x7C}) << "SYSENTER_CS runs without an exit";
    EXPECT_EQ(SvmStatistics.uMsr, 1u);
}

TEST_F(SvmExitsT, SvmInstructionsRaiseInvalidOpcodeInTheGuest)
{
    // 0x81, VMMCALL, is left out of the row because it is served and raises no #UD; the next test
    // covers it.
    for (uint64_t code : {0x80, 0x82, 0x83, 0x84, 0x85, 0x86}) {
        SCOPED_TRACE(code);
        ResetSvm();
        Start();
        auto entries = RunScript({Exit(code)});
        // The first entry ends in the exit and the second carries the answer, so the injected
        // event is looked for in entries[1].
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].injected, Inj(6, 3));
    }
}

// The exits no guest program of the tests reaches: VMMCALL goes to the
// monitor calls (their trace record), shutdown is the guest's triple fault.
TEST_F(SvmExitsT, VmmcallAndShutdownReachTheirHandlers)
{
    Start();
    RunScript({Exit(0x81)});
    const EventTraceRing& trace = MonState.EventTrace[VCPU];
    bool vmcall = false;
    // The formatting function identifies the kind of a trace record, so any record with this one
    // proves that the call was reached.
    for (const EventTraceRecord& rec : trace.aRecords)
        vmcall = vmcall || rec.pfnFormat == HvtPrintVmcallEvent;
    EXPECT_TRUE(vmcall) << "the monitor call was served";

    ResetSvm();
    Start({kCapSvm, "kernel.abort_3fault=1"});
    // No kEndExit step is queued: with this setting the shutdown itself aborts the run.
    Plat::SvmScriptAppend(VCPU, Exit(0x7F));
    const EventTest::Outcome out = RunGuest();
    EXPECT_TRUE(out.aborted);
    EXPECT_NE(out.abortMessage.find("TripleFault"), std::string::npos) << out.abortMessage;
}

TEST_F(SvmExitsT, FaultsWithErrorCodesAreReflectedWithThem)
{
    // Exception exits are 0x40 plus the vector, so 0x4D is #GP (13) and 0x51 is #AC (17). The
    // error code moves from EXITINFO1 to bits 32-63. For #AC it is 0, but bit 11 must still be set
    // or the guest would get a frame without an error code.
    struct Case {
        uint64_t code;
        uint64_t info1;
        uint64_t injected;
    } cases[] = {
        {0x4D, 0x18, Inj(13, 3) | 1ull << 11 | 0x18ull << 32},
        {0x51, 0, Inj(17, 3) | 1ull << 11},
    };
    for (const Case& c : cases) {
        ResetSvm();
        Start();
        auto entries = RunScript({Exit(c.code, c.info1)});
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].injected, c.injected) << std::hex << c.code;
    }
}

TEST_F(SvmExitsT, InterruptedExternalInterruptsAndNmisAreDeliveredAgain)
{
    // Interrupts and NMIs would be lost if they were not injected again. Exceptions and software
    // interrupts come back by themselves when the guest repeats the instruction, so nothing is
    // injected for them. The last case lacks the valid bit.
    struct Case {
        uint64_t exitIntInfo;
        uint64_t reinjected;
    } cases[] = {
        {Inj(0x31, 0), Inj(0x31, 0)},
        {Inj(2, 2), Inj(2, 2)},
        {Inj(14, 3) | 1ull << 11, 0},
        {Inj(0x80, 4), 0},
        {0x31, 0},
    };
    for (const Case& c : cases) {
        ResetSvm();
        Start();
        // This exit injects nothing of its own, so whatever the second entry carries comes from
        // EXITINTINFO.
        Plat::SvmExitStep s = Exit(0x61);
        s.exitIntInfo = c.exitIntInfo;
        auto entries = RunScript({s});
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].injected, c.reinjected) << std::hex << c.exitIntInfo;
    }
}

TEST_F(SvmExitsT, NmiBlockingEndsOnceRipMovedPastTheInterceptedIret)
{
    Start();
    MonState.Emulate.Cpu[VCPU].Interruptibility |= INTERRUPTIBILITY_NMI;
    std::vector<bool> blocked;
    // Makes a step action that notes the blocking state and then moves the guest to the given RIP.
    // The address is captured by value because the parameter is gone by the time the action runs.
    auto seen = [&](uint64_t rip) {
        return [&, rip](Plat::SvmGuest& g) {
            blocked.push_back(MonState.Emulate.Cpu[VCPU].Interruptibility & INTERRUPTIBILITY_NMI);
            Plat::VmcbWrite(g.vmcb, Off::RIP, 8, rip);
        };
    };
    // The IRET exits at kRip + 0x10. The second step is still there, so the IRET has not finished
    // and blocking lasts. The third moves on to kRip + 0x20 but notes the state before its own
    // exit is handled, so only the fourth sees the blocking gone.
    auto entries = RunScript({Exit(0x74, 0, 0, seen(kRip + 0x10)), Exit(0x61, 0, 0, seen(kRip + 0x10)),
                              Exit(0x61, 0, 0, seen(kRip + 0x20)), Exit(0x61, 0, 0, seen(kRip + 0x20))});
    EXPECT_EQ(blocked, (std::vector<bool>{true, true, true, false}));
    ASSERT_GE(entries.size(), 2u);
    EXPECT_TRUE(entries[0].Field(Off::INTERCEPT_MISC1, 4) & (1u << 20)) << "IRET intercepted while NMIs are blocked";
    // The intercept must be off by now although NMIs are still blocked, or the same IRET would
    // exit again and never complete.
    EXPECT_FALSE(entries[1].Field(Off::INTERCEPT_MISC1, 4) & (1u << 20));
}

TEST_F(SvmExitsT, CpuidIsFinishedInsideTheRunLoop)
{
    Start();
    RunScript({Exit(0x72), Exit(0x72)});
    // Two CPUID instructions of two bytes each.
    EXPECT_EQ(Rip(), kRip + 4);
    EXPECT_EQ(SvmStatistics.uCpuid, 2u);
    EXPECT_EQ(SvmStatistics.uStart, 1u) << "one pass of the loop for both";
}

TEST_F(SvmExitsT, VirtualInterruptExitEndsTheWindowRequest)
{
    Start();
    std::vector<bool> vIrq;
    // The request is made while the first step runs, so V_IRQ is in place when the window step
    // reads it. Handling exit 0x64 must clear it before the last step, or the window would keep
    // exiting.
    Plat::SvmExitStep first = Exit(0x61, 0, 0, [](Plat::SvmGuest&) { SvmRequestInterruptWindow(VCPU); });
    Plat::SvmExitStep window = Exit(0x64, 0, 0, [&](Plat::SvmGuest& g) {
        vIrq.push_back(Plat::VmcbRead(g.vmcb, Off::VINTR, 8) & (1ull << 8));
    });
    Plat::SvmExitStep after = Exit(0x61, 0, 0, [&](Plat::SvmGuest& g) {
        vIrq.push_back(Plat::VmcbRead(g.vmcb, Off::VINTR, 8) & (1ull << 8));
    });
    RunScript({first, window, after});
    EXPECT_EQ(vIrq, (std::vector<bool>{true, false}));
}

TEST_F(SvmExitsT, MachineChecksFollowTheErratumAndForwardingFlags)
{
    constexpr uint64_t kErratum = 0xB600000000010015ull;
    // As the case names tell, capability bit 0x1000 turns the workaround on and 0x40 allows
    // forwarding. The first case also sets bit 62 of the status, so the signature has to match
    // whether that bit is set or not.
    struct Case {
        const char* name;
        uint64_t capability;
        uint64_t status;
        const char* abort;      // null: the guest goes on
        const char* logLine;
    } cases[] = {
        {"erratum signature", kCapSvm | 0x1000, kErratum | 1ull << 62, "PANIC@50.9(0)",
         "SVM erratum 383 (TLB inconsistence) is detected on CPU0"},
        {"erratum signature without the workaround, forwarded", kCapSvm | 0x40, kErratum, nullptr,
         "Generating MCE to the host"},
        {"another error with the workaround, forwarded", kCapSvm | 0x1000 | 0x40, 0xB200000000000800ull, nullptr,
         "Generating MCE to the host"},
        {"neither", kCapSvm, 0xB200000000000800ull, "PANIC@50.10(0)",
         "Can't generate MCE to the host (CPU0), terminating guest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSvm();
        // The log grows over the cases and two of them expect the same line, so each search starts
        // where its own case began.
        const size_t mark = log.Text().size();
        Start({c.capability});
        std::vector<uint32_t> redirects;
        // The handler refers to the vector of this pass, so it has to be removed before the pass
        // ends.
        TestHost::SetRequestHandler([&](uint32_t, uint32_t reason) {
            if (reason == HOST_RET_IRQ_REDIRECT)
                redirects.push_back(reason);
        });
        Plat::SvmExitStep mc = Exit(0x52);
        mc.mcStatus = c.status;
        Plat::SvmScriptAppend(VCPU, mc);
        Plat::SvmScriptAppend(VCPU, Exit(kEndExit));
        EventTest::Outcome out = RunGuest();
        TestHost::SetRequestHandler(nullptr);
        ASSERT_TRUE(out.aborted);
        // Each case ends in an abort. Where the guest goes on, it is the one caused by the
        // kEndExit step, which proves that the run got past the machine check.
        EXPECT_NE(out.abortMessage.find(c.abort ? c.abort : kEndMessage), std::string::npos) << out.abortMessage;
        EXPECT_NE(log.Text().find(c.logLine, mark), std::string::npos) << log.Text();
        if (c.abort) {
            EXPECT_EQ(Plat::ReadMsr(Plat::MSR_MC0_STATUS), 0u) << "banks cleared";
            EXPECT_EQ(Plat::ReadMsr(Plat::MSR_MCG_STATUS) & Plat::MCG_STATUS_MCIP, 0u);
        } else {
            EXPECT_EQ(redirects.size(), 1u);
        }
    }
}

TEST_F(SvmExitsT, InvalidVmcbLogsTheBrokenRuleAndAborts)
{
    Start();
    // ASID 0 belongs to the host and VMRUN refuses it. The write happens during the first step, so
    // the first entry is good and the second one fails.
    Plat::SvmScriptAppend(VCPU, Exit(0x61, 0, 0, [](Plat::SvmGuest& g) { Plat::VmcbWrite(g.vmcb, Off::GUEST_ASID, 4, 0); }));
    EventTest::Outcome out = RunGuest();
    ASSERT_TRUE(out.aborted);
    // The number in brackets is the exit code of a refused VMRUN, -1 in 64 bits.
    EXPECT_NE(out.abortMessage.find("PANIC@50.5(0xffffffffffffffff)"), std::string::npos) << out.abortMessage;
    EXPECT_NE(log.Text().find("PANIC@50.4.120"), std::string::npos) << log.Text();
    auto entries = Plat::SvmEntries(VCPU);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[1].invalid);
}

} // namespace
