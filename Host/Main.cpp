// monhost: the host program. It loads nothing from disk: the hosted monitor
// is linked in, and the program plays the host driver and host application.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Driver.h"
#include "HostInfo.h"

namespace {

int RunMonitor()
{
    Host::Driver driver;
    if (!driver.Setup()) {
        std::fprintf(stderr, "monhost: cannot set up the host driver: %s\n", driver.Error().c_str());
        return 1;
    }

    Host::CallResult open = driver.Open(Host::VmConfig{});
    const std::string& log = driver.Log();
    std::printf("monhost: monitor log:%s%s", log.empty() ? " (no lines)\n" : "\n", log.c_str());
    if (open.fatal) {
        std::fprintf(stderr, "monhost: the monitor failed fatally while opening (see its log above)\n");
        return 1;
    }
    if (open.result != 0) {
        std::fprintf(stderr, "monhost: the monitor refused to open: result 0x%08" PRIx64 " (see its log above)\n",
                     open.result);
        return 1;
    }
    std::printf("monhost: monitor open, %" PRIu64 " monitor buffer pages\n", driver.OpenRequest()->uTotalPages);
    driver.DumpRegistry(stdout);

    Host::CallResult close = driver.Close();
    if (close.fatal || close.result != 0) {
        std::fprintf(stderr, "monhost: closing the monitor failed: result 0x%08" PRIx64 "%s\n", close.result,
                     close.fatal ? " (fatal)" : "");
        return 1;
    }
    std::printf("monhost: monitor closed\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("usage: monhost [--help]\n"
                        "Reports the host processor, opens the monitor with the default configuration,\n"
                        "prints its buffer registry and its log, and closes it.\n");
            return 0;
        }
        std::fprintf(stderr, "monhost: unknown argument '%s' (try --help)\n", argv[i]);
        return 2;
    }
    if (Host::PrintCapabilities(stdout) != 0)
        return 1;
    return RunMonitor();
}
