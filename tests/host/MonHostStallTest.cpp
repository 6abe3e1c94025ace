// A run that ends by its time while the guest is stalled says so and exits
// with status 3: halted with interrupts off, or no guest entry for a long
// time; a guest that runs its time, spinning, ends with 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "GuestStall.h"
#include "host/HostProgram.h"

namespace {

TEST(MonHostStall, TheRunTimeEndsWithAStalledGuestReported)
{
    const int longRun = static_cast<int>(Host::GuestStall::kNoEntryLimit.count()) * 1000 + 2500;
    struct Case {
        const char* name;
        std::vector<unsigned char> code;
        int runMs;
        int status;
        std::string line;
    } cases[] = {
        {"cli-hlt", {0xFA, 0xF4, 0xEB, 0xFD}, 1500, 3,
         "monhost: the run time ended with the guest stalled: every VCPU halted with interrupts off\n"},
        // Nothing raises an interrupt: halted at the host, never entered again.
        {"sti-hlt", {0xFB, 0xF4, 0xEB, 0xFD}, longRun, 3,
         "monhost: the run time ended with the guest stalled: no VCPU entered the guest in the last "},
        {"spin", {0xEB, 0xFE}, longRun, 0, "monhost: monitor closed\n"},
    };
    std::vector<std::future<HostRun>> runs;
    for (const Case& c : cases) {
        const std::string firmware = WriteResetFirmware(c.code, std::string("stall-") + c.name);
        runs.push_back(std::async(std::launch::async, [firmware, &c] {
            HostRun r = RunHost("--firmware " + firmware + " --backend vtx --vcpus 2 --ram 16 --run-ms " +
                                std::to_string(c.runMs));
            std::remove(firmware.c_str());
            return r;
        }));
    }
    for (size_t i = 0; i < runs.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const HostRun r = runs[i].get();
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("stalled") == std::string::npos, c.status == 0) << r.out;
    }
}

} // namespace
