// monhost: the host program. It loads nothing from disk: the hosted monitor
// is linked in, and the program plays the host driver and host application
// of a virtual machine whose guest is scripted (DefaultMachine.h).
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "DefaultMachine.h"
#include "Driver.h"
#include "HostInfo.h"
#include "Options.h"
#include "Speaker.h"
#include "Platform.h"

namespace {

bool CallFailed(const char* what, const Host::CallResult& r)
{
    if (!r.fatal && r.result == 0)
        return false;
    std::fprintf(stderr, "monhost: %s the monitor failed: %s0x%08" PRIx64 " (see its log above)\n", what,
                 r.fatal ? "fatal error, result " : "result ", r.result);
    return true;
}

// What each VCPU did: whether its thread started, its entries into guest
// code (passes of the run loop that reached the guest) and its halts at
// the host.
void PrintVcpus(const Host::Application& app, uint32_t vcpus)
{
    for (uint32_t v = 0; v < vcpus; v++) {
        if (!app.Started(v)) {
            std::printf("monhost: VCPU %u was not started\n", v);
            continue;
        }
        std::vector<Host::Application::HaltRecord> halts = app.Halts(v);
        uint64_t longest = 0;
        uint32_t woken = 0;
        for (const auto& h : halts) {
            longest = std::max(longest, h.elapsedUsec);
            woken += h.woken ? 1 : 0;
        }
        std::printf("monhost: VCPU %u: %" PRIu64 " guest entries, %zu halts at the host "
                    "(%u woken early, longest %" PRIu64 " us)\n",
                    v, Plat::GuestEntryCount(v), halts.size(), woken, longest);
    }
}

// Where the monitor's log and buffer tables go: the log file always, the
// terminal when asked (--verbose) or when something failed.
struct LogEnd {
    FILE* file = nullptr;
    bool verbose = false;
};
LogEnd g_logEnd;

void PrintLog(Host::Driver& driver, bool failed)
{
    const std::string log = driver.Log();
    for (FILE* f : {g_logEnd.file, (g_logEnd.verbose || failed) ? stdout : nullptr}) {
        if (!f)
            continue;
        std::fprintf(f, "monhost: monitor log:%s%s", log.empty() ? " (no lines)\n" : "\n", log.c_str());
        // What goes to stderr next follows the log.
        std::fflush(f);
    }
}

// The tones the guest played on the host's speaker, and their WAV file
// when one was asked for; false when it cannot be written.
bool ReportSpeaker(const Host::HostSpeaker& speaker, const std::string& what)
{
    const std::vector<Host::HostSpeaker::Tone> tones = speaker.Tones();
    std::printf("monhost: speaker: %zu tone%s\n", tones.size(), tones.size() == 1 ? "" : "s");
    for (const Host::HostSpeaker::Tone& t : tones)
        std::printf("monhost: speaker: %u Hz at %" PRIu64 " us for %" PRIu64 " us\n", t.frequencyHz, t.startUsec,
                    t.durationUsec);
    if (what == "count")
        return true;
    if (!speaker.WriteWav(what)) {
        std::fprintf(stderr, "monhost: cannot write the speaker's tones to '%s'\n", what.c_str());
        return false;
    }
    std::printf("monhost: speaker: written to %s\n", what.c_str());
    return true;
}

// Opens, initialises, runs the VCPUs until they stop or the time is up,
// stops them and closes; 0 when all of it went well.
int RunMonitor(const Host::Options& options)
{
    g_logEnd.verbose = options.verbose;
    g_logEnd.file = std::fopen(options.logPath.c_str(), "w");
    if (!g_logEnd.file) {
        std::fprintf(stderr, "monhost: cannot write the log file '%s': %s\n", options.logPath.c_str(),
                     std::strerror(errno));
        return 2;
    }
    Host::Driver driver;
    if (!driver.Setup()) {
        std::fprintf(stderr, "monhost: cannot set up the host driver: %s\n", driver.Error().c_str());
        return 1;
    }
    Host::VmConfig config;
    config.vcpuCount = options.vcpus;
    // A PC with local APICs and an IOAPIC.
    config.platformFlags = Mon::PLATFORM_FLAG_X2APIC;
    config.settings = options.settings;
    config.hostSpeaker = !options.speaker.empty();
    // The host's speaker, when asked for, before the guest can drive it.
    std::unique_ptr<Host::HostSpeaker> speaker;
    if (config.hostSpeaker) {
        speaker = std::make_unique<Host::HostSpeaker>();
        if (!speaker->Attached()) {
            std::fprintf(stderr, "monhost: cannot claim the speaker's ports\n");
            return 1;
        }
    }
    Host::CallResult open = driver.Open(config);
    if (open.refused) {
        std::fprintf(stderr, "monhost: cannot open the monitor: %s\n", driver.Error().c_str());
        return 1;
    }
    if (CallFailed("opening", open) || !driver.Error().empty()) {
        PrintLog(driver, true);
        if (!open.fatal && open.result == 0)
            std::fprintf(stderr, "monhost: cannot prepare the monitor's buffers: %s\n", driver.Error().c_str());
        return 1;
    }
    std::printf("monhost: monitor open, %" PRIu64 " monitor buffer pages\n", driver.OpenRequest()->uTotalPages);
    driver.DumpRegistry(g_logEnd.file);
    if (g_logEnd.verbose)
        driver.DumpRegistry(stdout);

    if (CallFailed("initialising", driver.Init(Host::kMonitorIpiVector, 0))) {
        PrintLog(driver, true);
        return 1;
    }
    uint32_t vcpus = driver.VcpuCount();
    std::printf("monhost: monitor initialised, running %u VCPU%s\n", vcpus, vcpus == 1 ? "" : "s");

    bool aborted = false;
    std::string abortMessage, abortCopy;
    {
        Host::ScriptDefaultMachine(vcpus);
        Host::Application app(driver);
        if (!app.StartVcpus()) {
            std::fprintf(stderr, "monhost: cannot run the VCPUs: %s\n", app.Error().c_str());
            return 1;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.runMs);
        while (std::chrono::steady_clock::now() < end && !app.Aborted()) {
            bool running = false;
            for (uint32_t v = 0; v < vcpus; v++)
                running = running || app.Running(v);
            if (!running)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        app.StopVcpus();
        PrintVcpus(app, vcpus);
        aborted = app.Aborted();
        abortMessage = app.AbortMessage();
        abortCopy = app.AbortCopy();
        if (!aborted && !app.Error().empty()) {
            PrintLog(driver, true);
            std::fprintf(stderr, "monhost: a VCPU did not run: %s\n", app.Error().c_str());
            return 1;
        }
    }

    Host::CallResult close = driver.Close();
    PrintLog(driver, aborted || close.fatal || close.result != 0);
    std::printf("monhost: the monitor's log is in %s\n", options.logPath.c_str());
    if (aborted) {
        std::fprintf(stderr, "monhost: the monitor aborted: %s\n", abortMessage.c_str());
        if (!abortCopy.empty())
            std::fprintf(stderr, "monhost: the monitor's abort copy of its log:\n%s", abortCopy.c_str());
        return 1;
    }
    if (CallFailed("closing", close))
        return 1;
    if (speaker && !ReportSpeaker(*speaker, options.speaker))
        return 1;
    std::printf("monhost: monitor closed\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Host::Options options;
    switch (Host::ParseOptions(argc, argv, &options, stdout, stderr)) {
    case Host::ParseStatus::HELP:
        return 0;
    case Host::ParseStatus::BAD:
        return 2;
    case Host::ParseStatus::RUN:
        break;
    }
    if (Host::PrintCapabilities(stdout) != 0)
        return 1;
    const int status = RunMonitor(options);
    if (g_logEnd.file)
        std::fclose(g_logEnd.file);
    return status;
}
