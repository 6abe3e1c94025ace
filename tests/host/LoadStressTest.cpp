// Several default machines boot at once, half on VT-x and half on AMD-V:
// the firmware boots the built disk to its power-off in each, though the
// host's cores are shared and every machine's time runs slower than alone.
// Faults that only load shows (a disk read lost, a reboot that hangs, a
// crash at start) fail here where a lone boot passes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/HostProgram.h"
#include "TestPaths.h"

namespace {

constexpr char kSeaBios[] = "/usr/share/seabios/bios.bin";
// Two per back end, one each in a sanitizer build, where a boot costs
// several times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kMachines = 2;
#else
constexpr unsigned kMachines = 4;
#endif

TEST(LoadStress, DefaultMachinesBootTogetherToTheirPowerOff)
{
    if (access(kSeaBios, R_OK) != 0)
        GTEST_SKIP() << kSeaBios << " is not installed (Debian package seabios)";
    struct Machine {
        const HostBackEnd* backEnd;
        std::string log;
        HostRun run;
    };
    std::vector<Machine> machines;
    for (unsigned m = 0; m < kMachines; m++) {
        const HostBackEnd& b = kHostBackEnds[m % 2];
        // Without AMD-V every machine runs on VT-x.
        machines.push_back({HostBackEndMissing(b) ? &kHostBackEnds[0] : &b, LogPath(), {}});
    }
    std::vector<std::thread> threads;
    for (Machine& m : machines)
        threads.emplace_back([&m] {
            // A bound far past a loaded boot's time, so that a hang ends
            // the run with its output before the test's timeout.
            m.run = RunHost(std::string("--firmware ") + kSeaBios + " --backend " + m.backEnd->option +
                            " --vcpus 2 --run-ms 240000 --debug-port --com1 stdio --hd " MON_BOOT_DISK_PATH
                            ",ro --log " + m.log);
        });
    for (std::thread& t : threads)
        t.join();
    for (const Machine& m : machines) {
        std::remove(m.log.c_str());
        SCOPED_TRACE(std::string(m.backEnd->option) + " " + m.log);
        EXPECT_EQ(m.run.status, 0) << m.run.out;
        size_t at = 0;
        for (const char* line : {"\nSeaBIOS (version ", "\nBooting from Hard Disk...\n",
                                 "Hello from the boot disk.\r\n", "Powering off.\r\n",
                                 "monhost: the guest turned the machine off\n"}) {
            const size_t next = m.run.out.find(line, at);
            ASSERT_NE(next, std::string::npos) << line << " after " << at << ":\n" << m.run.out;
            at = next;
        }
    }
}

} // namespace
