/*
 * Builds and takes down the machine that the pass-through tests run on. Start puts the settings
 * text in place, registers zeroed shared buffers, starts the host's devices and has them fill the
 * device records; the chipset, the APIC and VTdInit come after, so the pass-through start-up finds
 * finished records. TearDown takes mapped windows out while the records that name them still
 * stand, then withdraws the buffers, whose storage belongs to the fixture.
 */
#include "vtd/PassThroughMachine.h"

#include <cstring>

#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Cpu-64/Apic.h"
#include "support/BufferHost.h"
#include "support/TestLapic.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;

void PassThroughMachine::SetUp()
{
    GuestMachine::SetUp();
    DpcInitQueues();
    MonState.SmpData.uVcpuCount = 1;
    MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
    TestLapic::Clear();
}

void PassThroughMachine::Start(int32_t count)
{
    SystemFlagsSet(settings_.c_str(), uint32_t(settings_.size()));
    // Rounded up to whole 64-bit words, so the record fits and starts on an eight-byte boundary.
    apiStore_.assign((sizeof(API_VTD) + 7) / 8, 0);
    api_ = reinterpret_cast<API_VTD*>(apiStore_.data());
    pmi_.assign(VTD_MAX_WINDOW_PAGES * sizeof(PhyPageInfo) / 8, 0);
    pciConfig_.assign(VTD_MAX_DEVICES * 4096 / 8, 0);
    TestHost::ProvideBuffer(VTD_API_MEMORY, 0, api_, sizeof(API_VTD));
    TestHost::ProvideBuffer(VTD_PMI_MEMORY, 0, pmi_.data(), uint32_t(pmi_.size() * 8));
    TestHost::ProvideBuffer(VTD_PCI_CONFIG, 0, pciConfig_.data(), uint32_t(pciConfig_.size() * 8));
    std::string error;
    ASSERT_TRUE(host_->Start(places_, &error)) << error;
    host_->Fill(api_, count >= 0 ? uint32_t(count) : host_->Count());
    PciBoard board;
    board.passThrough = 1;
    PciBoardStart(board);
    // The board starts with an empty MMIO table: the APIC claims its page after.
    APICInit();
    // Read, change and write back, so the other bits of the register, the spurious vector among
    // them, keep their values.
    uint32_t svr = 0;
    APICRead(VCPU, XAPIC_SVR, &svr, 4, nullptr);
    svr |= APIC_SVR_ENABLE;
    ASSERT_EQ(APICWrite(VCPU, XAPIC_SVR, &svr, 4, nullptr), APIC_STATUS_OK);
    VTdInit();
}

void PassThroughMachine::TearDown()
{
    // Window changes still queued are served now, before the records they work from are cleared.
    RunMapDpc();
    PciBoardStop();
    // The windows and the device records go before the devices' pages.
    for (uint32_t i = 0; i < VTd.uDevices; i++) {
        // A guest base alone does not prove a mapping, so the page is looked up too; I/O BARs have
        // ports and no pages.
        for (const API_VTD_BAR& bar : api_->Devices[i].Bars)
            if (bar.uGuestBase && !bar.uIsIo && PhyMemFindRange(bar.uGuestBase >> 12) != &OutPhyMemRange)
                PhyMemRemoveGuestPhyPagesRange(bar.uGuestBase >> 12);
        const uint32_t rom = api_->Devices[i].uRomGuestBase;
        if (rom && PhyMemFindRange(rom >> 12) != &OutPhyMemRange)
            PhyMemRemoveGuestPhyPagesRange(rom >> 12);
    }
    VTd = {};
    TestHost::ProvideBuffer(VTD_API_MEMORY, 0, nullptr, 0);
    TestHost::ProvideBuffer(VTD_PMI_MEMORY, 0, nullptr, 0);
    TestHost::ProvideBuffer(VTD_PCI_CONFIG, 0, nullptr, 0);
    TestHost::ProvideBuffer(RAM_INDX_MEMORY, 0, nullptr, 0);
    if (mad_)
        MonLayout.pMonitorMad = mad_;
    SystemFlagsSet("", 0);
    host_.reset();
    others_.clear();
    TestLapic::Clear();
    MonState.System.Vcpu[VCPU] = {};
    GuestMachine::TearDown();
}

void PassThroughMachine::ProvideRamIndex()
{
    // One zeroed 64-bit entry for each page of guest RAM.
    ramIndex_.assign(PhyMemRamPages(), 0);
    TestHost::ProvideBuffer(RAM_INDX_MEMORY, 0, ramIndex_.data(), uint32_t(ramIndex_.size() * 8));
    MonBufFindEntry(RAM_INDX_MEMORY, 0)->uFlags |= MONBUF_NEVER_UNLOCK;
    mad_ = MonLayout.pMonitorMad;
    MonLayout.pMonitorMad = nullptr;
}

void PassThroughMachine::RunMapDpc() { DpcProcessBlocking(); }

void PassThroughMachine::PlaceIoBar(uint32_t bdf, uint32_t port)
{
    // The base goes in before decoding is turned on, and the read-back keeps the command bits the
    // guest already has.
    PciConfigWrite(bdf, PCI_BAR0, port);
    PciConfigWrite(bdf, PCI_COMMAND, PciConfigRead(bdf, PCI_COMMAND, 2) | PCI_COMMAND_IO, 2);
}
