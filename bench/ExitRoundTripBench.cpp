// A VM exit's round trip on the simulated processor: monhost runs a
// firmware image of a few instructions that reads the debug port N times
// in a loop (each read an I/O exit that the monitor's handler answers),
// under each hardware-assisted back end. The wall time is taken between
// the lines the image writes to the debug port before and after the loop,
// so monhost's start-up stays out of it; the row reports it per exit, and
// beside it the processor time monhost's threads spent between the same
// two lines per exit, which a loaded machine does not inflate. (A whole
// run's processor time less that of a run without the loop left the
// start-up's variation in the difference, which exceeds the loop's under
// load.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/ChildProgram.h"
#include "TestPaths.h"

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

// Runs monhost until the line after the loop: the seconds between the two
// lines and (*cpu) the processor time monhost used meanwhile, or a
// negative value with why.
double LoopSeconds(const std::vector<std::string>& args, double* cpu, std::string* why)
{
    ChildProgram p;
    if (!p.Start(args, false, why))
        return -1;
    const auto deadline = p.Started() + std::chrono::milliseconds(kLimitMs);
    const size_t before = p.WaitFor("S\n", deadline);
    const auto loopStart = ChildProgram::Clock::now();
    const double cpuStart = p.CpuSecondsSoFar();
    double seconds = -1;
    if (before != std::string::npos && p.WaitFor("E\n", deadline, before) != std::string::npos) {
        seconds = std::chrono::duration<double>(ChildProgram::Clock::now() - loopStart).count();
        const double cpuEnd = p.CpuSecondsSoFar();
        *cpu = cpuStart < 0 || cpuEnd < 0 ? -1 : cpuEnd - cpuStart;
        if (*cpu < 0) {
            *why = "monhost's processor time cannot be read";
            seconds = -1;
        }
    } else {
        *why = (p.OutputClosed() ? std::string("ended before the loop did")
                                 : "the loop did not end in " + std::to_string(kLimitMs / 1000) + " s") +
               ": " + p.Tail(300);
    }
    p.Stop();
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
    const std::string image = tag + ".bin", log = tag + ".log";
    if (!WriteImage(image, kReads)) {
        state.SkipWithError("cannot write the firmware image");
        return;
    }
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        std::string why;
        double runCpu = 0;
        const double seconds = LoopSeconds(Args(backEnd, image, log), &runCpu, &why);
        if (seconds < 0) {
            state.SkipWithError(why.c_str());
            break;
        }
        state.SetIterationTime(seconds / kReads);
        wall += seconds;
        cpu += runCpu;
    }
    if (state.iterations()) {
        state.counters["us_per_exit"] = wall / double(state.iterations()) / kReads * 1e6;
        state.counters["cpu_us_per_exit"] = cpu / double(state.iterations()) / kReads * 1e6;
    }
    unlink(image.c_str());
    unlink(log.c_str());
}

BENCHMARK_CAPTURE(BM_ExitRoundTrip, vtx, "vtx")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ExitRoundTrip, svm, "svm")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

} // namespace
