// Debian's kernel boots from the Linux test disk on SeaBIOS to the
// initramfs's busybox shell on COM1, and a test drives the shell through
// the serial port: the kernel's view of the machine (its processors, the
// devices it found and their interrupts), the IDE driver reading a file of
// a second, writable disk whose md5sum matches the host's copy, a kernel
// log without a fault report, and a power-off that ends the run by itself
// (a halt where the kernel found no ACPI tables).
//
// The QEMU row is a reference run of the same disk and driver, kept out of
// the suite (run it with --gtest_also_run_disabled_tests). The devices the
// kernel finds only through ACPI tables (the power button, ACPI's
// interrupt, the HPET) are looked for where the firmware gave it tables:
// SeaBIOS builds them from what a QEMU host hands it, which monhost's
// machine does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "host/HostProgram.h"
#include "support/ChildProgram.h"
#include "support/LinuxDisk.h"
#include "support/RunCommand.h"

namespace {

using Clock = ChildProgram::Clock;

// Bounds that end a run that stalls, far above a boot's time.
constexpr auto kBootLimit = std::chrono::minutes(25);
constexpr auto kCommandLimit = std::chrono::minutes(2);
// The initramfs loads its modules and the disks are probed before the shell.
constexpr auto kPromptLimit = std::chrono::minutes(5);
constexpr int kRunMs = 30 * 60 * 1000;

// The shell prints these around each command's output; the command line
// spells them with quotes, so that its echo (by the terminal and again by
// the shell's line editor) never holds them.
constexpr char kStart[] = "@@START@@";
constexpr char kDone[] = "@@DONE@@";
constexpr char kStartCommand[] = "echo @@ST''ART@@; ";
constexpr char kDoneCommand[] = "; echo @@DO''NE@@\n";

// The kernel reports a fault with one of these.
constexpr const char* kFaultWords[] = {"BUG", "WARNING", "Oops", "panic"};
// And a timer it could not measure the processor's clock or its own
// timer against (PIT ticks lost or time running at another rate).
constexpr const char* kClockComplaints[] = {"Fast TSC calibration failed", "Unable to calibrate against PIT",
                                            "could not calculate TSC khz",
                                            "APIC timer disabled due to verification failure"};

// The disks, built once per process; the reason when they cannot be.
struct Disks {
    LinuxDiskStatus status;
    LinuxDisks disks;
    std::string why, dataMd5;
};

const Disks& TheDisks()
{
    static const Disks d = [] {
        Disks r{};
        r.status = BuildLinuxDisks(&r.disks, &r.why);
        if (r.status == LinuxDiskStatus::Built)
            r.dataMd5 = RunCommand("md5sum '" + r.disks.dataFile + "'").substr(0, 32);
        return r;
    }();
    return d;
}

// Skips the test (the packages cannot be had) or fails it (the script
// failed) when the disks are not there; the caller returns then.
void RequireDisks()
{
    const Disks& d = TheDisks();
    if (d.status == LinuxDiskStatus::Unavailable)
        GTEST_SKIP() << "the Linux test disk cannot be built here: " << d.why;
    ASSERT_EQ(d.status, LinuxDiskStatus::Built) << d.why;
    ASSERT_EQ(d.dataMd5.size(), 32u) << "no md5sum of " << d.disks.dataFile;
}

// A writable copy of the data disk for one run: a writable image is locked
// against a second user, and runs go on side by side.
std::string DataCopy()
{
    const std::string copy = LogPath() + ".data.img";
    std::filesystem::copy_file(TheDisks().disks.data, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
}

// The shell on the program's COM1; once a command does not end, the
// commands after it are not sent.
struct Shell {
    ChildProgram& p;
    bool stuck = false;
};

// Runs one command and gives back what it printed.
std::string Command(Shell& shell, const std::string& command, Clock::duration limit = kCommandLimit)
{
    ChildProgram& p = shell.p;
    if (shell.stuck)
        return "";
    const size_t from = p.Output().size();
    EXPECT_TRUE(p.Send(kStartCommand + command + kDoneCommand)) << command;
    const size_t start = p.WaitFor(kStart, Clock::now() + limit, from);
    const size_t done = start == std::string::npos ? start : p.WaitFor(kDone, Clock::now() + limit, start);
    if (done == std::string::npos) {
        ADD_FAILURE() << "no end of '" << command << "':\n" << p.Tail();
        shell.stuck = true;
        return "";
    }
    const size_t line = p.Output().find('\n', start);
    return line < done ? p.Output().substr(line + 1, done - line - 1) : "";
}

// A command line that waits (up to a minute of the guest's time) until
// `condition` holds, then runs `command`: probes that end after the shell
// started.
std::string Once(const std::string& condition, const std::string& command)
{
    return "n=0; until " + condition + " || [ $n -ge 60 ]; do sleep 1; n=$((n + 1)); done; " + command;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// How many lines of the kernel's log report a fault (lines below the
// console's level are only in its buffer). The kernel may print to the
// console before or after the count: the count is the line of digits alone.
std::string KernelFaultCount(Shell& shell)
{
    const std::string faults = Command(shell, "dmesg | grep -cE 'B[U]G|W[A]RNING|O[o]ps|p[a]nic'");
    for (size_t at = 0; at < faults.size();) {
        size_t end = faults.find('\n', at);
        end = end == std::string::npos ? faults.size() : end;
        std::string line = faults.substr(at, end - at);
        line.erase(line.find_last_not_of("\r") + 1);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            return line;
        at = end + 1;
    }
    return faults;
}

// Whether the firmware gave the kernel ACPI tables: without them it finds
// no power button, ACPI interrupt or HPET, and cannot turn the machine off.
bool KernelFoundAcpi(ChildProgram& p)
{
    return p.Output().find("A valid RSDP was not found") == std::string::npos;
}

// Powers the machine off from the shell: the program ends by itself where
// the kernel found ACPI tables; without them the kernel has no way to turn
// the machine off, and halts.
void PowerOff(ChildProgram& p, bool acpi)
{
    EXPECT_TRUE(p.Send("poweroff -f\n"));
    // Standard input closed, the host end of COM1 reads an end.
    p.CloseInput();
    if (acpi) {
        int status = -1;
        EXPECT_TRUE(p.WaitExit(Clock::now() + kCommandLimit, &status)) << "still running after poweroff:\n" << p.Tail();
        EXPECT_EQ(status, 0) << p.Tail();
    } else {
        EXPECT_NE(p.WaitFor("reboot: System halted", Clock::now() + kCommandLimit), std::string::npos) << p.Tail();
    }
}

// From the start of the program to its end: the boot to the shell, the
// commands, the power-off.
// Why a Linux boot cannot run here; empty when it can.
std::string LinuxBootMissing()
{
    if (access(kLinuxSeaBios, R_OK) != 0)
        return std::string(kLinuxSeaBios) + " is not installed (Debian package seabios)";
#ifdef MON_TESTS_SANITIZED
    // The kernel's start-up alone runs for tens of minutes on the
    // sanitizers' monitor.
    return "a Linux boot needs an optimised build: tools/test.sh Release (or RelWithDebInfo)";
#endif
    return {};
}

// The first back end this machine runs; null when none.
const HostBackEnd* FirstBackEnd()
{
    for (const HostBackEnd& b : kHostBackEnds)
        if (!HostBackEndMissing(b))
            return &b;
    return nullptr;
}

// The boot to the initramfs's marker and its shell's first prompt.
void WaitForPrompt(ChildProgram& p)
{
    const size_t marker = p.WaitFor(kLinuxMarker, p.Started() + kBootLimit);
    ASSERT_NE(marker, std::string::npos) << "no marker:\n" << p.Tail();
    std::printf("boot to the marker: %.1f s\n", p.SecondsSinceStart());
    ASSERT_NE(p.WaitFor("/ # ", Clock::now() + kPromptLimit, marker), std::string::npos) << "no prompt:\n"
                                                                                            << p.Tail();
}

void DriveShell(ChildProgram& p, unsigned vcpus)
{
    WaitForPrompt(p);
    if (::testing::Test::HasFatalFailure())
        return;
    Shell shell{p};

    const std::string uname = Command(shell, "uname -a");
    EXPECT_NE(uname.find("Linux "), std::string::npos) << uname;
    EXPECT_NE(uname.find(" x86_64"), std::string::npos) << uname;

    // One column per processor, and a line per device the kernel found
    // and drives by its interrupt: the timer, the keyboard controller, the
    // RTC, ACPI's SCI, the serial port, the IDE channels.
    const bool acpi = KernelFoundAcpi(p);
    if (!acpi)
        std::printf("the firmware gave the kernel no ACPI tables: no power button, ACPI interrupt or HPET\n");
    const std::string interrupts = Command(shell, "cat /proc/interrupts");
    for (unsigned cpu = 0; cpu < 4; cpu++)
        EXPECT_EQ(interrupts.find("CPU" + std::to_string(cpu)) != std::string::npos, cpu < vcpus) << interrupts;
    for (const char* device : {" timer", " i8042", " rtc0", " acpi", " ttyS0", " ata_piix"})
        if (acpi || std::string(device) != " acpi") {
            EXPECT_NE(interrupts.find(device), std::string::npos) << device << " in:\n" << interrupts;
        }
    // The PS/2 keyboard, the mouse on the controller's second port, the
    // ACPI power button.
    const std::string inputs =
        Command(shell, Once("grep -q serio1 /proc/bus/input/devices", "cat /proc/bus/input/devices"));
    for (const char* device : {"Name=\"AT Translated Set 2 keyboard\"", "Phys=isa0060/serio1/input0",
                               "Name=\"Power Button\""})
        if (acpi || std::string(device) != "Name=\"Power Button\"") {
            EXPECT_NE(inputs.find(device), std::string::npos) << device << " in:\n" << inputs;
        }

    const std::string cpuinfo = Command(shell, "cat /proc/cpuinfo");
    EXPECT_EQ(Count(cpuinfo, "processor\t: "), vcpus) << cpuinfo;

    // The file crosses many requests of the driver and ends within a sector.
    // The disks' scan goes on after the shell starts, and names them in
    // the order their probes end: the data disk is found by its label.
    const std::string mount =
        Command(shell, Once("d=$(findfs LABEL=LINUXDATA)", "mount -t vfat -r $d /mnt && echo mounted $d"));
    EXPECT_NE(mount.find("mounted /dev/sd"), std::string::npos) << mount;
    const std::string md5 = Command(shell, "md5sum /mnt/data.bin");
    EXPECT_NE(md5.find(TheDisks().dataMd5 + "  /mnt/data.bin"), std::string::npos)
        << md5 << "\nthe host's: " << TheDisks().dataMd5;

    const std::string tail = Command(shell, "dmesg | tail");
    EXPECT_NE(tail.find("] "), std::string::npos) << tail;
    EXPECT_EQ(KernelFaultCount(shell), "0");
    const std::string clocks = Command(shell, "cd /sys/devices/system/clocksource/clocksource0; "
                                          "cat available_clocksource current_clocksource");
    if (acpi) {
        EXPECT_NE(clocks.find("hpet"), std::string::npos) << clocks;
    }
    std::printf("clocksources, available then current:\n%s", clocks.c_str());
    // What the kernel's clocksource watchdog made of them.
    std::printf("%s", Command(shell, "dmesg | grep -iE 'clocksource|watchdog|unstable'").c_str());

    PowerOff(p, acpi);

    // The console carries the kernel's log from its first line.
    EXPECT_NE(p.Output().find("Linux version "), std::string::npos);
    for (const char* word : kFaultWords)
        EXPECT_EQ(p.Output().find(word), std::string::npos) << word;
    for (const char* complaint : kClockComplaints)
        EXPECT_EQ(p.Output().find(complaint), std::string::npos) << complaint;
    // The Linux type is offered the KVM interface, and its clock is the
    // kernel's: with it the kernel trusts the firmware's timer wiring.
    EXPECT_NE(p.Output().find("clocksource: Switched to clocksource kvm-clock"), std::string::npos);
    if (::testing::Test::HasFailure())
        std::printf("the console:\n%s\n", p.Output().c_str());
}

struct Machine {
    HostBackEnd backEnd;
    unsigned vcpus;
};

void PrintTo(const Machine& m, std::ostream* os) { *os << m.backEnd.option << " " << m.vcpus; }

const Machine kMachines[] = {{kHostBackEnds[0], 1}, {kHostBackEnds[1], 1}, {kHostBackEnds[0], 2}, {kHostBackEnds[1], 2}};

class LinuxShell : public ::testing::TestWithParam<Machine> {
protected:
    void SetUp() override
    {
        const std::string missing = LinuxBootMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        if (const char* why = HostBackEndMissing(GetParam().backEnd))
            GTEST_SKIP() << why;
    }
};

TEST_P(LinuxShell, BootsToTheShellWhichATestDrivesUntilItPowersOff)
{
    RequireDisks();
    if (IsSkipped() || HasFatalFailure())
        return;
    const Machine& m = GetParam();
    const std::string log = LogPath(), data = DataCopy();
    ChildProgram p;
    std::string why;
    ASSERT_TRUE(p.Start(MonhostLinuxArgs(m.backEnd.option, m.vcpus, TheDisks().disks, data, log, kRunMs), true,
                        &why))
        << why;
    DriveShell(p, m.vcpus);
    p.Stop();
    if (!HasFatalFailure() && KernelFoundAcpi(p)) {
        EXPECT_NE(p.Output().find("monhost: the guest turned the machine off\n"), std::string::npos) << p.Tail();
    }
    std::remove(data.c_str());
    // A failed run's log stays for its diagnosis.
    if (HasFailure())
        std::printf("monhost's log: %s\n", log.c_str());
    else
        std::remove(log.c_str());
}

std::string MachineName(const ::testing::TestParamInfo<Machine>& i)
{
    return HostBackEndName(i.param.backEnd) + "_" + std::to_string(i.param.vcpus) + "vcpu";
}

INSTANTIATE_TEST_SUITE_P(Machines, LinuxShell, ::testing::ValuesIn(kMachines), MachineName);

// On VT-x without unrestricted guest (--backend re) the loader's and the
// kernel's real-mode set-up and the kernel's 32-bit entry, which runs with
// paging off, run from the monitor's translation cache; the kernel's first
// line on COM1 comes from its 64-bit part, which runs under VT-x.
TEST(LinuxTranslated, TheKernelReachesItsLongModePart)
{
    const std::string missing = LinuxBootMissing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    RequireDisks();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string log = LogPath();
    ChildProgram p;
    std::string why;
    ASSERT_TRUE(p.Start(MonhostLinuxArgs("re", 1, TheDisks().disks, "", log, kRunMs), true, &why)) << why;
    const size_t banner = p.WaitFor("] Linux version ", p.Started() + kBootLimit);
    std::printf("boot to the kernel's banner: %.1f s\n", p.SecondsSinceStart());
    p.Stop();
    ASSERT_NE(banner, std::string::npos) << "no kernel banner:\n" << p.Tail();
    EXPECT_NE(p.Output().find("-amd64 ", banner), std::string::npos) << p.Tail();
    if (HasFailure())
        std::printf("monhost's log: %s\n", log.c_str());
    else
        std::remove(log.c_str());
}

// One VCPU on the first back end this machine runs, once a Linux boot can
// run here and the disks are built.
class LinuxOneMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = LinuxBootMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        backEnd_ = FirstBackEnd();
        if (!backEnd_)
            GTEST_SKIP() << "no back end runs here";
        RequireDisks();
    }

    const HostBackEnd* backEnd_ = nullptr;
};

class LinuxDrivers : public LinuxOneMachine {};
class LinuxBalloon : public LinuxOneMachine {};

// The USB host controllers' and the sound card's drivers, which the
// initramfs carries for a test to load: each probes its function and
// registers its card or its root hubs (the xHCI two, a USB 2 and a USB 3
// one), with every port empty, and none complains of the controller.
TEST_F(LinuxDrivers, UsbControllersAndTheSoundCardProbeAndRegister)
{
    const std::string log = LogPath();
    std::vector<std::string> args = MonhostLinuxArgs(backEnd_->option, 1, TheDisks().disks, "", log, kRunMs);
    args.insert(args.end(), {"--usb", "uhci,ehci,xhci"});
    ChildProgram p;
    std::string why;
    ASSERT_TRUE(p.Start(args, true, &why)) << why;
    WaitForPrompt(p);
    if (HasFatalFailure())
        return;
    Shell shell{p};
    // The sound driver measures the codec's clock by the DMA position it
    // polls after a short sleep; the buffers it would count by interrupt
    // stay uncounted here (the firmware leaves the line unrouted), so a
    // sleep longer than a buffer is rejected and the clock kept.
    // Loading them takes minutes beside other boots: the boot's bound.
    Command(shell, "/lib/modules/extra/load >/dev/null 2>&1", kBootLimit);
    // The hub driver registers the root hubs after the modules load.
    const std::string hubs =
        Command(shell, Once("[ $(ls -d /sys/bus/usb/devices/usb* | wc -l) -ge 4 ]",
                            "for d in /sys/bus/usb/devices/usb*; do echo \"$(cat $d/maxchild) $(cat $d/product)\"; "
                            "done"));
    for (const char* hub : {"15 EHCI Host Controller", "2 UHCI Host Controller", "2 xHCI Host Controller",
                            "12 xHCI Host Controller"})
        EXPECT_NE(hubs.find(hub), std::string::npos) << hub << " in:\n" << hubs;
    const std::string cards = Command(shell, "cat /proc/asound/cards");
    EXPECT_NE(cards.find(" 0 ["), std::string::npos) << cards;
    EXPECT_NE(cards.find("Intel 82801BA-ICH2"), std::string::npos) << cards;
    const std::string probes = Command(shell, "dmesg | grep -E '0000:00:1(d\\.[067]|f\\.4)'");
    for (const char* line :
         {"uhci_hcd 0000:00:1d.0: new USB bus registered", "ehci-pci 0000:00:1d.7: new USB bus registered",
          "xhci_hcd 0000:00:1d.6: new USB bus registered"})
        EXPECT_NE(probes.find(line), std::string::npos) << line << " in:\n" << probes;
    // A controller that did not do what the driver asked of it in time.
    for (const char* complaint : {"not completed", "not stopped", "halted, very bad", "not responding", "timeout",
                                  "not ready", "probe with driver", "failed"})
        EXPECT_EQ(probes.find(complaint), std::string::npos) << complaint << " in:\n" << probes;
    const std::string clock = Command(shell, "dmesg | grep -E 'measure|clocking to'");
    EXPECT_NE(clock.find("clocking to 48000"), std::string::npos) << clock;
    EXPECT_EQ(KernelFaultCount(shell), "0");
    p.Stop();
    if (HasFailure())
        std::printf("the console:\n%s\nmonhost's log: %s\n", p.Output().c_str(), log.c_str());
    else
        std::remove(log.c_str());
}

// A line of /proc/meminfo in kB; -1 when `text` does not hold it.
long MeminfoKb(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// The virtio balloon under a real driver: the host's --balloon target
// reaches the guest's driver once it loads, the guest's free memory drops
// by it and the host prints the driver ready and the balloon's size; on
// SIGHUP the target drops to none, the balloon deflates and the memory
// comes back. The driver asks for deflate-on-OOM, so the kernel's total
// stays as it was: the pages are taken from the free ones. This firmware
// leaves the PCI interrupt lines unrouted, so the driver never hears of a
// change of the target: the test unbinds it (it deflates the balloon) and
// binds it again, when it reads the target anew and leaves it empty.
TEST_F(LinuxBalloon, InflatesToTheHostsTargetAndDeflatesOnTheSignal)
{
    constexpr long kTargetMb = 64;
    // What else the shell and the kernel allocate between two readings.
    constexpr long kSlackKb = 8 * 1024;
    const std::string log = LogPath();
    std::vector<std::string> args = MonhostLinuxArgs(backEnd_->option, 1, TheDisks().disks, "", log, kRunMs);
    args.insert(args.end(), {"--balloon", std::to_string(kTargetMb)});
    ChildProgram p;
    std::string why;
    ASSERT_TRUE(p.Start(args, true, &why)) << why;
    WaitForPrompt(p);
    if (HasFatalFailure())
        return;
    Shell shell{p};
    const std::string meminfo = "grep -E 'MemTotal|MemFree' /proc/meminfo";
    const std::string before = Command(shell, meminfo);
    ASSERT_GT(MeminfoKb(before, "MemFree"), kTargetMb * 1024) << before;

    Command(shell, "/lib/modules/extra/balloon", kBootLimit);
    ASSERT_NE(p.WaitFor("monhost: balloon: the guest's driver is ready\n", Clock::now() + kCommandLimit),
              std::string::npos) << p.Tail();
    const std::string full = "monhost: balloon: " + std::to_string(kTargetMb) + " MB\n";
    ASSERT_NE(p.WaitFor(full, Clock::now() + kBootLimit), std::string::npos) << p.Tail();
    const std::string inflated = Command(shell, meminfo);
    EXPECT_EQ(MeminfoKb(inflated, "MemTotal"), MeminfoKb(before, "MemTotal")) << inflated;
    const long dropped = MeminfoKb(before, "MemFree") - MeminfoKb(inflated, "MemFree");
    EXPECT_GE(dropped, kTargetMb * 1024 - kSlackKb) << before << inflated;
    EXPECT_LE(dropped, kTargetMb * 1024 + kSlackKb) << before << inflated;

    const size_t from = p.Output().size();
    ASSERT_TRUE(p.Signal(SIGHUP));
    ASSERT_NE(p.WaitFor("monhost: SIGHUP: the balloon's target is 0 MB\n", Clock::now() + kCommandLimit, from),
              std::string::npos) << p.Tail();
    Command(shell, "cd /sys/bus/virtio/drivers/virtio_balloon && d=$(ls -d virtio*) && echo $d >unbind && "
                   "echo $d >bind; cd /",
            kBootLimit);
    const size_t empty = p.WaitFor("monhost: balloon: 0 MB\n", Clock::now() + kBootLimit, from);
    ASSERT_NE(empty, std::string::npos) << p.Tail();
    EXPECT_NE(p.WaitFor("monhost: balloon: the guest's driver is ready\n", Clock::now() + kCommandLimit, empty),
              std::string::npos) << p.Tail();
    const std::string deflated = Command(shell, meminfo);
    EXPECT_GE(MeminfoKb(deflated, "MemFree"), MeminfoKb(before, "MemFree") - kSlackKb) << before << deflated;
    EXPECT_EQ(KernelFaultCount(shell), "0");
    p.Stop();
    if (HasFailure())
        std::printf("the console:\n%s\nmonhost's log: %s\n", p.Output().c_str(), log.c_str());
    else
        std::remove(log.c_str());
}

constexpr char kCurrentClocksource[] = "/sys/devices/system/clocksource/clocksource0/current_clocksource";

// A whole Linux machine suspended while a counter runs on its console and
// resumed by a new process: the counter goes on, and the devices the
// kernel drives come back with it. The data disk is mounted writable
// across the suspend and a file written after the resume reaches the
// image; the virtio network card answers a ping before and after; the USB
// controllers and the sound card stay registered.
class LinuxSuspend : public LinuxShell {};

// The count of the last whole line the counter printed in `text`; -1 when
// none.
long LastTick(const std::string& text)
{
    const size_t end = text.rfind("\r\n");
    const size_t at = end == std::string::npos ? end : text.rfind("tick ", end);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 5, nullptr, 10);
}

// The machine's two runs; the caller shows their consoles on a failure.
void SuspendAndResume(const Machine& m, const std::string& log, const std::string& data, const std::string& image,
                      ChildProgram& first, ChildProgram& second)
{
    std::vector<std::string> machine =
        MonhostLinuxArgs(m.backEnd.option, m.vcpus, TheDisks().disks, data, log, kRunMs);
    machine.insert(machine.end(), {"--usb", "uhci,ehci,xhci", "--nic", "model=virtio,net=user"});
    constexpr char kPing[] = "ping -c 1 -W 5 10.0.2.2";
    constexpr char kReceived[] = "1 packets received";

    std::string why;
    std::vector<std::string> args = machine;
    args.insert(args.end(), {"--suspend-to", image});
    ASSERT_TRUE(first.Start(args, true, &why)) << why;
    const size_t marker = first.WaitFor(kLinuxMarker, first.Started() + kBootLimit);
    ASSERT_NE(marker, std::string::npos) << "no marker:\n" << first.Tail();
    ASSERT_NE(first.WaitFor("/ # ", Clock::now() + kPromptLimit, marker), std::string::npos) << first.Tail();
    Shell shell{first};
    // The drivers of the USB controllers, the sound card (given its clock)
    // and the network card; loaded under load they take minutes.
    Command(shell, "snd_intel8x0_args=ac97_clock=48000 /lib/modules/extra/load >/dev/null 2>&1", kBootLimit);
    const std::string mount =
        Command(shell, Once("d=$(findfs LABEL=LINUXDATA)", "mount -t vfat $d /mnt && echo mounted $d"));
    ASSERT_NE(mount.find("mounted /dev/sd"), std::string::npos) << mount;
    const std::string net = Command(shell, Once("[ -e /sys/class/net/eth0 ]", std::string("ip link set eth0 up && "
                                                "ip addr add 10.0.2.15/24 dev eth0 && ") + kPing));
    EXPECT_NE(net.find(kReceived), std::string::npos) << net;
    // The clocksource the kernel settled on at boot: the resumed kernel
    // keeps it.
    const std::string clock = Command(shell, "cat " + std::string(kCurrentClocksource));
    ASSERT_FALSE(clock.empty());
    Command(shell, "(n=0; while :; do echo tick $n; n=$((n + 1)); sleep 1; done) & echo $! >/tmp/counter");
    ASSERT_NE(first.WaitFor("tick 3", Clock::now() + kCommandLimit), std::string::npos) << first.Tail();
    ASSERT_FALSE(shell.stuck);
    ASSERT_TRUE(first.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(first.WaitExit(Clock::now() + kCommandLimit, &status)) << first.Tail();
    EXPECT_EQ(status, 0) << first.Tail();
    ASSERT_NE(first.Output().find("monhost: the machine's state is saved in " + image), std::string::npos)
        << first.Tail();
    const long last = LastTick(first.Output());

    args = machine;
    args[std::find(args.begin(), args.end(), "--log") - args.begin() + 1] = log + ".resumed";
    args.insert(args.end(), {"--resume", image});
    ASSERT_TRUE(second.Start(args, true, &why)) << why;
    // The count goes on from where it stopped (a line may be cut by the
    // suspend), never from its start again.
    const size_t next = second.WaitFor("tick " + std::to_string(last + 2) + "\r\n", Clock::now() + kCommandLimit);
    ASSERT_NE(next, std::string::npos) << "the count stopped at " << last << ":\n" << second.Tail();
    EXPECT_NE(second.WaitFor("tick " + std::to_string(last + 4) + "\r\n", Clock::now() + kCommandLimit, next),
              std::string::npos) << second.Tail();
    EXPECT_EQ(second.Output().find("tick " + std::to_string(last) + "\r\n"), std::string::npos) << second.Tail();
    Shell resumed{second};
    Command(resumed, "kill $(cat /tmp/counter)");
    const std::string tag = "written after the resume " + std::to_string(getpid());
    const std::string write = Command(resumed, "echo '" + tag + "' >/mnt/after.txt && umount /mnt && echo unmounted");
    EXPECT_NE(write.find("unmounted"), std::string::npos) << write;
    const std::string ping = Command(resumed, kPing);
    EXPECT_NE(ping.find(kReceived), std::string::npos) << ping;
    const std::string devices = Command(resumed, "ls -d /sys/bus/usb/devices/usb* | wc -l; cat /proc/asound/cards");
    EXPECT_NE(devices.find("4\r\n"), std::string::npos) << devices;
    EXPECT_NE(devices.find("Intel 82801BA-ICH2"), std::string::npos) << devices;
    // The clocksource chosen before the suspend stays, unless the kernel's
    // own watchdog gave the TSC up because reading its reference clock took
    // too long (a loaded host): a matter of speed, not of the resume, which
    // a skew between the two clocks would be.
    const std::string clockNow = Command(resumed, "cat " + std::string(kCurrentClocksource));
    const bool slowWatchdog = second.Output().find("read-back delay of") != std::string::npos &&
                              second.Output().find("Marking TSC unstable due to clocksource watchdog") != std::string::npos;
    if (!(slowWatchdog && clockNow == "kvm-clock\r\n"))
        EXPECT_EQ(clockNow, clock);
    EXPECT_EQ(KernelFaultCount(resumed), "0");
    // The resumed kernel found what the booted one did: its log is before
    // the suspend.
    PowerOff(second, KernelFoundAcpi(first));
    const std::string written = RunCommand("grep -ac '" + tag + "' '" + data + "'");
    EXPECT_EQ(written.substr(0, 1), "1") << "the write after the resume is not in " << data;
    for (const std::string& output : {first.Output(), second.Output()})
        for (const char* word : kFaultWords)
            EXPECT_EQ(output.find(word), std::string::npos) << word;
}

TEST_P(LinuxSuspend, ACounterOnTheConsoleGoesOnInANewProcessWithTheDevices)
{
    RequireDisks();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string log = LogPath(), data = DataCopy(), image = log + ".state";
    std::remove(image.c_str());
    ChildProgram first, second;
    SuspendAndResume(GetParam(), log, data, image, first, second);
    first.Stop();
    second.Stop();
    if (HasFailure()) {
        std::printf("before the suspend:\n%s\nafter the resume:\n%s\nmonhost's logs: %s(.resumed)\n",
                    first.Output().c_str(), second.Output().c_str(), log.c_str());
    } else {
        for (const std::string& path : {log, log + ".resumed", image, data})
            std::remove(path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, LinuxSuspend, ::testing::ValuesIn(kMachines), MachineName);

// The reference: QEMU with its software processor boots the same disk and
// the same session passes, which shows the disk and the driver sound.
TEST(LinuxShellReference, DISABLED_QemuBootsTheSameDiskToTheSameShell)
{
    const std::string qemu = FindInPath("qemu-system-x86_64");
    if (qemu.empty())
        GTEST_SKIP() << "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
    if (access(kLinuxSeaBios, R_OK) != 0)
        GTEST_SKIP() << kLinuxSeaBios << " is not installed (Debian package seabios)";
    RequireDisks();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string data = DataCopy();
    ChildProgram p;
    std::string why;
    ASSERT_TRUE(p.Start(QemuLinuxArgs(qemu, 2, TheDisks().disks, data), true, &why)) << why;
    DriveShell(p, 2);
    p.Stop();
    std::remove(data.c_str());
}

} // namespace
