// A stand-in host for unit tests: it owns the host-shared memory of the
// requests to the host (exchange areas, HypmonData, hyperswitch pages, the
// async-device table), answers the monitor's returns to the host on the
// calling thread, and turns the abort message into a return to the test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Core/HostLink/AppCallState.h"
#include "Core/HostLink/HostRetState.h"

namespace TestHost {

// Called for every return to the host (VCPU number, reason) other than the
// abort message that RunCatchingAbort catches. Reset by Install(). Without
// a handler, an abort nothing catches stops the process with its message.
// Returns the handler it replaces.
using RequestHandler = std::function<void(uint32_t vcpu, uint32_t reason)>;
RequestHandler SetRequestHandler(RequestHandler handler);

// Clears the host's memory, points the monitor at it as its initialisation
// would (exchange areas of 32 VCPUs, HypmonData with every run state 2,
// hyperswitch pages, the async-device table, the settings of HostRet),
// installs this host as the monitor's switch entry and clears the handler.
void Install();

struct AbortResult {
    bool aborted = false;
    std::string message;   // the monitor's abort message ("PANIC@...")
    uint32_t abortMessages = 0;
};

// Runs fn; if the monitor aborts on this thread, returns with aborted set
// once it has sent `abortMessages` abort messages (the host resumes it after
// each of the earlier ones). The monitor is pointed at the host's memory
// first if it was not.
AbortResult RunCatchingAbort(const std::function<void()>& fn, uint32_t abortMessages = 1);

// Makes the calling thread VCPU `vcpu` of the monitor (per-VCPU GS).
void BecomeVcpu(uint32_t vcpu);

// The host's side of the shared records.
Mon::HypmonData& Hypmon();
Mon::AppMessage& Exchange(uint32_t vcpu);
// The reason word the monitor wrote into VCPU vcpu's hyperswitch page.
uint64_t SwitchReason(uint32_t vcpu);
// Exactly as large as the table may be: an access past its 169 entries is
// outside the host's buffer.
Mon::AsyncDevTable& AsyncDevs();

} // namespace TestHost
