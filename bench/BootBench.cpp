// Wall time from starting a virtual machine to the boot disk's greeting on
// its serial port: monhost running Debian's SeaBIOS on each hardware-assisted
// back end, from the IDE hard disk and from the ISO on the IDE CD drive,
// each round followed by the same firmware and disk under
// qemu-system-x86_64 (when it is installed; the benchmark never installs
// it), so that load on the machine hits both alike. A machine that does not
// greet within the time limit ends its row with an error, not a hang.
//
// The firmware's timed waits run at wall time whatever the processor's
// speed: the boot-menu prompt waits 2.5 s for a key, and QEMU's firmware
// configuration turns the menu off. Both machines write the firmware's debug
// port to the output, and the time from the prompt's line to the next line
// is taken out of the boot ("boot_ms"); "raw_ms" keeps it. On a loaded
// machine wall time mostly measures the other processes: "cpu_ms" is the
// processor time the machine's threads used until the greeting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/ChildProgram.h"
#include "TestPaths.h"

namespace {

constexpr char kSeaBios[] = "/usr/share/seabios/bios.bin";
constexpr char kQemu[] = "qemu-system-x86_64";
constexpr char kGreeting[] = "Hello from the boot disk.";
constexpr char kMenuPrompt[] = "Press ESC for boot menu.";
constexpr int kLimitMs = 90000;
constexpr char kRamMb[] = "256";

struct Row {
    const char* backEnd;   // monhost's --backend
    bool cd;
};

std::vector<std::string> MonhostArgs(const Row& row, const std::string& log)
{
    return {MON_HOST_PATH, "--firmware", kSeaBios, "--backend", row.backEnd, "--vcpus", "1", "--ram", kRamMb,
            "--run-ms", std::to_string(kLimitMs), "--com1", "stdio", "--debug-port", "--log", log,
            row.cd ? "--cdrom" : "--hd", row.cd ? MON_BOOT_ISO_PATH : MON_BOOT_DISK_PATH};
}

// qemu's own PC, with emulated processors (TCG), no network card or its
// boot ROM, the disk on IDE as under monhost and booted first; the serial
// port and the firmware's debug port share the output.
std::vector<std::string> QemuArgs(const Row& row, const std::string& qemu)
{
    std::vector<std::string> a = {qemu, "-accel", "tcg", "-bios", kSeaBios, "-m", kRamMb, "-smp", "1",
                                  "-display", "none", "-monitor", "none", "-chardev", "stdio,id=out,mux=on",
                                  "-serial", "chardev:out", "-device", "isa-debugcon,iobase=0x402,chardev=out",
                                  "-net", "none", "-no-reboot"};
    if (row.cd)
        a.insert(a.end(), {"-drive", std::string("file=") + MON_BOOT_ISO_PATH + ",format=raw,if=ide,media=cdrom",
                           "-boot", "d"});
    else
        a.insert(a.end(), {"-drive", std::string("file=") + MON_BOOT_DISK_PATH + ",format=raw,if=ide,snapshot=on"});
    return a;
}

struct Boot {
    double seconds = 0;   // start to greeting
    double waited = 0;    // of which at the boot-menu prompt
    double cpu = 0;       // processor time of all its threads until the greeting
};

// Runs the machine until its greeting, line by line; false with why when it
// does not greet in time.
bool BootOnce(const std::vector<std::string>& args, Boot* boot, std::string* why)
{
    ChildProgram p;
    if (!p.Start(args, false, why))
        return false;
    const ChildProgram::Clock::time_point deadline = p.Started() + std::chrono::milliseconds(kLimitMs);
    double promptAt = -1;
    for (size_t line = 0;;) {
        const size_t end = p.WaitFor("\n", deadline, line);
        if (end == std::string::npos) {
            *why = (p.OutputClosed() ? std::string("ended") : "no greeting in " + std::to_string(kLimitMs / 1000) +
                                                                  " s") +
                   ": " + p.Tail(300);
            return false;
        }
        const double now = p.SecondsSinceStart();
        const std::string text = p.Output().substr(line, end - line);
        if (promptAt >= 0 && text.find_first_not_of("\r") != std::string::npos) {
            boot->waited = now - promptAt;
            promptAt = -1;
        }
        if (text.find(kMenuPrompt) != std::string::npos)
            promptAt = now;
        if (text.find(kGreeting) != std::string::npos) {
            boot->seconds = now;
            boot->cpu = p.CpuSecondsSoFar();
            return true;
        }
        line = end + 1;
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_BootToGreeting(benchmark::State& state, const Row* row)
{
    if (access(kSeaBios, R_OK) != 0) {
        state.SkipWithError("/usr/share/seabios/bios.bin is not installed (Debian package seabios)");
        return;
    }
    const std::string qemu = FindInPath(kQemu);
    const std::string log = "/tmp/monhost-bench-" + std::to_string(getpid()) + ".log";
    std::vector<double> ours, oursRaw, oursCpu, theirs, theirsRaw, theirsCpu;
    for (auto _ : state) {
        std::string why;
        Boot a, b;
        if (!BootOnce(MonhostArgs(*row, log), &a, &why) || (!qemu.empty() && !BootOnce(QemuArgs(*row, qemu), &b, &why))) {
            state.SkipWithError(why.c_str());
            break;
        }
        state.SetIterationTime(a.seconds - a.waited);
        ours.push_back(a.seconds - a.waited);
        oursRaw.push_back(a.seconds);
        oursCpu.push_back(a.cpu);
        if (!qemu.empty()) {
            theirs.push_back(b.seconds - b.waited);
            theirsRaw.push_back(b.seconds);
            theirsCpu.push_back(b.cpu);
        }
    }
    unlink(log.c_str());
    state.counters["boot_ms"] = Median(ours) * 1000;
    state.counters["raw_ms"] = Median(oursRaw) * 1000;
    state.counters["cpu_ms"] = Median(oursCpu) * 1000;
    if (!theirs.empty()) {
        state.counters["qemu_boot_ms"] = Median(theirs) * 1000;
        state.counters["qemu_raw_ms"] = Median(theirsRaw) * 1000;
        state.counters["qemu_cpu_ms"] = Median(theirsCpu) * 1000;
        state.counters["ratio"] = Median(ours) / Median(theirs);
    }
}

const Row kVtxHd = {"vtx", false}, kVtxCd = {"vtx", true};
const Row kSvmHd = {"svm", false}, kSvmCd = {"svm", true};

#define BOOT_ROW(name, row) \
    BENCHMARK_CAPTURE(BM_BootToGreeting, name, &row)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)

BOOT_ROW(vtx_hd, kVtxHd);
BOOT_ROW(vtx_cdrom, kVtxCd);
BOOT_ROW(svm_hd, kSvmHd);
BOOT_ROW(svm_cdrom, kSvmCd);

} // namespace
