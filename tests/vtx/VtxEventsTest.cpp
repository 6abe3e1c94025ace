// VT-x event injection and the guest registers kept in the VMCS: events
// wait for the entry, the windows and exiting controls, the control
// registers with their masks and shadows, segments read back, the checks
// that decide whether the segment state can be entered, and the VMCS
// access failures.
#include <gtest/gtest.h>

#include "Core/Hvt/HvtStats.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Core/Vcpu/FpuState.h"
#include "support/MonFormat.h"
#include "vtx/VtxVcpu.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"

namespace {

using namespace Mon;
using namespace VtxTest;

// Bit 31 marks an interruption-information word as valid. Below it lie the vector in bits 0-7, the
// event type in bits 8-10 and the error-code flag in bit 11, so kValid | 0xB0E is a hardware
// exception (type 3), vector 14, with an error code.
constexpr uint32_t kValid = VMX_INT_INFO_VALID;

class VtxEvents : public VtxVcpu {
protected:
    // Returns a reference to the monitor's own copy of the controls, so a test can plant a pending
    // event before an entry as well as read what a call left there.
    VTX_VCPU_CONTROLS& K() { return VtxVcpuControls[VCPU]; }
};

// Checks the queue of one event held in uPendingIntInfo: injecting fills it without entering the
// guest, and taking it back empties it and translates it from the VMCS format into the monitor's
// event code.
TEST_F(VtxEvents, InjectedEventsWaitForTheEntryAndCanBeTakenBack)
{
    ActivateVtx();
    EXPECT_EQ(VtxTakePendingEvent(VCPU), (uint32_t)EVENT_NONE);
    VtxInjectInterrupt(0x30);
    EXPECT_EQ(K().uPendingIntInfo, kValid | 0x30);
    // The statistic is raised when the interrupt is queued, since no entry has happened at this
    // point.
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auGuestInterrupt[0x30], 1u);
    EXPECT_EQ(VtxTakePendingEvent(VCPU), 0x3000u);
    EXPECT_FALSE(K().uPendingIntInfo & kValid) << "taken back, it is not injected";

    // The event code holds the vector from bit 8 up and a kind in the low byte: 0 for an external
    // interrupt, 1 for an NMI, 2 for a hardware exception, 3 for INT n and INT3 alike. So type 3
    // with vector 0x0D becomes 0x0D02, and the error-code flag does not show in the result.
    const struct {
        uint32_t info;
        uint32_t taken;
    } cases[] = {
        {kValid | 0xB0D | 0x800, 0x0D02},   // #GP(0)
        {kValid | 0x202, 0x0201},           // NMI
        {kValid | 0x480, 0x8003},           // INT 0x80
        {kValid | 0x603, 0x0303},           // INT3
        {kValid | 0x041, 0x4100},           // external interrupt
    };
    for (const auto& c : cases) {
        K().uPendingIntInfo = c.info;
        EXPECT_EQ(VtxTakePendingEvent(VCPU), c.taken) << std::hex << c.info;
        // A second take must find nothing, or the same event could reach the guest twice.
        EXPECT_EQ(VtxTakePendingEvent(VCPU), (uint32_t)EVENT_NONE);
    }
}

// Runs the same NMI injection on two processor profiles, because the control that reports the end
// of NMI blocking depends on whether virtual NMIs are available.
TEST_F(VtxEvents, AnNmiArmsTheWindowThatEndsItsBlocking)
{
    Plat::VmxProfile noVirtualNmis = Plat::kVmxProfileRecent;
    // The high half of a VMX capability word lists the controls that may be set to 1. Clearing the
    // bit there makes virtual NMIs unavailable, whatever the low half says.
    noVirtualNmis.pinBased &= ~(uint64_t{VMX_PIN_VIRTUAL_NMI} << 32);
    for (const Plat::VmxProfile* profile : {&Plat::kVmxProfileRecent, static_cast<const Plat::VmxProfile*>(&noVirtualNmis)}) {
        SCOPED_TRACE(profile == &noVirtualNmis ? "without virtual NMIs" : "with virtual NMIs");
        ActivateVtx({.profile = profile});
        // Without virtual NMIs there is no NMI window exit, so the interrupt window stands in for
        // it.
        const uint32_t window = profile == &noVirtualNmis ? VMX_PROC_INTERRUPT_WINDOW : VMX_PROC_NMI_WINDOW;
        VtxInjectNmi();
        EXPECT_EQ(K().uPendingIntInfo, kValid | 0x202);
        EXPECT_TRUE(K().uProcControls & window);
        // The copy in uProcControls and the VMCS field must agree, because later changes start
        // from the copy.
        EXPECT_EQ(Field(VMCS_PROC_BASED_CONTROLS), K().uProcControls);
        // Clears the trace so that the count below covers the repeated request alone and not the
        // writes made by the injection.
        Plat::VmxClearTrace();
        VtxRequestNmiWindow(VCPU);
        EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Vmwrite), 0u) << "already armed: no VMWRITE";
    }
}

TEST_F(VtxEvents, TheExitingControlsFollowTheirCallers)
{
    ActivateVtx();
    VtxRequestInterruptWindow(VCPU);
    EXPECT_TRUE(Field(VMCS_PROC_BASED_CONTROLS) & VMX_PROC_INTERRUPT_WINDOW);
    VtxSetRdtscExiting(VCPU, 0);
    EXPECT_FALSE(Field(VMCS_PROC_BASED_CONTROLS) & VMX_PROC_RDTSC);
    VtxSetRdtscExiting(VCPU, 1);
    EXPECT_TRUE(Field(VMCS_PROC_BASED_CONTROLS) & VMX_PROC_RDTSC);
    VtxSetDrAccessExiting(VCPU, 1);
    EXPECT_TRUE(Field(VMCS_PROC_BASED_CONTROLS) & VMX_PROC_MOV_DR);
    VtxSetDrAccessExiting(VCPU, 0);
    EXPECT_FALSE(Field(VMCS_PROC_BASED_CONTROLS) & VMX_PROC_MOV_DR);
    // The bitmap has one bit per vector. 0x2600B stands for vectors 0, 1, 3, 13, 14 and 17;
    // dropping vector 14 (0x4000) in the next call gives 0x2200B. A call thus changes the vectors
    // in its mask and leaves the others alone.
    VtxSetExceptionIntercepts(VCPU, 1, 1u << 3);
    EXPECT_EQ(Field(VMCS_EXCEPTION_BITMAP), 0x2600Bu);
    VtxSetExceptionIntercepts(VCPU, 0, 1u << 14);
    EXPECT_EQ(Field(VMCS_EXCEPTION_BITMAP), 0x2200Bu);
    EXPECT_EQ(K().uExceptionBitmap, 0x2200Bu);
    // 0x500 has both LME and LMA set, 0x100 has LME alone. The IA-32e entry control therefore
    // follows LMA: long mode that is enabled but not yet active must not be entered as 64-bit
    // capable.
    VtxSetGuestEfer(VCPU, 0x500);
    EXPECT_TRUE(Field(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_IA32E_GUEST);
    VtxSetGuestEfer(VCPU, 0x100);
    EXPECT_FALSE(Field(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_IA32E_GUEST);
    // A negative offset (minus 0x100000) must reach the field with its upper 32 bits intact.
    VtxSetTscOffset(VCPU, 0xFFFFFFFFFFF00000);
    EXPECT_EQ(Field(VMCS_TSC_OFFSET), 0xFFFFFFFFFFF00000u);
}

// Follows each control register along two paths: the value put in the VMCS for the processor, and
// the value the guest reads back. The first part runs on shadow page tables, the last one with the
// EPT flag set, where fewer bits are forced.
TEST_F(VtxEvents, TheGuestSeesItsControlRegistersWhileTheHardwareRunsWhatItNeeds)
{
    ActivateVtx();
    VtxSetGuestCr0(VCPU, 0);
    EXPECT_EQ(Field(VMCS_GUEST_CR0), 0x80010031u) << "ET, WP and the fixed PE, NE and PG";
    EXPECT_EQ(VtxGetGuestCr0(VCPU), 0u);
    // 0xE000000B is PG, CD, NW, TS, MP and PE. The hardware value drops CD and NW and gains WP, NE
    // and ET, which gives 0x8001003B, while the guest still reads what it wrote.
    VtxSetGuestCr0(VCPU, 0xE000000B);
    EXPECT_EQ(Field(VMCS_GUEST_CR0), 0x8001003Bu) << "CD and NW never reach the hardware";
    EXPECT_EQ(VtxGetGuestCr0(VCPU), 0xE000000Bu);
    // The guest owns MP and TS: a change the hardware made shows through.
    Plat::VmcsPoke(Vmcs(), VMCS_GUEST_CR0, Field(VMCS_GUEST_CR0) & ~CR0_TS);
    // TS is bit 3, so 0xB becomes 3 in the low digit. The bits the guest does not own, CD and NW
    // among them, still come from the value it wrote.
    EXPECT_EQ(VtxGetGuestCr0(VCPU), 0xE0000003u);

    VtxSetGuestCr4(VCPU, 0);
    // PAE is forced here although the guest wrote 0; the EPT part below shows the same write
    // without it.
    EXPECT_EQ(Field(VMCS_GUEST_CR4), CR4_VMXE | CR4_PAE | CR4_PCE);
    EXPECT_EQ(VtxGetGuestCr4(VCPU), 0u);
    // CR0 is set before CR4 because the treatment of SMEP depends on the guest's PG at the time
    // CR4 is written. Writing CR4 again after PG is set lets SMEP through.
    g_pRegsVTable->SetCr0(VCPU, CR0_PE);
    VtxSetGuestCr4(VCPU, CR4_SMEP);
    EXPECT_FALSE(Field(VMCS_GUEST_CR4) & CR4_SMEP) << "SMEP of a guest without paging stays off the shadow tables";
    g_pRegsVTable->SetCr0(VCPU, CR0_PE | CR0_PG);
    VtxSetGuestCr4(VCPU, CR4_SMEP);
    EXPECT_TRUE(Field(VMCS_GUEST_CR4) & CR4_SMEP);
    EXPECT_EQ(VtxGetGuestCr4(VCPU), CR4_SMEP);

    // Taken before the CR3 write, to show that the write changes the guest's view and not the root
    // the processor walks.
    const uint64_t shadow = Field(VMCS_GUEST_CR3);
    VtxSetGuestCr3(VCPU, 0x123000);
    EXPECT_EQ(VtxGetGuestCr3(VCPU), 0x123000u);
    EXPECT_EQ(Field(VMCS_GUEST_CR3), shadow) << "without EPT the hardware keeps the shadow root";

    // On EPT the guest's own values reach the hardware.
    VcpuExecFlags[VCPU].uFlags = VcpuExecFlags[VCPU].uFlags | VCPU_EXEC_EPT;
    // 0x11 is PE and ET. PG and NE are added, giving 0x80000031, and WP stays off because it
    // serves the shadow tables.
    VtxSetGuestCr0(VCPU, 0x11);
    EXPECT_EQ(Field(VMCS_GUEST_CR0), 0x80000031u) << "no WP without shadow pages";
    VtxSetGuestCr4(VCPU, 0);
    EXPECT_EQ(Field(VMCS_GUEST_CR4), CR4_VMXE | CR4_PCE);
    VtxSetGuestCr3(VCPU, 0x456000);
    EXPECT_EQ(Field(VMCS_GUEST_CR3), 0x456000u);
    EXPECT_EQ(VtxGetGuestCr3(VCPU), 0x456000u);
}

TEST_F(VtxEvents, UnderUnrestrictedGuestPeAndPgAreTheGuests)
{
    ActivateVtx({.capability = kCapVtx | 0x800});
    // 0xB is PE, MP and TS. PE has joined the bits the guest owns, whereas PG is not among them
    // even though it is no longer forced.
    EXPECT_EQ(K().uCr0GuestOwned, 0xBu);
    VtxSetGuestCr0(VCPU, 0x10);
    // 0x10 is ET alone. NE and WP are added to make 0x10030; this test does not set the EPT flag,
    // so WP is still wanted.
    EXPECT_EQ(Field(VMCS_GUEST_CR0), 0x10030u) << "NE fixed; PE and PG not forced";
    EXPECT_EQ(VtxGetGuestCr0(VCPU), 0x10u);
}

// Plants segment fields directly in the VMCS and checks that the segment cache fetches them when
// asked, turns them into a descriptor and then serves them from memory.
TEST_F(VtxEvents, SegmentsAreReadBackFromTheVmcsOnDemand)
{
    ActivateVtx();
    const uint64_t vmcs = Vmcs();
    Plat::VmcsPoke(vmcs, VMCS_GUEST_FS_SEL, 0x2B);
    Plat::VmcsPoke(vmcs, VMCS_GUEST_FS_BASE, 0x7FFF0000);
    Plat::VmcsPoke(vmcs, VMCS_GUEST_FS_LIMIT, 0xFFF);
    Plat::VmcsPoke(vmcs, VMCS_GUEST_FS_AR, 0xF3);
    Plat::VmcsPoke(vmcs, VMCS_GUEST_GS_SEL, 0);
    Plat::VmcsPoke(vmcs, VMCS_GUEST_GS_AR, VMX_AR_UNUSABLE);
    EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[VCPU];
    // With both loaded masks empty the cache treats every selector and descriptor as not read yet.
    // Without this, SegCacheGet could answer with values loaded before the pokes.
    cpu.uSegSelLoadedMask = cpu.uSegDescrLoadedMask = 0;
    const DESCRIPTOR_INFO* fs = SegCacheGet(VCPU, SEG_FS);
    EXPECT_EQ(Share().aSegRegSels[SEG_FS], 0x2Bu);
    EXPECT_EQ(fs->uBase, 0x7FFF0000u);
    EXPECT_EQ(fs->uLimitInBytes, 0xFFFu);
    // The limit 0xFFF fills the low word, the base 0x7FFF0000 is split into 0x0000, 0xFF and 0x7F,
    // and the access byte 0xF3 sits at bits 40-47.
    EXPECT_EQ(fs->Descr64[0], 0x7F00F3FF00000FFFull) << "the raw descriptor rebuilt";
    EXPECT_EQ(fs->bValid, 1u);
    // The unusable bit in the access rights, and not the descriptor's contents, makes the cached
    // segment invalid.
    EXPECT_EQ(SegCacheGet(VCPU, SEG_GS)->bValid, 0u);
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auSelSync[SEG_FS], 1u);
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auDescSync[SEG_FS], 1u);
    SegCacheGet(VCPU, SEG_FS);
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auDescSync[SEG_FS], 1u) << "read once";
}

// No current instruction is set here, unlike in the tests below. A software event needs that
// instruction's length for its return address, so both calls abort, each with its own code.
TEST_F(VtxEvents, SoftwareEventsNeedTheInstructionTheyCameFrom)
{
    ActivateVtx();
    EventTest::Outcome out = Run([] { VtxInjectException(VEC_BP, 0, 0); });
    EXPECT_EQ(out.abortMessage, "PANIC@56.235");
    out = Run([] { VtxInjectSoftwareInterrupt(0x80); });
    EXPECT_EQ(out.abortMessage, "PANIC@56.236");
}

// A page fault is already queued when the INT n arrives. The queue holds one event, so the fault
// must win: the INT n can run again after the fault is handled, but a lost fault would not come
// back by itself.
TEST_F(VtxEvents, AnIntNWhileAFaultIsPendingLeavesTheFault)
{
    ActivateVtx();
    DcInstruction instr{};
    instr.uLength = 2;
    g_DcContext[VCPU].pCurInstr = &instr;
    K().uPendingIntInfo = kValid | 0xB0E;
    K().uPendingErrorCode = 4;
    ScriptExits({});
    EventTest::Outcome out = Run([] { VtxInjectSoftwareInterrupt(0x80); });
    // The pointer refers to a local variable, so it is cleared before the ASSERT below, which may
    // leave the function early.
    g_DcContext[VCPU].pCurInstr = nullptr;
    EXPECT_TRUE(out.restarted) << out.abortMessage;
    auto entries = Plat::VmxEntries(VCPU);
    ASSERT_FALSE(entries.empty());
    // The first entry carries the original fault and its error code 4, untouched by the INT n.
    EXPECT_EQ(entries[0].injected, kValid | 0xB0E);
    EXPECT_EQ(entries[0].Field(VMCS_ENTRY_EXCEPTION_ERROR), 4u);
}

TEST_F(VtxEvents, Int3IsASoftwareExceptionWithItsLength)
{
    ActivateVtx();
    DcInstruction instr{};
    instr.uLength = 1;
    g_DcContext[VCPU].pCurInstr = &instr;
    ScriptExits({});
    EventTest::Outcome out = Run([] { VtxInjectException(VEC_BP, 0, 0); });
    g_DcContext[VCPU].pCurInstr = nullptr;
    EXPECT_TRUE(out.restarted) << out.abortMessage;
    auto entries = Plat::VmxEntries(VCPU);
    ASSERT_FALSE(entries.empty());
    // 0x603 is type 6, software exception, with vector 3. A hardware exception (type 3) would take
    // no instruction length, and the return address would point at the INT3 and not behind it.
    EXPECT_EQ(entries[0].injected, kValid | 0x603);
    EXPECT_EQ(entries[0].Field(VMCS_ENTRY_INSTRUCTION_LENGTH), 1u);
    EXPECT_EQ(g_HvtVcpuStatistics[VCPU].auGuestException[VEC_BP], 1u);
}

// Tries both edges of the range an x86 instruction length can have. Lengths 0 and 16 lie outside
// it and must not be written to the VMCS.
TEST_F(VtxEvents, APendingEventIsWrittenWithALengthOnlyWhenItIsOneToFifteen)
{
    ActivateVtx();
    const struct {
        uint32_t length;
        bool written;
    } cases[] = {{0, false}, {2, true}, {15, true}, {16, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // A length left from before, which a processor takes.
        Plat::VmcsPoke(Vmcs(), VMCS_ENTRY_INSTRUCTION_LENGTH, 3);
        K().uPendingIntInfo = kValid | 0x480;
        K().uPendingInstrLength = c.length;
        Plat::VmxScriptReset();
        Plat::VmxScriptSetDelivery(VCPU, false);
        ScriptExits({});
        EventTest::Outcome out = RunGuest();
        EXPECT_TRUE(out.restarted) << out.abortMessage;
        auto entries = Plat::VmxEntries(VCPU);
        ASSERT_FALSE(entries.empty());
        // For a length that is not written the field still holds the 3 poked above, which tells a
        // skipped write from a write of the same value.
        EXPECT_EQ(entries[0].Field(VMCS_ENTRY_INSTRUCTION_LENGTH), c.written ? c.length : 3u);
        ActivateVtx();
    }
}

// Two entries with NMI blocking set: in the first nothing is injected and the blocking bits go to
// the VMCS; in the second an NMI is pending and the NMI bit must be left out.
TEST_F(VtxEvents, NmiBlockingReachesTheHardwareUnlessAnNmiIsInjected)
{
    ActivateVtx();
    MonState.Emulate.Cpu[VCPU].Interruptibility = INTERRUPTIBILITY_NMI | INTERRUPTIBILITY_STI;
    // An STI shadow follows an STI: IF is set.
    g_pRegsVTable->SetRflags(VCPU, g_pRegsVTable->GetRflags(VCPU) | RFLAGS_IF);
    ScriptExits({});
    RunGuest();
    auto entries = Plat::VmxEntries(VCPU);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].Field(VMCS_GUEST_INTERRUPTIBILITY), VMX_BLOCKING_NMI | VMX_BLOCKING_STI);

    // Drops the controls left by the first run, any pending event included, before VT-x is
    // activated again.
    K() = {};
    ActivateVtx();
    // No shadow here: the processor refuses an NMI injected in a MOV-SS
    // shadow.
    MonState.Emulate.Cpu[VCPU].Interruptibility = INTERRUPTIBILITY_NMI;
    K().uPendingIntInfo = kValid | 0x202;
    Plat::VmxScriptReset();
    Plat::VmxScriptSetDelivery(VCPU, false);
    ScriptExits({});
    RunGuest();
    entries = Plat::VmxEntries(VCPU);
    ASSERT_FALSE(entries.empty());
    // With virtual NMIs the processor refuses to inject an NMI while blocking by NMI is set, so
    // writing the bit would make this entry fail.
    EXPECT_EQ(entries[0].Field(VMCS_GUEST_INTERRUPTIBILITY), 0u);
}

// Walks through the conditions for running the guest on the hardware; a result of 1 means it may
// be entered. g_VtxSwitch selects which condition applies in protected mode.
TEST_F(VtxEvents, WhetherTheSegmentStateMayBeEntered)
{
    Saved<uint32_t> savedSwitch{g_VtxSwitch};
    StartVtx();
    GuestInProtectedMode();
    // Neighbouring rows differ in one input: NE for switch 0, the TR selector for switch 1, the SS
    // DPL for switch 2, paging for the translator. Switch 7 is refused even with NE set and TR
    // loaded, so an unknown value never allows the entry.
    const struct Case {
        const char* name;
        uint32_t vtxSwitch;
        uint64_t cr0;
        uint16_t trSel;
        uint32_t ssDpl;       // the cached SS descriptor's DPL (selector RPL 0)
        uint32_t result;
        uint32_t reActive = 0;
    } cases[] = {
        {"real mode", 2, 0x10, 0, 0, 0},
        {"switch 0, TS and NE clear", 0, CR0_PE, 0, 0, 0},
        {"switch 0, NE set", 0, CR0_PE | CR0_NE, 0, 0, 1},
        {"switch 1, TR loaded", 1, CR0_PE, 0x28, 0, 1},
        {"switch 1, no TR: rule 0", 1, CR0_PE, 0, 0, 0},
        {"switch 2, consistent", 2, CR0_PE, 0, 0, 1},
        {"switch 2, SS DPL above its RPL", 2, CR0_PE, 0, 3, 0},
        {"another switch", 7, CR0_PE | CR0_NE, 0x28, 0, 0},
        // The processor enters only with paging on: the translator keeps
        // protected-mode code without paging.
        {"translator, paging off", 2, CR0_PE, 0, 0, 0, 1},
        {"translator, paging on", 2, CR0_PE | CR0_PG, 0, 0, 1, 1},
    };
    Saved<uint32_t> savedActive{MonState.Vcpu[VCPU].bReActive};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonState.Vcpu[VCPU].bReActive = c.reActive;
        g_VtxSwitch = c.vtxSwitch;
        g_pRegsVTable->SetCr0(VCPU, c.cr0);
        g_pRegsVTable->SetTrSel(VCPU, c.trSel);
        // The returned pointer leads into the cache itself, so changing the DPL here changes what
        // the check sees.
        DESCRIPTOR_INFO* ss = SegCacheGet(VCPU, SEG_SS);
        ss->Descr64[0] = DescrWithDpl(ss->Descr64[0], c.ssDpl);
        EXPECT_EQ(VtxCheckSegmentsForEntry(VCPU), c.result);
    }
    // Switch 2 and a consistent SS remain from the last row. The translator with paging off was
    // refused in the table; the unrestricted-guest flag alone turns that into 1.
    MonState.Param.bUnrestrictedGuest = 1;
    MonState.Vcpu[VCPU].bReActive = 1;
    g_pRegsVTable->SetCr0(VCPU, CR0_PE);
    EXPECT_EQ(VtxCheckSegmentsForEntry(VCPU), 1u) << "unrestricted guest enters without paging";
    g_pRegsVTable->SetCr0(VCPU, 0);
    EXPECT_EQ(VtxCheckSegmentsForEntry(VCPU), 1u) << "unrestricted guest enters in real mode";
    // bVtxUsed comes before the rest: the unrestricted-guest flag is still set, yet the answer is
    // 0.
    MonState.Param.bVtxUsed = 0;
    EXPECT_EQ(VtxCheckSegmentsForEntry(VCPU), 0u);
}

TEST_F(VtxEvents, InLongModeASegmentBelowItsRplIsRepairedAndLogged)
{
    StartVtx();
    GuestInProtectedMode();
    MonState.Emulate.Cpu[VCPU].Efer = 0x500;
    // DS with RPL 3 and DPL 0.
    Share().aSegRegSels[SEG_DS] = 0x13;
    DESCRIPTOR_INFO* ds = SegCacheGet(VCPU, SEG_DS);
    ds->Descr64[0] = DescrWithDpl(ds->Descr64[0], 0);
    EXPECT_EQ(VtxCheckSegmentsForEntry(VCPU), 1u);
    // The repair raises the DPL in the cached descriptor from 0 to the selector's RPL, 3; the
    // selector stays as it was.
    EXPECT_EQ(DescrDpl(SegCacheGet(VCPU, SEG_DS)->Descr64[0]), 3u);
    // The text has the form of a panic, but the check returned 1 and the guest goes on. It carries
    // the selector 0x13, the RPL 3 and the DPL 0 found before the repair.
    EXPECT_TRUE(log.Contains("PANIC@56.18(3,0x13,3,0)\n")) << log.Text();

    // The first check has already raised the DPL, so it is put back to 0 to give the mode-change
    // check the same state.
    ds->Descr64[0] = DescrWithDpl(ds->Descr64[0], 0);
    EXPECT_EQ(VtxCheckSegmentsOnModeChange(), 1u);
    EXPECT_EQ(DescrDpl(SegCacheGet(VCPU, SEG_DS)->Descr64[0]), 3u);

    // Outside long mode the same state is refused.
    MonState.Emulate.Cpu[VCPU].Efer = 0;
    ds->Descr64[0] = DescrWithDpl(ds->Descr64[0], 0);
    EXPECT_EQ(VtxCheckSegmentsOnModeChange(), 0u);

    // CS and SS privileges that disagree in long mode stop the monitor.
    MonState.Emulate.Cpu[VCPU].Efer = 0x500;
    // This gives SS an RPL of 3 while CS keeps what GuestInProtectedMode set.
    Share().aSegRegSels[SEG_SS] = 0x13;
    EventTest::Outcome out = Run([] { VtxCheckSegmentsForEntry(VCPU); });
    EXPECT_EQ(out.abortMessage, "PANIC@56.91");
}

// Each row picks a call whose first VMCS access has the wanted width, since that access is the one
// that fails and names the abort. Changing the order of accesses in one of these functions changes
// the field in its message.
TEST_F(VtxEvents, AFailedVmcsAccessAbortsWithTheFieldAndTheFlags)
{
    const struct {
        const char* name;
        void (*access)();
        const char* format;
        uint32_t field;
    } cases[] = {
        {"natural-width read", [] { VtxGetGuestCr0(VCPU); }, "PANIC@56.71(%p,%x)", VMCS_GUEST_CR0},
        {"32-bit read", [] { VtxSetGuestEfer(VCPU, 0); }, "PANIC@56.72(%p,%x)", VMCS_ENTRY_CONTROLS},
        {"16-bit read",
         [] {
             // The selector must count as not loaded, or no VMCS read would take place and nothing
             // would fail.
             MonState.Emulate.Cpu[VCPU].uSegSelLoadedMask = 0;
             VtxLoadGuestSegment(VCPU, SEG_ES);
         },
         "PANIC@56.73(%p,%x)", VMCS_GUEST_ES_SEL},
        {"write", [] { VtxSetTscOffset(VCPU, 1); }, "PANIC@56.74(%p,%x)", VMCS_TSC_OFFSET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No VMCS is current: every access fails with CF.
        ASSERT_NO_FATAL_FAILURE(ActivateVtx());
        ASSERT_EQ(HwVmclear(Vmcs()), Plat::VMX_SUCCEED);
        EventTest::Outcome out = Run(c.access);
        // The second argument is the flags value: 1 is CF alone, which VMX instructions set when
        // there is no current VMCS.
        EXPECT_EQ(out.abortMessage, TestHost::MonFormat(c.format, (void*)(uintptr_t)c.field, 1u));
    }
}

// The same VCPU over guest RAM, with a GDT at 0x10000 and an IDT at
// 0x11000 where GuestInProtectedMode puts them.
class VtxEventsInRam : public VtxMemoryVcpu {
protected:
    VTX_VCPU_CONTROLS& K() { return VtxVcpuControls[VCPU]; }
    // A 32-bit interrupt gate to the flat code segment.
    void Gate(uint32_t vector, uint32_t handler)
    {
        // 0xEE00 means present, DPL 3, 32-bit interrupt gate; DPL 3 lets an INT n through from any
        // privilege level. The handler address is split around it: 0x402000 gives
        // 0x0040EE0000082000.
        Poke<uint64_t>(0x11000 + vector * 8, (handler & 0xFFFF) | (0x08ull << 16) | (0xEE00ull << 32) |
                                                  (uint64_t(handler >> 16) << 48));
    }
};

// An event that an exit interrupted (the pending event of the exit) is
// delivered by the monitor through the guest's IDT: the handler runs, an
// INT n returns after the instruction, a fault to the instruction itself
// with its error code below the return address.
TEST_F(VtxEventsInRam, AnEventTheHardwareCouldNotDeliverGoesThroughTheEmulatedIdt)
{
    ActivateVtx();
    // Flat code at selector 0x08, which the gates name, and flat data at 0x10. The handlers run at
    // the privilege level of the interrupted code, so there is no stack switch.
    PutDescriptor(0x10000, 0x08, Descriptor(0, 0xFFFFF, 0x9B, 0xC0));
    PutDescriptor(0x10000, 0x10, Descriptor(0, 0xFFFFF, 0x93, 0xC0));
    Gate(0x80, 0x402000);
    Gate(VEC_PF, 0x403000);
    const struct Case {
        const char* name;
        uint32_t info, instrLength, errorCode;
        uint32_t handler, returnRip;
    } cases[] = {
        {"INT 0x80, 2 bytes", kValid | 0x480, 2, 0, 0x402000, 0x401002},
        {"#PF with its error code", kValid | 0xB0E, 0, 6, 0x403000, 0x401000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same RIP and RSP, because the delivery before it moved both.
        g_pRegsVTable->SetRip(VCPU, 0x401000);
        g_pRegsVTable->SetRsp(VCPU, 0x7FF0);
        K().uPendingIntInfo = c.info;
        K().uPendingInstrLength = c.instrLength;
        K().uPendingErrorCode = c.errorCode;
        const Raised raised = Catch([] { VtxEmulateIdtDelivery(VCPU); });
        EXPECT_FALSE(raised.raised) << raised.vector;
        const EmulationCalls& calls = g_EmulationCalls[VCPU];
        const bool hasError = (c.info & VMX_INT_INFO_ERROR_CODE) != 0;
        EXPECT_EQ(calls.uDeliverVector, c.info & 0xFF);
        // In these cases the software flag goes with a non-zero instruction length, and that
        // length is also what moves the return address from 0x401000 to 0x401002.
        EXPECT_EQ(calls.bDeliverSoftware, c.instrLength ? 1u : 0u);
        EXPECT_EQ(calls.bDeliverHasErrorCode, hasError ? 1u : 0u);
        // The event has been delivered by emulation, so it must leave the queue; otherwise the
        // next entry would inject it a second time.
        EXPECT_EQ(K().uPendingIntInfo, 0u);
        EXPECT_EQ(g_pRegsVTable->GetRip(VCPU), c.handler);
        // From 0x7FF0 the pushes are EFLAGS at 0x7FEC, CS at 0x7FE8 and EIP at 0x7FE4. An error
        // code takes one more slot at 0x7FE0, which is why RSP ends 4 lower for the page fault.
        EXPECT_EQ(Peek<uint32_t>(0x7FE4), c.returnRip);
        EXPECT_EQ(Peek<uint32_t>(0x7FE8), 0x08u) << "the saved CS";
        EXPECT_EQ(g_pRegsVTable->GetRsp(VCPU), hasError ? 0x7FE0u : 0x7FE4u);
        if (hasError) {
            EXPECT_EQ(Peek<uint32_t>(0x7FE0), c.errorCode);
        }
    }
}

} // namespace
