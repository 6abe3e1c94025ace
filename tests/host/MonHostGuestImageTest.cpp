// The host program runs a small guest image from the reset vector on each
// hardware-assisted back end: the bootstrap processor greets on COM1,
// switches to protected mode, starts the others with INIT and STARTUP IPIs,
// waits for each to report on COM1, enters long mode and turns the machine
// off through the chipset's ACPI sleep control.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>
#include <unistd.h>

#include "host/HostProgram.h"

extern "C" const uint8_t GuestSmpSerial[], GuestSmpSerialEnd[], GuestResetRequest[], GuestResetRequestEnd[];

namespace {

// The byte the image reads its application-processor count from.
constexpr size_t kApCountOffset = 0xFFE0;

// The byte the reset image reads its way of resetting from.
constexpr size_t kResetMethodOffset = 0xFFE0;

// One of the guest images with the byte at `offset` set to `value`.
std::string WriteImage(const uint8_t* begin, const uint8_t* end, size_t offset, uint32_t value)
{
    std::vector<uint8_t> image(begin, end);
    image.at(offset) = static_cast<uint8_t>(value);
    const std::string path = ::testing::TempDir() + "monhost-image-" + std::to_string(getpid()) + "-" +
                             std::to_string(offset) + "-" + std::to_string(value) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return "";
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    return path;
}

std::string WriteImage(uint32_t aps) { return WriteImage(GuestSmpSerial, GuestSmpSerialEnd, kApCountOffset, aps); }

class MonHostGuestImage : public ::testing::TestWithParam<HostBackEnd> {};

TEST_P(MonHostGuestImage, AGuestStartsItsProcessorsReportsOnCom1AndTurnsTheMachineOff)
{
    const HostBackEnd& b = GetParam();
    if (const char* why = HostBackEndMissing(b))
        GTEST_SKIP() << why;
    ASSERT_EQ(GuestSmpSerialEnd - GuestSmpSerial, 0x10000);
    for (uint32_t vcpus : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(vcpus);
        const std::string image = WriteImage(vcpus - 1);
        ASSERT_FALSE(image.empty());
        HostRun r = RunHost("--firmware " + image + " --backend " + b.option + " --vcpus " + std::to_string(vcpus) +
                            " --ram 64 --com1 stdio --run-ms 60000 --setting kernel.dmm_size_mb=8");
        std::remove(image.c_str());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("monhost: running " + image + " on " + b.title + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("BSP up\r\n"), std::string::npos) << r.out;
        for (uint32_t ap = 1; ap < vcpus; ap++)
            EXPECT_NE(r.out.find("AP " + std::to_string(ap) + "\r\n"), std::string::npos) << ap << r.out;
        EXPECT_EQ(r.out.find("AP " + std::to_string(vcpus) + "\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("all APs reported\r\nlong mode\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("monhost: the guest turned the machine off\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("still on"), std::string::npos) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("monhost: VCPU 0: [1-9][0-9]* guest entries")))
            << "the guest ran under " << b.title << "\n" << r.out;
    }
}

// Each way a guest resets the machine ends the run, which does not go on
// past the request: this host does not restart a machine.
TEST_P(MonHostGuestImage, AGuestThatResetsTheMachineEndsTheRun)
{
    const HostBackEnd& b = GetParam();
    if (const char* why = HostBackEndMissing(b))
        GTEST_SKIP() << why;
    ASSERT_EQ(GuestResetRequestEnd - GuestResetRequest, 0x10000);
    const char* const methods[] = {"reset control register", "system control port", "keyboard controller",
                                   "triple fault"};
    for (uint32_t m = 0; m < 4; m++) {
        SCOPED_TRACE(methods[m]);
        const std::string image = WriteImage(GuestResetRequest, GuestResetRequestEnd, kResetMethodOffset, m);
        ASSERT_FALSE(image.empty());
        const std::string log = LogPath();
        HostRun r = RunHost("--firmware " + image + " --backend " + b.option +
                            " --vcpus 2 --ram 64 --com1 stdio --run-ms 30000 --setting kernel.dmm_size_mb=8 --log " +
                            log);
        std::remove(image.c_str());
        std::remove(log.c_str());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("up\r\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("still on"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("monhost: the guest reset the machine, which this host does not restart\n"),
                  std::string::npos)
            << r.out;
    }
}

// Without --backend the machine runs on what the host offers: AMD-V on an
// AMD processor, else VT-x.
TEST(MonHostDefaultBackEnd, TheGuestRunsOnWhatTheHostOffers)
{
    const HostBackEnd& b = HostBackEndMissing(kHostBackEnds[1]) ? kHostBackEnds[0] : kHostBackEnds[1];
    const std::string image = WriteImage(0);
    ASSERT_FALSE(image.empty());
    HostRun r = RunHost("--firmware " + image + " --vcpus 1 --ram 64 --com1 stdio --run-ms 60000 "
                        "--setting kernel.dmm_size_mb=8");
    std::remove(image.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("monhost: running " + image + " on " + b.title + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("monhost: the guest turned the machine off\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(BackEnds, MonHostGuestImage, ::testing::ValuesIn(kHostBackEnds),
                         [](const ::testing::TestParamInfo<HostBackEnd>& i) { return HostBackEndName(i.param); });

} // namespace
