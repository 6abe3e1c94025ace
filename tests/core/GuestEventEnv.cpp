/*
 * Sets up a VCPU whose event code can run in a test, and records what that code asks of the host
 * and of the hardware back end. SetUp saves or resets the global monitor state and puts a recorder
 * in front of the host's request handler; TearDown undoes this, with the base fixture going last.
 * Run executes monitor code and turns a run-loop restart or an abort into an Outcome. The back-end
 * functions share g_Hvt with the fixture, and they come into play only after a test calls UseVtx.
 */
#include "core/GuestEventEnv.h"

#include <cstring>

#include "Core/Diag/Abort.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonSmp.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Core/Vcpu/FpuState.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Dbg/Debugger.h"
#include "Platform.h"
#include "support/RunLoop.h"
#include "support/TestHost.h"

namespace EventTest {

using namespace Mon;

namespace {

HvtCalls g_Hvt;

void Record(std::string call) { g_Hvt.calls.push_back(std::move(call)); }

// Hands the event over once and then reports none, as a back end does that cancels what it
// returns. The debug flags are captured first, so a test can see which were still set at the time
// of the call.
u32 HvtTakePending(u32)
{
    g_Hvt.debugFlagsAtTake = MonState.Emulate.Cpu[VCPU].uDebugFlags;
    u32 event = g_Hvt.takePending;
    g_Hvt.takePending = EVENT_NONE;
    return event;
}

__attribute__((noreturn)) void HvtInjectException(u32 vector, u32 hasErrorCode, u32 errorCode)
{
    Record("exception " + std::to_string(vector) + " " + std::to_string(hasErrorCode) + " " +
           std::to_string(errorCode));
    // This does not return to the code that raised the exception; Run reports it as a restart. The
    // other recorders return, so their callers carry on.
    JumpToPrepareStartGuest();
}

void HvtInjectInterrupt(u32 vector) { Record("interrupt " + std::to_string(vector)); }
void HvtInjectNmi() { Record("nmi"); }
void HvtInjectSoftware(u32 vector) { Record("soft " + std::to_string(vector)); }
void HvtNmiWindow(u32) { Record("nmi window"); }
void HvtIrqWindow(u32) { Record("irq window"); }

} // namespace

template <class Vcpu>
void GuestEventsOn<Vcpu>::SetUp()
{
    Vcpu::SetUp();
    savedFirstAborter_ = g_uFirstAborter;
    savedMonitorState_ = MonState.SmpData.uMonitorState;
    hvt_.emplace();
    // The abort report is another test's subject: the aborts here only
    // send their message.
    g_uFirstAborter = 1;
    HandleException_Init();
    g_EmulationCalls[VCPU] = {};
    g_Hvt = {};
    // The reset above leaves zero here, so the absence of an event has to be stated explicitly.
    g_Hvt.takePending = EVENT_NONE;
    MonState.EventTrace[VCPU] = {};
    // Interrupts start out enabled: 0x202 is IF (bit 9) plus bit 1, which is always set in RFLAGS.
    this->R().rflags = 0x202;
    // Recorded, then answered as before (the guest memory's host answers
    // its own).
    TestHost::RequestHandler answer = TestHost::SetRequestHandler(nullptr);
    savedHandler_ = answer;
    TestHost::SetRequestHandler([this, answer](uint32_t vcpu, uint32_t reason) {
        const AppMessage& m = TestHost::Exchange(vcpu);
        HostRequest r{reason, m.uCommand, m.uLength, 0, {}, {}};
        std::memcpy(r.words, m.Data, sizeof r.words);
        // Only an API request has these fields in its data; for other commands apiCode and gui
        // stay zero.
        if (m.uCommand == APP_CMD_API_REQUEST) {
            std::memcpy(&r.apiCode, m.Data + APP_DATA_API_CODE, sizeof r.apiCode);
            std::memcpy(&r.gui, m.Data + APP_DATA_API_BYTES, sizeof r.gui);
        }
        requests.push_back(r);
        if (answer)
            answer(vcpu, reason);
    });
}

template <class Vcpu>
void GuestEventsOn<Vcpu>::TearDown()
{
    g_uFirstAborter = savedFirstAborter_;
    MonState.SmpData.uMonitorState = savedMonitorState_;
    // The recorder captures this fixture, so it must be replaced before the fixture is destroyed.
    TestHost::SetRequestHandler(std::move(savedHandler_));
    hvt_.reset();
    VcpuExecFlags[VCPU] = {};
    VtxVcpuControls[VCPU] = {};
    g_Lapic[VCPU] = {};
    MonState.System.Vcpu[VCPU] = {};
    MonStateShare[VCPU].bWaitForIf = 0;
    VCPU_MONITOR_STATE& vs = MonState.Vcpu[VCPU];
    vs.uMonExceptionDepth = 0;
    vs.uMonFrameChain = 0;
    vs.bReActive = 0;
    vs.uMonGdtIndex = 0;
    vs.SregMod = {};
    vs.GuardedRecovery = {};
    g_FpuGuestStateLoaded[VCPU] = 0;
    MonState.Param.iOsType = 0;
    MonState.Param.uHackParam = 0;
    g_SystemFlags = {};
    Plat::CurrentCpu().interruptsEnabled = true;
    Vcpu::TearDown();
}

template <class Vcpu>
const EmulationCalls& GuestEventsOn<Vcpu>::Calls()
{
    return g_EmulationCalls[VCPU];
}

template <class Vcpu>
Outcome GuestEventsOn<Vcpu>::Run(const std::function<void()>& fn)
{
    Outcome out;
    // An abort leaves the inner call before the assignment, so restarted keeps its initial false.
    TestHost::AbortResult r = TestHost::RunCatchingAbort([&] { out.restarted = TestRunLoop::RunToRunLoop(VCPU, fn); });
    out.aborted = r.aborted;
    out.abortMessage = r.message;
    return out;
}

template <class Vcpu>
void GuestEventsOn<Vcpu>::UseVtx()
{
    // This marks the VCPU as running under VT-x, which sends injection to the functions installed
    // below. TearDown clears the flags again.
    VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_VTX;
    hvt_->Ops().TakePendingEvent = HvtTakePending;
    hvt_->Ops().InjectException = HvtInjectException;
    hvt_->Ops().InjectInterrupt = HvtInjectInterrupt;
    hvt_->Ops().InjectNmi = HvtInjectNmi;
    hvt_->Ops().InjectSoftwareInterrupt = HvtInjectSoftware;
    hvt_->Ops().RequestNmiWindow = HvtNmiWindow;
    hvt_->Ops().RequestInterruptWindow = HvtIrqWindow;
}

template <class Vcpu>
HvtCalls& GuestEventsOn<Vcpu>::Hvt()
{
    return g_Hvt;
}

// The templates are defined in this source file and declared extern in the header, so a fixture
// over another VCPU type needs its own line here to link.
template class GuestEventsOn<PlainVcpu>;
template class GuestEventsOn<GuestMachine>;

void GuestMemoryEvents::GuestBytes(uint64_t linear, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes) {
        uint64_t phys = linear;
        if (CurrentPaging() != Paging::Off) {
            // The page is checked for each byte, so a run that crosses a page boundary gets the
            // next page mapped too. EntryAddress is tested first because the entry can be read
            // only if its table exists.
            if (!EntryAddress(linear, 1) || !(Entry(linear, 1) & GPTE_P))
                Map(linear & ~uint64_t{PAGE_SIZE - 1}, NewPage(), GPTE_P | GPTE_RW | GPTE_US);
            phys = (Entry(linear, 1) & GPTE_FRAME) | (linear & (PAGE_SIZE - 1));
        }
        Poke(phys, &b, 1);
        linear++;
    }
}

} // namespace EventTest
