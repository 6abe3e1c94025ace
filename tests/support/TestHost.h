// A stand-in host for unit tests: it answers the monitor's returns to the
// host on the calling thread, and turns the abort message into a return to
// the test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace TestHost {

// Called for every return to the host (VCPU number, reason) other than the
// abort message. Reset by Install().
void SetRequestHandler(std::function<void(uint32_t vcpu, uint32_t reason)> handler);

// Installs this host as the monitor's switch entry and clears the handler.
void Install();

struct AbortResult {
    bool aborted = false;
    std::string message;   // the monitor's abort message ("PANIC@...")
    uint32_t abortMessages = 0;
};

// Runs fn; if the monitor aborts on this thread, returns with aborted set
// once it has sent `abortMessages` abort messages (the host resumes it after
// each of the earlier ones).
AbortResult RunCatchingAbort(const std::function<void()>& fn, uint32_t abortMessages = 1);

// Makes the calling thread VCPU `vcpu` of the monitor (per-VCPU GS).
void BecomeVcpu(uint32_t vcpu);

} // namespace TestHost
