/*
 * Turns one optical-drive packet into a CdReply: an opcode switch picks a handler, which reads
 * big-endian parameters from the packet and either builds the answer's bytes or names a range of
 * the image for the caller to move. What lasts between packets is in the CdDrive passed in. Good
 * and Data clear its sense; Fail sets it for a later REQUEST SENSE. A pending medium change and a
 * missing medium are tested before the switch, so the handlers need not report them.
 */
#include "CdPackets.h"

#include <algorithm>
#include <cstring>

namespace Host {

namespace {

// Additional sense codes.
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidField = 0x24;
constexpr uint8_t kAscWriteProtected = 0x27;
constexpr uint8_t kAscMediumChanged = 0x28;
constexpr uint8_t kAscNoMedium = 0x3A;
constexpr uint8_t kAscRemovalPrevented = 0x53;
constexpr uint8_t kAscqRemovalPrevented = 0x02;

constexpr uint16_t kProfileCdRom = 0x0008;
constexpr uint8_t kLeadOut = 0xAA;
// The first sector lies 2 seconds (150 frames) into the disc.
constexpr uint32_t kMsfOffset = 150;

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | Be16(p + 1); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | Be24(p + 1); }

void PutBe16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void PutBe32(uint8_t* p, uint32_t v)
{
    PutBe16(p, v >> 16);
    PutBe16(p + 2, v);
}

void PutText(uint8_t* p, size_t size, const char* text)
{
    std::memset(p, ' ', size);
    std::memcpy(p, text, std::min(size, std::strlen(text)));
}

// The codes go into the drive, not the reply: the guest fetches them with REQUEST SENSE, and the
// next packet that succeeds wipes them.
CdReply Fail(CdDrive* d, uint8_t key, uint8_t asc, uint8_t ascq = 0)
{
    d->sense = {key, asc, ascq};
    CdReply r;
    r.good = false;
    return r;
}

CdReply Good(CdDrive* d)
{
    d->sense = {};
    return CdReply{};
}

// Data to the guest, cut to the packet's allocation length.
CdReply Data(CdDrive* d, std::vector<uint8_t> bytes, uint32_t allocation)
{
    CdReply r = Good(d);
    // An allocation of 0 leaves no bytes and toGuest false, yet the packet succeeds. Length fields
    // inside the bytes keep the full size, so a guest can ask briefly first, then again with
    // enough room.
    if (bytes.size() > allocation)
        bytes.resize(allocation);
    r.toGuest = !bytes.empty();
    r.length = bytes.size();
    r.bytes = std::move(bytes);
    return r;
}

// A sector address as minutes, seconds, frames (with a zero byte first).
void PutAddress(uint8_t* p, uint32_t lba, bool msf)
{
    if (!msf) {
        PutBe32(p, lba);
        return;
    }
    // Sector 0 is frame 150, so 0:02:00; sector 16 is frame 166, so 0:02:16, at 75 frames a
    // second.
    const uint32_t frames = lba + kMsfOffset;
    p[0] = 0;
    p[1] = uint8_t(frames / (60 * 75));
    p[2] = uint8_t(frames / 75 % 60);
    p[3] = uint8_t(frames % 75);
}

CdReply RequestSense(CdDrive* d, const uint8_t* cdb)
{
    // The sense has to be copied out before Data, whose call to Good clears it: a second REQUEST
    // SENSE in a row reports no sense.
    std::vector<uint8_t> s(18);
    s[0] = 0x70;
    s[2] = d->sense.key;
    s[7] = 10;
    s[12] = d->sense.asc;
    s[13] = d->sense.ascq;
    return Data(d, std::move(s), cdb[4]);
}

CdReply Inquiry(CdDrive* d, const uint8_t* cdb)
{
    if (cdb[1] & 1)
        return Fail(d, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
    std::vector<uint8_t> s(36);
    s[0] = 0x05;        // a CD/DVD device
    s[1] = 0x80;        // removable
    s[3] = 0x21;
    s[4] = 31;
    PutText(&s[8], 8, "MONHOST");
    PutText(&s[16], 16, "Virtual DVD-ROM");
    PutText(&s[32], 4, "1.00");
    return Data(d, std::move(s), cdb[4]);
}

CdReply ReadCapacity(CdDrive* d)
{
    std::vector<uint8_t> s(8);
    // The answer is the last sector's address, not the count: 1000 sectors give 999. Zero sectors
    // give 0 instead of wrapping, and the value stops at the 32-bit limit.
    PutBe32(&s[0], uint32_t(std::min<uint64_t>(d->sectors ? d->sectors - 1 : 0, 0xFFFFFFFF)));
    PutBe32(&s[4], kCdSector);
    return Data(d, std::move(s), 8);
}

CdReply Read(CdDrive* d, uint64_t lba, uint64_t count)
{
    // Testing lba first keeps the subtraction from wrapping. With 100 sectors, lba 98 takes a
    // count of 2 but not 3; lba 100 passes only with a count of 0, which moves no data.
    if (lba > d->sectors || count > d->sectors - lba)
        return Fail(d, CD_SENSE_ILLEGAL_REQUEST, kAscLbaOutOfRange);
    CdReply r = Good(d);
    r.toGuest = count != 0;
    r.fromImage = true;
    r.imageOffset = lba * kCdSector;
    r.length = count * kCdSector;
    return r;
}

// READ TOC formats 0 (tracks) and 1 (sessions) of a one-track data disc.
CdReply ReadToc(CdDrive* d, const uint8_t* cdb)
{
    const bool msf = cdb[1] & 2;
    uint32_t format = cdb[2] & 0x0F;
    // The format may also come in the top two bits of byte 9, read only when byte 2 gives 0.
    if (!format)
        format = cdb[9] >> 6;
    const uint32_t allocation = Be16(&cdb[7]);
    std::vector<uint8_t> s(4);
    s[2] = 1;
    s[3] = 1;
    auto track = [&](uint8_t number, uint32_t lba) {
        const size_t at = s.size();
        s.resize(at + 8);
        s[at + 1] = 0x14;       // a data track, sector addresses
        s[at + 2] = number;
        PutAddress(&s[at + 4], lba, msf);
    };
    if (format == 0) {
        const uint8_t start = cdb[6];
        // Start 0 or 1 lists track 1 and the lead-out, 0xAA the lead-out alone; other numbers name
        // tracks this disc lacks.
        if (start > 1 && start != kLeadOut)
            return Fail(d, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
        if (start <= 1)
            track(1, 0);
        track(kLeadOut, uint32_t(d->sectors));
    } else if (format == 1) {
        track(1, 0);
    } else {
        return Fail(d, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
    }
    // The length leaves out its own two bytes: with both entries the answer is 4 + 2 * 8 = 20
    // bytes, stored as 18.
    PutBe16(&s[0], uint32_t(s.size() - 2));
    return Data(d, std::move(s), allocation);
}

// Mode pages 0x01 (error recovery) and 0x2A (capabilities).
CdReply ModeSense(CdDrive* d, const uint8_t* cdb, bool ten)
{
    const uint32_t page = cdb[2] & 0x3F;
    const uint32_t control = cdb[2] >> 6;
    if (control == 3)
        return Fail(d, CD_SENSE_ILLEGAL_REQUEST, 0x39);     // saving parameters not supported
    const uint32_t header = ten ? 8 : 4;
    std::vector<uint8_t> s(header);
    // Page 0x3F asks for all pages, so it passes both tests; an unknown page adds nothing to the
    // header and is refused below.
    if (page == 0x01 || page == 0x3F) {
        const uint8_t recovery[] = {0x01, 0x06, 0x00, 0x05, 0, 0, 0, 0};
        s.insert(s.end(), recovery, recovery + sizeof recovery);
    }
    if (page == 0x2A || page == 0x3F) {
        uint8_t caps[28] = {0x2A, 26};
        caps[2] = 0x3B;     // reads CD-R, CD-RW, method 2, DVD-ROM
        caps[4] = 0x71;     // audio play, composite, digital ports, multi-session
        caps[5] = 0xFF;
        caps[6] = uint8_t(0x29 | (d->locked ? 0x02 : 0));  // tray, eject, lock
        PutBe16(&caps[8], 706 * 24);
        PutBe16(&caps[10], 256);
        PutBe16(&caps[12], 1024);
        PutBe16(&caps[14], 706 * 24);
        s.insert(s.end(), caps, caps + sizeof caps);
    }
    if (s.size() == header)
        return Fail(d, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
    if (ten) {
        PutBe16(&s[0], uint32_t(s.size() - 2));
        s[2] = d->present ? 0x01 : 0x70;
    } else {
        // The length is one byte here and again not counted: both pages give 4 + 8 + 28 = 40,
        // stored as 39. The ten-byte form has 8 + 36 = 44, stored as 42.
        s[0] = uint8_t(s.size() - 1);
        s[1] = d->present ? 0x01 : 0x70;
    }
    return Data(d, std::move(s), ten ? Be16(&cdb[7]) : cdb[4]);
}

// GET CONFIGURATION: the profile list, core, removable medium, random
// readable and CD read features.
CdReply GetConfiguration(CdDrive* d, const uint8_t* cdb)
{
    const uint32_t requestType = cdb[1] & 3;
    const uint32_t first = Be16(&cdb[2]);
    const uint32_t allocation = Be16(&cdb[7]);
    const uint8_t current = d->present ? 1 : 0;
    struct Feature {
        uint16_t code;
        bool current;
        std::vector<uint8_t> data;
    };
    const Feature features[] = {
        {0x0000, true, {0x00, 0x08, current, 0x00}},
        {0x0001, true, {0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00}},
        {0x0003, true, {0x29, 0x00, 0x00, 0x00}},
        {0x0010, bool(current), {0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {0x001E, bool(current), {0x00, 0x00, 0x00, 0x00}},
    };
    std::vector<uint8_t> s(8);
    if (d->present)
        PutBe16(&s[6], kProfileCdRom);
    for (const Feature& f : features) {
        // Type 2 picks the one feature whose code is first, type 0 all from first on, the others
        // just the current ones from there. With no medium, type 1 from 0 leaves out 0x0010 and
        // 0x001E.
        const bool wanted = requestType == 2 ? f.code == first : f.code >= first && (requestType == 0 || f.current);
        if (!wanted)
            continue;
        const size_t at = s.size();
        s.resize(at + 4);
        PutBe16(&s[at], f.code);
        // Bit 0 says current, bit 1 persistent: features 0 and 1 get 0x03, feature 0x0010 gets
        // 0x01 with a medium and 0x00 without.
        s[at + 2] = uint8_t((f.code == 0 || f.code == 1 ? 0x03 : 0x00) | (f.current ? 1 : 0));
        s[at + 3] = uint8_t(f.data.size());
        s.insert(s.end(), f.data.begin(), f.data.end());
    }
    PutBe32(&s[0], uint32_t(s.size() - 4));
    return Data(d, std::move(s), allocation);
}

// GET EVENT STATUS NOTIFICATION, polled, media class only.
CdReply EventStatus(CdDrive* d, const uint8_t* cdb)
{
    if (!(cdb[1] & 1))
        return Fail(d, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
    std::vector<uint8_t> s(4);
    s[3] = 0x10;
    if (cdb[4] & 0x10) {
        s[2] = 0x04;
        s.resize(8);
        s[4] = d->newMedium ? 0x02 : 0x00;
        s[5] = d->present ? 0x02 : 0x00;
        // The event is reported once. unitAttention is separate and stays set, so the next packet
        // outside AnswersAlways still fails with it.
        d->newMedium = false;
    } else {
        s[2] = 0x80;      // no event class the guest asked for
    }
    PutBe16(&s[0], uint32_t(s.size() - 2));
    return Data(d, std::move(s), Be16(&cdb[7]));
}

CdReply DiscInformation(CdDrive* d, const uint8_t* cdb)
{
    std::vector<uint8_t> s(34);
    PutBe16(&s[0], 32);
    s[2] = 0x0E;      // complete disc, last session complete
    s[3] = 1;
    s[4] = 1;
    s[5] = 1;
    s[6] = 1;
    s[7] = 0x20;
    std::memset(&s[16], 0xFF, 8);     // no lead-in or lead-out of a next session
    return Data(d, std::move(s), Be16(&cdb[7]));
}

CdReply StartStop(CdDrive* d, const uint8_t* cdb)
{
    const bool loadEject = cdb[4] & 2, start = cdb[4] & 1;
    // Only an eject (LoEj set, Start clear) goes further; load, start and stop succeed and change
    // nothing but the sense.
    if (!loadEject || start)
        return Good(d);
    if (d->locked)
        return Fail(d, CD_SENSE_ILLEGAL_REQUEST, kAscRemovalPrevented, kAscqRemovalPrevented);
    CdReply r = Good(d);
    // This only asks the caller to eject: present, sectors and the change flags stay as they are
    // here.
    r.eject = true;
    return r;
}

// Packets a drive answers without a medium and before reporting a change.
bool AnswersAlways(uint8_t opcode)
{
    return opcode == 0x03 || opcode == 0x12 || opcode == 0x46 || opcode == 0x4A;
}

bool NeedsMedium(uint8_t opcode)
{
    switch (opcode) {
    case 0x00: case 0x25: case 0x28: case 0x2B: case 0x43: case 0x51: case 0xA8: case 0xBE:
        return true;
    default:
        return false;
    }
}

} // namespace

CdReply CdExecute(const uint8_t* cdb, CdDrive* d)
{
    const uint8_t opcode = cdb[0];
    // Tested before the medium, so a guest whose drive was emptied with this flag set sees the
    // change first and the missing medium on a later packet. The flag drops before the failure, so
    // a retry gets through.
    if (d->unitAttention && !AnswersAlways(opcode)) {
        d->unitAttention = false;
        return Fail(d, CD_SENSE_UNIT_ATTENTION, kAscMediumChanged);
    }
    if (NeedsMedium(opcode) && !d->present)
        return Fail(d, CD_SENSE_NOT_READY, kAscNoMedium);
    switch (opcode) {
    case 0x00:      // TEST UNIT READY
    case 0x2B:      // SEEK
    case 0x4E:      // STOP PLAY/SCAN
    case 0xBB:      // SET CD SPEED
        return Good(d);
    case 0x03:
        return RequestSense(d, cdb);
    case 0x12:
        return Inquiry(d, cdb);
    case 0x1A:
        return ModeSense(d, cdb, false);
    case 0x5A:
        return ModeSense(d, cdb, true);
    case 0x1B:
        return StartStop(d, cdb);
    case 0x1E:
        // The lock makes StartStop refuse an eject and shows in mode page 0x2A.
        d->locked = cdb[4] & 1;
        return Good(d);
    case 0x25:
        return ReadCapacity(d);
    case 0x28:
        return Read(d, Be32(&cdb[2]), Be16(&cdb[7]));
    case 0xA8:
        return Read(d, Be32(&cdb[2]), Be32(&cdb[6]));
    case 0xBE:
        // READ CD of user data only.
        if ((cdb[9] & 0xF8) != 0x10)
            return Fail(d, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
        return Read(d, Be32(&cdb[2]), Be24(&cdb[6]));
    case 0x43:
        return ReadToc(d, cdb);
    case 0x46:
        return GetConfiguration(d, cdb);
    case 0x4A:
        return EventStatus(d, cdb);
    case 0x51:
        return DiscInformation(d, cdb);
    // MECHANISM STATUS: eight zero bytes, with the allocation length at byte 8 of the packet, not
    // 7.
    case 0xBD: {
        std::vector<uint8_t> s(8);
        return Data(d, std::move(s), Be16(&cdb[8]));
    }
    case 0x55: {    // MODE SELECT: the parameters are taken and kept nowhere
        CdReply r = Good(d);
        r.fromGuest = true;
        return r;
    }
    case 0x2A: case 0x2E: case 0xAA: case 0x04:
        return Fail(d, CD_SENSE_DATA_PROTECT, kAscWriteProtected);
    default:
        return Fail(d, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidOpcode);
    }
}

uint8_t CdErrorRegister(const CdSense& sense)
{
    // An illegal request gives 0x50 | 0x04 = 0x54; a unit attention gives 0x60, without ABRT.
    return uint8_t(sense.key << 4 | (sense.key == CD_SENSE_ILLEGAL_REQUEST ? 0x04 : 0));
}

} // namespace Host
