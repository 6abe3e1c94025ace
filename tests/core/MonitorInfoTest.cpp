// The monitor information of the abort report: the host processor and the
// parameters the open recorded.
#include <gtest/gtest.h>

#include <string>

#include "Core/Diag/Dumps.h"
#include "Core/HostCpu.h"
#include "Core/Time/Tsc.h"
#include "Platform.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/SavedMonState.h"

using namespace Mon;

// Fills the global monitor state with known masks and parameters, dumps it once and looks for the
// expected lines in the captured text. The CPUID profile and the TSC frequency live outside that
// state, so the test sets them before the dump and puts them back right after it.
TEST(MonitorInfo, ShowsTheProcessorAndTheParametersTheOpenRecorded)
{
    SavedMonState state;
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    ASSERT_EQ(HostCpuValidate(&MonState.CpuFeatures), 1u);
    CpuFeatureMasks& m = MonState.CpuFeatures.Masks;
    // Cleared after HostCpuValidate, which is handed the whole record, so that mask words not set
    // below print as zero.
    m = {};
    m.CR4_MASK = 0xFFFFFE01;
    m.FEATURES_MASK = 0x11;
    m.uPhysAddrWidth = 36;
    // Both widths print in the sixth mask word: 48 is 0x30 and 36 is 0x24, giving 0x00003024.
    m.uLinAddrWidth = 48;
    m.uLeafDEaxMask = 0x99;
    MonParamData& p = MonState.Param;
    p.uHackParam = 0x1A0;
    p.uBiosFlags = 0xC3;
    // Counts of 4 KB pages: 262144 make 1024 MB, 131072 make 512 MB, together 1536 MB.
    p.uGuestMemPages = 262144;
    p.uGuestMem2Pages = 131072;
    p.uGuestMemTotalPages = 393216;
    p.uBusSpeed = 100;
    p.uMutexLoop = 10000;
    MonState.SmpData.uVcpuCount = 4;
    u64 savedHz = GetTscFrequency();
    SetTscFrequency(2000000000);

    LogCapture cap;
    DumpMonitorInfo(0, 0);
    SetTscFrequency(savedHz);
    Plat::SetCpuidProfile(nullptr);

    const CPU_FEATURES_INFO& c = MonState.CpuFeatures;
    char features[128];
    // Built from the validated record, so the check does not repeat the profile's numbers.
    snprintf(features, sizeof features, "mon.info.cpu_features: 0x%08x,0x%08x,", c.uLeaf1Edx, c.uLeaf1Ecx);
    EXPECT_TRUE(cap.Contains("mon.info.cpu = GenuineIntel ")) << cap.Text();
    EXPECT_TRUE(cap.Contains(features)) << cap.Text();
    // Eight masks in the order of the feature words, then CR4_MASK.
    EXPECT_TRUE(cap.Contains("mon.info.cpu_ft_mask: 0x00000011,0x00000000,0x00000000,0x00000000,0x00000000,"
                             "0x00003024,0x00000000,0x00000099,0xfffffe01\n"))
        << cap.Text();
    for (const char* line : {"------------ Monitor Parameters ------------\n", "mon.param.uHackParam = 1A0\n",
                             "mon.param.BIOSFlags = C3\n", "mon.param.bus_speed = 100\n",
                             "mon.param.tsc_speed = 2000000000 Hz\n",
                             "mon.param.guest_mem = 1536 MB (1024 MB + 512 MB)\n", "mon.param.vcpu_count = 4\n",
                             "mon.param.mutexloop = 10000\n"})
        EXPECT_TRUE(cap.Contains(line)) << line << cap.Text();
}
