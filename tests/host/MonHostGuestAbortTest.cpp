// A guest that ends its machine through the monitor's abort call: the run
// ends at once, as a power-off does, but is reported as a failure with its
// own exit status and the guest's two words.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/HostProgram.h"

namespace {

class MonHostGuestAbort : public ::testing::TestWithParam<HostBackEnd> {};

TEST_P(MonHostGuestAbort, TheAbortCallIsAFailureNotAPowerOff)
{
    if (const char* why = HostBackEndMissing(GetParam()))
        GTEST_SKIP() << why;
    const bool svm = std::string(GetParam().option) == "svm";
    const std::vector<unsigned char> code = {
        0x66, 0xB8, 0x02, 0x00, 0x00, 0x00,         // mov eax, 2: the abort call
        0x66, 0xBB, 0x78, 0x56, 0x34, 0x12,         // mov ebx, 0x12345678
        0x66, 0xB9, 0x21, 0x43, 0x00, 0x00,         // mov ecx, 0x4321
        0x0F, 0x01, uint8_t(svm ? 0xD9 : 0xC1),     // vmmcall / vmcall
        0xEB, 0xFE,                                 // jmp $
    };
    const std::string firmware = WriteResetFirmware(code, std::string("abort-") + GetParam().option);
    const HostRun r = RunHost("--firmware " + firmware + " --backend " + GetParam().option + " --ram 16 --run-ms 20000");
    std::remove(firmware.c_str());
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("monhost: the guest aborted the machine: 0x12345678, 0x4321\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("the guest turned the machine off"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("monhost: monitor closed\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(BackEnds, MonHostGuestAbort, ::testing::ValuesIn(kHostBackEnds),
                         [](const auto& info) { return HostBackEndName(info.param); });

} // namespace
