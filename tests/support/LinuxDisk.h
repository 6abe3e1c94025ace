// The Linux test disks tools/linux-disk.sh builds in this build's folder
// (Debian's kernel and a busybox initramfs whose /init prints the marker
// on COM1 and leaves a shell there, and a data disk), and the command
// lines that boot them on Debian's SeaBIOS under monhost and under QEMU.
// Header only: it names this build's paths (MON_HOST_PATH, MON_SOURCE_DIR,
// MON_BUILD_DIR), which the tests and the benchmarks define and the other
// users of tests/support do not.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include "TestPaths.h"

constexpr char kLinuxMarker[] = "LINUX-DISK: init started";

struct LinuxDisks {
    std::string boot;       // read-only
    std::string data;       // one FAT16 partition holding data.bin
    std::string dataFile;   // the host's copy of data.bin
};

constexpr char kLinuxSeaBios[] = "/usr/share/seabios/bios.bin";
constexpr char kLinuxRamMb[] = "256";

enum class LinuxDiskStatus { Built, Unavailable, Failed };
// Builds the disks unless they are built (quick then; concurrent callers
// wait for the first). Unavailable: the packages or tools cannot be had;
// *why says which, as Failed says what went wrong.
inline LinuxDiskStatus BuildLinuxDisks(LinuxDisks* disks, std::string* why)
{
    const std::string dir = std::string(MON_BUILD_DIR) + "/linux/";
    FILE* p = popen((std::string(MON_SOURCE_DIR) + "/tools/linux-disk.sh " + MON_BUILD_DIR + " 2>&1").c_str(), "r");
    if (!p) {
        *why = "cannot run tools/linux-disk.sh";
        return LinuxDiskStatus::Failed;
    }
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    const int raw = pclose(p);
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (status != 0) {
        *why = out;
        return status == 2 ? LinuxDiskStatus::Unavailable : LinuxDiskStatus::Failed;
    }
    *disks = {dir + "LinuxDisk.img", dir + "LinuxData.img", dir + "data.bin"};
    return LinuxDiskStatus::Built;
}

// How the guest machine looks under either: 256 MB, the boot disk on the
// primary master and, unless `data` is empty, a writable data disk on the
// primary slave, COM1 on standard input and output. Under monhost the
// guest is of the Linux type: its time moves in small steps until the
// first user process, so that the kernel's calibrations of the TSC and
// the delay loop against the PIT hold on a processor far slower than the
// host's (as the other type, it runs on wall time: the calibrations fail).
inline std::vector<std::string> MonhostLinuxArgs(const char* backEnd, unsigned vcpus, const LinuxDisks& disks,
                                                 const std::string& data, const std::string& log, int runMs)
{
    std::vector<std::string> a = {MON_HOST_PATH, "--firmware", kLinuxSeaBios, "--backend", backEnd,
                                  "--vcpus", std::to_string(vcpus), "--ram", kLinuxRamMb,
                                  "--run-ms", std::to_string(runMs), "--com1", "stdio", "--log", log,
                                  "--hd", disks.boot + ",ro", "--guest-os", "linux"};
    if (!data.empty())
        a.insert(a.end(), {"--hd", data});
    // This firmware, given no ACPI tables by its host, lists the processors
    // in its MP table only, one per package: VCPUs reported as the cores of
    // one package would leave the kernel the first alone.
    if (vcpus > 1)
        a.insert(a.end(), {"--setting", "kernel.virtual_cores=0"});
    return a;
}

// QEMU's own PC with its software processor, no network card or its boot
// ROM, the disks on IDE as under monhost; a reset ends it. The boot disk
// is read through a snapshot without QEMU's image locks: a monhost that
// has it open holds a shared lock over the whole file, which QEMU's lock
// protocol reads as a user forbidding shared reads.
inline std::vector<std::string> QemuLinuxArgs(const std::string& qemu, unsigned vcpus, const LinuxDisks& disks,
                                              const std::string& data)
{
    std::vector<std::string> a = {qemu, "-accel", "tcg", "-bios", kLinuxSeaBios, "-m", kLinuxRamMb,
                                  "-smp", std::to_string(vcpus), "-display", "none", "-monitor", "none",
                                  "-serial", "stdio", "-net", "none", "-no-reboot",
                                  "-drive", "file=" + disks.boot + ",format=raw,if=ide,index=0,snapshot=on,file.locking=off"};
    if (!data.empty())
        a.insert(a.end(), {"-drive", "file=" + data + ",format=raw,if=ide,index=1"});
    return a;
}
