// The device table: the first start reaches the rows' start-ups in the
// fixed order, and the reset of a VCPU reaches that VCPU's state of the
// devices alone. The dispatch of the rows' events is in AsyncEventsTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Emulation/Mainboard/DmaState.h"
#include "Core/MonStateShare.h"
#include "Core/MonitorOpen.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Storage/Fdc.h"
#include "Emulation/Video/Vga.h"
#include "support/BufferHost.h"
#include "support/Saved.h"
#include "time/GuestTimeFixture.h"
#include "Emulation/Storage/IdeState.h"
#include "Emulation/Mainboard/Power/PowerManState.h"
#include "Emulation/Video/VideoState.h"
#include "Emulation/Mainboard/CmosState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"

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
        for (LOCALAPIC_STATE& apic : g_Lapic)
            apic = {};
        g_CmosState = {};
        g_DmaState = {};
        g_PciIde = {};
        GuestTimeFixture::TearDown();
    }

    Saved<u32> mpState0_{MonStateShare[0].uVcpuMpState};
    Saved<MonitorDeviceConfig> config_{MonState.DeviceConfig};
    Saved<MonVideoState> video_{g_VideoState};
    std::vector<uint64_t> vgaState_;
};

// The rows stand in the platform's start-up order, the chipset's functions
// where the chipset creates them; the first start runs each row's start-up:
// the CMOS clock's alarm runs, the PM timer exists, VCPU 0 has started.
TEST_F(DeviceTable, TheFirstStartRunsTheRowsInTheStartUpOrder)
{
    const std::vector<std::string> order = {
        "irqlines", "ioports", "mmio", "system", "fpu", "mbox", "cmos", "vga", "pic", "pit", "dma", "fdc", "kbdmou", "serial", "parport",
        "net",
        "pci", "netpci", "ahci", "pciide", "ac97", "usb", "lsi", "buslogic", "toolsgate", "vtd", "pcivideo", "balloon", "powerman",
        "hotplug", "ioapic", "apic", "sysports", "cmoschecksum", "nvs", "smc", "hpet", "ec", "ide",
    };
    std::vector<std::string> names;
    for (u32 i = 0; i < g_uDeviceCount; i++)
        names.push_back(g_DeviceTable[i].pszName);
    EXPECT_EQ(names, order);

    StartGuestTime(1);
    MonStateShare[0].uVcpuMpState = 0;
    AllDevicesInit();
    EXPECT_TRUE(TimerIsQueued(&g_CmosState.AlarmTimer));
    EXPECT_STREQ(g_PowerManState.PMTimer.name, "PMTimer");
    EXPECT_EQ(MonStateShare[0].uVcpuMpState, (u32)VCPU_MP_STARTED);
    EXPECT_EQ(g_VideoState.pVga->bColorIo, 1u) << "the VGA started";
    EXPECT_NE(IrqLine[13], 0u) << "the coprocessor's error line is registered after the lines' reset";
}

// Every row's claims, listed, those its configuration decides included:
// no port, MMIO byte or PCI function is claimed twice (the build checks the
// same), each row names its state when it has one, and after the first
// start each fixed port belongs to its row.
TEST_F(DeviceTable, EveryRowsClaimsAreDistinctAndTakenAtStartUp)
{
    struct Claim {
        std::string owner;
        uint32_t first, last;
        bool fixed;
    };
    std::vector<Claim> ports;
    std::vector<std::pair<std::string, uint32_t>> functions;
    struct Range {
        std::string owner;
        uint64_t first, last;
    };
    std::vector<Range> mmio;
    for (u32 i = 0; i < g_uDeviceCount; i++) {
        const DeviceDesc& d = g_DeviceTable[i];
        EXPECT_EQ(d.pState == nullptr, d.uStateSize == 0) << d.pszName;
        for (u32 k = 0; k < d.uPortCount + d.uConfigPortCount; k++) {
            const bool fixed = k < d.uPortCount;
            const IoPortClaim& c = fixed ? d.pPorts[k] : d.pConfigPorts[k - d.uPortCount];
            ASSERT_GT(c.uCount, 0u) << d.pszName;
            ASSERT_NE(c.uReadSizes & IOPORT_SIZES_ALL, 0u) << d.pszName;
            ASSERT_NE(c.uWriteSizes & IOPORT_SIZES_ALL, 0u) << d.pszName;
            ports.push_back({d.pszName, c.uFirst, c.uFirst + c.uCount - 1u, fixed});
        }
        if (d.uPciBdf != DEVICE_NO_PCI)
            functions.push_back({d.pszName, d.uPciBdf});
        for (u32 k = 0; k < d.uMmioCount; k++) {
            ASSERT_GT(d.pMmio[k].uSize, 0u) << d.pszName;
            mmio.push_back({d.pszName, d.pMmio[k].uBase, d.pMmio[k].uBase + d.pMmio[k].uSize - 1});
        }
    }
    for (size_t a = 0; a < mmio.size(); a++)
        for (size_t b = a + 1; b < mmio.size(); b++)
            EXPECT_FALSE(mmio[a].first <= mmio[b].last && mmio[b].first <= mmio[a].last)
                << mmio[a].owner << " and " << mmio[b].owner;
    for (const Range& page : {Range{"ioapic", 0xFEC00000, 0xFEC00FFF}, Range{"apic", 0xFEE00000, 0xFEE00FFF}}) {
        const auto at = std::find_if(mmio.begin(), mmio.end(), [&](const Range& r) { return r.first == page.first; });
        ASSERT_NE(at, mmio.end()) << page.owner;
        EXPECT_EQ(at->owner, page.owner);
        EXPECT_EQ(at->last, page.last) << page.owner;
    }
    for (size_t a = 0; a < ports.size(); a++)
        for (size_t b = a + 1; b < ports.size(); b++)
            EXPECT_FALSE(ports[a].first <= ports[b].last && ports[b].first <= ports[a].last)
                << std::hex << ports[a].owner << " " << ports[a].first << "-" << ports[a].last << " and "
                << ports[b].owner << " " << ports[b].first << "-" << ports[b].last;
    for (size_t a = 0; a < functions.size(); a++)
        for (size_t b = a + 1; b < functions.size(); b++)
            EXPECT_NE(functions[a].second, functions[b].second) << functions[a].first << " and " << functions[b].first;
    // A port of each device, to its row.
    const std::pair<uint32_t, std::string> owners[] = {
        {0x20, "pic"},     {0x40, "pit"},       {0x60, "kbdmou"}, {0x70, "cmos"},      {0x3C5, "vga"},
        {0x3F8, "serial"}, {0x2E8, "serial"},   {0x378, "parport"}, {0x77A, "parport"}, {0x1F0, "ide"},
        {0x376, "ide"},    {0x3F2, "fdc"},      {0xCFC, "pci"},   {0xB2, "powerman"},  {0xF5, "powerman"},
        {0x31F, "smc"},    {0x820, "hotplug"},  {0x92, "sysports"},
    };
    for (const auto& [port, owner] : owners) {
        std::string found;
        for (const Claim& c : ports)
            if (c.first <= port && port <= c.last)
                found = c.owner;
        EXPECT_EQ(found, owner) << std::hex << port;
    }

    StartGuestTime(1);
    MonStateShare[0].uVcpuMpState = 0;
    AllDevicesInit();
    for (const Claim& c : ports)
        for (uint32_t p = c.first; c.fixed && p <= c.last; p++)
            EXPECT_STREQ(IoPortOwnerOf((u16)p), c.owner.c_str()) << std::hex << p;
}

// The reset of VCPU 1 stops its local APIC timer and clears what was
// requested and in service there, keeping the live TPR; VCPU 0's local
// APIC keeps its state.
TEST_F(DeviceTable, AVcpuResetReachesThatVcpusStateOnly)
{
    StartGuestTime(2);
    for (u32 v = 0; v < 2; v++) {
        LOCALAPIC_STATE& apic = g_Lapic[v];
        apic.Registers.IRR[1] = 0x10;
        apic.Registers.ISR[2] = 0x20;
        apic.Registers.SVR = 0x1FF;
        apic.bIrrPending = 1;
        InitTimer(&apic.Timer, [](u64, u64) { return 0u; }, 0, 1000, "ApicTimer");
        StartTimer(&apic.Timer, 1000, 0);
    }
    DevicesVcpuReset(1);

    const LOCALAPIC_STATE& reset = g_Lapic[1];
    EXPECT_FALSE(TimerIsQueued(&reset.Timer));
    EXPECT_EQ(reset.Registers.IRR[1], 0u);
    EXPECT_EQ(reset.Registers.ISR[2], 0u);
    EXPECT_EQ(reset.Registers.SVR, 0xFFu) << "software-disabled";
    EXPECT_EQ(reset.bIrrPending, 0u);

    const LOCALAPIC_STATE& other = g_Lapic[0];
    EXPECT_TRUE(TimerIsQueued(&other.Timer));
    EXPECT_EQ(other.Registers.IRR[1], 0x10u);
    EXPECT_EQ(other.Registers.ISR[2], 0x20u);
    EXPECT_EQ(other.Registers.SVR, 0x1FFu);
    StopTimer(&g_Lapic[0].Timer);
}

} // namespace
