// Wall time of a VM exit's round trip on the simulated processor: monhost
// runs a firmware image of a few instructions that reads the debug port N
// times in a loop (each read an I/O exit that the monitor's handler
// answers), under each hardware-assisted back end. The time is taken
// between the lines the image writes to the debug port before and after
// the loop, so monhost's start-up stays out of it; the row reports it per
// exit.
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
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t kReads = 20000;
constexpr int kLimitMs = 120000;

// A 64 KB image (F0000-FFFFF and the top of 4 GB): the reset vector jumps
// to F000:0000, which writes "S", reads port 402h kReads times, writes "E"
// and halts with interrupts off.
std::vector<uint8_t> Image()
{
    std::vector<uint8_t> image(0x10000, 0xF4);
    const uint8_t code[] = {
        0xBA, 0x02, 0x04,                                   // mov dx, 402h
        0xB0, 'S', 0xEE, 0xB0, '\n', 0xEE,                  // the line before
        0x66, 0xB9, static_cast<uint8_t>(kReads), static_cast<uint8_t>(kReads >> 8),
        static_cast<uint8_t>(kReads >> 16), static_cast<uint8_t>(kReads >> 24),   // mov ecx, kReads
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
// lines, or a negative value with why.
double LoopSeconds(const std::vector<std::string>& args, std::string* why)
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
    waitpid(pid, nullptr, 0);
    close(pipeFds[0]);
    if (seconds < 0) {
        const size_t tail = out.size() > 300 ? out.size() - 300 : 0;
        *why += ": ..." + out.substr(tail);
    }
    return seconds;
}

void BM_ExitRoundTrip(benchmark::State& state, const char* backEnd)
{
    const std::string tag = std::to_string(getpid());
    const std::string image = "/tmp/monhost-exit-bench-" + tag + ".bin";
    const std::string log = "/tmp/monhost-exit-bench-" + tag + ".log";
    const std::vector<uint8_t> bytes = Image();
    FILE* f = std::fopen(image.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        if (f)
            std::fclose(f);
        state.SkipWithError("cannot write the firmware image");
        return;
    }
    std::fclose(f);
    const std::vector<std::string> args = {MON_HOST_PATH, "--firmware", image, "--backend", backEnd, "--vcpus", "1",
                                           "--ram", "64", "--run-ms", std::to_string(kLimitMs), "--debug-port",
                                           "--log", log};
    double total = 0;
    for (auto _ : state) {
        std::string why;
        const double seconds = LoopSeconds(args, &why);
        if (seconds < 0) {
            state.SkipWithError(why.c_str());
            break;
        }
        state.SetIterationTime(seconds / kReads);
        total += seconds;
    }
    if (state.iterations())
        state.counters["us_per_exit"] = total / double(state.iterations()) / kReads * 1e6;
    unlink(image.c_str());
    unlink(log.c_str());
}

BENCHMARK_CAPTURE(BM_ExitRoundTrip, vtx, "vtx")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ExitRoundTrip, svm, "svm")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

} // namespace
