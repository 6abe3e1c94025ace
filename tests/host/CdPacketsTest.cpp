// The optical drive's command set over a 300-sector medium: replies, sense
// data, the medium's states and the unit attention of a change.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CdPackets.h"

using namespace Host;

namespace {

// What the tests compare of one packet: the reply's result and bytes, and the drive's sense as it
// stood right after the packet.
struct Outcome {
    bool good;
    uint8_t key, asc;
    std::vector<uint8_t> bytes;
};

// CdExecute gets no length, so the packet is padded with zeros to the full 12 bytes. The cases can
// therefore list just their leading bytes.
Outcome Execute(CdDrive* d, std::vector<uint8_t> packet)
{
    packet.resize(12);
    CdReply r = CdExecute(packet.data(), d);
    return {r.good, d->sense.key, d->sense.asc, r.bytes};
}

// 300 sectors make 299 (0x12B) the last valid address, on which the capacity and range cases rest.
CdDrive Loaded()
{
    CdDrive d;
    d.present = true;
    d.sectors = 300;
    return d;
}

// Replies of a loaded drive, cut to the allocation length.
TEST(CdPackets, RepliesOfALoadedDrive)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        std::vector<uint8_t> reply;
    };
    // Length fields describe the whole reply even when the allocation length cuts it: the 5-byte
    // INQUIRY still says 31 more bytes, 36 - 5. A TOC length leaves out its own two bytes, 20 - 2
    // = 18. READ CAPACITY names the last sector, 0x12B = 299, and not the count, then the block
    // size 0x800 = 2048.
    const Case cases[] = {
        {"INQUIRY", {0x12, 0, 0, 0, 36},
         {0x05, 0x80, 0, 0x21, 31, 0, 0, 0, 'M', 'O', 'N', 'H', 'O', 'S', 'T', ' ', 'V', 'i', 'r', 't', 'u', 'a',
          'l', ' ', 'D', 'V', 'D', '-', 'R', 'O', 'M', ' ', '1', '.', '0', '0'}},
        {"INQUIRY, 5 bytes", {0x12, 0, 0, 0, 5}, {0x05, 0x80, 0, 0x21, 31}},
        {"READ CAPACITY", {0x25}, {0, 0, 0x01, 0x2B, 0, 0, 0x08, 0}},
        // MSF: track 1 at 00:02:00, the lead-out at 300 + 150 frames = 00:06:00.
        {"READ TOC in MSF", {0x43, 0x02, 0, 0, 0, 0, 0, 0, 20},
         {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0, 0, 0x14, 0xAA, 0, 0, 0, 6, 0}},
        {"READ TOC of the lead-out alone", {0x43, 0, 0, 0, 0, 0, 0xAA, 0, 12},
         {0, 10, 1, 1, 0, 0x14, 0xAA, 0, 0, 0, 0x01, 0x2C}},
        {"READ TOC sessions", {0x43, 0, 1, 0, 0, 0, 0, 0, 12}, {0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}},
        {"REQUEST SENSE of nothing, 8 bytes", {0x03, 0, 0, 0, 8}, {0x70, 0, 0, 0, 0, 0, 0, 10}},
        {"GET CONFIGURATION, the profile list only", {0x46, 0x02, 0, 0, 0, 0, 0, 0, 16},
         {0, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0x03, 4, 0, 8, 1, 0}},
        {"GET EVENT STATUS, media", {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8}, {0, 6, 4, 0x10, 0, 2, 0, 0}},
        {"GET EVENT STATUS, no class asked", {0x4A, 1, 0, 0, 0, 0, 0, 0, 8}, {0, 2, 0x80, 0x10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new drive for each case keeps sense or state from carrying over.
        CdDrive d = Loaded();
        Outcome o = Execute(&d, c.packet);
        EXPECT_TRUE(o.good);
        EXPECT_EQ(o.bytes, c.reply);
    }
}

// The packets that fail, with their sense.
TEST(CdPackets, FailuresCarryTheirSense)
{
    struct Case {
        const char* what;
        bool present;
        std::vector<uint8_t> packet;
        uint8_t key, asc;
    };
    // READ(10) starts at the last sector, 0x12B = 299, and asks for two, so its second sector
    // doesn't exist. READ(12) starts at 0 and asks for 0x12D = 301, one more than the medium
    // holds.
    const Case cases[] = {
        {"READ past the end", true, {0x28, 0, 0, 0, 0x01, 0x2B, 0, 0, 2}, CD_SENSE_ILLEGAL_REQUEST, 0x21},
        {"READ(12) of too many", true, {0xA8, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x2D}, CD_SENSE_ILLEGAL_REQUEST, 0x21},
        {"WRITE to a CD", true, {0x2A}, CD_SENSE_DATA_PROTECT, 0x27},
        {"an unknown opcode", true, {0xE7}, CD_SENSE_ILLEGAL_REQUEST, 0x20},
        {"TEST UNIT READY without a medium", false, {0x00}, CD_SENSE_NOT_READY, 0x3A},
        {"READ TOC without a medium", false, {0x43, 0, 0, 0, 0, 0, 0, 0, 12}, CD_SENSE_NOT_READY, 0x3A},
        {"READ TOC of track 2", true, {0x43, 0, 0, 0, 0, 0, 2, 0, 12}, CD_SENSE_ILLEGAL_REQUEST, 0x24},
        {"a vital product data page", true, {0x12, 1, 0x80, 0, 36}, CD_SENSE_ILLEGAL_REQUEST, 0x24},
        {"event status not polled", true, {0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8}, CD_SENSE_ILLEGAL_REQUEST, 0x24},
        {"a mode page the drive lacks", true, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 64}, CD_SENSE_ILLEGAL_REQUEST, 0x24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CdDrive d = Loaded();
        d.present = c.present;
        Outcome o = Execute(&d, c.packet);
        EXPECT_FALSE(o.good);
        EXPECT_EQ(o.key, c.key);
        EXPECT_EQ(o.asc, c.asc);
        // REQUEST SENSE must succeed even without a medium, or the guest couldn't learn why the
        // packet before it failed. In its 18-byte reply the key is at byte 2 and the additional
        // code at byte 12.
        Outcome sense = Execute(&d, {0x03, 0, 0, 0, 18});
        EXPECT_TRUE(sense.good);
        ASSERT_EQ(sense.bytes.size(), 18u);
        EXPECT_EQ(sense.bytes[2], c.key);
        EXPECT_EQ(sense.bytes[12], c.asc);
        EXPECT_EQ(d.sense.key, CD_SENSE_NONE) << "REQUEST SENSE reports the sense once";
    }
}

// After a change the first packet that needs the medium reports the unit
// attention; INQUIRY, REQUEST SENSE, GET CONFIGURATION and event status go
// through; the media event names the new medium once.
TEST(CdPackets, AChangeIsReportedOnceAsAUnitAttention)
{
    CdDrive d = Loaded();
    // The two flags are used up separately: the event status packet takes newMedium, and the first
    // packet that needs the medium takes unitAttention.
    d.unitAttention = true;
    d.newMedium = true;
    EXPECT_TRUE(Execute(&d, {0x12, 0, 0, 0, 36}).good);
    // Byte 4 holds the media event, 2 for a new medium and 0 for none.
    EXPECT_EQ(Execute(&d, {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8}).bytes[4], 2) << "new medium";
    EXPECT_EQ(Execute(&d, {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8}).bytes[4], 0);
    Outcome o = Execute(&d, {0x28, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_FALSE(o.good);
    EXPECT_EQ(o.key, CD_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(o.asc, 0x28);
    // No REQUEST SENSE came in between: failing the READ was itself enough to clear the attention.
    EXPECT_TRUE(Execute(&d, {0x00}).good);
}

// READ(10) names the image's bytes; START STOP UNIT ejects unless the
// guest prevents removal.
TEST(CdPackets, ReadsNameTheImageAndEjectHonoursTheLock)
{
    CdDrive d = Loaded();
    // Written out to 12 bytes because it goes to CdExecute directly. The address is 0x10A = 266
    // and the count 3, so the read ends at sector 268, inside the medium.
    const std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0x01, 0x0A, 0, 0, 3, 0, 0, 0};
    CdReply r = CdExecute(read10.data(), &d);
    // The reply carries no data for a read, just the offset and length in the image from which the
    // caller is to take it.
    EXPECT_TRUE(r.good && r.toGuest && r.fromImage);
    EXPECT_EQ(r.imageOffset, 266ull * 2048);
    EXPECT_EQ(r.length, 3ull * 2048);

    // Bit 0 of byte 4 locks the medium in; the same packet with 0 releases it.
    EXPECT_TRUE(Execute(&d, {0x1E, 0, 0, 0, 1}).good);
    // Byte 4 is 0x02: the load/eject bit set with the start bit clear, which means eject.
    const std::vector<uint8_t> eject = {0x1B, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    r = CdExecute(eject.data(), &d);
    EXPECT_FALSE(r.good);
    // A refused eject must leave this flag clear as well, since it is what asks for the medium's
    // removal.
    EXPECT_FALSE(r.eject);
    EXPECT_EQ(d.sense.asc, 0x53);
    EXPECT_TRUE(Execute(&d, {0x1E, 0, 0, 0, 0}).good);
    r = CdExecute(eject.data(), &d);
    EXPECT_TRUE(r.good && r.eject);
}

} // namespace
