// The host program's state image: --suspend-to writes the machine's image
// under its final name only once complete; --resume refuses a missing,
// truncated or foreign file before the monitor starts, and an image of
// another machine before the guest runs; a guest suspended mid-run goes on
// in a new process where it stopped.
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "Core/Sare/SareImage.h"
#include "host/HostProgram.h"
#include "support/ChildProgram.h"
#include "TestPaths.h"

extern "C" const uint8_t GuestSmpCount[], GuestSmpCountEnd[];
extern "C" const uint8_t GuestIdeDmaLoop[], GuestIdeDmaLoopEnd[];

namespace {

std::string TempName(const char* what) { return ::testing::TempDir() + "monhost-" + what + "-" + std::to_string(getpid()); }

std::vector<char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

TEST(MonHostStateImage, SuspendWritesTheImageUnderItsNameWhenComplete)
{
    const std::string image = TempName("suspend") + ".img";
    std::remove(image.c_str());
    HostRun r = RunHost("--vcpus 2 --run-ms 300 --suspend-to " + image);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("monhost: the machine's state is saved in " + image), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;
    EXPECT_EQ(access((image + ".part").c_str(), F_OK), -1) << "the temporary name is gone";

    std::vector<char> bytes = ReadFile(image);
    ASSERT_GE(bytes.size(), Mon::SARE_IMAGE_MIN);
    Mon::SareFileItemHdr file, root;
    std::memcpy(&file, bytes.data(), sizeof file);
    std::memcpy(&root, bytes.data() + Mon::SARE_ROOT_HDR_OFFSET, sizeof root);
    EXPECT_EQ(file.FileType, (uint32_t)Mon::TypeFile);
    EXPECT_EQ(root.FileType, (uint32_t)Mon::TypeSubSys);
    // The guest's memory follows the monitor's image.
    const size_t length = root.uOffs + root.uLength;
    ASSERT_GE(bytes.size(), length + 16);
    EXPECT_EQ(std::string(bytes.data() + length, 8), "GUESTMEM");
    std::remove(image.c_str());
}

TEST(MonHostStateImage, ResumeRefusesFilesThatAreNoImageBeforeTheMonitorStarts)
{
    const std::string good = TempName("resume-good") + ".img";
    std::remove(good.c_str());
    ASSERT_EQ(RunHost("--vcpus 1 --run-ms 200 --suspend-to " + good).status, 0);
    const std::vector<char> bytes = ReadFile(good);
    ASSERT_GE(bytes.size(), 64u);

    const std::string truncated = TempName("resume-short") + ".img";
    WriteFile(truncated, std::vector<char>(bytes.begin(), bytes.end() - 1));
    const std::string foreign = TempName("resume-foreign") + ".img";
    std::vector<char> other = bytes;
    other[4] ^= 0x55;
    WriteFile(foreign, other);
    const std::string tiny = TempName("resume-tiny") + ".img";
    WriteFile(tiny, std::vector<char>(bytes.begin(), bytes.begin() + 20));
    // The monitor's part alone, and 16 bytes that are no memory header.
    Mon::SareFileItemHdr root;
    std::memcpy(&root, bytes.data() + Mon::SARE_ROOT_HDR_OFFSET, sizeof root);
    const std::string noMemory = TempName("resume-nomem") + ".img";
    std::vector<char> monitorOnly(bytes.begin(), bytes.begin() + root.uOffs + root.uLength);
    monitorOnly.resize(monitorOnly.size() + 16, 0);
    WriteFile(noMemory, monitorOnly);

    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {good + ".missing", "cannot open the state image '" + good + ".missing': No such file or directory"},
        {truncated, "the state image '" + truncated + "' is truncated: " + std::to_string(bytes.size() - 1) +
                        " bytes of " + std::to_string(bytes.size())},
        {tiny, "the state image '" + tiny + "' is truncated: 20 bytes of 64"},
        {foreign, "'" + foreign + "' is not a state image"},
        {noMemory, "the state image '" + noMemory + "' holds no guest memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HostRun r = RunHost("--vcpus 1 --resume " + c.path);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("monhost: " + c.message + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("monitor open"), std::string::npos) << "the monitor did not start\n" << r.out;
    }
    for (const std::string& p : {good, truncated, foreign, tiny, noMemory})
        std::remove(p.c_str());
}

// An image of a machine with another VCPU count: the monitor refuses it
// with the reason, the host says the resume failed, the guest never runs.
TEST(MonHostStateImage, AResumeOnAMachineOfAnotherShapeFailsWithTheReason)
{
    const std::string image = TempName("resume-shape") + ".img";
    std::remove(image.c_str());
    ASSERT_EQ(RunHost("--vcpus 2 --run-ms 200 --suspend-to " + image).status, 0);
    HostRun r = RunHost("--vcpus 1 --resume " + image);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("The state image is of a machine with 2 VCPUs"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("monhost: cannot resume the machine: the monitor did not load its state (status 291)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("monhost: VCPU 0: 0 guest entries"), std::string::npos) << r.out;
    std::remove(image.c_str());
}

std::string ReadText(const std::string& path)
{
    const std::vector<char> bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The counting guest with one application processor: the count's limit
// and the wait between numbers at the image's parameter bytes. The wait
// keeps the count going well past the suspend below however fast the
// guest processor runs its loops.
std::string WriteCounter(uint16_t limit)
{
    std::vector<uint8_t> image(GuestSmpCount, GuestSmpCountEnd);
    image.at(0xFFE0) = 1;
    std::memcpy(&image.at(0xFFE2), &limit, sizeof limit);
    const uint32_t wait = 100000;
    std::memcpy(&image.at(0xFFE4), &wait, sizeof wait);
    const std::string path = TempName("counter") + ".bin";
    WriteFile(path, std::vector<char>(image.begin(), image.end()));
    return path;
}

class MonHostSuspendResume : public ::testing::TestWithParam<HostBackEnd> {};

// Two VCPUs count on COM1, one in protected mode, one in real mode; the
// machine is suspended a little after it starts and resumed by a new
// process. Both halves together print what a run without the pause
// prints, and the resumed one finishes the count and turns the machine
// off.
TEST_P(MonHostSuspendResume, ACountingGuestGoesOnWhereItStopped)
{
    const HostBackEnd& b = GetParam();
    if (const char* why = HostBackEndMissing(b))
        GTEST_SKIP() << why;
    ASSERT_EQ(GuestSmpCountEnd - GuestSmpCount, 0x10000);
    const std::string firmware = WriteCounter(0x300);
    const std::string image = TempName("counting") + ".img";
    const std::string com[3] = {TempName("com-whole"), TempName("com-first"), TempName("com-second")};
    std::remove(image.c_str());
    const std::string machine = "--firmware " + firmware + " --backend " + b.option +
                                " --vcpus 2 --ram 64 --setting kernel.dmm_size_mb=8 --com1 file:";

    // The runs that go to the guest's power-off end there: their run time
    // is only a bound for a guest that never gets there, below the test's
    // own time limit.
    const HostRun whole = RunHost(machine + com[0] + " --run-ms 280000");
    ASSERT_EQ(whole.status, 0) << whole.out;
    const std::string expected = ReadText(com[0]);
    ASSERT_NE(expected.find("counting\r\n0001\r\n"), std::string::npos) << expected;
    ASSERT_NE(expected.find("0300\r\ndone\r\n"), std::string::npos) << expected;

    const HostRun first = RunHost(machine + com[1] + " --run-ms 300 --suspend-to " + image);
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_NE(first.out.find("monhost: the machine's state is saved in " + image), std::string::npos)
        << "the count ended before the suspend\n" << first.out;
    const HostRun second = RunHost(machine + com[2] + " --run-ms 280000 --resume " + image);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_NE(second.out.find("monhost: the guest turned the machine off\n"), std::string::npos) << second.out;
    EXPECT_EQ(ReadText(com[1]) + ReadText(com[2]), expected);
    for (const std::string& p : {firmware, image, com[0], com[1], com[2]})
        std::remove(p.c_str());
}

class MonHostFirmwareSuspendResume : public ::testing::TestWithParam<HostBackEnd> {};

// A machine on SeaBIOS with the boot disk on controller disk (the --hd
// value), suspended (SIGTERM) once the firmware has printed suspendAt,
// while it goes on with its start-up; a new process resumes it, the
// firmware boots the disk, whose program greets on COM1 and turns the
// machine off.
void ResumesToItsPowerOff(const HostBackEnd& b, const std::string& disk, const std::string& suspendAt)
{
    constexpr char kSeaBios[] = "/usr/share/seabios/bios.bin";
    if (access(kSeaBios, R_OK) != 0)
        GTEST_SKIP() << kSeaBios << " is not installed (Debian package seabios)";
    if (const char* why = HostBackEndMissing(b))
        GTEST_SKIP() << why;
    const std::string image = TempName("firmware") + ".img", log = LogPath();
    const std::string com[2] = {TempName("fw-com-first"), TempName("fw-com-second")};
    std::remove(image.c_str());
    const std::vector<std::string> machine = {MON_HOST_PATH, "--firmware", kSeaBios, "--backend", b.option,
                                              "--vcpus", "1", "--run-ms", "280000", "--debug-port",
                                              "--hd", disk, "--log", log};

    ChildProgram first;
    std::string why;
    std::vector<std::string> args = machine;
    args.insert(args.end(), {"--com1", "file:" + com[0], "--suspend-to", image});
    ASSERT_TRUE(first.Start(args, false, &why)) << why;
    const auto limit = std::chrono::seconds(280);
    ASSERT_NE(first.WaitFor(suspendAt, first.Started() + limit), std::string::npos) << first.Tail();
    ASSERT_TRUE(first.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(first.WaitExit(first.Started() + limit, &status)) << first.Tail();
    EXPECT_EQ(status, 0) << first.Tail();
    ASSERT_NE(first.Output().find("monhost: the machine's state is saved in " + image), std::string::npos)
        << first.Tail();
    EXPECT_EQ(ReadText(com[0]).find("Hello from the boot disk."), std::string::npos) << "suspended before the boot";

    ChildProgram second;
    args = machine;
    args.insert(args.end(), {"--com1", "file:" + com[1], "--resume", image});
    ASSERT_TRUE(second.Start(args, false, &why)) << why;
    EXPECT_TRUE(second.WaitExit(second.Started() + limit, &status)) << second.Tail();
    EXPECT_EQ(status, 0) << second.Tail();
    EXPECT_NE(second.Output().find("monhost: the guest turned the machine off\n"), std::string::npos)
        << second.Tail();
    // The first boot after the resume reads the disk; no retry by a reset.
    EXPECT_EQ(second.Output().find("Boot failed"), std::string::npos) << second.Tail();
    EXPECT_EQ(second.Output().find("monhost: the machine starts again"), std::string::npos) << second.Tail();
    const std::string serial = ReadText(com[1]);
    const size_t greeting = serial.find("Hello from the boot disk.\r\n");
    EXPECT_NE(greeting, std::string::npos) << serial;
    EXPECT_NE(serial.find("Powering off.\r\n", greeting), std::string::npos) << serial;
    for (const std::string& p : {image, log, com[0], com[1]})
        std::remove(p.c_str());
}

TEST_P(MonHostFirmwareSuspendResume, TheDefaultMachineResumesToItsPowerOff)
{
    ResumesToItsPowerOff(GetParam(), std::string(MON_BOOT_DISK_PATH) + ",ro", "SeaBIOS (version ");
}

// Suspended once the firmware has set up the AHCI port it boots from: the
// port's registers come back with the image, else the firmware's reads of
// the disk go nowhere.
TEST_P(MonHostFirmwareSuspendResume, AnAhciMachineResumesWithItsPortsSetUp)
{
    ResumesToItsPowerOff(GetParam(), std::string(MON_BOOT_DISK_PATH) + ",ro,if=ahci",
                         "registering: \"AHCI/0: monhost SATA disk ");
}

// A guest that reads the boot disk by bus-master DMA in a loop (its ports
// placed by the guest itself), suspended once it has read twice; the new
// process's guest goes on reading to its limit: the resumed controller
// claims the bus master's ports where the loaded configuration puts them.
TEST_P(MonHostSuspendResume, BusMasterReadsGoOnAfterTheResume)
{
    const HostBackEnd& b = GetParam();
    if (const char* why = HostBackEndMissing(b))
        GTEST_SKIP() << why;
    const std::string firmware = TempName("dma-loop") + ".bin";
    WriteFile(firmware, std::vector<char>(GuestIdeDmaLoop, GuestIdeDmaLoopEnd));
    const std::string image = TempName("dma-loop") + ".img", log = LogPath();
    std::remove(image.c_str());
    const std::vector<std::string> machine = {MON_HOST_PATH, "--firmware", firmware, "--backend", b.option,
                                              "--vcpus", "1", "--ram", "64", "--run-ms", "280000",
                                              "--com1", "stdio", "--hd", std::string(MON_BOOT_DISK_PATH) + ",ro",
                                              "--log", log};
    const auto limit = std::chrono::seconds(280);
    ChildProgram first;
    std::string why;
    std::vector<std::string> args = machine;
    args.insert(args.end(), {"--suspend-to", image});
    ASSERT_TRUE(first.Start(args, false, &why)) << why;
    ASSERT_NE(first.WaitFor("dma 0002\r\n", first.Started() + limit), std::string::npos) << first.Tail();
    ASSERT_TRUE(first.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(first.WaitExit(first.Started() + limit, &status)) << first.Tail();
    EXPECT_EQ(status, 0) << first.Tail();
    ASSERT_NE(first.Output().find("monhost: the machine's state is saved in " + image), std::string::npos)
        << first.Tail();
    ASSERT_EQ(first.Output().find("done\r\n"), std::string::npos) << "the reads ended before the suspend\n"
                                                                     << first.Tail();

    ChildProgram second;
    args = machine;
    args.insert(args.end(), {"--resume", image});
    ASSERT_TRUE(second.Start(args, false, &why)) << why;
    EXPECT_TRUE(second.WaitExit(second.Started() + limit, &status)) << second.Tail();
    EXPECT_EQ(status, 0) << second.Tail();
    EXPECT_EQ(second.Output().find("dma error"), std::string::npos) << second.Tail();
    EXPECT_NE(second.Output().find("dma 0060\r\ndone\r\n"), std::string::npos) << second.Tail();
    EXPECT_NE(second.Output().find("monhost: the guest turned the machine off\n"), std::string::npos)
        << second.Tail();
    for (const std::string& p : {firmware, image, log})
        std::remove(p.c_str());
}

class MonHostFirmwareSuspendChain : public ::testing::TestWithParam<HostBackEnd> {};

// The default machine suspended twice: once at the firmware's banner, and,
// resumed from that image, again as the firmware starts to read the boot
// disk; a third process resumes the second image, and the disk's program
// greets once over the three runs and turns the machine off. Each wait ends
// when its text comes; the bound is for a machine that never gets there.
TEST_P(MonHostFirmwareSuspendChain, SuspendResumeSuspendResumeEndsInThePowerOff)
{
    constexpr char kSeaBios[] = "/usr/share/seabios/bios.bin";
    if (access(kSeaBios, R_OK) != 0)
        GTEST_SKIP() << kSeaBios << " is not installed (Debian package seabios)";
    const HostBackEnd& b = GetParam();
    if (const char* why = HostBackEndMissing(b))
        GTEST_SKIP() << why;
    const std::string images[2] = {TempName("chain-first") + ".img", TempName("chain-second") + ".img"};
    const std::string com[3] = {TempName("chain-com-1"), TempName("chain-com-2"), TempName("chain-com-3")};
    const std::string log = LogPath();
    for (const std::string& p : images)
        std::remove(p.c_str());
    const std::vector<std::string> machine = {MON_HOST_PATH, "--firmware", kSeaBios, "--backend", b.option,
                                              "--vcpus", "1", "--run-ms", "280000", "--debug-port",
                                              "--hd", std::string(MON_BOOT_DISK_PATH) + ",ro", "--log", log};
    // The three runs share the bound.
    const auto deadline = ChildProgram::Clock::now() + std::chrono::seconds(280);
    // One run that is suspended once `text` is out; its image in `image`.
    auto suspendAt = [&](const std::string& text, const std::vector<std::string>& extra, const std::string& image) {
        ChildProgram run;
        std::string why;
        std::vector<std::string> args = machine;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--suspend-to", image});
        ASSERT_TRUE(run.Start(args, false, &why)) << why;
        ASSERT_NE(run.WaitFor(text, deadline), std::string::npos) << run.Tail();
        ASSERT_TRUE(run.Signal(SIGTERM));
        int status = -1;
        ASSERT_TRUE(run.WaitExit(deadline, &status)) << run.Tail();
        EXPECT_EQ(status, 0) << run.Tail();
        ASSERT_NE(run.Output().find("monhost: the machine's state is saved in " + image), std::string::npos)
            << run.Tail();
    };
    ASSERT_NO_FATAL_FAILURE(suspendAt("SeaBIOS (version ", {"--com1", "file:" + com[0]}, images[0]));
    ASSERT_NO_FATAL_FAILURE(
        suspendAt("Booting from Hard Disk", {"--com1", "file:" + com[1], "--resume", images[0]}, images[1]));

    ChildProgram last;
    std::string why;
    std::vector<std::string> args = machine;
    args.insert(args.end(), {"--com1", "file:" + com[2], "--resume", images[1]});
    ASSERT_TRUE(last.Start(args, false, &why)) << why;
    int status = -1;
    EXPECT_TRUE(last.WaitExit(deadline, &status)) << last.Tail();
    EXPECT_EQ(status, 0) << last.Tail();
    EXPECT_NE(last.Output().find("monhost: the guest turned the machine off\n"), std::string::npos) << last.Tail();
    const std::string serial = ReadText(com[0]) + ReadText(com[1]) + ReadText(com[2]);
    const size_t greeting = serial.find("Hello from the boot disk.\r\n");
    EXPECT_NE(greeting, std::string::npos) << serial;
    EXPECT_EQ(serial.find("Hello from the boot disk.", greeting + 1), std::string::npos) << "greets once\n" << serial;
    EXPECT_NE(serial.find("Powering off.\r\n", greeting), std::string::npos) << serial;
    for (const std::string& p : {images[0], images[1], com[0], com[1], com[2], log})
        std::remove(p.c_str());
}

INSTANTIATE_TEST_SUITE_P(BackEnds, MonHostFirmwareSuspendChain, ::testing::ValuesIn(kHostBackEnds),
                         [](const ::testing::TestParamInfo<HostBackEnd>& i) { return HostBackEndName(i.param); });

INSTANTIATE_TEST_SUITE_P(BackEnds, MonHostFirmwareSuspendResume, ::testing::ValuesIn(kHostBackEnds),
                         [](const ::testing::TestParamInfo<HostBackEnd>& i) { return HostBackEndName(i.param); });

INSTANTIATE_TEST_SUITE_P(BackEnds, MonHostSuspendResume, ::testing::ValuesIn(kHostBackEnds),
                         [](const ::testing::TestParamInfo<HostBackEnd>& i) { return HostBackEndName(i.param); });

} // namespace
