// Wall time from starting a virtual machine to the boot disk's greeting on
// its serial port: monhost running Debian's SeaBIOS on each hardware-assisted
// back end, from the IDE hard disk and from the ISO on the IDE CD drive, and
// the same firmware and disks under qemu-system-x86_64 in the same run when
// it is installed (the benchmark never installs it). A row whose machine
// does not greet within the time limit ends with an error, not a hang.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string FindInPath(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

// Runs the program with its standard output and error on a pipe until the
// greeting appears, and stops it then or at the limit. The seconds to the
// greeting, or a negative value with what it printed last in *why.
double SecondsToGreeting(const std::vector<std::string>& args, std::string* why)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *why = "no pipe";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        *why = "cannot start " + args[0];
        return -1;
    }
    std::string out;
    double seconds = -1;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const int left = kLimitMs - int(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        if (left <= 0) {
            *why = "no greeting in " + std::to_string(kLimitMs / 1000) + " s";
            break;
        }
        pollfd p = {pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, left) < 0 && errno != EINTR)
            break;
        char buf[4096];
        const ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *why = "ended without the greeting";
            break;
        }
        out.append(buf, size_t(n));
        if (out.find(kGreeting) != std::string::npos) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(pipeFds[0]);
    if (seconds < 0) {
        const size_t tail = out.size() > 300 ? out.size() - 300 : 0;
        *why += ": ..." + out.substr(tail);
    }
    return seconds;
}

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
        const double seconds = SecondsToGreeting(args, &why);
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
