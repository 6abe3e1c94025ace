// Wall time from starting a virtual machine to the Linux test disk's marker
// (its initramfs's /init running) on COM1: Debian's SeaBIOS, syslinux and
// Debian's kernel under monhost on each hardware-assisted back end, beside
// qemu-system-x86_64 with its software processor on the same firmware and
// disk when it is installed (the benchmark never installs it). Each
// iteration boots every row once in turn, so that a change in the
// machine's load falls on all rows alike; the counters give each row's mean
// seconds and each monhost row's ratio to QEMU's, the time the boots of
// one iteration together. A row that does not reach
// the marker within the limit says why on standard error and leaves the
// run; the others go on. The disk is built in this build's folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/ChildProgram.h"
#include "support/LinuxDisk.h"

namespace {

// The Linux tests' bound: on a loaded host a monhost boot takes many
// minutes, and a row that gives up there gives no ratio at all.
constexpr auto kLimit = std::chrono::minutes(25);

struct Row {
    std::string name;
    std::vector<std::string> args;
    double seconds = 0;
    int boots = 0;
    bool failed = false;
};

void BM_LinuxBootToMarker(benchmark::State& state)
{
    if (access(kLinuxSeaBios, R_OK) != 0) {
        state.SkipWithError("/usr/share/seabios/bios.bin is not installed (Debian package seabios)");
        return;
    }
    LinuxDisks disks;
    std::string why;
    if (BuildLinuxDisks(&disks, &why) != LinuxDiskStatus::Built) {
        state.SkipWithError(("the Linux test disk cannot be built: " + why).c_str());
        return;
    }
    const std::string log = "/tmp/monhost-linux-bench-" + std::to_string(getpid()) + ".log";
    const int runMs = int(std::chrono::milliseconds(kLimit).count());
    std::vector<Row> rows = {{"monhost_vtx", MonhostLinuxArgs("vtx", 1, disks, "", log, runMs)},
                             {"monhost_svm", MonhostLinuxArgs("svm", 1, disks, "", log, runMs)}};
    const std::string qemu = FindInPath("qemu-system-x86_64");
    if (qemu.empty())
        std::fprintf(stderr, "qemu: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)\n");
    else
        rows.push_back({"qemu", QemuLinuxArgs(qemu, 1, disks, "")});

    for (auto _ : state) {
        double iteration = 0;
        for (Row& row : rows) {
            if (row.failed)
                continue;
            const double seconds = SecondsUntilText(row.args, kLinuxMarker, kLimit, &why);
            if (seconds < 0) {
                std::fprintf(stderr, "%s: %s\n", row.name.c_str(), why.c_str());
                row.failed = true;
                continue;
            }
            row.seconds += seconds;
            row.boots++;
            iteration += seconds;
        }
        state.SetIterationTime(iteration);
    }
    unlink(log.c_str());

    const Row* reference = nullptr;
    for (const Row& row : rows)
        if (row.boots && row.name == "qemu")
            reference = &row;
    bool any = false;
    for (const Row& row : rows) {
        if (!row.boots)
            continue;
        any = true;
        const double mean = row.seconds / row.boots;
        state.counters[row.name + "_s"] = mean;
        if (reference && &row != reference)
            state.counters[row.name + "_per_qemu"] = mean / (reference->seconds / reference->boots);
    }
    if (!any)
        state.SkipWithError("no row reached the marker (reasons on standard error)");
}

BENCHMARK(BM_LinuxBootToMarker)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

} // namespace
