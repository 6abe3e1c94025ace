// The PCI video function through the real configuration path: its image and
// BAR sizes, the ports that follow BAR 0, the framebuffer and ROM ranges
// that follow BAR 1 and the expansion ROM BAR, the completion status with
// its interrupt, submit and cancel requests to the host, the framebuffer
// page remap, and a seeded random sequence of configuration, BAR and port
// accesses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Emulation/Mainboard/PicState.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Pci/PciVideo.h"
#include "Emulation/Video/VideoState.h"
#include "VideoRom.h"
#include "mainboard/PciFixture.h"
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "Emulation/Video/VgaRow.h"
#include "sare/SareFixture.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"

using namespace Mon;

namespace {

constexpr uint32_t kVideo = PCI_VIDEO_BDF;
constexpr uint32_t kVideoPages = 64;
constexpr uint16_t kPorts = 0xC000;
constexpr uint32_t kLfb = 0xE0000000;
constexpr uint32_t kRom = 0xD0000000;

class PciVideo : public PciFixture {
protected:
    void SetUp() override
    {
        StartBoard({.videoPages = kVideoPages});
        AtomicWrite32(&hyp.Vcpu[1].uRunState, VCPU_RUN_AT_HOST);
        MonState.SmpData.uRunningMask = 1;
        for (uint32_t i = 0; i < VIDEO_MAX_PAGES; i++)
            Video().aVesaBarPages[i] = i;
        PCIVideo();
        SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
            if (api != API_PCIVID_SUBMIT && api != API_PCIVID_CANCEL)
                return false;
            std::array<uint8_t, 8> bytes;
            std::memcpy(bytes.data(), payload, 8);
            requests_.push_back({api, bytes});
            return true;
        });
    }
    void TearDown() override
    {
        DpcInitQueues();
        PciFixture::TearDown();
    }

    static MonVideoState& Video() { return g_VideoState; }

    // The remaps queued by BAR and command writes, as the blocking queue
    // would run them; then the running VCPU passes its quiescent point,
    // where the records of the removed ranges and handlers are freed.
    static void RunRemaps()
    {
        MonVideoState& v = Video();
        const bool lfb = DpcIsQueued(&v.LfbRemapDpc), rom = DpcIsQueued(&v.RomRemapDpc);
        const uint64_t lfbArg = v.LfbRemapDpc.uArgument, romArg = v.RomRemapDpc.uArgument;
        DpcInitQueues();
        DpcInit(&v.LfbRemapDpc, PciVideoRemapLfb, 0);
        DpcInit(&v.RomRemapDpc, PciVideoRemapRom, 0);
        if (lfb)
            PciVideoRemapLfb(lfbArg);
        if (rom)
            PciVideoRemapRom(romArg);
        PhyMemQuiescentPoint();
    }

    // Ports at kPorts, framebuffer at kLfb, decoding on.
    void Place()
    {
        ConfigWrite(kVideo, 0x10, kPorts);
        ConfigWrite(kVideo, 0x14, kLfb);
        ConfigWrite(kVideo, 0x04, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
        RunRemaps();
    }

    static bool LineUp() { return g_PicState.PicSlave.cIRQ[2] != 0; }
    static uint32_t Reg(uint32_t offset, uint32_t size = 4) { return In(uint16_t(kPorts + offset), size); }
    static void SetReg(uint32_t offset, uint32_t value, uint32_t size = 4) { Out(uint16_t(kPorts + offset), value, size); }

    struct Request {
        uint32_t api;
        std::array<uint8_t, 8> bytes;
    };
    std::vector<Request> requests_;
    Saved<MonVideoState> video_{g_VideoState};
};

TEST_F(PciVideo, TheConfigurationImageReadsAsTheFunctionIsBuilt)
{
    EXPECT_EQ(ConfigRead(kVideo, 0x00), PciGetConfiguredId(1) | 0x4005u << 16);
    EXPECT_EQ(ConfigRead(kVideo, 0x08), 0x03000000u);
    EXPECT_EQ(ConfigRead(kVideo, 0x3C, 2), 0x010Au) << "INTA routed to IRQ 10";
    EXPECT_EQ(ConfigRead(kVideo, 0x34, 1), 0u) << "no capabilities";

    // Command: only 0x0523 is writable; status is read-only.
    ConfigWrite(kVideo, 0x04, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead(kVideo, 0x04), 0x02A00523u);
    ConfigWrite(kVideo, 0x04, 0);
    RunRemaps();

    struct Case {
        uint32_t offset;
        uint32_t written;
        uint32_t readBack;
    };
    const Case cases[] = {
        {0x10, 0xFFFFFFFF, 0xFFFFFFE1},                              // 32 ports
        {0x14, 0xFFFFFFFF, ~(kVideoPages * 4096 - 1) | 0x8},          // video memory, prefetchable
        {0x18, 0xFFFFFFFF, 0},                                       // no BAR 2
        {0x30, 0xFFFFF801, 0xFFFF0001},                              // 48 KB ROM
        {0x30, 0xFFFFFFFF, 0xFFFF0001},
    };
    for (const Case& c : cases) {
        ConfigWrite(kVideo, c.offset, c.written);
        EXPECT_EQ(ConfigRead(kVideo, c.offset), c.readBack) << std::hex << c.offset;
    }
    EXPECT_FALSE(DpcIsQueued(&Video().LfbRemapDpc)) << "sizing notifies nothing";
    EXPECT_FALSE(DpcIsQueued(&Video().RomRemapDpc));
}

// The ports follow BAR 0 and I/O decoding: a move or a switch-off gives the
// old ones back; a base past the 16-bit port space claims nothing.
TEST_F(PciVideo, ThePortsFollowBarZeroAndTheIoDecodeBit)
{
    ConfigWrite(kVideo, 0x10, kPorts);
    EXPECT_EQ(Reg(PCI_VIDEO_BAR_PAGE), 0xFFFFFFFFu) << "no decode yet";
    ConfigWrite(kVideo, 0x04, PCI_COMMAND_IO, 2);
    SetReg(PCI_VIDEO_BAR_PAGE, 7);
    EXPECT_EQ(Reg(PCI_VIDEO_BAR_PAGE), 7u);

    ConfigWrite(kVideo, 0x10, kPorts + 0x100);
    EXPECT_EQ(Reg(PCI_VIDEO_BAR_PAGE), 0xFFFFFFFFu) << "old ports given back";
    EXPECT_EQ(In(kPorts + 0x100 + PCI_VIDEO_BAR_PAGE), 7u);

    ConfigWrite(kVideo, 0x04, 0, 2);
    EXPECT_EQ(In(kPorts + 0x100 + PCI_VIDEO_BAR_PAGE), 0xFFFFFFFFu);
    EXPECT_EQ(Video().uiIOAddress, 0u);

    // Bits 16-31 of an I/O BAR are stored as written; such a base decodes
    // no x86 port, so the PIC's ports at 0x20 stay the PIC's.
    const uint32_t picMask = In(0x21, 1);
    ConfigWrite(kVideo, 0x10, 0x10020);
    ConfigWrite(kVideo, 0x04, PCI_COMMAND_IO, 2);
    EXPECT_EQ(Video().uiIOAddress, 0u);
    EXPECT_EQ(In(0x21, 1), picMask);
}

TEST_F(PciVideo, StatusMaskAndTheInterruptLine)
{
    Place();
    Video().uiStatus = 1;
    SetReg(PCI_VIDEO_STATUS, 1, 1);
    EXPECT_EQ(Video().uiMask, 0u) << "a byte write is ignored";
    EXPECT_FALSE(LineUp());
    SetReg(PCI_VIDEO_STATUS, 1);
    EXPECT_TRUE(LineUp());
    SetReg(PCI_VIDEO_STATUS, 2);
    EXPECT_FALSE(LineUp()) << "the mask no longer meets the status";

    Video().uiStatus = 5;
    Video().uiMask = 4;
    EXPECT_EQ(Reg(PCI_VIDEO_STATUS), 5u);
    EXPECT_EQ(Video().uiStatus, 0u);
    EXPECT_EQ(Video().uiMask, 0u);
    EXPECT_FALSE(LineUp());

    // The host's completions arrive in the shared status word.
    SetReg(PCI_VIDEO_STATUS, 0x10);
    auto* word = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(g_MonBufPtrs.pAsync) + 0x1EDB8);
    *word = 0x30;
    PciVideoHostEvent();
    EXPECT_EQ(*word, 0u);
    EXPECT_EQ(Video().uiStatus, 0x30u);
    EXPECT_TRUE(LineUp());
    EXPECT_EQ(Reg(PCI_VIDEO_STATUS), 0x30u);
    EXPECT_FALSE(LineUp());
}

TEST_F(PciVideo, SubmitAndCancelSendTheirRequestsWithTheStagedHighHalf)
{
    Place();
    SetReg(PCI_VIDEO_SUBMIT_HI, 0x12);
    SetReg(PCI_VIDEO_SUBMIT, 0x345000);
    SetReg(PCI_VIDEO_SUBMIT, 0x9);             // the high half was used up
    SetReg(PCI_VIDEO_CANCEL_HI, 0xABCD);
    SetReg(PCI_VIDEO_CANCEL, 0x77, 2);         // other sizes are ignored
    SetReg(PCI_VIDEO_CANCEL, 0x77);
    uint32_t pair[2] = {0x11223344, 0x55667788};
    IoPortWrite(uint16_t(kPorts + PCI_VIDEO_SUBMIT), 4, pair, 2);   // a string output: both halves

    const std::vector<std::pair<uint32_t, std::array<uint8_t, 8>>> expected = {
        {API_PCIVID_SUBMIT, {0x00, 0x50, 0x34, 0x00, 0x12, 0x00, 0x00, 0x00}},
        {API_PCIVID_SUBMIT, {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {API_PCIVID_CANCEL, {0x77, 0x00, 0x00, 0x00, 0xCD, 0xAB, 0x00, 0x00}},
        {API_PCIVID_SUBMIT, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
    };
    ASSERT_EQ(requests_.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(requests_[i].api, expected[i].first) << i;
        EXPECT_EQ(requests_[i].bytes, expected[i].second) << i;
    }
}

TEST_F(PciVideo, PageSelectAndIndexReadsFollowTheirRules)
{
    ConfigWrite(kVideo, 0x10, kPorts);
    ConfigWrite(kVideo, 0x04, PCI_COMMAND_IO, 2);     // no framebuffer mapped
    SetReg(PCI_VIDEO_BAR_PAGE, 5);
    SetReg(PCI_VIDEO_BAR_PAGE, 0x40000003);
    EXPECT_EQ(Video().uBarPageCount, 3u);
    SetReg(PCI_VIDEO_BAR_PAGE, 0xC0000001);
    EXPECT_EQ(Reg(PCI_VIDEO_BAR_PAGE), 5u) << "selector 11 changes nothing";
    EXPECT_EQ(Video().uBarPageCount, 3u);

    SetReg(PCI_VIDEO_BAR_MAP, 9);
    EXPECT_EQ(Reg(PCI_VIDEO_BAR_PAGE), 8u) << "without a framebuffer the page still advances";
    EXPECT_EQ(Video().uBarPageCount, 0u);
    EXPECT_EQ(Video().aVesaBarPages[5], 5u);
    SetReg(PCI_VIDEO_BAR_MAP, 9);
    EXPECT_EQ(Reg(PCI_VIDEO_BAR_PAGE), 9u) << "a count of 0 moves one page";

    SetReg(PCI_VIDEO_BAR_PAGE, kVideoPages - 1);
    EXPECT_EQ(Reg(PCI_VIDEO_BAR_MAP), kVideoPages - 1);
    EXPECT_EQ(Reg(PCI_VIDEO_BAR_MAP), 0xFFFFFFFFu) << "past video memory";
    EXPECT_EQ(Reg(PCI_VIDEO_BAR_PAGE), kVideoPages + 1);
}

// Framebuffer page p shows the video page the remap gave it; pages past
// video memory, or a target past it, are cut off.
TEST_F(PciVideo, TheFramebufferFollowsBarOneAndItsPageRemaps)
{
    Place();
    ASSERT_EQ(Video().uiLFBMemory, kLfb);
    for (uint32_t p = 0; p < kVideoPages; p++)
        PhysWrite(kLfb + p * 4096 + 8, 0xF00D0000 | p);

    SetReg(PCI_VIDEO_BAR_PAGE, 2);
    SetReg(PCI_VIDEO_BAR_PAGE, 0x40000003);
    SetReg(PCI_VIDEO_BAR_MAP, 40);                  // pages 2-4 show 40-42
    SetReg(PCI_VIDEO_BAR_PAGE, kVideoPages - 2);
    SetReg(PCI_VIDEO_BAR_PAGE, 0x40000004);
    SetReg(PCI_VIDEO_BAR_MAP, 10);                  // only two pages are left
    SetReg(PCI_VIDEO_BAR_PAGE, 7);
    SetReg(PCI_VIDEO_BAR_PAGE, 0x40000004);
    SetReg(PCI_VIDEO_BAR_MAP, kVideoPages - 1);     // only one target page is left
    SetReg(PCI_VIDEO_BAR_PAGE, 20);
    SetReg(PCI_VIDEO_BAR_MAP, kVideoPages + 1);     // past video memory: nothing

    std::vector<uint32_t> shown(kVideoPages);
    for (uint32_t p = 0; p < kVideoPages; p++)
        shown[p] = p;
    shown[2] = 40, shown[3] = 41, shown[4] = 42;
    shown[kVideoPages - 2] = 10, shown[kVideoPages - 1] = 11;
    shown[7] = kVideoPages - 1;
    for (uint32_t p = 0; p < kVideoPages; p++) {
        EXPECT_EQ(PhysRead(kLfb + p * 4096 + 8), 0xF00D0000 | shown[p]) << p;
        EXPECT_EQ(Video().aVesaBarPages[p], shown[p]) << p;
    }
    // A write through a remapped page lands in the video page it shows.
    PhysWrite(kLfb + 2 * 4096 + 8, 0xBEEF);
    EXPECT_EQ(PhysRead(kLfb + 40 * 4096 + 8), 0xBEEFu);

    // A moved BAR moves the range; memory decoding off removes it.
    ConfigWrite(kVideo, 0x14, kLfb + 0x1000000);
    RunRemaps();
    EXPECT_EQ(Video().uiLFBMemory, kLfb + 0x1000000);
    EXPECT_EQ(PhyMemFindRange(kLfb >> 12), &OutPhyMemRange);
    EXPECT_EQ(PhysRead(kLfb + 0x1000000 + 40 * 4096 + 8), 0xBEEFu);
    ConfigWrite(kVideo, 0x04, PCI_COMMAND_IO, 2);
    RunRemaps();
    EXPECT_EQ(Video().uiLFBMemory, 0u);
    EXPECT_EQ(PhyMemFindRange((kLfb + 0x1000000) >> 12), &OutPhyMemRange);

    // A BAR over guest RAM is not mapped.
    ConfigWrite(kVideo, 0x14, 0);
    ConfigWrite(kVideo, 0x04, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    RunRemaps();
    EXPECT_EQ(Video().uiLFBMemory, 0u);
}

// The framebuffer's page map goes into the state image: after the guest
// remapped other pages, the load brings the map back and the framebuffer,
// mapped again by the bus's replay of its memory decode, shows the video
// pages the image's map names. A map naming a page past video memory fails
// the load.
TEST_F(PciVideo, TheFramebufferPageMapComesBackFromAStateImage)
{
    Place();
    for (uint32_t p = 0; p < kVideoPages; p++)
        PhysWrite(kLfb + p * 4096 + 8, 0xF00D0000 | p);
    SetReg(PCI_VIDEO_BAR_PAGE, 2);
    SetReg(PCI_VIDEO_BAR_PAGE, 0x40000003);
    SetReg(PCI_VIDEO_BAR_MAP, 40);                  // pages 2-4 show 40-42
    // The board names the configuration window without mapping it: the
    // resume would map it, which takes more pool pages than the board has.
    g_PciBus.NorthBase = 0;
    SareTest::Tables tables;
    const SareItem* root = tables.Root(tables.Make({SareTest::Tables::Sub("pci", g_Emulate_PCI),
                                                    SareTest::Tables::Sub("video", g_Emulate_VideoState)}));
    std::vector<uint8_t> image;
    LogCapture log;
    constexpr uint32_t kImageBytes = 0x200000;
    ASSERT_TRUE(SareTest::Save(root, image, kImageBytes)) << log.Text();

    SetReg(PCI_VIDEO_BAR_PAGE, 2);
    SetReg(PCI_VIDEO_BAR_PAGE, 0x40000003);
    SetReg(PCI_VIDEO_BAR_MAP, 10);
    SetReg(PCI_VIDEO_BAR_PAGE, 30);
    SetReg(PCI_VIDEO_BAR_MAP, 50);
    ASSERT_EQ(PhysRead(kLfb + 2 * 4096 + 8), 0xF00D000Au);

    constexpr uint32_t kResume = SARE_SELECT | SARE_PHASE_BEFORE_RESUME | SARE_PHASE_AFTER_RESUME;
    ASSERT_TRUE(SareTest::Load(root, image, kResume)) << log.Text();
    RunRemaps();
    ASSERT_EQ(Video().uiLFBMemory, kLfb);
    for (uint32_t p = 0; p < kVideoPages; p++) {
        const uint32_t shown = p >= 2 && p <= 4 ? 38 + p : p;
        EXPECT_EQ(Video().aVesaBarPages[p], shown) << p;
        EXPECT_EQ(PhysRead(kLfb + p * 4096 + 8), 0xF00D0000 | shown) << p;
    }

    Video().aVesaBarPages[5] = kVideoPages;
    std::vector<uint8_t> bad;
    ASSERT_TRUE(SareTest::Save(root, bad, kImageBytes)) << log.Text();
    Video().aVesaBarPages[5] = 5;
    EXPECT_FALSE(SareTest::Load(root, bad, kResume));
    EXPECT_TRUE(log.Contains("Framebuffer page 0x5 shows video page 0x40 of 0x40")) << log.Text();
    RunRemaps();
}

// The expansion ROM shows the host's copy of the video BIOS while its
// enable bit and memory decoding are both on, whatever the guest does to
// its option-ROM area at 0xC0000 or writes into the ROM itself.
TEST_F(PciVideo, TheExpansionRomShowsTheHostsCopyOfTheVideoBios)
{
    std::vector<uint8_t> image(PCI_VIDEO_ROM_BYTES);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i * 7 + 3);
    image[0] = 0x55, image[1] = 0xAA;
    worker_->StoreContents(PCI_VIDEO_ROM_FIRST_SWAP, image);
    const std::vector<uint8_t> cleared(image.size(), 0);
    PhyMemWrite(0xC0000, uint32_t(cleared.size()), cleared.data());

    ConfigWrite(kVideo, 0x30, kRom | 1);
    RunRemaps();
    EXPECT_EQ(Video().uiROMBase, 0u) << "memory decoding is off";
    ConfigWrite(kVideo, 0x04, PCI_COMMAND_MEMORY, 2);
    RunRemaps();
    ASSERT_EQ(Video().uiROMBase, kRom);
    std::vector<uint8_t> seen(image.size());
    PhyMemRead(kRom, uint32_t(seen.size()), seen.data());
    EXPECT_EQ(seen, image);

    // Writes, emulated or direct, change nothing: the first and last
    // bytes, one in the middle block and one across two blocks.
    for (const uint32_t offset : {0u, 0x3FFEu, 0x7000u, PCI_VIDEO_ROM_BYTES - 4}) {
        const uint32_t ones = 0xFFFFFFFF;
        PhyMemWrite(kRom + offset, 4, &ones);
        const uint32_t page = (kRom + offset) >> 12;
        PhyMemRange* range = PhyMemFindRange(page);
        EXPECT_EQ(PhyMemNotifyDirectAccess(page, range, PhyRangePageInfo(range, page), 1), 0u) << offset;
        EXPECT_EQ(PhyMemNotifyDirectAccess(page, range, PhyRangePageInfo(range, page), 0), 1u) << offset;
    }
    PhyMemRead(kRom, uint32_t(seen.size()), seen.data());
    EXPECT_EQ(seen, image);
    PhyMemRead(0xC0000, uint32_t(seen.size()), seen.data());
    EXPECT_EQ(seen, cleared) << "the option-ROM area is the guest's own";

    ConfigWrite(kVideo, 0x30, kRom);                // the enable bit off
    RunRemaps();
    EXPECT_EQ(Video().uiROMBase, 0u);
    EXPECT_EQ(PhysRead(kRom), 0xFFFFFFFFu);
    ConfigWrite(kVideo, 0x30, kRom + 0x10000 + 1);
    RunRemaps();
    EXPECT_EQ(PhysRead(kRom + 0x10000, 2), 0xAA55u);
    PhyMemRead(kRom + 0x10000, uint32_t(seen.size()), seen.data());
    EXPECT_EQ(seen, image);
    ConfigWrite(kVideo, 0x04, 0, 2);
    RunRemaps();
    EXPECT_EQ(Video().uiROMBase, 0u);
}

// The firmware package's video BIOS, placed as the host program places it,
// reads back through the expansion ROM where firmware looks for
// a display function's ROM: the signature, a length whose bytes sum to 0,
// and no PCI data structure that would name another function (or one that
// names this function).
TEST_F(PciVideo, TheInstalledVideoBiosReadsBackThroughTheExpansionRom)
{
    std::vector<uint8_t> image;
    std::string why;
    if (!Host::LoadVideoRom(Host::kDefaultVideoRom, &image, &why))
        GTEST_SKIP() << "no video BIOS: " << Host::kDefaultVideoRom << " " << why
                     << " (Debian's seabios package installs it)";
    worker_->StoreContents(Host::kVideoRomBarFirstSwap, image);
    ConfigWrite(kVideo, 0x30, kRom | 1);
    ConfigWrite(kVideo, 0x04, PCI_COMMAND_MEMORY, 2);
    RunRemaps();

    EXPECT_EQ(PhysRead(kRom, 2), 0xAA55u);
    const uint32_t length = PhysRead(kRom + 2, 1) * 512;
    ASSERT_EQ(length, image.size());
    std::vector<uint8_t> seen(length);
    PhyMemRead(kRom, length, seen.data());
    uint8_t sum = 0;
    for (uint8_t b : seen)
        sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0);
    const uint32_t pcir = PhysRead(kRom + 0x18, 2);
    if (pcir) {
        EXPECT_EQ(PhysRead(kRom + pcir), 0x52494350u) << "PCIR";
        EXPECT_EQ(PhysRead(kRom + pcir + 4), ConfigRead(kVideo, 0)) << "the data structure names this function";
        EXPECT_EQ(PhysRead(kRom + pcir + 0xC) >> 8, 0x030000u);
    }
}

// A remap event while the earlier one waits is not queued twice; the one
// that runs sees the newest decode state.
TEST_F(PciVideo, ARemapEventWhileOneWaitsTakesTheNewestState)
{
    ConfigWrite(kVideo, 0x14, kLfb);
    ConfigWrite(kVideo, 0x04, PCI_COMMAND_MEMORY, 2);
    ConfigWrite(kVideo, 0x04, 0, 2);
    ConfigWrite(kVideo, 0x04, PCI_COMMAND_MEMORY, 2);
    EXPECT_TRUE(DpcIsQueued(&Video().LfbRemapDpc));
    EXPECT_EQ(Video().LfbRemapDpc.uArgument, 1u);
    RunRemaps();
    EXPECT_EQ(Video().uiLFBMemory, kLfb);
}

// Configuration, BAR, command and port accesses in a seeded random order,
// with the remaps run now and then: the identity stays and the framebuffer
// and ROM ranges are where the BARs say, or absent.
TEST_F(PciVideo, ARandomSequenceOfConfigurationBarAndPortAccessesRunsClean)
{
    std::mt19937 rng(0x5EED0135);
    const uint32_t id = ConfigRead(kVideo, 0);
    const uint32_t bases[] = {kLfb, kLfb + 0x40000, kRom, 0, 0xC0000, 0xFEC00000, 0xFFFFF000};
    const uint32_t sizes[] = {1, 2, 4};
    for (uint32_t step = 0; step < 20000; step++) {
        const uint32_t r = rng() % 16;
        if (r < 3) {
            const uint32_t offsets[] = {0x10, 0x14, 0x30};
            uint32_t value = rng() % 3 ? bases[rng() % 7] | (rng() & 1) : rng();
            if (offsets[r] == 0x10)
                value = kPorts + (rng() % 4) * 0x20;
            ConfigWrite(kVideo, offsets[r], rng() % 8 == 0 ? 0xFFFFFFFF : value);
        } else if (r < 5) {
            ConfigWrite(kVideo, 0x04, rng() & 0xFFFF, 2);
        } else if (r < 7) {
            const uint32_t size = sizes[rng() % 3];
            const uint32_t offset = (rng() % 0x100) & ~(size - 1);
            if (rng() & 1)
                ConfigWrite(kVideo, offset, rng(), size);
            else
                ConfigRead(kVideo, offset, size);
        } else if (r < 13) {
            const uint16_t port = uint16_t(kPorts + rng() % 0x80);
            const uint32_t size = sizes[rng() % 3];
            uint32_t value = rng() % 4 ? rng() % (2 * kVideoPages) : rng();
            if (rng() % 3 == 0)
                value |= (rng() % 4) << 30;
            if (rng() & 1)
                IoPortWrite(port, size, &value, 1);
            else
                IoPortRead(port, size, &value, 1);
        } else if (r < 14) {
            uint32_t pair[2] = {uint32_t(rng()), uint32_t(rng())};
            IoPortWrite(uint16_t(kPorts + rng() % 0x80), 4, pair, 2);
        } else if (r < 15) {
            *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(g_MonBufPtrs.pAsync) + 0x1EDB8) = rng();
            PciVideoHostEvent();
        } else {
            RunRemaps();
            if (Video().uiLFBMemory)
                PhysRead(Video().uiLFBMemory + (rng() % kVideoPages) * 4096);
        }
    }
    RunRemaps();
    EXPECT_EQ(ConfigRead(kVideo, 0), id);
    const uint16_t command = uint16_t(ConfigRead(kVideo, 0x04, 2));
    const uint32_t lfb = ConfigRead(kVideo, 0x14) & 0xFFFFF000;
    if (Video().uiLFBMemory) {
        EXPECT_TRUE(command & PCI_COMMAND_MEMORY);
        EXPECT_EQ(Video().uiLFBMemory, lfb);
        EXPECT_EQ(PhyMemFindRange(lfb >> 12)->uType, uint32_t(PHY_MEM_TYPE_VIDEO));
    }
    for (uint32_t p = 0; p < kVideoPages; p++)
        EXPECT_LT(Video().aVesaBarPages[p], kVideoPages) << p;
}

} // namespace
