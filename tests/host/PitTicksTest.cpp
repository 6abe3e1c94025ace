// A guest counts PIT interrupts at about 1 kHz against its TSC. The time
// its ticks took may run longer than their count when the host is slow
// (a late tick comes late), but never shorter: a tick does not come
// before its time. On a quiet host it is their count; in the test run,
// beside other machines and under the sanitizers, ticks may still be late
// when the count is reached (1.5 times the count seen at load 34). Eight machines at once is a check run by hand, in a Release
// build (--gtest_also_run_disabled_tests; PIT_TICKS sets the ticks a
// machine counts, 20000 by default, and PIT_SPIN=1 has the guests spin
// instead of halting between ticks): it prints each machine's time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <x86intrin.h>

#include "host/HostProgram.h"

extern "C" const uint8_t GuestPitTicks[], GuestPitTicksEnd[];

namespace {

// Where the image keeps the number of ticks to count, and the byte that
// has it spin between ticks.
constexpr size_t kTickTargetOffset = 0xFFE0;
constexpr size_t kSpinOffset = 0xFFE4;
// The period of counter 0's count of 1193, in microseconds.
constexpr double kTickUsec = 1193 * 1e6 / 1193182;

std::string WriteImage(uint32_t ticks, bool spin, const std::string& name)
{
    std::vector<uint8_t> image(GuestPitTicks, GuestPitTicksEnd);
    if (image.size() != 0x10000)
        return "";
    for (int i = 0; i < 4; i++)
        image[kTickTargetOffset + i] = static_cast<uint8_t>(ticks >> (8 * i));
    image[kSpinOffset] = spin;
    const std::string path = ::testing::TempDir() + "monhost-pit-" + std::to_string(getpid()) + "-" + name + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return "";
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    return path;
}

// The host's TSC ticks a second, which the guest's TSC counts too.
double HostTscHz()
{
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const uint64_t c0 = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t c1 = __rdtsc();
    const std::chrono::duration<double> s = Clock::now() - t0;
    return (double)(c1 - c0) / s.count();
}

// The guest's report: the ticks it counted and the TSC ticks they took;
// false when it printed none.
bool Report(const std::string& out, uint32_t* ticks, uint64_t* tsc)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("PIT ticks ([0-9A-F]{8}) TSC ([0-9A-F]{16})\r\n")))
        return false;
    *ticks = (uint32_t)std::stoul(m[1].str(), nullptr, 16);
    *tsc = std::stoull(m[2].str(), nullptr, 16);
    return true;
}

struct Machine {
    const HostBackEnd* backEnd;
    std::string image;
    HostRun run;
};

std::vector<Machine> RunTogether(unsigned count, uint32_t ticks, bool spin, int runMs)
{
    std::vector<Machine> machines;
    for (unsigned m = 0; m < count; m++) {
        const HostBackEnd& b = kHostBackEnds[m % 2];
        const HostBackEnd* use = HostBackEndMissing(b) ? &kHostBackEnds[0] : &b;
        machines.push_back({use, WriteImage(ticks, spin, std::string(use->option) + std::to_string(m)), {}});
    }
    std::vector<std::thread> threads;
    for (Machine& m : machines)
        threads.emplace_back([&m, runMs] {
            m.run = RunHost("--firmware " + m.image + " --backend " + m.backEnd->option +
                            " --ram 16 --com1 stdio --run-ms " + std::to_string(runMs));
            std::remove(m.image.c_str());
        });
    for (std::thread& t : threads)
        t.join();
    return machines;
}

// Each machine's ticks, and the milliseconds of TSC time they took.
void Check(const std::vector<Machine>& machines, uint32_t ticks, double slowest)
{
    const double hz = HostTscHz();
    const double expectMs = ticks * kTickUsec / 1000;
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.backEnd->option);
        ASSERT_FALSE(m.image.empty());
        EXPECT_EQ(m.run.status, 0) << m.run.out;
        uint32_t counted = 0;
        uint64_t tsc = 0;
        ASSERT_TRUE(Report(m.run.out, &counted, &tsc)) << m.run.out;
        EXPECT_EQ(counted, ticks);
        const double ms = tsc / hz * 1000;
        std::printf("%s: %u ticks in %.1f ms of TSC time (%.1f expected)\n", m.backEnd->option, counted, ms,
                    expectMs);
        // A tick cannot come before its time has passed.
        EXPECT_GE(ms, expectMs * 0.98);
        EXPECT_LE(ms, expectMs * slowest);
    }
}

TEST(PitTicks, AGuestCountsItsTimerTicksInTheirTime)
{
    constexpr uint32_t kTicks = 1000;
    const std::vector<Machine> machines = RunTogether(2, kTicks, false, 60000);
    Check(machines, kTicks, 3);
}

TEST(PitTicks, DISABLED_EightMachinesAtOnceCountEveryTick)
{
    const char* env = std::getenv("PIT_TICKS");
    const uint32_t ticks = env ? (uint32_t)std::strtoul(env, nullptr, 10) : 20000;
    const char* spin = std::getenv("PIT_SPIN");
    const std::vector<Machine> machines =
        RunTogether(8, ticks, spin && std::string(spin) == "1", (int)(ticks * 3 + 60000));
    Check(machines, ticks, 1.02);
}

} // namespace
