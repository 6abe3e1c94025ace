// The ACPI NVS window through the guest-physical dispatch of its two pages:
// where it lies for the RAM size and firmware, its bytes in the host-shared
// async pages, the command-block slots with side effects, the pending flag
// set through port 0x2B, and the event request whose answer can ask for an
// NMI.
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorOpen.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Acpi/Nvs.h"
#include "Emulation/Mmio.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

namespace {

constexpr uint32_t kRamPages = 0x4000;
constexpr uint64_t kSlots = 0x600;
constexpr uint64_t kAllOnes = ~0ull;

class Nvs : public PhyMemFixture {
protected:
    void StartNvs(uint32_t platformFlags, uint32_t ramPages = kRamPages, uint32_t firmware = 0)
    {
        Guest g;
        g.ramPages = ramPages;
        g.platformFlags = platformFlags;
        g.firmware = firmware;
        Start(g);
        IoPortTableReset();
        MmioTableReset();
        NvsInit();
        SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
            if (api != API_APEI_EVENT)
                return false;
            std::memcpy(&events_.emplace_back(), payload, 8);
            std::memcpy(payload, &reply_, 8);
            return true;
        });
    }
    void TearDown() override
    {
        IoPortTableReset();
        MmioReleaseOwner(NVS_OWNER);
        g_Nvs = {};
        PhyMemFixture::TearDown();
    }

    static uint64_t Address(uint64_t x) { return (uint64_t)g_Nvs.NvsPage << 12 | x; }
    static uint64_t Read(uint64_t x, uint32_t size = 8)
    {
        uint64_t v = 0;
        PhyMemRead(Address(x), size, &v);
        return v;
    }
    static void Write(uint64_t x, uint64_t value, uint32_t size = 8) { PhyMemWrite(Address(x), size, &value); }
    static uint64_t Slot(uint32_t n) { return Read(kSlots + 8 * n); }
    static void SetSlot(uint32_t n, uint64_t value) { Write(kSlots + 8 * n, value); }
    // The host's view of the window.
    static uint8_t* HostWindow() { return static_cast<uint8_t*>(g_MonBufPtrs.pAsync) + 12 * PAGE_SIZE; }

    std::vector<uint64_t> events_;
    uint64_t reply_ = 0;
    Saved<SYSTEM_VCPU> vcpu0_{MonState.System.Vcpu[0]};
};

TEST_F(Nvs, WithoutItsPlatformFlagNothingExists)
{
    StartNvs(0);
    EXPECT_NE(PhyMemFindRange(kRamPages - 2)->uType, 35u);
    EXPECT_EQ(IoPortGetWriteHandler(NVS_EVENT_PORT), NULL_WRITE_HANDLER);
}

TEST_F(Nvs, TheWindowLiesBelowTheTopOfLowRam)
{
    // Each place needs its own machine: 1 GB here, the others below.
    StartNvs(PLATFORM_FLAG_NVS, 0x40000);
    EXPECT_EQ(g_Nvs.NvsPage, 0x3FFFEu) << "1 GB, BIOS";
    PhyMemRange* r = PhyMemFindRange(g_Nvs.NvsPage + 1);
    EXPECT_EQ(r->uType, 35u);
    EXPECT_EQ(r->uFirstPage, 0x3FFFEu);
    EXPECT_EQ(PhyMemFindRange(g_Nvs.NvsPage - 1)->uType, GUEST_PHY_MEM_TYPE_MIDDLE) << "RAM ends below it";
}

class NvsPlace : public Nvs, public ::testing::WithParamInterface<std::array<uint32_t, 3>> {};

TEST_P(NvsPlace, ForTheRamSizeAndFirmware)
{
    const auto [ram, firmware, page] = GetParam();
    StartNvs(PLATFORM_FLAG_NVS, ram, firmware);
    EXPECT_EQ(g_Nvs.NvsPage, page);
    EXPECT_EQ(PhyMemFindRange(page)->uType, 35u);
}

INSTANTIATE_TEST_SUITE_P(Nvs, NvsPlace,
                         ::testing::Values(std::array<uint32_t, 3>{0x100000, 0, 0xAFFFE},
                                           std::array<uint32_t, 3>{0x100000, 1, 0xAFDFE}));

TEST_F(Nvs, PlainBytesAreTheHostsAndTheStatusAndRecordSlotsFollowTheStart)
{
    StartNvs(PLATFORM_FLAG_NVS);
    Write(0x100, 0xA5A5A5A55A5A5A5Aull);
    EXPECT_EQ(Read(0x100), 0xA5A5A5A55A5A5A5Aull);
    uint64_t host;
    std::memcpy(&host, HostWindow() + 0x100, 8);
    EXPECT_EQ(host, 0xA5A5A5A55A5A5A5Aull);
    const uint32_t word = 0x12345678;
    std::memcpy(HostWindow() + 0x1FF0, &word, 4);
    EXPECT_EQ(Read(0x1FF0, 4), word) << "the second page too";

    const uint64_t record = 0x1122334455667788ull;
    std::memcpy(HostWindow() + 0x60, &record, 8);
    const uint32_t status = 1;
    std::memcpy(HostWindow() + 0x14, &status, 4);
    EXPECT_EQ(Slot(7), 1u) << "status before the start";
    EXPECT_EQ(Slot(5), record);
    EXPECT_EQ(Slot(5), record) << "a slot already equal to the record";
    EXPECT_EQ(Read(kSlots + 8 * 5 + 4, 4), record >> 32) << "an access anywhere in the slot";
    SetSlot(5, 7);
    EXPECT_EQ(Slot(5), kAllOnes) << "a slot the guest changed";
    SetSlot(5, 0);
    SetSlot(2, 0);
    EXPECT_EQ(g_Nvs.NvsOpStarted, 1u);
    EXPECT_EQ(Slot(5), kAllOnes) << "once started";
    EXPECT_EQ(Slot(7), 0u);
}

TEST_F(Nvs, ThePendingFlagIsSetThroughItsPortAndTakenByEitherSlot)
{
    StartNvs(PLATFORM_FLAG_NVS);
    EXPECT_EQ(Slot(3), 0u);
    uint32_t value = 0;
    IoPortWrite(NVS_EVENT_PORT, 4, &value, 1);
    EXPECT_EQ(g_Nvs.NvsEventPending, 1u) << "a 4-byte write, split in two halves";
    EXPECT_EQ(Slot(3), 1u);
    EXPECT_EQ(Slot(3), 0u);
    IoPortWrite(NVS_EVENT_PORT, 1, &value, 1);
    EXPECT_EQ(Slot(17), 1u) << "slot 17 shares the flag";
    EXPECT_EQ(Slot(3), 0u);
    uint32_t read = 0;
    IoPortRead(NVS_EVENT_PORT, 1, &read, 1);
    EXPECT_EQ(read & 0xFF, 0xFFu) << "no read handler of its own";
}

TEST_F(Nvs, AnEventGoesToTheHostWhoseAnswerCanAskForAnNmi)
{
    StartNvs(PLATFORM_FLAG_NVS);
    SetSlot(16, 1);
    EXPECT_TRUE(events_.empty()) << "slot 14 holds 0: nothing is sent";

    LogCapture log;
    struct Case {
        uint64_t value, reply;
        bool nmi;
    };
    for (const Case c : {Case{0x1234, 0, false}, Case{0xABCD0042, 1, true}}) {
        MonState.System.Vcpu[0].uReqFlags = 0;
        reply_ = c.reply;
        SetSlot(14, c.value);
        SetSlot(16, 1);
        ASSERT_FALSE(events_.empty());
        EXPECT_EQ(events_.back(), c.value);
        EXPECT_EQ((MonState.System.Vcpu[0].uReqFlags & VCPU_REQ_NMI) != 0, c.nmi) << std::hex << c.value;
    }
    EXPECT_EQ(events_.size(), 2u);
    EXPECT_TRUE(log.Contains("[ACPI] Generate NMI because of 0x42 event"));
}

// A seeded random sequence of guest reads and writes of every width over
// the window and the pages around it, mixed with port 0x2B writes and
// answers of the host: the flags stay flags, the RAM below the window
// keeps its bytes, and the window's bytes are the host's.
TEST_F(Nvs, RandomAccessesStayInsideTheWindow)
{
    StartNvs(PLATFORM_FLAG_NVS);
    const uint64_t below = Address(0) - PAGE_SIZE;
    std::vector<uint8_t> pattern(PAGE_SIZE);
    for (uint32_t i = 0; i < PAGE_SIZE; i++)
        pattern[i] = (uint8_t)(i * 7 + 3);
    PhyMemWrite(below, PAGE_SIZE, pattern.data());

    std::mt19937 rng(20261215);
    const uint32_t sizes[] = {1, 2, 4, 8, 16, 64};
    std::vector<uint8_t> buffer(64);
    for (uint32_t n = 0; n < 40000; n++) {
        const uint32_t size = sizes[rng() % 6];
        // Mostly the command block, otherwise anywhere in the window,
        // the last bytes of its second page included.
        uint64_t x = rng() % 2 ? 0x600 + rng() % 0xA0 : rng() % 0x2000;
        if (x + size > 0x2000)
            x = 0x2000 - size;
        switch (rng() % 6) {
        case 0:
        case 1:
            for (uint8_t& b : buffer)
                b = (uint8_t)rng();
            PhyMemWrite(Address(x), size, buffer.data());
            break;
        case 2:
        case 3:
            PhyMemRead(Address(x), size, buffer.data());
            break;
        case 4: {
            uint32_t value = rng();
            IoPortWrite(NVS_EVENT_PORT, sizes[rng() % 3], &value, 1);
            break;
        }
        default:
            reply_ = rng() % 4 == 0;
            MonState.System.Vcpu[0].uReqFlags = 0;
            break;
        }
        ASSERT_LE(g_Nvs.NvsEventPending, 1u);
        ASSERT_LE(g_Nvs.NvsOpStarted, 1u);
    }
    // Once the start flag is set slot 5 reads all ones for good.
    if (g_Nvs.NvsOpStarted) {
        EXPECT_EQ(Slot(5), kAllOnes);
    }
    std::vector<uint8_t> after(PAGE_SIZE);
    PhyMemRead(below, PAGE_SIZE, after.data());
    EXPECT_EQ(after, pattern) << "the RAM page below the window";
    uint64_t plain = 0x1234567890ABCDEFull;
    Write(0x100, plain);
    EXPECT_EQ(std::memcmp(HostWindow() + 0x100, &plain, 8), 0) << "the window's bytes are the host's";
}

} // namespace
