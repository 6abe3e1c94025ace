// The device table: the first start reaches the rows' start-ups in the
// fixed order, and the reset of a VCPU reaches that VCPU's state of the
// devices alone. The dispatch of the rows' events is in AsyncEventsTest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/MonStateShare.h"
#include "Core/MonitorOpen.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Storage/Fdc.h"
#include "Emulation/Video/Vga.h"
#include "support/BufferHost.h"
#include "support/Saved.h"
#include "time/GuestTimeFixture.h"

using namespace Mon;

namespace {

class DeviceTable : public GuestTimeFixture {
protected:
    // The port table takes its pages from the pool; the machine has no
    // floppy drive; the VGA's register file is a buffer the host provides.
    void SetUp() override
    {
        TestHost::InstallPagePool();
        for (u32 offset : {DEVCFG_FLOPPY_A_TYPE, DEVCFG_FLOPPY_B_TYPE})
            memcpy(MonState.DeviceConfig.Bytes + offset, &FDC_TYPE_NONE, sizeof FDC_TYPE_NONE);
        vgaState_.assign((sizeof(VgaState) + 7) / 8, 0);
        TestHost::ProvideBuffer(VGA_STATE_MEMORY, 0, vgaState_.data(), sizeof(VgaState));
    }

    void TearDown() override
    {
        TestHost::ProvideBuffer(VGA_STATE_MEMORY, 0, nullptr, 0);
        for (LOCALAPIC_STATE& apic : MonState.Emulate.Lapic)
            apic = {};
        MonState.Emulate.CmosState = {};
        MonState.Emulate.DmaState = {};
        MonState.Emulate.PciIde = {};
        GuestTimeFixture::TearDown();
    }

    Saved<u32> mpState0_{MonStateShare[0].uVcpuMpState};
    Saved<MonitorDeviceConfig> config_{MonState.DeviceConfig};
    Saved<MonVideoState> video_{MonState.Emulate.VideoState};
    std::vector<uint64_t> vgaState_;
};

// The rows stand in the platform's start-up order, the chipset's functions
// where the chipset creates them; the first start runs each row's start-up:
// the CMOS clock's alarm runs, the PM timer exists, VCPU 0 has started.
TEST_F(DeviceTable, TheFirstStartRunsTheRowsInTheStartUpOrder)
{
    const std::vector<std::string> order = {
        "irqlines", "ioports", "system", "fpu", "mbox", "cmos", "vga", "pic", "pit", "dma", "fdc", "kbdmou", "serial", "parport",
        "net",
        "pci", "ahci", "pciide", "ac97", "usb", "lsi", "buslogic", "toolsgate", "vtd", "pcivideo", "balloon", "powerman",
        "hotplug", "ioapic", "apic", "sysports", "cmoschecksum", "nvs", "smc", "hpet", "ec", "ide",
    };
    std::vector<std::string> names;
    for (u32 i = 0; i < g_uDeviceCount; i++)
        names.push_back(g_DeviceTable[i].pszName);
    EXPECT_EQ(names, order);

    StartGuestTime(1);
    MonStateShare[0].uVcpuMpState = 0;
    AllDevicesInit();
    EXPECT_TRUE(TimerIsQueued(&MonState.Emulate.CmosState.AlarmTimer));
    EXPECT_STREQ(MonState.Emulate.PowerMan.PMTimer.name, "PMTimer");
    EXPECT_EQ(MonStateShare[0].uVcpuMpState, (u32)VCPU_MP_STARTED);
    EXPECT_EQ(MonState.Emulate.VideoState.pVga->bColorIo, 1u) << "the VGA started";
    EXPECT_NE(IrqLine[13], 0u) << "the coprocessor's error line is registered after the lines' reset";
}

// The reset of VCPU 1 stops its local APIC timer and clears what was
// requested and in service there, keeping the live TPR; VCPU 0's local
// APIC keeps its state.
TEST_F(DeviceTable, AVcpuResetReachesThatVcpusStateOnly)
{
    StartGuestTime(2);
    for (u32 v = 0; v < 2; v++) {
        LOCALAPIC_STATE& apic = MonState.Emulate.Lapic[v];
        apic.Registers.IRR[1] = 0x10;
        apic.Registers.ISR[2] = 0x20;
        apic.Registers.SVR = 0x1FF;
        apic.bIrrPending = 1;
        InitTimer(&apic.Timer, [](u64, u64) { return 0u; }, 0, 1000, "ApicTimer");
        StartTimer(&apic.Timer, 1000, 0);
    }
    DevicesVcpuReset(1);

    const LOCALAPIC_STATE& reset = MonState.Emulate.Lapic[1];
    EXPECT_FALSE(TimerIsQueued(&reset.Timer));
    EXPECT_EQ(reset.Registers.IRR[1], 0u);
    EXPECT_EQ(reset.Registers.ISR[2], 0u);
    EXPECT_EQ(reset.Registers.SVR, 0xFFu) << "software-disabled";
    EXPECT_EQ(reset.bIrrPending, 0u);

    const LOCALAPIC_STATE& other = MonState.Emulate.Lapic[0];
    EXPECT_TRUE(TimerIsQueued(&other.Timer));
    EXPECT_EQ(other.Registers.IRR[1], 0x10u);
    EXPECT_EQ(other.Registers.ISR[2], 0x20u);
    EXPECT_EQ(other.Registers.SVR, 0x1FFu);
    StopTimer(&MonState.Emulate.Lapic[0].Timer);
}

} // namespace
