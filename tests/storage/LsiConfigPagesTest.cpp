// The LSI controller's configuration pages as the host keeps them: each
// action on each kind of page, the statuses of what is not there, and the
// current, default and NVRAM copies of a changeable page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LsiConfigPages.h"

using namespace Host;

namespace {

constexpr uint16_t kPresent = 0x0001;     // a disk on target 0

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, &b[at], 4);
    return v;
}

std::vector<uint8_t> Page(std::vector<uint8_t> header, std::vector<uint32_t> dwords)
{
    for (uint32_t d : dwords)
        for (int i = 0; i < 4; i++)
            header.push_back(uint8_t(d >> 8 * i));
    return header;
}

TEST(LsiConfigPagesTest, HeadersAndStatusesOfEachPage)
{
    LsiConfigPages pages(Mon::LSI_DEVICE_PARALLEL, true, kPresent);
    struct Case {
        const char* what;
        uint8_t action, type, number;
        uint32_t address;
        uint16_t status;
        uint8_t length, typeByte;   // the header's PageLength and type with attribute
    } cases[] = {
        {"manufacturing 0", kMpiConfigPageHeader, kMpiPageManufacturing, 0, 0, 0, 19, 0x09},
        {"manufacturing 1 (VPD)", kMpiConfigPageHeader, kMpiPageManufacturing, 1, 0, 0, 65, 0x09},
        {"manufacturing 3", kMpiConfigPageHeader, kMpiPageManufacturing, 3, 0, 0, 3, 0x09},
        {"I/O unit 2", kMpiConfigPageHeader, kMpiPageIoUnit, 2, 0, 0, 7, 0x10},
        {"IOC 0", kMpiConfigPageHeader, kMpiPageIoc, 0, 0, 0, 7, 0x01},
        {"IOC 1", kMpiConfigPageHeader, kMpiPageIoc, 1, 0, 0, 4, 0x11},
        {"IOC 4", kMpiConfigPageHeader, kMpiPageIoc, 4, 0, 0, 18, 0x11},
        {"SCSI port 0", kMpiConfigPageHeader, kMpiPageScsiPort, 0, 0, 0, 3, 0x03},
        {"SCSI port 2", kMpiConfigPageHeader, kMpiPageScsiPort, 2, 0, 0, 19, 0x13},
        {"SCSI device 1 of target 15", kMpiConfigPageHeader, kMpiPageScsiDevice, 1, 15, 0, 4, 0x14},
        {"a read of an absent target's page 0", kMpiConfigReadCurrent, kMpiPageScsiDevice, 0, 3, 0, 3, 0x04},
        {"no IOC page 9", kMpiConfigPageHeader, kMpiPageIoc, 9, 0, Mon::MPI_IOCSTATUS_CONFIG_INVALID_PAGE, 0, 0},
        {"no second SCSI port", kMpiConfigReadCurrent, kMpiPageScsiPort, 0, 1,
         Mon::MPI_IOCSTATUS_CONFIG_INVALID_PAGE, 0, 0},
        {"no target 16", kMpiConfigReadCurrent, kMpiPageScsiDevice, 0, 16, Mon::MPI_IOCSTATUS_CONFIG_INVALID_PAGE, 0,
         0},
        {"no second bus", kMpiConfigReadCurrent, kMpiPageScsiDevice, 0, 0x100,
         Mon::MPI_IOCSTATUS_CONFIG_INVALID_PAGE, 0, 0},
        {"no BIOS pages", kMpiConfigPageHeader, 0x02, 1, 0, Mon::MPI_IOCSTATUS_CONFIG_INVALID_TYPE, 0, 0},
        {"no extended pages", kMpiConfigPageHeader, 0x0F, 0, 0, Mon::MPI_IOCSTATUS_CONFIG_INVALID_TYPE, 0, 0},
        {"a read-only page is not written", kMpiConfigWriteCurrent, kMpiPageIoc, 0, 0,
         Mon::MPI_IOCSTATUS_CONFIG_INVALID_ACTION, 7, 0x01},
        {"nor its NVRAM copy", kMpiConfigWriteNvram, kMpiPageScsiPort, 0, 0,
         Mon::MPI_IOCSTATUS_CONFIG_INVALID_ACTION, 3, 0x03},
        {"an unknown action", 7, kMpiPageIoc, 1, 0, Mon::MPI_IOCSTATUS_CONFIG_INVALID_ACTION, 4, 0x11},
    };
    for (const Case& c : cases) {
        const LsiConfigAnswer a = pages.Serve(c.action, c.type, c.number, c.address, Page({0, 0, 0, 0}, {1, 2, 3}));
        EXPECT_EQ(a.status, c.status) << c.what;
        if (c.status == Mon::MPI_IOCSTATUS_CONFIG_INVALID_PAGE || c.status == Mon::MPI_IOCSTATUS_CONFIG_INVALID_TYPE)
            continue;
        EXPECT_EQ(a.header[1], c.length) << c.what;
        EXPECT_EQ(a.header[2], c.number) << c.what;
        EXPECT_EQ(a.header[3], c.typeByte) << c.what;
        if (c.action == kMpiConfigReadCurrent) {
            ASSERT_EQ(a.data.size(), 4u * c.length) << c.what;
            EXPECT_EQ(std::vector<uint8_t>(a.data.begin(), a.data.begin() + 4),
                      std::vector<uint8_t>(a.header, a.header + 4))
                << c.what;
        } else {
            EXPECT_TRUE(a.data.empty()) << c.what;
        }
    }
}

TEST(LsiConfigPagesTest, PagesDescribeTheIocAndItsPort)
{
    LsiConfigPages pages(Mon::LSI_DEVICE_PARALLEL, true, kPresent);
    const std::vector<uint8_t> ioc = pages.Serve(kMpiConfigReadCurrent, kMpiPageIoc, 0, 0, {}).data;
    EXPECT_EQ(U32(ioc, 12), 0x00301000u) << "vendor and device";
    EXPECT_EQ(U32(ioc, 20), 0x010000u) << "class: SCSI storage";
    const std::vector<uint8_t> chip = pages.Serve(kMpiConfigReadCurrent, kMpiPageManufacturing, 0, 0, {}).data;
    EXPECT_STREQ(reinterpret_cast<const char*>(&chip[4]), "LSI53C1030");
    const std::vector<uint8_t> port0 = pages.Serve(kMpiConfigReadCurrent, kMpiPageScsiPort, 0, 0, {}).data;
    EXPECT_EQ(U32(port0, 4), kSpiCapabilities);
    const std::vector<uint8_t> port1 = pages.Serve(kMpiConfigReadCurrent, kMpiPageScsiPort, 1, 0, {}).data;
    EXPECT_EQ(U32(port1, 4) & 0xFF, 7u) << "the initiator's id";
    EXPECT_EQ(U32(port1, 4) >> 16, 1u << 7) << "it answers to its own id";

    // A SAS IOC has no parallel SCSI pages.
    LsiConfigPages sas(Mon::LSI_DEVICE_SAS, false, kPresent);
    EXPECT_EQ(U32(sas.Serve(kMpiConfigReadCurrent, kMpiPageIoc, 0, 0, {}).data, 12), 0x00541000u);
    EXPECT_EQ(sas.Serve(kMpiConfigPageHeader, kMpiPageScsiPort, 0, 0, {}).status,
              Mon::MPI_IOCSTATUS_CONFIG_INVALID_TYPE);
}

// A target negotiates what its device page 1 requests, within the port's
// capabilities; an absent target stays asynchronous and narrow.
TEST(LsiConfigPagesTest, DevicePageZeroReportsWhatPageOneRequested)
{
    LsiConfigPages pages(Mon::LSI_DEVICE_PARALLEL, true, kPresent | 1u << 2);
    struct Case {
        uint32_t target, requested, negotiated;
    } cases[] = {
        {0, 0x20400903, 0x20400903},    // wide, offset 64, period factor 9, IU and DT
        {0, 0x00FF0200, 0x007F0800},    // offset and period held to the port's
        {2, 0x20000A00, 0x20000000},    // offset 0: asynchronous, wide still
        {3, 0x20400903, 0},             // no target there
    };
    for (const Case& c : cases) {
        const LsiConfigAnswer w = pages.Serve(kMpiConfigWriteCurrent, kMpiPageScsiDevice, 1, c.target,
                                              Page({5, 4, 1, 0x14}, {c.requested, 0, 0}));
        ASSERT_EQ(w.status, Mon::MPI_IOCSTATUS_SUCCESS);
        const std::vector<uint8_t> p0 = pages.Serve(kMpiConfigReadCurrent, kMpiPageScsiDevice, 0, c.target, {}).data;
        EXPECT_EQ(U32(p0, 4), c.negotiated) << std::hex << c.requested << " on " << c.target;
    }
}

// Writes change the current or the NVRAM copy of a changeable page; the
// header stays the page's; PAGE_DEFAULT brings the current copy back.
TEST(LsiConfigPagesTest, CurrentDefaultAndNvramCopies)
{
    LsiConfigPages pages(Mon::LSI_DEVICE_PARALLEL, true, kPresent);
    auto read = [&](uint8_t action) { return U32(pages.Serve(action, kMpiPageIoc, 1, 0, {}).data, 8); };
    const uint32_t original = read(kMpiConfigReadCurrent);

    // A written header is not taken; bytes past the page are dropped.
    EXPECT_EQ(pages.Serve(kMpiConfigWriteCurrent, kMpiPageIoc, 1, 0,
                          Page({9, 9, 9, 9}, {1, 0x10, 0x0405, 0xDEAD, 0xBEEF}))
                  .status,
              Mon::MPI_IOCSTATUS_SUCCESS);
    const std::vector<uint8_t> current = pages.Serve(kMpiConfigReadCurrent, kMpiPageIoc, 1, 0, {}).data;
    EXPECT_EQ(current, Page({3, 4, 1, 0x11}, {1, 0x10, 0x0405}));
    EXPECT_EQ(read(kMpiConfigReadNvram), original);
    EXPECT_EQ(read(kMpiConfigReadDefault), original);

    // A short write changes only what it holds.
    pages.Serve(kMpiConfigWriteNvram, kMpiPageIoc, 1, 0, Page({0, 0, 0, 0}, {7, 0x20}));
    EXPECT_EQ(read(kMpiConfigReadNvram), 0x20u);
    EXPECT_EQ(U32(pages.Serve(kMpiConfigReadNvram, kMpiPageIoc, 1, 0, {}).data, 12), 0xFF00u) << "depth and slot kept";
    EXPECT_EQ(read(kMpiConfigReadCurrent), 0x10u);

    EXPECT_EQ(pages.Serve(kMpiConfigPageDefault, kMpiPageIoc, 1, 0, {}).status, Mon::MPI_IOCSTATUS_SUCCESS);
    EXPECT_EQ(read(kMpiConfigReadCurrent), original);
    EXPECT_EQ(read(kMpiConfigReadNvram), 0x20u) << "the NVRAM copy stays";
}

} // namespace
