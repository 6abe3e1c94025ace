// Wall time from starting a virtual machine to the boot disk's greeting on
// its serial port: monhost running Debian's SeaBIOS on each hardware-assisted
// back end, from the IDE hard disk and from the ISO on the IDE CD drive, and
// the same firmware and disks under qemu-system-x86_64 in the same run when
// it is installed (the benchmark never installs it). A row whose machine
// does not greet within the time limit ends with an error, not a hang.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/ChildProgram.h"

namespace {

constexpr char kSeaBios[] = "/usr/share/seabios/bios.bin";
constexpr char kQemu[] = "qemu-system-x86_64";
constexpr char kGreeting[] = "Hello from the boot disk.";
constexpr int kLimitMs = 90000;
constexpr char kRamMb[] = "256";

struct Row {
    bool qemu;
    const char* backEnd;      // monhost's --backend
    bool cd;
};

std::vector<std::string> MonhostArgs(const Row& row, const std::string& log)
{
    return {MON_HOST_PATH, "--firmware", kSeaBios, "--backend", row.backEnd, "--vcpus", "1", "--ram", kRamMb,
            "--run-ms", std::to_string(kLimitMs), "--com1", "stdio", "--log", log,
            row.cd ? "--cdrom" : "--hd", row.cd ? MON_BOOT_ISO_PATH : MON_BOOT_DISK_PATH};
}

// qemu's own PC, with emulated processors (TCG), no network card or its
// boot ROM, the disk on IDE as under monhost and booted first.
std::vector<std::string> QemuArgs(const Row& row, const std::string& qemu)
{
    std::vector<std::string> a = {qemu, "-accel", "tcg", "-bios", kSeaBios, "-m", kRamMb, "-smp", "1",
                                  "-display", "none", "-monitor", "none", "-serial", "stdio", "-net", "none",
                                  "-no-reboot"};
    if (row.cd)
        a.insert(a.end(), {"-drive", std::string("file=") + MON_BOOT_ISO_PATH + ",format=raw,if=ide,media=cdrom",
                           "-boot", "d"});
    else
        a.insert(a.end(), {"-drive", std::string("file=") + MON_BOOT_DISK_PATH + ",format=raw,if=ide,snapshot=on"});
    return a;
}

void BM_BootToGreeting(benchmark::State& state, const Row* row)
{
    if (access(kSeaBios, R_OK) != 0) {
        state.SkipWithError("/usr/share/seabios/bios.bin is not installed (Debian package seabios)");
        return;
    }
    const std::string qemu = row->qemu ? FindInPath(kQemu) : "";
    if (row->qemu && qemu.empty()) {
        state.SkipWithError("qemu-system-x86_64 is not installed (Debian package qemu-system-x86)");
        return;
    }
    const std::string log = "/tmp/monhost-bench-" + std::to_string(getpid()) + ".log";
    const std::vector<std::string> args = row->qemu ? QemuArgs(*row, qemu) : MonhostArgs(*row, log);
    for (auto _ : state) {
        std::string why;
        const double seconds = SecondsUntilText(args, kGreeting, std::chrono::milliseconds(kLimitMs), &why);
        if (seconds < 0) {
            state.SkipWithError(why.c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
    unlink(log.c_str());
}

const Row kMonhostVtxHd = {false, "vtx", false}, kMonhostVtxCd = {false, "vtx", true};
const Row kMonhostSvmHd = {false, "svm", false}, kMonhostSvmCd = {false, "svm", true};
const Row kQemuHd = {true, nullptr, false}, kQemuCd = {true, nullptr, true};

#define BOOT_ROW(name, row) \
    BENCHMARK_CAPTURE(BM_BootToGreeting, name, &row)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)

BOOT_ROW(monhost_vtx_hd, kMonhostVtxHd);
BOOT_ROW(monhost_vtx_cdrom, kMonhostVtxCd);
BOOT_ROW(monhost_svm_hd, kMonhostSvmHd);
BOOT_ROW(monhost_svm_cdrom, kMonhostSvmCd);
BOOT_ROW(qemu_hd, kQemuHd);
BOOT_ROW(qemu_cdrom, kQemuCd);

} // namespace
