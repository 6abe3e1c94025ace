// A VCPU for tests of event injection and the exception handler tables:
// the decoder tests' VCPU (plain registers, segment cache, guest frame)
// with the handler tables filled, a record of the host requests and of a
// recording hardware back end, and a way to run monitor code that restarts
// the run loop or aborts. GuestEvents has no guest memory; GuestMemoryEvents
// is the same VCPU over a GuestMachine's RAM, for the handlers that read
// guest code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "Core/HostLink/AppCallState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Hvt/Hvt.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "dc/DcTestEnv.h"
#include "support/HvtOps.h"
#include "support/GuestMachine.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"

namespace EventTest {

constexpr uint32_t VCPU = DcTest::VCPU;

// One return to the host as the host saw it.
struct HostRequest {
    uint32_t reason;
    uint32_t command;
    uint32_t length;
    uint32_t apiCode;
    Mon::GuiMessage gui;
    uint64_t words[2];   // the data's first two words
};

// What the recording back end was asked.
struct HvtCalls {
    uint32_t takePending;          // the event TakePendingEvent hands over
    uint32_t debugFlagsAtTake;     // uDebugFlags when it was asked
    std::vector<std::string> calls;   // "exception 8 1 0", "interrupt 48", "nmi", "soft 128", "nmi window", "irq window"
};

struct Outcome {
    bool restarted = false;        // the run loop was restarted
    bool aborted = false;
    std::string abortMessage;
};

// The VCPU without guest memory.
class PlainVcpu : public ::testing::Test {
protected:
    DcTest::Env env{DcTest::Mode::Prot32};
    DcTest::Regs& R() { return env.R(); }
    Mon::EMULATED_CPU_STATE& Cpu() { return Mon::MonState.Emulate.Cpu[VCPU]; }
};

template <class Vcpu>
class GuestEventsOn : public Vcpu {
protected:
    void SetUp() override;
    void TearDown() override;

    const Mon::EmulationCalls& Calls();

    // Runs monitor code on the VCPU and tells how it ended.
    Outcome Run(const std::function<void()>& fn);

    // The VCPU runs under VT-x with a back end that records what it is asked.
    void UseVtx();
    static HvtCalls& Hvt();

    std::vector<HostRequest> requests;

private:
    uint32_t savedFirstAborter_ = 0;
    uint32_t savedMonitorState_ = 0;
    TestHost::RequestHandler savedHandler_;   // the recorder refers to this fixture
    std::optional<TestHvt::OpsInstalled> hvt_;
};

extern template class GuestEventsOn<PlainVcpu>;
extern template class GuestEventsOn<GuestMachine>;

using GuestEvents = GuestEventsOn<PlainVcpu>;

class GuestMemoryEvents : public GuestEventsOn<GuestMachine> {
protected:
    // Guest bytes at consecutive linear addresses: at the same physical
    // addresses while paging is off, else in pages mapped for them.
    void GuestBytes(uint64_t linear, std::initializer_list<uint8_t> bytes);
};

} // namespace EventTest
