// The host program: opens the monitor, shows its registry, initialises it,
// runs its VCPUs, stops them, closes it and shows its log.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>
#include <fstream>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/HostProgram.h"
#include "TestPaths.h"

namespace {

// The default machine has two VCPUs: VCPU 0 runs guest code and halts,
// VCPU 1 starts on its STARTUP IPI and halts at once. Five seconds leave
// room for a loaded machine: in one second there the first halt may not come.
TEST(MonHost, RunsTheVirtualMachineAndCloses)
{
    // The default page pool once, a small one otherwise.
    for (const char* vcpus : {"", "1 --setting kernel.dmm_size_mb=4", "4 --setting kernel.dmm_size_mb=4"}) {
        SCOPED_TRACE(vcpus);
        HostRun r = RunHost(std::string("--run-ms 5000") + (*vcpus ? " --vcpus " : "") + vcpus);
        const int n = *vcpus ? vcpus[0] - '0' : 2;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("monhost: monitor open, [0-9]+ monitor buffer pages\n")))
            << r.out;
        for (const char* type : {"RING_LOG_BUFF_STATE", "ASYNC_MEMORY", "ASYNCDEV_SHAREDINFO_BUFFER"})
            EXPECT_NE(r.out.find(type), std::string::npos) << type;
        EXPECT_NE(r.out.find("running " + std::to_string(n) + " VCPU"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("FirstStartInit is OK\n"), std::string::npos) << r.out;
        const std::regex vcpu0("monhost: VCPU 0: [1-9][0-9]* guest entries, [1-9][0-9]* halts at the host");
        EXPECT_TRUE(std::regex_search(r.out, vcpu0)) << r.out;
        for (int v = 1; v < n; v++)
            EXPECT_TRUE(std::regex_search(
                r.out, std::regex("monhost: VCPU " + std::to_string(v) + ": 0 guest entries, [1-9][0-9]* halts")))
                << v << r.out;
        EXPECT_EQ(r.out.find("monhost: VCPU " + std::to_string(n) + ":"), std::string::npos);
        EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;
    }
}

// The host's power events reach the monitor while the machine runs: the
// CPU count change raises its GPE (the SCI waits for ACPI mode, which the
// scripted guest never enters).
TEST(MonHost, PostsThePowerEventsItIsGiven)
{
    HostRun r = RunHost("--vcpus 1 --run-ms 3000 --power-button 0 --cpu-count 2@0 --battery 3000/4000 "
                        "--smc-key REV=01 --setting kernel.dmm_size_mb=4");
    EXPECT_EQ(r.status, 2) << "a three-character key";
    r = RunHost("--vcpus 1 --run-ms 3000 --power-button 0 --cpu-count 2@0 --battery 3000/4000 "
                "--smc-key \"REV :ch8*=01\" --setting kernel.dmm_size_mb=4");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"monhost: posted the power button\n", "monhost: posted the CPU count\n",
                             "The count of online CPUs is changed on 0x2\n", "PANIC@97.2 (0x0)"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

// A function passed through: the host fills the shared records, the
// monitor builds the guest function from them at the first start and turns
// the real function's bus mastering off through the host's ports.
TEST(MonHost, PassesTheHostsOwnFunctionThrough)
{
    HostRun r = RunHost("--vcpus 1 --run-ms 1000 --pass-through 2:0.0 --setting kernel.dmm_size_mb=4");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"VTdInit():\tUse PCI MMIO access", "VTdReset(0, 0)", "FirstStartInit is OK\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("VTd [0]: initialization failed"), std::string::npos) << r.out;
    EXPECT_EQ(RunHost("--run-ms 0 --pass-through 2:0.0,x").status, 2);
}

// A memory size change asked on the command line grows the machine: the
// open reserves room for the monitor's per-page buffers, the host's memory
// worker serves the added RAM, and the monitor adds it to the guest's map
// instead of stopping on buffers that cannot grow.
TEST(MonHost, TheMemorySizeChangeGrowsGuestRam)
{
    HostRun r = RunHost("--vcpus 1 --run-ms 3000 --ram 64 --memory-mb 128@0 --setting kernel.dmm_size_mb=4");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"monhost: posted the memory size\n", "MemHotPlug: Add memory device MEM2: 0x400-0x800\n",
                             "MemoryChangeHandler: 0x00004000 + 0x00004000 = 0x00008000\n",
                             "MemoryChangeHandler: Add memory range GUEST_PHY_MEM_TYPE_MIDDLE: 0x00004000..0x00008000\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("PANIC@97.89"), std::string::npos) << r.out;
}

// SIGUSR2 presses the sleep button of a running machine. The shell prints
// the program's process id before it becomes the program; the signal goes
// once the VCPUs run.
TEST(MonHost, TheSleepSignalPressesTheSleepButton)
{
    const std::string command = "sh -c 'echo $$; exec " + std::string(MON_HOST_PATH) +
                                " --vcpus 1 --run-ms 3000 --setting kernel.dmm_size_mb=4 --log " + LogPath() +
                                "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    char line[512];
    ASSERT_TRUE(fgets(line, sizeof line, p));
    const pid_t pid = (pid_t)std::stol(line);
    std::string out;
    bool sent = false;
    while (fgets(line, sizeof line, p)) {
        out += line;
        if (!sent && out.find("running 1 VCPU") != std::string::npos) {
            sent = true;
            EXPECT_EQ(kill(pid, SIGUSR2), 0);
        }
    }
    const int status = pclose(p);
    EXPECT_TRUE(sent) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("monhost: posted the sleep button\n"), std::string::npos) << out;
}

// With "kernel.gen_abort" at 0 the first start aborts; at 2 the service
// tick ends the machine in its second second.
TEST(MonHost, AnAbortEndsTheProgramWithItsMessage)
{
    const struct {
        const char* args;
        const char* message;
    } cases[] = {
        {"--setting kernel.gen_abort=0", "PANIC@26.4"},
        {"--setting kernel.gen_abort=2 --run-ms 10000", "PANIC@89.8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        HostRun r = RunHost(std::string(c.args) + " --setting kernel.dmm_size_mb=4");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(std::string("monhost: the monitor aborted: ") + c.message + "\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(std::string("mon.abort.message = ") + c.message + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("monhost: monitor closed"), std::string::npos) << r.out;
    }
}

// With all guest memory locked the host fixes the working set (its minimum
// equal to its maximum), as the monitor's lock-all preload requires.
TEST(MonHost, LockingAllGuestMemoryRuns)
{
    HostRun r = RunHost("--vcpus 1 --setting kernel.lock_all_mem=1 --setting kernel.dmm_size_mb=4");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[PpLockGuestMem] Finished Preloaded 256 MB (65536 of 65536 pages)"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("PANIC"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;
}

// What the monitor cannot take ends the program before init, with the
// reason: a page pool too small for the VCPUs, a settings text longer than
// the monitor keeps.
TEST(MonHost, RefusesAConfigurationTheMonitorCannotTake)
{
    HostRun pool = RunHost("--vcpus 16 --setting kernel.dmm_size_mb=1");
    EXPECT_EQ(pool.status, 1) << pool.out;
    EXPECT_NE(pool.out.find("[DmmCheckSize] A page pool of 1 MB is too small for 16 VCPUs: 6 MB at least"),
              std::string::npos)
        << pool.out;
    EXPECT_NE(pool.out.find("monhost: opening the monitor failed: result 0xffffffff"), std::string::npos) << pool.out;
    EXPECT_EQ(pool.out.find("PANIC"), std::string::npos) << pool.out;

    std::string args;
    for (int i = 0; i < 100; i++)
        args += " --setting vm.pad" + std::to_string(100 + i) + "=0123456789";   // 20 bytes and a line end
    HostRun settings = RunHost(args);
    EXPECT_EQ(settings.status, 1) << settings.out;
    EXPECT_NE(settings.out.find("monhost: cannot open the monitor: the settings text is 2100 bytes, more than the "
                                "1278 the monitor keeps: \"vm.pad160=0123456789\" does not fit\n"),
              std::string::npos)
        << settings.out;
}

// Asked for, the host's speaker takes the guest's tones; the default
// machine plays none.
TEST(MonHost, CountsTheSpeakersTonesWhenAsked)
{
    HostRun r = RunHost("--vcpus 1 --speaker count");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("monhost: speaker: 0 tones\nmonhost: monitor closed\n"), std::string::npos) << r.out;
    EXPECT_EQ(RunHost("--speaker").status, 2);
}

// Hard-disk images become IDE devices with their data buffers; an image
// that cannot open as asked, or a fifth one, is one error line and status 2.
TEST(MonHost, TakesHardDiskImagesAndRefusesBadOnes)
{
    const std::string image = ::testing::TempDir() + "monhost-hd-" + std::to_string(getpid()) + ".img";
    FILE* f = std::fopen(image.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 1 << 20), 0);
    std::fclose(f);

    const std::string second = image + "-2";
    f = std::fopen(second.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(truncate(second.c_str(), 1 << 20), 0);
    HostRun r = RunHost("--vcpus 1 --hd " + image + " --hd " + second + ",ro");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(std::regex_search(r.out, std::regex("IDE_REQUEST_MEMORY +1 ")), true) << r.out;
    EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;

    const std::string five = " --hd " + image;
    for (const std::string& args : {"--hd " + image + ".missing", std::string("--hd ,ro"), five.substr(1) + five + five + five + five}) {
        HostRun bad = RunHost(args);
        EXPECT_EQ(bad.status, 2) << args;
        EXPECT_EQ(bad.out.rfind("monhost: --hd ", 0), 0u) << bad.out;
        EXPECT_EQ(bad.out.find('\n'), bad.out.size() - 1) << bad.out;
    }
    std::remove(image.c_str());
    std::remove(second.c_str());
}

// A writable image has one user: a second writer, or a reader beside a
// writer, in this program or in another process, is refused with a line
// and status 2; readers share an image.
TEST(MonHost, AWritableImageHasOneUser)
{
    const std::string image = ::testing::TempDir() + "monhost-lock-" + std::to_string(getpid()) + ".img";
    FILE* f = std::fopen(image.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 1 << 20), 0);
    std::fclose(f);
    // Another process's lock shows when the options are read, this
    // program's own when the images open: the reason is the same.
    const std::string inUse = "the image " + image + " is in use (locked); a writer needs it alone";
    const std::string written = "the image " + image + " is locked by a writer";
    const std::string run = "--vcpus 1 --setting kernel.dmm_size_mb=4 ";

    const struct {
        std::string args;
        short held;            // the lock another process holds, or F_UNLCK
        std::string out;       // empty: it runs
    } cases[] = {
        {"--hd " + image + " --hd " + image, F_UNLCK, inUse},
        {"--hd " + image + " --hd " + image + ",ro", F_UNLCK, written},
        {"--hd " + image + ",ro --hd " + image + ",ro", F_UNLCK, ""},
        {"--hd " + image, F_WRLCK, inUse},
        {"--hd " + image + ",ro", F_WRLCK, written},
        {"--hd " + image, F_RDLCK, inUse},
        {"--hd " + image + ",ro", F_RDLCK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + " held " + std::to_string(c.held));
        int fd = -1;
        if (c.held != F_UNLCK) {
            fd = open(image.c_str(), c.held == F_WRLCK ? O_RDWR : O_RDONLY);
            ASSERT_GE(fd, 0);
            struct flock lock {};
            lock.l_type = c.held;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
        }
        HostRun r = RunHost(run + c.args);
        if (fd >= 0)
            close(fd);
        if (c.out.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("monhost: monitor open"), std::string::npos) << r.out;
        }
    }
    std::remove(image.c_str());
}

// The optical drive takes the secondary master (its data buffer is IDE
// buffer 2) and drive A the floppy image; bad images are refused with one
// line and status 2.
TEST(MonHost, TakesCdAndFloppyImagesAndRefusesBadOnes)
{
    const std::string base = ::testing::TempDir() + "monhost-" + std::to_string(getpid());
    auto make = [](const std::string& path, off_t bytes) {
        FILE* f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(ftruncate(fileno(f), bytes), 0);
        std::fclose(f);
    };
    const std::string iso = base + ".iso", floppy = base + ".fd", small = base + "-small.img";
    make(iso, 16 * 2048);
    make(floppy, 1474560);
    make(small, 1024);

    HostRun r = RunHost("--vcpus 1 --cdrom " + iso + " --fd " + floppy + ",ro");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(std::regex_search(r.out, std::regex("IDE_REQUEST_MEMORY +2 ")), true) << r.out;
    EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;

    struct Bad {
        std::string args;
        std::string start;
    };
    const std::string fiveDevices = "--hd " + small + " --hd " + small + " --hd " + small + " --hd " + small;
    const Bad cases[] = {
        {"--cdrom " + iso + ".missing", "monhost: --cdrom "},
        {"--cdrom " + small, "monhost: --cdrom takes an image of at least 2048 bytes"},
        {"--cdrom " + iso + " --cdrom " + iso, "monhost: --cdrom is given once"},
        {fiveDevices + " --cdrom " + iso, "monhost: --cdrom finds no IDE position left"},
        {"--cdrom " + iso + " " + fiveDevices, "monhost: --hd finds no IDE position left"},
        {"--fd " + small, "monhost: --fd takes an image of exactly 1474560 bytes"},
        {"--fd ,ro", "monhost: --fd "},
        {"--fd " + floppy + ".missing", "monhost: --fd "},
    };
    for (const Bad& c : cases) {
        HostRun bad = RunHost(c.args);
        EXPECT_EQ(bad.status, 2) << c.args;
        EXPECT_EQ(bad.out.rfind(c.start, 0), 0u) << bad.out;
        EXPECT_EQ(bad.out.find('\n'), bad.out.size() - 1) << bad.out;
    }
    for (const std::string& path : {iso, floppy, small})
        std::remove(path.c_str());
}

// Without --verbose the buffer tables and the monitor's log go to the log
// file alone; a log file that cannot be written is a bad option.
TEST(MonHost, TheMonitorsLogGoesToTheLogFile)
{
    const std::string path = LogPath();
    HostRun r = RunHost("--vcpus 1 --setting kernel.dmm_size_mb=4 --log " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("RING_LOG_BUFF_STATE"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FirstStartInit is OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("monhost: the monitor's log is in " + path + "\n"), std::string::npos) << r.out;
    std::ifstream in(path);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("RING_LOG_BUFF_STATE"), std::string::npos);
    EXPECT_NE(log.str().find("FirstStartInit is OK\n"), std::string::npos);
    std::remove(path.c_str());

    HostRun bad = RunHost("--log /nonexistent-dir/monhost.log");
    EXPECT_EQ(bad.status, 2) << bad.out;
    EXPECT_NE(bad.out.find("monhost: --log takes a writable file name (its directory /nonexistent-dir does not "
                           "exist)"),
              std::string::npos)
        << bad.out;
    // A file that opens but takes no writes.
    HostRun unwritable = RunHost("--vcpus 1 --log /proc/version");
    EXPECT_EQ(unwritable.status, 2) << unwritable.out;
    EXPECT_EQ(unwritable.out.find("monhost: the monitor's log is in"), std::string::npos) << unwritable.out;
    EXPECT_NE(unwritable.out.find("monhost: cannot write the log file '/proc/version': "), std::string::npos)
        << unwritable.out;
}

// The host program started with a pid to signal; it is sent each signal of
// `signals` once it says that the VCPUs run.
struct SignalledRun {
    std::string out;
    int status = 0;
    bool sent = false;
};
SignalledRun RunAndSignal(const std::string& args, std::vector<int> signals)
{
    SignalledRun r;
    const std::string command = "sh -c 'echo $$; exec " + std::string(MON_HOST_PATH) + " " + args + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char line[512];
    if (!fgets(line, sizeof line, p)) {
        pclose(p);
        return r;
    }
    const pid_t pid = (pid_t)std::stol(line);
    while (fgets(line, sizeof line, p)) {
        r.out += line;
        if (!r.sent && r.out.find("monhost: monitor initialised, running") != std::string::npos) {
            r.sent = true;
            for (int sig : signals)
                kill(pid, sig);
        }
    }
    r.status = pclose(p);
    return r;
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// SIGTERM and SIGINT stop the machine as a power-off does: the VCPUs stop,
// the monitor closes, the log and the screen are written and the status is
// 0. A run of a minute ends at once.
TEST(MonHost, SigtermAndSigintStopTheMachineCleanly)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const std::string log = LogPath(), screen = ::testing::TempDir() + "monhost-signal-" +
                                                    std::to_string(getpid()) + ".png";
        SignalledRun r = RunAndSignal("--vcpus 1 --run-ms 60000 --setting kernel.dmm_size_mb=4 --log " + log +
                                          " --screenshot " + screen,
                                      {sig});
        ASSERT_TRUE(r.sent) << r.out;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
        EXPECT_NE(r.out.find(std::string("monhost: ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                             ": stopping the machine\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("monhost: screen saved to " + screen + "\nmonhost: monitor closed\n"), std::string::npos)
            << r.out;
        const std::string text = FileText(log);
        EXPECT_NE(text.find("FirstStartInit is OK\n"), std::string::npos) << text;
        EXPECT_EQ(access(screen.c_str(), F_OK), 0);
        std::remove(log.c_str());
        std::remove(screen.c_str());
    }
}

// The log reaches its file as it is drained: a program killed outright
// leaves what the monitor logged up to then.
TEST(MonHost, AKilledProgramLeavesItsLog)
{
    const std::string log = LogPath();
    SignalledRun r = RunAndSignal("--vcpus 1 --run-ms 60000 --setting kernel.dmm_size_mb=4 --log " + log, {SIGKILL});
    ASSERT_TRUE(r.sent) << r.out;
    // The shell popen runs reports the kill as status 128 + 9.
    EXPECT_TRUE((WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) ||
                (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 128 + SIGKILL))
        << r.out;
    const std::string text = FileText(log);
    EXPECT_NE(text.find("RING_LOG_BUFF_STATE"), std::string::npos) << text;
    EXPECT_NE(text.find("[MonBufGetTotalVmmPageCount]"), std::string::npos) << text;
    std::remove(log.c_str());
}

TEST(MonHost, AnswersHelpAndRefusesUnknownArguments)
{
    HostRun help = RunHost("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: monhost", 0), 0u) << help.out;
    EXPECT_EQ(RunHost("--bogus").status, 2);
    EXPECT_EQ(RunHost("--vcpus 33").status, 2);
}

} // namespace
