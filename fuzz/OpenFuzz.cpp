// The open request through ProcessRemoteHPCCall, as the host tests make it:
// a monitor that was never opened and a host driver with its areas placed,
// the driver's default request with the input XORed over its configuration
// block (an empty input opens the default machine). The monitor base stays
// the driver's: it is where the driver placed the monitor's area. A driver
// serves a run of inputs, its shared area (the buffer registry) put back as
// it was placed before each; a fresh one every kUses inputs keeps its log
// short. An abort is the monitor's orderly answer to a request it refuses;
// each new abort message is printed once, for the run's report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/HostLink/HostCall.h"
#include "Core/MonLinSpace.h"
#include "Core/MonitorOpen.h"
#include "Driver.h"
#include "support/SavedMonState.h"

namespace {

constexpr size_t kMonBaseAt = offsetof(Mon::MonitorConfig, uMonBase);
constexpr uint32_t kUses = 256;

struct PlacedDriver {
    std::unique_ptr<Host::Driver> driver;
    std::vector<uint8_t> shared;    // the shared area as placed
    uint32_t uses = 0;
};

Host::Driver& DriverForNextOpen()
{
    static PlacedDriver placed;
    if (!placed.driver || placed.uses++ == kUses) {
        placed.driver.reset();
        placed.driver = std::make_unique<Host::Driver>();
        if (!placed.driver->Setup()) {
            std::fprintf(stderr, "open: %s\n", placed.driver->Error().c_str());
            std::abort();
        }
        auto* area = reinterpret_cast<uint8_t*>(placed.driver->Registry());
        placed.shared.assign(area, area + Host::kMmShBytes);
        placed.uses = 1;
    }
    std::memcpy(placed.driver->Registry(), placed.shared.data(), placed.shared.size());
    return *placed.driver;
}

void NoteAbort(const std::string& log)
{
    static std::set<std::string> seen;
    size_t at = log.find("PANIC@");
    if (at == std::string::npos)
        return;
    std::string message = log.substr(at, log.find_first_of(" \n", at) - at);
    if (seen.insert(message).second)
        std::fprintf(stderr, "open: the monitor aborted with %s\n", message.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Host::Driver& driver = DriverForNextOpen();
    ClearMonState();
    std::memset(static_cast<void*>(&Mon::MonLayout), 0, sizeof Mon::MonLayout);
    Mon::VcpuCountHot = 0;
    driver.PrepareOpen(Host::VmConfig{});
    auto* config = reinterpret_cast<uint8_t*>(&driver.OpenRequest()->Config);
    for (size_t k = 0; k < size && k < sizeof(Mon::MonitorConfig); k++)
        if (k < kMonBaseAt || k >= kMonBaseAt + sizeof(uint64_t))
            config[k] ^= data[k];
    const size_t logged = driver.Log().size();
    Host::CallResult r = driver.Call(Mon::HPC_CMD_OPEN);
    if (std::getenv("MON_FUZZ_LOG"))
        std::fprintf(stderr, "open: result %#llx%s\n%s", static_cast<unsigned long long>(r.result),
                     r.fatal ? ", fatal" : "", driver.Log().substr(logged).c_str());
    if (r.fatal)
        NoteAbort(driver.Log().substr(logged));
    return 0;
}
