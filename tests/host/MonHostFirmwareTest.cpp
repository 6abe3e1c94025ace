// The host program runs Debian's SeaBIOS from the reset vector on each
// hardware-assisted back end: the firmware's debug port shows its banner,
// its PCI scan and its option-ROM scan, the video BIOS draws its text
// screen, and it boots the built boot disk to its power-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "host/HostProgram.h"
#include "support/ChildProgram.h"
#include "support/ScreenText.h"
#include "TestPaths.h"

namespace {

constexpr char kSeaBios[] = "/usr/share/seabios/bios.bin";
// The same firmware built for a 256 KB ROM, with drivers the 128 KB one
// leaves out (the LSI MPT controller's among them); part of its code is
// linked below E0000.
constexpr char kSeaBios256k[] = "/usr/share/seabios/bios-256k.bin";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Skipped where the firmware package is missing or the back end cannot run.
class MonHostFirmware : public ::testing::TestWithParam<HostBackEnd> {
protected:
    void SetUp() override
    {
        if (access(kSeaBios, R_OK) != 0)
            GTEST_SKIP() << kSeaBios << " is not installed (Debian package seabios)";
        if (const char* why = HostBackEndMissing(GetParam()))
            GTEST_SKIP() << why;
    }
};

// The boot disk's ISO on the IDE CD drive: the firmware finds the drive
// and boots the hard disk that the ISO emulates, whose program greets on
// COM1, reports the firmware's memory map from long mode and turns the
// machine off.
TEST_P(MonHostFirmware, BootsTheIsoOnTheCdDrive)
{
    const HostBackEnd& b = GetParam();
    const std::string log = LogPath();
    const HostRun r = RunHost(std::string("--firmware ") + kSeaBios + " --backend " + b.option +
                              " --vcpus 1 --run-ms 240000 --debug-port --com1 stdio --cdrom " MON_BOOT_ISO_PATH
                              " --log " + log);
    std::remove(log.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    size_t at = 0;
    for (const char* line : {"\nDVD/CD [ata1-0: Virtual DVD-ROM [2] ", "\nBooting from DVD/CD...\n",
                             "Hello from the boot disk.\r\n", " memory map entries from the firmware:\r\n",
                             "  base 0000000000100000 length ", "Powering off.\r\n",
                             "monhost: the guest turned the machine off\n"}) {
        const size_t next = r.out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << " after " << at << ":\n" << r.out;
        at = next;
    }
}

// The same disk and ISO on the AHCI controller: the firmware's own AHCI
// driver finds the drive behind the function at 00:1F.2 and boots it.
TEST_P(MonHostFirmware, BootsTheDiskAndTheIsoFromTheAhciController)
{
    const HostBackEnd& b = GetParam();
    struct Case {
        const char* drive;
        const char* found;
    } cases[] = {
        {"--hd " MON_BOOT_DISK_PATH ",ro,if=ahci", "registering: \"AHCI/0: monhost SATA disk "},
        {"--cdrom " MON_BOOT_ISO_PATH ",if=ahci", "registering: \"DVD/CD [AHCI/0: monhost SATA CD-ROM "},
    };
    for (const Case& c : cases) {
        const std::string log = LogPath();
        const HostRun r = RunHost(std::string("--firmware ") + kSeaBios + " --backend " + b.option +
                                  " --vcpus 1 --run-ms 240000 --debug-port --com1 stdio " + c.drive + " --log " + log);
        std::remove(log.c_str());
        EXPECT_EQ(r.status, 0) << r.out;
        size_t at = 0;
        for (const char* line : {"id=8086:2821", c.found, "Hello from the boot disk.\r\n", "Powering off.\r\n",
                                 "monhost: the guest turned the machine off\n"}) {
            const size_t next = r.out.find(line, at);
            ASSERT_NE(next, std::string::npos) << c.drive << ": " << line << " after " << at << ":\n" << r.out;
            at = next;
        }
    }
}

// The default machine (two VCPUs, the disk on the IDE controller) with the
// With the USB controllers the firmware's own drivers reset, run and stop
// the UHCI and EHCI controllers through the host's USB worker, find their
// ports empty and boot the disk as before.
TEST_P(MonHostFirmware, SeaBiosFindsTheUsbControllersEmptyAndBootsTheDisk)
{
    const std::string log = LogPath();
    const HostRun r = RunHost(std::string("--firmware ") + kSeaBios + " --backend " + GetParam().option +
                              " --vcpus 1 --run-ms 240000 --debug-port --com1 stdio --usb uhci,ehci,xhci --hd "
                              MON_BOOT_DISK_PATH ",ro --log " + log);
    const std::string monitorLog = ReadFile(log);
    std::remove(log.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"EHCI init on dev 00:1d.7", "UHCI init on dev 00:1d.0", "Powering off.\r\n",
                             "monhost: the guest turned the machine off\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << ":\n" << r.out;
    // The firmware's global reset was completed by the worker.
    EXPECT_EQ(monitorLog.find("[UHC] Global reset timeout"), std::string::npos) << monitorLog;
}

// 256 KB firmware: its code below E0000 is in the shadow RAM from the
// start, since the firmware cannot open the chipset's shadow RAM itself.
TEST_P(MonHostFirmware, TheTwoHundredFiftySixKilobyteFirmwareBootsTheDisk)
{
    if (access(kSeaBios256k, R_OK) != 0)
        GTEST_SKIP() << kSeaBios256k << " is not installed (Debian package seabios)";
    const std::string log = LogPath();
    const HostRun r = RunHost(std::string("--firmware ") + kSeaBios256k + " --backend " + GetParam().option +
                              " --vcpus 2 --run-ms 240000 --debug-port --com1 stdio --hd " MON_BOOT_DISK_PATH
                              ",ro --log " + log);
    std::remove(log.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    size_t at = 0;
    for (const char* line : {"\nSeaBIOS (version ", "\nRelocating init from 0x000d", "\nFound 2 cpu(s)",
                             "\nata0-0: monhost hard disk", "Hello from the boot disk.\r\n", "Powering off.\r\n",
                             "monhost: the guest turned the machine off\n"}) {
        const size_t next = r.out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << " after " << at << ":\n" << r.out;
        at = next;
    }
    EXPECT_EQ(r.out.find("the guest reset the machine"), std::string::npos) << r.out;
}

// The 256 KB firmware's own drivers boot the disk and the ISO from the
// AHCI controller and from the LSI MPT controller (frames on its stack in
// the E segment, 4-byte aligned).
TEST_P(MonHostFirmware, TheTwoHundredFiftySixKilobyteFirmwareBootsFromTheAhciAndLsiControllers)
{
    if (access(kSeaBios256k, R_OK) != 0)
        GTEST_SKIP() << kSeaBios256k << " is not installed (Debian package seabios)";
    struct Case {
        const char* drive;
        const char* found;
    } cases[] = {
        {"--hd " MON_BOOT_DISK_PATH ",ro,if=ahci", "registering: \"AHCI/0: monhost SATA disk "},
        {"--cdrom " MON_BOOT_ISO_PATH ",if=ahci", "registering: \"DVD/CD [AHCI/0: monhost SATA CD-ROM "},
        {"--hd " MON_BOOT_DISK_PATH ",ro,if=lsi", "mpt 00:0f.0 0:0 blksize=512 sectors=2048"},
        {"--cdrom " MON_BOOT_ISO_PATH ",if=lsi", "mpt 00:0f.0 0:0 vendor='MONHOST' product='Virtual DVD-ROM' "},
    };
    for (const Case& c : cases) {
        const std::string log = LogPath();
        const HostRun r = RunHost(std::string("--firmware ") + kSeaBios256k + " --backend " + GetParam().option +
                                  " --vcpus 1 --run-ms 240000 --debug-port --com1 stdio " + c.drive + " --log " + log);
        std::remove(log.c_str());
        EXPECT_EQ(r.status, 0) << r.out;
        size_t at = 0;
        for (const char* line : {c.found, "Hello from the boot disk.\r\n", "Powering off.\r\n",
                                 "monhost: the guest turned the machine off\n"}) {
            const size_t next = r.out.find(line, at);
            ASSERT_NE(next, std::string::npos) << c.drive << ": " << line << " after " << at << ":\n" << r.out;
            at = next;
        }
    }
}

// The firmware's debug-port lines reach the log always, and the terminal
// only when asked (the boot below asks). Its banner comes at once; the run
// is long enough for it on a loaded machine.
TEST_P(MonHostFirmware, WithoutTheDebugPortOptionTheFirmwaresLinesReachOnlyTheLog)
{
    const std::string log = LogPath();
    const HostRun r = RunHost(std::string("--firmware ") + kSeaBios + " --backend " + GetParam().option +
                              " --vcpus 1 --run-ms 10000 --log " + log);
    const std::string logText = ReadFile(log);
    std::remove(log.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("SeaBIOS (version "), std::string::npos) << r.out;
    EXPECT_NE(logText.find("monhost: debug port: SeaBIOS (version "), std::string::npos) << logText.substr(0, 2000);
}

// SeaBIOS runs the video BIOS, finds the IDE disk and boots it: the boot
// disk greets on COM1 and the screen, reports the firmware's memory map
// from long mode and turns the machine off, which ends the run; the final
// screen is saved. On the way the firmware's debug-port lines reach the
// terminal and the log in order: its banner, its PCI scan, each function
// it found, its option-ROM scan.
TEST_P(MonHostFirmware, SeaBiosBootsTheDiskWhichPowersTheMachineOff)
{
    const HostBackEnd& b = GetParam();
    const std::string log = LogPath();
    const std::string com1 = log + ".com1", screen = log + ".png";
    const HostRun r = RunHost(std::string("--firmware ") + kSeaBios + " --backend " + b.option +
                              " --vcpus 1 --run-ms 240000 --debug-port --hd " + MON_BOOT_DISK_PATH +
                              ",ro --com1 file:" + com1 + " --screenshot " + screen + " --log " + log);
    const std::string serial = ReadFile(com1), png = ReadFile(screen), logText = ReadFile(log);
    const Host::ScreenImage image = ReadPng(screen);
    for (const std::string& f : {log, com1, screen})
        std::remove(f.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("monhost: the guest turned the machine off\n"), std::string::npos) << r.out;
    // The keyboard answers every command the firmware sets it up with.
    EXPECT_EQ(r.out.find("Timeout at ps2"), std::string::npos) << r.out;

    size_t at = 0;
    for (const char* line : {"\nSeaBIOS (version ", "\n=== PCI device probing ===\n",
                             "\nFound 9 PCI devices (max PCI bus is 03)\n", "\nScan for VGA option rom\n"}) {
        const size_t next = r.out.find(line, at);
        EXPECT_NE(next, std::string::npos) << line << " after " << at << ":\n" << r.out;
        at = next == std::string::npos ? at : next;
    }
    // Every function the scan found is initialised with its identity.
    for (const char* id : {"id=8086:29a0", "id=8086:2810", "id=8086:244b", "id=8086:2445", "id=1be7:4005", "id=1be7:4000"})
        EXPECT_NE(r.out.find(id), std::string::npos) << id;
    EXPECT_NE(logText.find("monhost: debug port: SeaBIOS (version "), std::string::npos) << logText.substr(0, 2000);
    EXPECT_NE(logText.find("monhost: debug port: === PCI device probing ==="), std::string::npos);

    const size_t greeting = serial.find("Hello from the boot disk.\r\n");
    const size_t map = serial.find(" memory map entries from the firmware:\r\n");
    const size_t off = serial.find("Powering off.\r\n");
    EXPECT_NE(greeting, std::string::npos) << serial;
    EXPECT_NE(map, std::string::npos) << serial;
    EXPECT_NE(off, std::string::npos) << serial;
    EXPECT_LT(greeting, map);
    EXPECT_LT(map, off);
    EXPECT_NE(r.out.find("monhost: screen saved to " + screen), std::string::npos) << r.out;
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "a PNG file";

    // The video BIOS ran from the function's expansion ROM: the final
    // screen is 80x25 text holding the firmware's banner, then the greeting.
    EXPECT_NE(r.out.find("\nRunning option rom at c000:0003\n"), std::string::npos) << r.out;
    ASSERT_EQ(image.width, 720u);
    ASSERT_EQ(image.height, 400u);
    const std::string text = ScreenText(image);
    const size_t banner = text.find("SeaBIOS (version ");
    const size_t hello = text.find("Hello from the boot disk.");
    EXPECT_EQ(banner, 0u) << text;
    EXPECT_NE(hello, std::string::npos) << text;
    EXPECT_LT(banner, hello) << text;
}

// What the firmware and the boot disk print, but the monitor's lines and
// the one that reports the firmware's own timing measurement.
std::vector<std::string> FirmwareLines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 9, "monhost: ") != 0 && line.find("CPU Mhz=") == std::string::npos)
            lines.push_back(line);
    return lines;
}

// On VT-x without unrestricted guest the firmware's real-mode code and its
// protected-mode code, which runs with paging off, run from the monitor's
// translation cache: up to the video BIOS it says what it says under VT-x
// alone, and the translator's statistics show blocks built. (The whole
// boot, translated, is the optimised builds' test below.) The translated
// machine has no disk: it runs its whole time, past the statistics' first
// report ten seconds in, where a booted disk would turn it off earlier.
TEST(MonHostFirmwareTranslated, SeaBiosRealModeCodeSaysWhatItSaysUnderVtx)
{
    if (access(kSeaBios, R_OK) != 0)
        GTEST_SKIP() << kSeaBios << " is not installed (Debian package seabios)";
#ifdef MON_TESTS_SANITIZED
    const char* reRunMs = "40000";
#else
    const char* reRunMs = "15000";
#endif
    const std::string common = std::string("--firmware ") + kSeaBios + " --vcpus 1 --debug-port --com1 stdio";
    const std::string vtxLog = LogPath(), log = LogPath();
    const HostRun vtx =
        RunHost(common + " --hd " + MON_BOOT_DISK_PATH + ",ro --backend vtx --run-ms 240000 --log " + vtxLog);
    const HostRun re = RunHost(common + " --backend re --run-ms " + reRunMs + " --stats --log " + log);
    const std::string logText = ReadFile(log);
    std::remove(vtxLog.c_str());
    std::remove(log.c_str());
    EXPECT_EQ(vtx.status, 0) << vtx.out;
    EXPECT_EQ(re.status, 0) << re.out;
    EXPECT_NE(re.out.find("running " + std::string(kSeaBios) + " on VT-x with the translator"), std::string::npos);

    const std::vector<std::string> translated = FirmwareLines(re.out), alone = FirmwareLines(vtx.out);
    const auto until = [](const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), "Scan for VGA option rom") - lines.begin();
    };
    const size_t n = until(translated);
    ASSERT_LT(n, translated.size()) << re.out;
    ASSERT_EQ(until(alone), n) << vtx.out;
    EXPECT_EQ(std::vector<std::string>(translated.begin(), translated.begin() + n),
              std::vector<std::string>(alone.begin(), alone.begin() + n));

    const size_t stats = logText.find("<restubstat>");
    ASSERT_NE(stats, std::string::npos) << logText.substr(0, 4000);
    const size_t created = logText.find("blocks   created = ", stats);
    ASSERT_NE(created, std::string::npos);
    EXPECT_GT(std::stoul(logText.substr(created + 19, 12)), 0u) << logText.substr(stats, 4000);
}

// Under the translator the firmware boots the disk as it does under VT-x:
// the same firmware lines, the video BIOS's own among them (it reads its
// tables through CS, which the translation cache's execute-only code
// segment refuses, so those reads go to the monitor's emulator), COM1 byte
// for byte, and the power-off.
TEST(MonHostFirmwareTranslated, SeaBiosBootsTheDiskAsUnderVtx)
{
    if (access(kSeaBios, R_OK) != 0)
        GTEST_SKIP() << kSeaBios << " is not installed (Debian package seabios)";
#ifdef MON_TESTS_SANITIZED
    GTEST_SKIP() << "a translated boot needs an optimised build: tools/test.sh Release (or RelWithDebInfo)";
#endif
    struct Boot {
        const char* backEnd;
        HostRun run;
        std::string com1;
    } boots[] = {{"vtx", {}, {}}, {"re", {}, {}}};
    for (Boot& b : boots) {
        const std::string log = LogPath(), com1 = LogPath();
        b.run = RunHost(std::string("--firmware ") + kSeaBios + " --backend " + b.backEnd +
                        " --vcpus 1 --run-ms 240000 --debug-port --com1 file:" + com1 + " --hd " +
                        MON_BOOT_DISK_PATH + ",ro --log " + log);
        b.com1 = ReadFile(com1);
        std::remove(log.c_str());
        std::remove(com1.c_str());
        EXPECT_EQ(b.run.status, 0) << b.backEnd << ":\n" << b.run.out;
        EXPECT_NE(b.run.out.find("monhost: the guest turned the machine off\n"), std::string::npos)
            << b.backEnd << ":\n" << b.run.out;
    }
    const Boot& vtx = boots[0];
    const Boot& re = boots[1];
    EXPECT_NE(re.run.out.find("running " + std::string(kSeaBios) + " on VT-x with the translator"), std::string::npos);
    std::vector<std::string> translated = FirmwareLines(re.run.out), alone = FirmwareLines(vtx.run.out);
    // In order up to the firmware's second banner, once the video BIOS has
    // set up the screen: the video BIOS's lines come right after the
    // firmware starts it.
    const auto prefix = [](const std::vector<std::string>& lines) {
        const auto first = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("SeaBIOS (version ", 0) == 0; });
        return std::vector<std::string>(lines.begin(), std::find(first + (first != lines.end()), lines.end(),
                                                                 first != lines.end() ? *first : std::string()));
    };
    const std::vector<std::string> early = prefix(alone);
    const auto rom = std::find(early.begin(), early.end(), "Running option rom at c000:0003");
    ASSERT_TRUE(rom != early.end() && rom + 1 != early.end()) << vtx.run.out;
    EXPECT_EQ(rom[1].rfind("Start SeaVGABIOS", 0), 0u) << vtx.run.out;
    EXPECT_EQ(prefix(translated), early);
    // The rest, in any order: the firmware's drive detection runs in
    // threads of its own, whose lines interleave by timing.
    std::sort(translated.begin(), translated.end());
    std::sort(alone.begin(), alone.end());
    EXPECT_EQ(translated, alone);
    EXPECT_NE(vtx.com1.find("Hello from the boot disk.\r\n"), std::string::npos) << vtx.com1;
    EXPECT_EQ(re.com1, vtx.com1);
}

// Several two-VCPU machines boot the disk at once, on both back ends where
// the host offers them: on a host they load, each still reads its disk
// (the firmware's reads are not lost or seen done early), greets and powers
// off.
TEST(MonHostFirmwareLoad, SeveralMachinesAtOnceEachBootTheDisk)
{
    if (access(kSeaBios, R_OK) != 0)
        GTEST_SKIP() << kSeaBios << " is not installed (Debian package seabios)";
    constexpr size_t kMachines = 3;
    std::vector<std::string> args(kMachines), logs(kMachines);
    for (size_t i = 0; i < kMachines; i++) {
        const HostBackEnd& b = HostBackEndMissing(kHostBackEnds[i % 2]) ? kHostBackEnds[0] : kHostBackEnds[i % 2];
        logs[i] = LogPath();
        args[i] = std::string("--firmware ") + kSeaBios + " --backend " + b.option +
                  " --vcpus 2 --run-ms 240000 --debug-port --com1 stdio --hd " + MON_BOOT_DISK_PATH + ",ro --log " +
                  logs[i];
    }
    std::vector<HostRun> runs(kMachines);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kMachines; i++)
        threads.emplace_back([&, i] { runs[i] = RunHost(args[i]); });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < kMachines; i++) {
        SCOPED_TRACE(args[i]);
        std::remove(logs[i].c_str());
        EXPECT_EQ(runs[i].status, 0) << runs[i].out;
        EXPECT_EQ(runs[i].out.find("Boot failed"), std::string::npos) << runs[i].out;
        EXPECT_NE(runs[i].out.find("Hello from the boot disk.\r\n"), std::string::npos) << runs[i].out;
        EXPECT_NE(runs[i].out.find("monhost: the guest turned the machine off\n"), std::string::npos) << runs[i].out;
    }
}

// COM1 on standard input that the caller keeps open with nothing to read:
// the guest's power-off still ends the run (the host end of the port must
// not wait in a read for a key).
TEST(MonHostFirmwareInput, PowerOffEndsTheRunWhileComOneInputStaysOpen)
{
    if (access(kSeaBios, R_OK) != 0)
        GTEST_SKIP() << kSeaBios << " is not installed (Debian package seabios)";
    const std::string log = LogPath();
    ChildProgram p;
    std::string why;
    ASSERT_TRUE(p.Start({MON_HOST_PATH, "--firmware", kSeaBios, "--backend", "vtx", "--vcpus", "1", "--run-ms",
                         "240000", "--com1", "stdio", "--hd", std::string(MON_BOOT_DISK_PATH) + ",ro", "--log", log},
                        true, &why))
        << why;
    const auto limit = std::chrono::seconds(300);
    ASSERT_NE(p.WaitFor("Powering off.\r\n", p.Started() + limit), std::string::npos) << p.Tail();
    int status = -1;
    EXPECT_TRUE(p.WaitExit(p.Started() + limit, &status)) << "still running:\n" << p.Tail();
    EXPECT_EQ(status, 0) << p.Tail();
    EXPECT_NE(p.Output().find("monhost: the guest turned the machine off\n"), std::string::npos) << p.Tail();
    p.Stop();
    std::remove(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(BackEnds, MonHostFirmware, ::testing::ValuesIn(kHostBackEnds),
                         [](const ::testing::TestParamInfo<HostBackEnd>& i) { return HostBackEndName(i.param); });

} // namespace
