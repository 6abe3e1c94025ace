// A VM exit's round trip on the simulated processor: monhost runs a
// firmware image of a few instructions that reads the debug port N times
// in a loop (each read an I/O exit that the monitor's handler answers),
// under each hardware-assisted back end. The wall time is taken between
// the lines the image writes to the debug port before and after the loop,
// so monhost's start-up stays out of it; the row reports it per exit, and
// beside it the processor time monhost spent per exit (its whole run less
// that of a run of the same image without the loop), which a loaded
// machine does not inflate.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t kReads = 20000;
constexpr int kLimitMs = 120000;

// A 64 KB image (F0000-FFFFF and the top of 4 GB): the reset vector jumps
// to F000:0000, which writes "S", reads port 402h `reads` times, writes "E"
// and halts with interrupts off.
std::vector<uint8_t> Image(uint32_t reads)
{
    std::vector<uint8_t> image(0x10000, 0xF4);
    const uint8_t code[] = {
        0xBA, 0x02, 0x04,                                   // mov dx, 402h
        0xB0, 'S', 0xEE, 0xB0, '\n', 0xEE,                  // the line before
        0x66, 0xB9, static_cast<uint8_t>(reads), static_cast<uint8_t>(reads >> 8),
        static_cast<uint8_t>(reads >> 16), static_cast<uint8_t>(reads >> 24),   // mov ecx, reads
        0x67, 0xE3, 0x05,                                   // jecxz past the loop
        0xEC,                                               // in al, dx
        0x66, 0x49,                                         // dec ecx
        0x75, 0xFB,                                         // jnz the in
        0xB0, 'E', 0xEE, 0xB0, '\n', 0xEE,                  // the line after
        0xFA, 0xF4, 0xEB, 0xFD,                             // cli; hlt; jmp to the hlt
    };
    std::copy(std::begin(code), std::end(code), image.begin());
    const uint8_t reset[] = {0xEA, 0x00, 0x00, 0x00, 0xF0};   // jmp far F000:0000
    std::copy(std::begin(reset), std::end(reset), image.begin() + 0xFFF0);
    return image;
}

// Runs monhost until the line after the loop; the seconds between the two
// lines, or a negative value with why. *cpu: the processor time monhost
// used in all.
double LoopSeconds(const std::vector<std::string>& args, double* cpu, std::string* why)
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
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        *why = "cannot start " + args[0];
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point before{};
    bool sawBefore = false;
    std::string out;
    double seconds = -1;
    for (;;) {
        const int left = kLimitMs - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start).count());
        if (left <= 0) {
            *why = "the loop did not end in " + std::to_string(kLimitMs / 1000) + " s";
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
            *why = "ended before the loop did";
            break;
        }
        out.append(buf, size_t(n));
        if (!sawBefore && out.find("S\n") != std::string::npos) {
            before = std::chrono::steady_clock::now();
            sawBefore = true;
        }
        if (sawBefore && out.find("E\n") != std::string::npos) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
            break;
        }
    }
    kill(pid, SIGKILL);
    rusage usage{};
    wait4(pid, nullptr, 0, &usage);
    *cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    close(pipeFds[0]);
    if (seconds < 0) {
        const size_t tail = out.size() > 300 ? out.size() - 300 : 0;
        *why += ": ..." + out.substr(tail);
    }
    return seconds;
}

bool WriteImage(const std::string& path, uint32_t reads)
{
    const std::vector<uint8_t> bytes = Image(reads);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

std::vector<std::string> Args(const char* backEnd, const std::string& image, const std::string& log)
{
    return {MON_HOST_PATH, "--firmware", image, "--backend", backEnd, "--vcpus", "1", "--ram", "64",
            "--run-ms", std::to_string(kLimitMs), "--debug-port", "--log", log};
}

void BM_ExitRoundTrip(benchmark::State& state, const char* backEnd)
{
    const std::string tag = "/tmp/monhost-exit-bench-" + std::to_string(getpid());
    const std::string image = tag + ".bin", empty = tag + "-empty.bin", log = tag + ".log";
    if (!WriteImage(image, kReads) || !WriteImage(empty, 0)) {
        state.SkipWithError("cannot write the firmware images");
        return;
    }
    std::string why;
    double baseCpu = 0;
    if (LoopSeconds(Args(backEnd, empty, log), &baseCpu, &why) < 0)
        state.SkipWithError(why.c_str());
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        double runCpu = 0;
        const double seconds = LoopSeconds(Args(backEnd, image, log), &runCpu, &why);
        if (seconds < 0) {
            state.SkipWithError(why.c_str());
            break;
        }
        state.SetIterationTime(seconds / kReads);
        wall += seconds;
        cpu += runCpu - baseCpu;
    }
    if (state.iterations()) {
        state.counters["us_per_exit"] = wall / double(state.iterations()) / kReads * 1e6;
        state.counters["cpu_us_per_exit"] = cpu / double(state.iterations()) / kReads * 1e6;
    }
    unlink(image.c_str());
    unlink(empty.c_str());
    unlink(log.c_str());
}

BENCHMARK_CAPTURE(BM_ExitRoundTrip, vtx, "vtx")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ExitRoundTrip, svm, "svm")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

} // namespace
