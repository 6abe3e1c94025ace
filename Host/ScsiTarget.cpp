#include "ScsiTarget.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DiskIo.h"

namespace Host {

namespace {

// Additional sense codes.
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidField = 0x24;
constexpr uint8_t kAscLunNotSupported = 0x25;
constexpr uint8_t kAscWriteProtected = 0x27;
constexpr uint8_t kSenseMediumError = 0x3;
constexpr uint8_t kAscUnrecoveredRead = 0x11;
constexpr uint8_t kCachingPage = 0x08;
constexpr uint8_t kAllPages = 0x3F;

CdSense& SenseOf(ScsiTarget* t) { return t->kind == DISK_KIND_CDROM ? t->cd.sense : t->sense; }

ScsiReply Fail(ScsiTarget* t, uint8_t key, uint8_t asc)
{
    SenseOf(t) = {key, asc, 0};
    ScsiReply r;
    r.good = false;
    return r;
}

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

void PutBe(uint8_t* p, uint64_t v, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; i++)
        p[i] = uint8_t(v >> 8 * (bytes - 1 - i));
}

ScsiReply Data(std::vector<uint8_t> bytes, uint64_t allocation)
{
    ScsiReply r;
    r.toGuest = true;
    if (bytes.size() > allocation)
        bytes.resize(allocation);
    r.length = bytes.size();
    r.bytes = std::move(bytes);
    return r;
}

// The CDB's length must fit its group: 6, 10, 12 or 16 bytes.
uint32_t CdbLength(uint8_t opcode)
{
    switch (opcode >> 5) {
    case 0: return 6;
    case 1: case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 16;
    }
}

std::vector<uint8_t> Inquiry(bool optical)
{
    std::vector<uint8_t> d(36, 0);
    d[0] = optical ? 0x05 : 0x00;
    d[1] = optical ? 0x80 : 0x00;   // removable medium
    d[2] = 0x05;                    // SPC-3
    d[3] = 0x02;                    // response data format
    d[4] = uint8_t(d.size() - 5);
    d[7] = 0x02;                    // command queuing
    PutAtaString(reinterpret_cast<char*>(&d[8]), 8, "MONHOST");
    PutAtaString(reinterpret_cast<char*>(&d[16]), 16, optical ? "SCSI CD-ROM" : "SCSI DISK");
    PutAtaString(reinterpret_cast<char*>(&d[32]), 4, "1.0");
    return d;
}

// An absent logical unit: qualifier 3, no device type.
ScsiReply NoUnit(ScsiTarget* t, const uint8_t* cdb)
{
    if (cdb[0] == 0x12) {
        std::vector<uint8_t> d(36, 0);
        d[0] = 0x7F;
        d[2] = 0x05;
        d[3] = 0x02;
        d[4] = uint8_t(d.size() - 5);
        return Data(std::move(d), Be16(cdb + 3));
    }
    if (cdb[0] == 0x03) {
        SenseOf(t) = {CD_SENSE_ILLEGAL_REQUEST, kAscLunNotSupported, 0};
        return Data(ScsiTakeSense(t), cdb[4]);
    }
    return Fail(t, CD_SENSE_ILLEGAL_REQUEST, kAscLunNotSupported);
}

// MODE SENSE (6) and (10): the block descriptor and the caching page.
ScsiReply ModeSense(ScsiTarget* t, const uint8_t* cdb, uint64_t blocks)
{
    const bool ten = cdb[0] == 0x5A;
    const uint8_t page = cdb[2] & 0x3F;
    const bool descriptor = !(cdb[1] & 0x08);
    if (page != kCachingPage && page != kAllPages)
        return Fail(t, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
    const uint32_t header = ten ? 8 : 4;
    std::vector<uint8_t> d(header, 0);
    const uint8_t specific = t->image && t->image->readOnly ? 0x80 : 0x00;
    if (descriptor) {
        uint8_t b[8] = {};
        PutBe(b, std::min<uint64_t>(blocks, 0xFFFFFF), 4);
        b[0] = 0;      // density code
        PutBe(b + 5, kScsiBlock, 3);
        d.insert(d.end(), b, b + 8);
    }
    // Caching: write cache enabled (the image's writes reach the page cache).
    uint8_t caching[20] = {kCachingPage, 0x12, 0x04};
    d.insert(d.end(), caching, caching + sizeof caching);
    const uint32_t total = uint32_t(d.size());
    if (ten) {
        PutBe(&d[0], total - 2, 2);
        d[3] = specific;
        PutBe(&d[6], descriptor ? 8 : 0, 2);
    } else {
        d[0] = uint8_t(total - 1);
        d[2] = specific;
        d[3] = descriptor ? 8 : 0;
    }
    return Data(std::move(d), ten ? Be16(cdb + 7) : cdb[4]);
}

ScsiReply Transfer(ScsiTarget* t, uint64_t lba, uint64_t count, bool write, uint64_t blocks)
{
    if (lba > blocks || count > blocks - lba)
        return Fail(t, CD_SENSE_ILLEGAL_REQUEST, kAscLbaOutOfRange);
    if (write && t->image->readOnly)
        return Fail(t, CD_SENSE_DATA_PROTECT, kAscWriteProtected);
    ScsiReply r;
    r.toGuest = !write;
    r.toMedium = write;
    r.fromImage = !write;
    r.imageOffset = lba * kScsiBlock;
    r.length = count * kScsiBlock;
    return r;
}

ScsiReply DiskExecute(ScsiTarget* t, const uint8_t* cdb)
{
    const uint64_t blocks = t->image ? t->image->bytes / kScsiBlock : 0;
    switch (cdb[0]) {
    case 0x00:      // TEST UNIT READY
    case 0x1B:      // START STOP UNIT
    case 0x1E:      // PREVENT ALLOW MEDIUM REMOVAL
    case 0x2F:      // VERIFY (10)
        return {};
    case 0x03:      // REQUEST SENSE
        return Data(ScsiTakeSense(t), cdb[4]);
    case 0x12: {    // INQUIRY
        const uint32_t allocation = Be16(cdb + 3);
        if (!(cdb[1] & 1))
            return cdb[2] ? Fail(t, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField) : Data(Inquiry(false), allocation);
        // Vital product data: only the list of pages.
        if (cdb[2] != 0)
            return Fail(t, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
        return Data({0x00, 0x00, 0x00, 0x01, 0x00}, allocation);
    }
    case 0x25: {    // READ CAPACITY (10)
        std::vector<uint8_t> d(8);
        PutBe(&d[0], blocks ? std::min<uint64_t>(blocks - 1, 0xFFFFFFFF) : 0, 4);
        PutBe(&d[4], kScsiBlock, 4);
        return Data(std::move(d), 8);
    }
    case 0x9E: {    // SERVICE ACTION IN (16): READ CAPACITY (16)
        if ((cdb[1] & 0x1F) != 0x10)
            return Fail(t, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
        std::vector<uint8_t> d(32, 0);
        PutBe(&d[0], blocks ? blocks - 1 : 0, 8);
        PutBe(&d[8], kScsiBlock, 4);
        return Data(std::move(d), Be32(cdb + 10));
    }
    case 0x1A: case 0x5A:
        return ModeSense(t, cdb, blocks);
    case 0x28: case 0x2A:   // READ (10), WRITE (10)
        return Transfer(t, Be32(cdb + 2), Be16(cdb + 7), cdb[0] == 0x2A, blocks);
    case 0x88: case 0x8A:   // READ (16), WRITE (16)
        return Transfer(t, Be64(cdb + 2), Be32(cdb + 10), cdb[0] == 0x8A, blocks);
    case 0x35: case 0x91: { // SYNCHRONIZE CACHE (10), (16)
        ScsiReply r;
        r.flush = true;
        return r;
    }
    default:
        return Fail(t, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidOpcode);
    }
}

} // namespace

void ScsiAttach(ScsiTarget* target, DiskKind kind, const DiskImage* image)
{
    *target = {};
    target->kind = kind;
    target->image = image;
    if (kind == DISK_KIND_CDROM) {
        target->cd.present = image && image->fd >= 0;
        target->cd.sectors = target->cd.present ? image->bytes / kCdSector : 0;
    }
}

ScsiReply ScsiExecute(ScsiTarget* target, const uint8_t* cdb, uint32_t length, uint32_t lun)
{
    if (length < CdbLength(cdb[0]) || length > 16)
        return Fail(target, CD_SENSE_ILLEGAL_REQUEST, kAscInvalidField);
    if (lun != 0)
        return NoUnit(target, cdb);
    if (target->kind != DISK_KIND_CDROM) {
        ScsiReply r = DiskExecute(target, cdb);
        if (r.good && cdb[0] != 0x03)
            target->sense = {};
        return r;
    }
    // The optical drive's packets are 12 bytes; a 16-byte command it does
    // not know fails there all the same.
    uint8_t packet[12] = {};
    std::memcpy(packet, cdb, std::min<uint32_t>(length, sizeof packet));
    const CdReply cd = CdExecute(packet, &target->cd);
    if (cd.eject)
        target->cd.present = false;
    ScsiReply r;
    r.good = cd.good;
    r.toGuest = cd.toGuest;
    r.bytes = cd.bytes;
    r.fromImage = cd.fromImage;
    r.imageOffset = cd.imageOffset;
    r.length = cd.length;
    // Parameters the drive takes from the guest are read and dropped.
    r.toMedium = false;
    return r;
}

std::vector<uint8_t> ScsiTakeSense(ScsiTarget* target)
{
    CdSense& s = SenseOf(target);
    std::vector<uint8_t> d(kScsiSenseBytes, 0);
    d[0] = 0x70;
    d[2] = s.key;
    d[7] = uint8_t(kScsiSenseBytes - 8);
    d[12] = s.asc;
    d[13] = s.ascq;
    s = {};
    return d;
}

ScsiMoveResult ScsiMove(ScsiTarget* target, const ScsiReply& reply, uint64_t limit,
                        const std::function<bool(uint64_t* address, uint32_t* length)>& region,
                        const GuestMemoryAccess& guest)
{
    ScsiMoveResult m;
    if (reply.flush) {
        const DiskImage* image = target->image;
        if (image && image->fd >= 0 && !image->readOnly && fdatasync(image->fd) != 0) {
            SenseOf(target) = {kSenseMediumError, 0x0C, 0};    // write error
            m.good = false;
        }
        return m;
    }
    if (!reply.toGuest && !reply.toMedium)
        return m;
    const uint64_t total = std::min(reply.length, limit);
    std::vector<uint8_t> chunk;
    while (m.moved < total) {
        uint64_t address = 0;
        uint32_t length = 0;
        if (!region(&address, &length))
            break;
        const uint32_t n = uint32_t(std::min<uint64_t>(length, total - m.moved));
        if (!n)
            continue;
        chunk.resize(n);
        const uint64_t at = reply.imageOffset + m.moved;
        bool ok;
        if (reply.toMedium) {
            ok = guest.read(address, chunk.data(), n);
            if (ok && !ImageWrite(target->image->fd, chunk.data(), n, at)) {
                SenseOf(target) = {kSenseMediumError, 0x0C, 0};
                m.good = false;
                return m;
            }
        } else {
            if (reply.fromImage) {
                if (!ImageRead(target->image->fd, chunk.data(), n, at)) {
                    SenseOf(target) = {kSenseMediumError, kAscUnrecoveredRead, 0};
                    m.good = false;
                    return m;
                }
            } else {
                std::memcpy(chunk.data(), reply.bytes.data() + m.moved, n);
            }
            ok = guest.write(address, chunk.data(), n);
        }
        if (!ok) {
            // A region outside guest memory: the adapter could not move it.
            SenseOf(target) = {CD_SENSE_ABORTED_COMMAND, 0, 0};
            m.good = false;
            return m;
        }
        m.moved += n;
    }
    return m;
}

} // namespace Host
