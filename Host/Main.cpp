// monhost: the host program. The hosted monitor is linked in, and the
// program plays the host driver and host application of a virtual machine
// that runs a firmware image from the reset vector on a hardware-assisted
// back end (BackEnd.h), or, without one, a scripted guest (DefaultMachine.h).
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "BackEnd.h"
#include "DebugPort.h"
#include "DefaultMachine.h"
#include "DeviceEnds.h"
#include "NetEnd.h"
#include "DiskImages.h"
#include "Driver.h"
#include "Firmware.h"
#include "GdbBridge.h"
#include "GuestStall.h"
#include "HostInfo.h"
#include "ScreenBackEnd.h"
#include "Options.h"
#include "PassThroughDevice.h"
#include "Profile.h"
#include "VideoRom.h"
#include "Speaker.h"
#include "Platform.h"
#include "Svm.h"
#include "Vmx.h"

namespace {

bool CallFailed(const char* what, const Host::CallResult& r)
{
    if (!r.fatal && r.result == 0)
        return false;
    std::fprintf(stderr, "monhost: %s the monitor failed: %s0x%08" PRIx64 " (see its log above)\n", what,
                 r.fatal ? "fatal error, result " : "result ", r.result);
    return true;
}

// The entries of VCPU v into guest code (passes of the run loop that
// reached the guest).
uint64_t GuestEntries(uint32_t v) { return Plat::GuestEntryCount(v) + Plat::VmxEntryCount(v) + Plat::SvmEntryCount(v); }

uint64_t AllGuestEntries(uint32_t vcpus)
{
    uint64_t n = 0;
    for (uint32_t v = 0; v < vcpus; v++)
        n += GuestEntries(v);
    return n;
}

// What each VCPU did: whether its thread started, its entries into guest
// code and its halts at the host.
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
                    v, GuestEntries(v), halts.size(), woken, longest);
    }
}

// Where the monitor's log and buffer tables go: the log file always, as the
// log is drained, the terminal when asked (--verbose) or when something
// failed.
struct LogEnd {
    FILE* file = nullptr;
    bool verbose = false;
};
LogEnd g_logEnd;

void PrintLog(Host::Driver& driver, bool failed)
{
    if (!g_logEnd.verbose && !failed)
        return;
    const std::string log = driver.Log();
    std::printf("monhost: monitor log:%s%s", log.empty() ? " (no lines)\n" : "\n", log.c_str());
    // What goes to stderr next follows the log.
    std::fflush(stdout);
}

// The samples still in the ring, then the profile's file.
bool WriteProfile(Host::ProfileReader& profile, const std::string& path)
{
    profile.Drain();
    const std::string text = profile.Text();
    FILE* f = std::fopen(path.c_str(), "w");
    const bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (!f || std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "monhost: cannot write the profile '%s': %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::printf("monhost: the profile is in %s\n", path.c_str());
    return true;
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

void PostPowerEvent(Host::Application& app, const Host::Options::PowerEvent& e)
{
    using Kind = Host::Options::PowerEventKind;
    // The memory the guest is told of is there before it hears of it.
    if (e.kind == Kind::MEMORY_MB)
        app.GrowGuestRam(e.value);
    app.PostPowerEvent([&e](Host::HostPower& p) {
        switch (e.kind) {
        case Kind::POWER_BUTTON: return p.PressPowerButton();
        case Kind::SLEEP_BUTTON: return p.PressSleepButton();
        case Kind::CPU_COUNT: return p.ChangeCpuCount(e.value);
        case Kind::MEMORY_MB: return p.ChangeMemorySize(e.value);
        }
        return false;
    });
    static const char* const kNames[] = {"the power button", "the sleep button", "the CPU count", "the memory size"};
    std::printf("monhost: posted %s\n", kNames[static_cast<int>(e.kind)]);
}

// The host's power events whose time has come.
void PostDuePowerEvents(Host::Application& app, const Host::Options& options,
                        std::chrono::steady_clock::time_point start, std::vector<bool>* posted)
{
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < options.powerEvents.size(); i++) {
        const Host::Options::PowerEvent& e = options.powerEvents[i];
        if ((*posted)[i] || now < start + std::chrono::milliseconds(e.atMs))
            continue;
        (*posted)[i] = true;
        PostPowerEvent(app, e);
    }
}

// SIGHUP swaps the balloon's target between the --balloon size and none:
// the guest's driver gives the pages back to the host, or takes them again.
volatile std::sig_atomic_t g_balloonSignal = 0;
void OnBalloonSignal(int) { g_balloonSignal = 1; }

// The balloon's target goes to the monitor at the start, on SIGHUP and
// again when the guest's driver becomes ready (the guest hears of a change
// only then); the monitor reports the size once the balloon grows to the
// target. What it reports, and the size it publishes once that reaches the
// target (the balloon shrinks unreported), is printed as it changes.
struct BalloonWatch {
    bool ready = false;
    uint32_t reports = 0;
    uint64_t target = 0;   // pages
    int64_t shown = -1;    // the size last printed, in pages
};
void SetBalloonTarget(Host::Application& app, BalloonWatch* w, uint64_t pages)
{
    w->target = pages;
    app.PhysMem().SetBalloonMin(int64_t(pages));
    app.PhysMem().SetBalloonTarget(pages);
}
void ShowBalloon(BalloonWatch* w, int64_t pages)
{
    if (pages == w->shown)
        return;
    w->shown = pages;
    std::printf("monhost: balloon: %" PRIu64 " MB\n", uint64_t(pages) / Mon::PAGES_PER_MB);
}
void TrackBalloon(Host::Application& app, const Host::Options& options, BalloonWatch* w)
{
    if (!options.balloon)
        return;
    if (g_balloonSignal) {
        g_balloonSignal = 0;
        const uint64_t full = uint64_t{options.balloonMb} * Mon::PAGES_PER_MB;
        SetBalloonTarget(app, w, w->target == full ? 0 : full);
        std::printf("monhost: SIGHUP: the balloon's target is %" PRIu64 " MB\n", w->target / Mon::PAGES_PER_MB);
    }
    const Host::PhysMemWorker::BalloonReport r = app.PhysMem().Balloon();
    if (r.ready != w->ready) {
        w->ready = r.ready;
        std::printf("monhost: balloon: the guest's driver is %s\n", r.ready ? "ready" : "gone");
        if (r.ready)
            SetBalloonTarget(app, w, w->target);
    }
    if (r.reports != w->reports) {
        w->reports = r.reports;
        ShowBalloon(w, int64_t(r.bytes >> 12));
    } else if (r.pages == int64_t(w->target)) {
        ShowBalloon(w, r.pages);
    }
    // Whoever watches the program sees the balloon while the guest runs.
    std::fflush(stdout);
}

// SIGUSR2 asks the machine to sleep: the sleep button is pressed.
volatile std::sig_atomic_t g_sleepSignal = 0;
void OnSleepSignal(int) { g_sleepSignal = 1; }

// SIGQUIT asks the monitor for a problem report; the guest runs on.
volatile std::sig_atomic_t g_reportSignal = 0;
void OnReportSignal(int) { g_reportSignal = 1; }

void PostSignalledReport(Host::Application& app)
{
    if (!g_reportSignal)
        return;
    g_reportSignal = 0;
    app.RequestProblemReport();
    std::printf("monhost: SIGQUIT: the monitor writes a problem report into the log\n");
}

// SIGTERM and SIGINT stop the machine as a power-off does; the main loop
// watches the flag. A second one ends the program at once.
volatile std::sig_atomic_t g_stopSignal = 0;
void OnStopSignal(int sig)
{
    if (g_stopSignal) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
        raise(sig);
        return;
    }
    g_stopSignal = sig;
}

void CatchStopSignals()
{
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

void PostSignalledSleep(Host::Application& app)
{
    if (!g_sleepSignal)
        return;
    g_sleepSignal = 0;
    PostPowerEvent(app, {Host::Options::PowerEventKind::SLEEP_BUTTON, 0, 0});
}

// A sleep request: the machine pauses (VCPU 0 at the host, the others back
// in their INIT state) and the host wakes it at once.
void SleepAndWake(Host::Application& app)
{
    app.PauseVcpus(true);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (app.PausedCount() == 0 && std::chrono::steady_clock::now() < limit && !app.Aborted())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    app.ResumeVcpus();
    std::printf("monhost: the machine slept and was woken\n");
}

// The video BIOS in guest RAM at 0xC0000 and behind the expansion ROM.
void PlaceVideoRom(Host::Application& app, const std::vector<uint8_t>& videoRom)
{
    if (videoRom.empty())
        return;
    app.PhysMem().StoreContents(Host::kVideoRomFirstPage, videoRom);
    app.PhysMem().StoreContents(Host::kVideoRomBarFirstSwap, videoRom);
}

// A reset of the machine, in this process: every VCPU meets in the pause
// rendezvous, the application processors go back to waiting for a STARTUP
// IPI and VCPU 0 waits at the host. Meanwhile the firmware's low copy and
// the video BIOS go back to what the power-on placed (the guest may have
// written into both); then VCPU 0 resets the machine's state and starts at
// the reset vector. False when VCPU 0 did not arrive in time.
bool ResetMachine(Host::Application& app, const std::vector<uint8_t>* firmware, uint32_t ramMb,
                  const std::vector<uint8_t>& videoRom, uint32_t resets)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (app.PausedCount() == 0) {
        if (app.Aborted() || g_stopSignal || std::chrono::steady_clock::now() >= limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (firmware)
        Host::PlaceFirmware(*firmware, ramMb, &app.PhysMem());
    PlaceVideoRom(app, videoRom);
    app.EndReset();
    std::printf("monhost: the machine starts again (reset %u)\n", resets);
    std::fflush(stdout);
    return true;
}

constexpr char kProfilerSetting[] = "vm.profiler=";

// The exit status of a run whose time ended with the guest stalled (1 is a
// failure of the monitor or the host, 2 a bad command line).
constexpr int kStalledStatus = 3;
// The exit status of a run the guest ended through its abort call.
constexpr int kGuestAbortStatus = 4;

// Pauses every VCPU, has one write the state image while the others stay
// paused, and waits for the dialogue's end.
bool SuspendMachine(Host::Application& app, uint32_t vcpus, Host::StateImageHost& stateImage, const std::string& path)
{
    bool running = false;
    for (uint32_t v = 0; v < vcpus; v++)
        running = running || app.Running(v);
    if (!running)
        return false;
    stateImage.BeginSave(path, &app.PhysMem());
    app.PauseVcpus(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Every VCPU parks its own registers as it pauses: the image is asked
    // for only once all have.
    auto runningCount = [&] {
        uint32_t n = 0;
        for (uint32_t v = 0; v < vcpus; v++)
            n += app.Running(v) ? 1 : 0;
        return n;
    };
    while (app.PausedCount() < runningCount() && !app.Aborted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A request the disks still serve would end after the image was taken
    // and be lost to the resumed guest: the monitor saves once they are
    // done and it has taken their completions.
    app.Disks().WaitAllIdle();
    app.RequestStateSave();
    // The dialogue may take long on a loaded host (all of guest memory is
    // read): it fails only when it stops moving.
    uint64_t seen = stateImage.Progress();
    auto quietUntil = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stateImage.Ended() && !app.Aborted()) {
        const auto now = std::chrono::steady_clock::now();
        if (stateImage.Progress() != seen) {
            seen = stateImage.Progress();
            quietUntil = now + std::chrono::seconds(30);
        } else if (now >= quietUntil) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!stateImage.Ended())
        return false;
    return stateImage.Succeeded();
}

// Opens, initialises, runs the VCPUs until they stop, the guest resets the
// machine or the time is up, stops them and closes; 0 when all of it went
// well.
int RunMonitor(const Host::Options& options)
{
    std::signal(SIGUSR2, OnSleepSignal);
    std::signal(SIGQUIT, OnReportSignal);
    CatchStopSignals();
    g_logEnd.verbose = options.verbose;
    // The first line is written at once: a file that takes no writes is a
    // bad option, not a log lost at the end.
    g_logEnd.file = std::fopen(options.logPath.c_str(), "w");
    if (!g_logEnd.file || std::fputs("monhost: monitor log:\n", g_logEnd.file) < 0 || std::fflush(g_logEnd.file) != 0) {
        std::fprintf(stderr, "monhost: cannot write the log file '%s': %s\n", options.logPath.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // A resume's image is checked before anything of the monitor starts.
    Host::StateImageHost stateImage;
    const bool resume = !options.resumeFrom.empty();
    Host::StateImageFile resumeFile;
    if (resume) {
        std::string imageError;
        resumeFile = Host::StateImageHost::ReadImageFile(options.resumeFrom, &imageError);
        if (resumeFile.image.empty()) {
            std::fprintf(stderr, "monhost: %s\n", imageError.c_str());
            return 2;
        }
        stateImage.BeginResume(std::move(resumeFile.image), std::move(resumeFile.areas));
    }
    Host::Driver driver;
    driver.SetLogFile(g_logEnd.file);
    // Every way out gives the file what the folding of repeats held back.
    struct FinishLogAtExit {
        Host::Driver& driver;
        ~FinishLogAtExit() { driver.FinishLog(); }
    } finishLog{driver};
    if (!driver.Setup()) {
        std::fprintf(stderr, "monhost: cannot set up the host driver: %s\n", driver.Error().c_str());
        return 1;
    }
    Host::VmConfig config;
    config.vcpuCount = options.vcpus;
    config.guestMemMb = options.ramMb;
    config.guestOsType = options.guestOsType;
    for (const Host::Options::PowerEvent& e : options.powerEvents)
        config.memHotPlug = config.memHotPlug || e.kind == Host::Options::PowerEventKind::MEMORY_MB;
    config.firmware = !options.firmware.empty();
    if (config.firmware) {
        const Host::BackEnd* backEnd = Host::FindBackEnd(options.backEnd.c_str());
        backEnd->setUp(&config);
        std::printf("monhost: running %s on %s\n", options.firmwarePath.c_str(), backEnd->title);
    }
    // A PC with local APICs and an IOAPIC; an outside firmware image keeps
    // its data in the legacy BIOS area, which it cannot open itself through
    // our chipset's shadow-RAM registers.
    config.platformFlags = Mon::PLATFORM_FLAG_X2APIC | (config.firmware ? Mon::PLATFORM_FLAG_WRITABLE_SHADOW : 0);
    config.settings += options.settings;
    // A profile samples the guest as well as the monitor, unless the
    // settings choose.
    if (!options.profile.empty() && config.settings.find(kProfilerSetting) == std::string::npos)
        config.settings += std::string(kProfilerSetting) + "3\n";
    config.resume = resume;
    config.hostSpeaker = !options.speaker.empty();
    config.sound = true;
    config.usbControllers = options.usbControllers;
    config.passThrough = options.passThrough.empty() ? 0 : 1;
    // The images, opened now so that one that went away since the options
    // were read fails before the monitor starts.
    Host::OpenedImages images;
    std::string imageError;
    if (!Host::OpenImages(options, &images, &imageError)) {
        std::fprintf(stderr, "monhost: %s\n", imageError.c_str());
        return 2;
    }
    config.ideDevices = images.IdeMask();
    config.ahciPorts = images.AhciMask();
    config.scsiTargets = images.ScsiMask();
    config.scsiLsi = images.scsiLsi;
    config.floppyA = images.floppy.fd >= 0;
    // The host's speaker, when asked for, before the guest can drive it.
    std::unique_ptr<Host::HostSpeaker> speaker;
    if (config.hostSpeaker) {
        speaker = std::make_unique<Host::HostSpeaker>();
        if (!speaker->Attached()) {
            std::fprintf(stderr, "monhost: cannot claim the speaker's ports\n");
            return 1;
        }
    }
    // The device ends the options chose; a file that cannot be made is a
    // bad option.
    Host::DeviceEnds ends;
    std::string endError;
    if (!Host::OpenDeviceEnds(options, &ends, &endError)) {
        std::fprintf(stderr, "monhost: %s\n", endError.c_str());
        return 2;
    }
    for (uint32_t i = 0; i < Mon::UART_COUNT; i++) {
        config.comPorts |= (uint8_t)(ends.com[i] ? 1u << i : 0);
        if (ends.com[i] && !ends.com[i]->PtyName().empty())
            std::printf("monhost: COM%u is %s\n", i + 1, ends.com[i]->PtyName().c_str());
    }
    for (uint32_t i = 0; i < Mon::LPT_COUNT; i++)
        config.lptPorts |= (uint8_t)(ends.lpt[i] ? 1u << i : 0);
    std::string netError;
    Host::NetEndsPtr netEnds = Host::OpenNetEnds(options.nics, &netError);
    if (!netEnds) {
        std::fprintf(stderr, "monhost: %s\n", netError.c_str());
        return 2;
    }
    for (uint32_t i = 0; i < options.nics.size(); i++) {
        config.netCards |= uint16_t(1u << i);
        config.netModels[i] = uint8_t(Host::NicModelByte(options.nics[i].model));
        Host::NicMacAddress(i, config.netMacs[i]);
    }
    Host::ScreenConfigure(options.screenshot);
    // The host's own pass-through functions, on the host's configuration
    // ports before the monitor looks at them.
    Host::PassThroughHost passThrough;
    std::string passThroughError;
    if (!passThrough.Start(options.passThrough, &passThroughError)) {
        std::fprintf(stderr, "monhost: cannot pass the functions through: %s\n", passThroughError.c_str());
        return 1;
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
    if (config.passThrough) {
        auto* records = reinterpret_cast<Mon::API_VTD*>(driver.HostView(Mon::VTD_API_MEMORY, 0));
        if (!records) {
            std::fprintf(stderr, "monhost: the monitor has no buffer for the pass-through records\n");
            return 1;
        }
        passThrough.Fill(records);
    }
    driver.DumpRegistry(g_logEnd.file);
    if (g_logEnd.verbose)
        driver.DumpRegistry(stdout);

    if (CallFailed("initialising", driver.Init(Host::kMonitorIpiVector, 0))) {
        PrintLog(driver, true);
        return 1;
    }
    uint32_t vcpus = driver.VcpuCount();
    std::printf("monhost: monitor initialised, running %u VCPU%s\n", vcpus, vcpus == 1 ? "" : "s");
    // Whoever watches the program (to signal it) sees the VCPUs start.
    std::fflush(stdout);

    bool aborted = false;
    std::string abortMessage, abortCopy, stalled, guestAbort;
    {
        if (!config.firmware)
            Host::ScriptDefaultMachine(vcpus);
        Host::SetDeviceEnds(&ends);
        Host::SetNetEnds(netEnds.get());
        Host::Application app(driver);
        app.SetStateImage(&stateImage);
        // A resumed machine's memory is the image's, firmware included.
        const Mon::MonitorConfig& opened = driver.OpenedConfig();
        const uint32_t swapPages = (opened.uGuestMemMb + opened.uGuestMem2Mb) * 256;
        if (resume && !Host::StateImageHost::RestoreMemory(resumeFile, swapPages, &app.PhysMem())) {
            std::fprintf(stderr, "monhost: the state image '%s' is of a machine with another memory size\n",
                         options.resumeFrom.c_str());
            return 2;
        }
        resumeFile = {};
        if (config.firmware && !resume)
            Host::PlaceFirmware(options.firmware, options.ramMb, &app.PhysMem());
        if (!images.Attach(app)) {
            std::fprintf(stderr, "monhost: the monitor has no buffers for the disk images\n");
            return 1;
        }
        // The firmware's variables live beside the first disk.
        std::string efiError;
        if (!options.hardDisks.empty() &&
            !app.ToolsGate().SetEfiStore(options.hardDisks[0].path + ".efivars", &efiError)) {
            std::fprintf(stderr, "monhost: %s\n", efiError.c_str());
            return 1;
        }
        for (const Host::Options::SmcKey& k : options.smcKeys)
            app.Power().AddSmcKey(k.key, k.type, k.value);
        if (options.batteryFullMah)
            app.Power().SetBattery(options.batteryRemainingMah, options.batteryFullMah);
        // The video BIOS in guest RAM and behind the expansion ROM before
        // the guest runs; without the default image the machine has none.
        std::vector<uint8_t> videoRom;
        std::string romError;
        if (resume) {
            // The image's memory holds the video BIOS where the guest left it.
        } else if (Host::LoadVideoRom(options.videoRom, &videoRom, &romError)) {
            if (!Host::NameVideoRomFunction(&videoRom, Host::kVideoFunctionVendor, Host::kVideoFunctionDevice))
                driver.HostLog("monhost: the video BIOS has no room for the video function's PCI IDs");
            PlaceVideoRom(app, videoRom);
        } else if (options.videoRomGiven) {
            std::fprintf(stderr, "monhost: --vga-rom %s, not '%s'\n", romError.c_str(), options.videoRom.c_str());
            return 2;
        } else {
            driver.HostLog("monhost: no video BIOS: " + romError);
        }
        Host::DebugPortAttach(&driver, options.debugPort ? stdout : nullptr);
        std::unique_ptr<Host::ProfileReader> profile;
        if (!options.profile.empty()) {
            profile = std::make_unique<Host::ProfileReader>(driver.HostView(Mon::PRFL_MEMORY, 0));
            app.EnableHostTick();
        }
        std::unique_ptr<Host::GdbBridge> gdb;
        if (options.gdb) {
            gdb = std::make_unique<Host::GdbBridge>(app, vcpus);
            gdb->SetBuffer(reinterpret_cast<Mon::DebuggerHostBuffer*>(driver.HostView(Mon::DEBUGGER_BUFFER, 0)));
            std::string why;
            if (!gdb->Listen(options.gdbPort, &why)) {
                std::fprintf(stderr, "monhost: %s\n", why.c_str());
                return 1;
            }
            std::printf("monhost: gdb on 127.0.0.1:%u\n", gdb->Port());
            std::fflush(stdout);
            app.SetGdbBridge(gdb.get());
        }
        if (!app.StartVcpus()) {
            std::fprintf(stderr, "monhost: cannot run the VCPUs: %s\n", app.Error().c_str());
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::milliseconds(options.runMs);
        std::vector<bool> posted(options.powerEvents.size());
        BalloonWatch balloon;
        if (options.balloon) {
            SetBalloonTarget(app, &balloon, uint64_t{options.balloonMb} * Mon::PAGES_PER_MB);
            std::signal(SIGHUP, OnBalloonSignal);
        }
        Host::GuestStall stall(start);
        bool running = true;
        uint32_t resets = 0;
        while (std::chrono::steady_clock::now() < end && !app.Aborted() && !app.PoweredOff() && !g_stopSignal) {
            running = false;
            for (uint32_t v = 0; v < vcpus; v++)
                running = running || app.Running(v);
            if (!running)
                break;
            stall.Sample(AllGuestEntries(vcpus), std::chrono::steady_clock::now());
            PostDuePowerEvents(app, options, start, &posted);
            TrackBalloon(app, options, &balloon);
            PostSignalledSleep(app);
            PostSignalledReport(app);
            if (app.TakeSleepRequest())
                SleepAndWake(app);
            // A failed resume ends with its reset request and the monitor's
            // abort, below.
            if (app.ResetRequested() &&
                ((resume && !stateImage.Succeeded()) ||
                 !ResetMachine(app, config.firmware ? &options.firmware : nullptr, options.ramMb, videoRom, ++resets)))
                break;
            driver.DrainLog();
            if (profile)
                profile->Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (g_stopSignal)
            std::printf("monhost: %s: stopping the machine\n", g_stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
        guestAbort = app.GuestAbort();
        if (!guestAbort.empty())
            std::fprintf(stderr, "monhost: the guest aborted the machine: %s\n", guestAbort.c_str());
        else if (app.PoweredOff())
            std::printf("monhost: the guest turned the machine off\n");
        // The run time ended: a guest that stalled did not run its time. The
        // scripted machine idles by design once its passes are done.
        const bool timeUp = running && !app.Aborted() && !app.PoweredOff() && !app.ResetRequested() &&
                            !g_stopSignal && options.suspendTo.empty();
        if (timeUp) {
            std::vector<Host::GuestStall::VcpuEnd> ends(vcpus);
            for (uint32_t v = 0; v < vcpus; v++)
                ends[v] = {app.Started(v), app.CliHalted(v)};
            stalled = stall.Why(ends, config.firmware, std::chrono::steady_clock::now(), driver.Log());
        }
        if (!stalled.empty())
            std::fprintf(stderr, "monhost: the run time ended with the guest stalled: %s\n", stalled.c_str());
        bool suspended = false;
        if (!options.suspendTo.empty() && !app.Aborted() && !app.PoweredOff() && !app.ResetRequested()) {
            if (!SuspendMachine(app, vcpus, stateImage, options.suspendTo)) {
                app.StopVcpus();
                PrintLog(driver, true);
                const std::string why = stateImage.Error();
                std::fprintf(stderr, "monhost: cannot suspend the machine: %s\n",
                             why.empty() ? "no VCPU wrote the state image" : why.c_str());
                return 1;
            }
            suspended = true;
            std::printf("monhost: the machine's state is saved in %s\n", options.suspendTo.c_str());
        }
        // A resume whose load failed ends with the monitor's reset request
        // and its abort: a failure, not a reset of the machine.
        // (Its last message may still be on its way: asked again once the
        // VCPUs have stopped.)
        bool resumeFailed = resume && !stateImage.Succeeded() && app.ResetRequested();
        if (!suspended && !resumeFailed && app.ResetRequested() && !app.Aborted() && !app.PoweredOff() && !g_stopSignal)
            std::fprintf(stderr, "monhost: the machine did not come back from its reset\n");
        app.StopVcpus();
        if (profile && !WriteProfile(*profile, options.profile))
            return 1;
        resumeFailed = resumeFailed || (resume && stateImage.Ended() && !stateImage.Succeeded());
        Host::DebugPortDetach();
        std::string soundError;
        if (!Host::DeviceEndsFinishSound(&soundError))
            std::fprintf(stderr, "monhost: %s\n", soundError.c_str());
        Host::SetDeviceEnds(nullptr);
        Host::SetNetEnds(nullptr);
        PrintVcpus(app, vcpus);
        aborted = app.Aborted();
        abortMessage = app.AbortMessage();
        abortCopy = app.AbortCopy();
        if (resumeFailed && !aborted) {
            PrintLog(driver, true);
            const std::string why = stateImage.Error();
            std::fprintf(stderr, "monhost: cannot resume the machine: %s\n",
                         why.empty() ? "the monitor did not load its state" : why.c_str());
            return 1;
        }
        if (!aborted && !app.Error().empty()) {
            PrintLog(driver, true);
            std::fprintf(stderr, "monhost: a VCPU did not run: %s\n", app.Error().c_str());
            return 1;
        }
    }

    Host::CallResult close = driver.Close();
    const bool logWritten = driver.FinishLog();
    PrintLog(driver, aborted || close.fatal || close.result != 0);
    if (!logWritten) {
        std::fprintf(stderr, "monhost: cannot write the log file '%s': %s\n", options.logPath.c_str(),
                     driver.LogFileError().c_str());
        return 1;
    }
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
    if (!options.screenshot.empty()) {
        const std::string error = Host::ScreenError();
        if (!error.empty()) {
            std::fprintf(stderr, "monhost: --screenshot: %s\n", error.c_str());
            return 1;
        }
        std::printf("monhost: screen saved to %s\n", options.screenshot.c_str());
    }
    std::printf("monhost: monitor closed\n");
    if (!guestAbort.empty())
        return kGuestAbortStatus;
    return stalled.empty() ? 0 : kStalledStatus;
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
    if (g_logEnd.file && std::fclose(g_logEnd.file) != 0) {
        std::fprintf(stderr, "monhost: cannot write the log file '%s': %s\n", options.logPath.c_str(),
                     std::strerror(errno));
        return status ? status : 1;
    }
    return status;
}
