// The disk worker's AHCI front end: the command slots the monitor hands
// over in a port's issue word are performed as an AHCI HBA performs them
// (command header in the command list, H2D register FIS and PRDT in the
// command table, FISes into the received-FIS area, the port's task-file
// register), and reported through the completed-slot, completed-tag and
// event-flag words and the HBA's completion mask. Also the monitor's
// synchronous requests: port start and stop, and the BIOS disk service.
#include "DiskWorker.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "DiskIo.h"
#include "Emulation/Mainboard/ahci/AhciState.h"
#include "Emulation/Storage/AtaIdentify.h"
#include "Emulation/Storage/int13_mon.h"

namespace Host {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kHba = 0;
constexpr uint32_t kHeaderBytes = 32;
constexpr uint32_t kPrdtOffset = 0x80;
constexpr uint32_t kAcmdOffset = 0x40;
constexpr uint32_t kPrdBytes = 16;
constexpr uint64_t kTableAlign = 0x7F;
// Received-FIS area: PIO setup, D2H register and set device bits FISes.
constexpr uint32_t kPioSetupFis = 0x20;
constexpr uint32_t kD2hFis = 0x40;
constexpr uint32_t kSdbFis = 0x58;
constexpr uint8_t kFisH2d = 0x27;
constexpr uint8_t kFisD2h = 0x34;
constexpr uint8_t kFisPioSetup = 0x5F;
constexpr uint8_t kFisSdb = 0xA1;
constexpr uint8_t kStatusReady = 0x50;
constexpr uint8_t kStatusError = 0x51;
constexpr uint8_t kErrorAbort = 0x04;
constexpr uint8_t kErrorIdnf = 0x10;
constexpr uint8_t kErrorUnc = 0x40;
constexpr uint32_t kSigDisk = 0x00000101;
constexpr uint32_t kSigAtapi = 0xEB140101;
// DET 3 (device present, communication established), SPD 2, IPM 1.
constexpr uint32_t kSstsPresent = 0x123;
constexpr uint32_t kMaxCylinders = 16383;
constexpr uint32_t kHeads = 16;
constexpr uint32_t kSectorsPerTrack = 63;
constexpr uint32_t kBiosMediaQuery = 0x69;
// The PRDT a command may describe, and the bytes one entry moves.
constexpr uint32_t kMaxPrdEntries = 0xFFFF;

volatile uint32_t* Reg(uint8_t* async, uint32_t port, uint32_t offset)
{
    return reinterpret_cast<volatile uint32_t*>(async + Mon::AhciRegsOffset(kHba) + Mon::AHCI_PORTS_OFFSET +
                                                Mon::AHCI_PORT_BYTES * port + offset);
}

volatile uint32_t* Word(uint8_t* async, uint32_t base, uint32_t port)
{
    return reinterpret_cast<volatile uint32_t*>(async + Mon::AhciPortWordOffset(base, kHba, port));
}

uint32_t Load(volatile uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void Store(volatile uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
void Or(volatile uint32_t* p, uint32_t v) { __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }

uint64_t Pair(volatile uint32_t* low) { return uint64_t(Load(low + 1)) << 32 | Load(low); }

// One command's outcome as the FIS and the task-file register show it.
struct Result {
    uint8_t status = kStatusReady;
    uint8_t error = 0;
    uint32_t bytes = 0;          // moved through the PRDT
    bool pioIn = false;          // a PIO data-in command: a PIO setup FIS comes first
};

Result Failed(uint8_t error) { return {kStatusError, error, 0, false}; }

// IDENTIFY data: the words a drive sets, its serial, firmware and model.
void Identify(uint8_t* id, const uint32_t (*words)[2], size_t count, const char* serial, const char* model)
{
    std::memset(id, 0, Mon::ATA_IDENTIFY_BYTES);
    for (size_t i = 0; i < count; i++)
        Mon::AtaIdentifyWord(id, words[i][0], words[i][1]);
    const struct {
        uint32_t word, length;
        const char* text;
    } strings[] = {{10, 20, serial}, {23, 8, "1.0"}, {27, 40, model}};
    for (const auto& f : strings) {
        char field[40];
        PutAtaString(field, f.length, f.text);
        Mon::AtaIdentifyString(id, f.word, field, f.length);
    }
    Mon::AtaIdentifySeal(id);
}

void DiskIdentify(uint8_t* id, const Mon::AhciDriveDesc& d, uint32_t port)
{
    const uint64_t total = d.uTotalSectors;
    const uint32_t lba28 = uint32_t(std::min<uint64_t>(total, 0x0FFFFFFF));
    const uint32_t chs = uint32_t(std::min<uint64_t>(total, uint64_t(d.uCylinders) * d.uHeads * d.uSectorsPerTrack));
    const uint32_t words[][2] = {
        {0, 0x0040}, {1, d.uCylinders}, {3, d.uHeads}, {6, d.uSectorsPerTrack}, {47, 0x8010}, {49, 0x0300},
        {50, 0x4000}, {53, 0x0006}, {54, d.uCylinders}, {55, d.uHeads}, {56, d.uSectorsPerTrack},
        {57, chs & 0xFFFF}, {58, chs >> 16}, {59, 0x0110}, {60, lba28 & 0xFFFF}, {61, lba28 >> 16},
        {63, 0x0007}, {64, 0x0003}, {65, 0x0078}, {66, 0x0078}, {67, 0x0078}, {68, 0x0078},
        // Queue depth 32, SATA generations 1 and 2, native command queuing.
        {75, 0x001F}, {76, 0x0106}, {80, 0x00F0}, {82, 0x4020}, {83, 0x7400}, {84, 0x4000}, {85, 0x4020},
        {86, 0x3400}, {87, 0x4000}, {88, 0x203F}, {100, uint32_t(total & 0xFFFF)},
        {101, uint32_t(total >> 16) & 0xFFFF}, {102, uint32_t(total >> 32) & 0xFFFF}, {103, uint32_t(total >> 48)},
    };
    char serial[12];
    std::snprintf(serial, sizeof serial, "MSATA%04u", port);
    Identify(id, words, std::size(words), serial, "monhost SATA disk");
}

void AtapiIdentify(uint8_t* id, uint32_t port)
{
    static constexpr uint32_t words[][2] = {
        {0, 0x85C0}, {49, 0x0300}, {50, 0x4000}, {53, 0x0006}, {63, 0x0007}, {64, 0x0003}, {65, 0x0078},
        {66, 0x0078}, {67, 0x0078}, {68, 0x0078}, {76, 0x0006}, {80, 0x00F0}, {88, 0x203F},
    };
    char serial[12];
    std::snprintf(serial, sizeof serial, "MSCD%04u", port);
    Identify(id, words, std::size(words), serial, "monhost SATA CD-ROM");
}

// The command table's PRDT: fn(address, length) for each region, until
// `bytes` are covered or the table ends; the bytes covered.
template <class F> bool WalkPrdt(const GuestMemoryAccess& memory, uint64_t table, uint32_t entries, uint64_t bytes,
                                 uint32_t* moved, F fn)
{
    *moved = 0;
    for (uint32_t i = 0; i < entries && bytes; i++) {
        uint32_t e[4];
        if (!memory.read(table + kPrdtOffset + uint64_t(kPrdBytes) * i, e, sizeof e))
            return false;
        const uint64_t base = (uint64_t(e[1]) << 32 | e[0]) & ~1ull;
        const uint32_t length = uint32_t(std::min<uint64_t>((e[3] & 0x3FFFFF) + 1, bytes));
        if (!fn(base, length))
            return false;
        bytes -= length;
        *moved += length;
    }
    return true;
}

// What a command reaches: the image, the optical drive's state (under the
// worker's lock), guest memory.
struct Port {
    DiskImage& image;
    CdDrive& cd;
    std::mutex& cdLock;
    const GuestMemoryAccess& memory;
    const Mon::AhciDriveDesc& drive;
    uint32_t port;
};

Result ToGuest(const Port& p, uint64_t table, uint32_t entries, const uint8_t* data, uint32_t length)
{
    Result r;
    uint32_t offset = 0;
    if (!WalkPrdt(p.memory, table, entries, length, &r.bytes, [&](uint64_t base, uint32_t n) {
            const bool ok = p.memory.write(base, data + offset, n);
            offset += n;
            return ok;
        }))
        return Failed(kErrorAbort);
    return r;
}

// Sectors between the image and the PRDT's regions.
Result Transfer(const Port& p, uint64_t table, uint32_t entries, uint64_t lba, uint64_t count, bool toMedium)
{
    const uint64_t sectors = p.image.bytes / kSector;
    if (lba > sectors || count > sectors - lba)
        return Failed(kErrorIdnf);
    if (toMedium && p.image.readOnly)
        return Failed(kErrorAbort);
    Result r;
    uint64_t offset = lba * kSector;
    std::vector<uint8_t> chunk;
    bool medium = true;
    const bool walked = WalkPrdt(p.memory, table, entries, count * kSector, &r.bytes, [&](uint64_t base, uint32_t n) {
        chunk.resize(n);
        if (toMedium) {
            if (!p.memory.read(base, chunk.data(), n))
                return false;
            medium = ImageWrite(p.image.fd, chunk.data(), n, offset);
        } else {
            medium = ImageRead(p.image.fd, chunk.data(), n, offset);
            if (medium && !p.memory.write(base, chunk.data(), n))
                return false;
        }
        offset += n;
        return medium;
    });
    if (!medium)
        return Failed(kErrorUnc);
    return walked ? r : Failed(kErrorAbort);
}

Result Packet(const Port& p, uint64_t table, uint32_t entries)
{
    uint8_t packet[12];
    if (!p.memory.read(table + kAcmdOffset, packet, sizeof packet))
        return Failed(kErrorAbort);
    CdReply reply;
    {
        std::lock_guard<std::mutex> g(p.cdLock);
        reply = CdExecute(packet, &p.cd);
        if (reply.eject)
            p.cd.present = false;
    }
    Result r;
    if (reply.good && reply.toGuest && reply.length) {
        std::vector<uint8_t> data;
        if (reply.fromImage) {
            data.resize(reply.length);
            if (!ImageRead(p.image.fd, data.data(), data.size(), reply.imageOffset))
                p.cd.sense = {CD_SENSE_ABORTED_COMMAND, 0, 0};
        } else {
            data = reply.bytes;
            data.resize(reply.length);
        }
        if (p.cd.sense.key == CD_SENSE_NONE)
            r = ToGuest(p, table, entries, data.data(), uint32_t(data.size()));
        if (r.status & 1)
            p.cd.sense = {CD_SENSE_ABORTED_COMMAND, 0, 0};
        reply.good = p.cd.sense.key == CD_SENSE_NONE;
    }
    if (!reply.good)
        return Failed(CdErrorRegister(p.cd.sense));
    r.pioIn = reply.toGuest;
    return r;
}

uint64_t Lba48(const uint8_t* f)
{
    return uint64_t(f[4]) | uint64_t(f[5]) << 8 | uint64_t(f[6]) << 16 | uint64_t(f[8]) << 24 |
           uint64_t(f[9]) << 32 | uint64_t(f[10]) << 40;
}

// One H2D register FIS; *queued tells a native-queued command.
Result Execute(const Port& p, const uint8_t* f, uint64_t table, uint32_t entries, bool* queued)
{
    *queued = false;
    const bool optical = p.drive.uDeviceType == Mon::AHCI_DRIVE_OPTICAL;
    // A FIS without the command bit is a device control FIS: nothing to do.
    if (!(f[1] & 0x80))
        return {};
    const uint8_t command = f[2];
    const uint64_t lba28 = uint64_t(f[4]) | uint64_t(f[5]) << 8 | uint64_t(f[6]) << 16 | uint64_t(f[7] & 0xF) << 24;
    const uint32_t count28 = f[12] ? f[12] : 256;
    const uint32_t count48 = (uint32_t(f[13]) << 8 | f[12]) ? (uint32_t(f[13]) << 8 | f[12]) : 65536;
    switch (command) {
    case 0xEC: {        // IDENTIFY DEVICE
        if (optical)
            return Failed(kErrorAbort);
        uint8_t id[512];
        DiskIdentify(id, p.drive, p.port);
        Result r = ToGuest(p, table, entries, id, sizeof id);
        r.pioIn = true;
        return r;
    }
    case 0xA1: {        // IDENTIFY PACKET DEVICE
        if (!optical)
            return Failed(kErrorAbort);
        uint8_t id[512];
        AtapiIdentify(id, p.port);
        Result r = ToGuest(p, table, entries, id, sizeof id);
        r.pioIn = true;
        return r;
    }
    case 0xA0:          // PACKET
        return optical ? Packet(p, table, entries) : Failed(kErrorAbort);
    case 0x20: case 0x21: case 0xC8: case 0xC9:     // READ SECTORS, READ DMA
        if (optical)
            return Failed(kErrorAbort);
        return Transfer(p, table, entries, lba28, count28, false);
    case 0x30: case 0x31: case 0xCA: case 0xCB:     // WRITE SECTORS, WRITE DMA
        if (optical)
            return Failed(kErrorAbort);
        return Transfer(p, table, entries, lba28, count28, true);
    case 0x24: case 0x25:                           // READ SECTORS EXT, READ DMA EXT
        if (optical)
            return Failed(kErrorAbort);
        return Transfer(p, table, entries, Lba48(f), count48, false);
    case 0x34: case 0x35:                           // WRITE SECTORS EXT, WRITE DMA EXT
        if (optical)
            return Failed(kErrorAbort);
        return Transfer(p, table, entries, Lba48(f), count48, true);
    case 0x60: case 0x61: {                         // READ/WRITE FPDMA QUEUED
        if (optical)
            return Failed(kErrorAbort);
        *queued = true;
        const uint32_t n = uint32_t(f[11]) << 8 | f[3];
        return Transfer(p, table, entries, Lba48(f), n ? n : 65536, command == 0x61);
    }
    case 0xE7: case 0xEA:                           // FLUSH CACHE (EXT)
        if (!p.image.readOnly && p.image.fd >= 0 && fdatasync(p.image.fd) != 0)
            return Failed(kErrorAbort);
        return {};
    case 0xEF: case 0x91: case 0xC6: case 0xE0: case 0xE1: case 0xE5: case 0x00:
        // SET FEATURES, INITIALIZE DEVICE PARAMETERS, SET MULTIPLE MODE,
        // the power commands and NOP: nothing the image needs.
        if (command == 0xE5)
            return {kStatusReady, 0, 0, false};
        return {};
    default:
        return Failed(kErrorAbort);
    }
}

} // namespace

void DiskWorker::AttachAhci(uint32_t port, DiskKind kind, uint8_t* asyncArea, DiskImage image)
{
    if (port >= kAhciPorts || !asyncArea)
        return;
    Unit& u = m_units[kAhciFirstUnit + port];
    u.kind = kind;
    u.image = image;
    u.ahci = asyncArea;
    u.ahciPort = port;
    u.eventBit = Mon::ASYNC_EVENT_AHCI_COMPLETIONS;
    auto* d = reinterpret_cast<Mon::AhciDriveDesc*>(asyncArea + Mon::AhciDriveOffset(kHba, port));
    std::memset(d, 0, sizeof *d);
    d->uAttached = 1;
    if (kind == DISK_KIND_CDROM) {
        d->uDeviceType = Mon::AHCI_DRIVE_OPTICAL;
        u.cd = {};
        u.cd.present = image.fd >= 0;
        u.cd.sectors = image.bytes / kCdSector;
        u.mediaReport = u.cd.present ? 0 : 2;
        d->uTotalSectors = u.cd.sectors;
        return;
    }
    const uint64_t sectors = image.bytes / kSector;
    d->uDeviceType = Mon::AHCI_DRIVE_DISK;
    d->uHeads = kHeads;
    d->uSectorsPerTrack = kSectorsPerTrack;
    d->uCylinders = uint32_t(
        std::max<uint64_t>(1, std::min<uint64_t>(kMaxCylinders, sectors / (kHeads * kSectorsPerTrack))));
    d->uTotalSectors = sectors;
}

// Slots the monitor hands over while the worker serves the port are taken
// before it finishes, so that none waits for an activation the monitor saw
// pending.
bool DiskWorker::ServeAhci(Unit& unit)
{
    bool served = false;
    while (ServeAhciIssued(unit))
        served = true;
    return served;
}

bool DiskWorker::ServeAhciIssued(Unit& unit)
{
    uint8_t* async = unit.ahci;
    const uint32_t port = unit.ahciPort;
    const uint32_t issued = __atomic_exchange_n(Word(async, Mon::AHCI_ISSUE_BASE, port), 0u, __ATOMIC_SEQ_CST);
    if (!issued)
        return false;
    Store(Word(async, Mon::AHCI_IN_PROGRESS_BASE, port), issued);
    const auto* drive = reinterpret_cast<const Mon::AhciDriveDesc*>(async + Mon::AhciDriveOffset(kHba, port));
    const uint64_t list = Pair(Reg(async, port, Mon::PX_CLB));
    const uint64_t fisArea = Pair(Reg(async, port, Mon::PX_FB));
    const bool fisOn = Load(Reg(async, port, Mon::PX_CMD)) & Mon::PX_CMD_FRE;
    uint32_t flags = 0, doneSlots = 0, doneTags = 0;
    auto postFis = [&](uint32_t offset, const uint8_t* fis, uint32_t length) {
        if (fisOn)
            m_memory.write(fisArea + offset, fis, length);
    };
    for (uint32_t rest = issued; rest; rest &= rest - 1) {
        const uint32_t slot = uint32_t(__builtin_ctz(rest));
        uint32_t header[kHeaderBytes / 4];
        uint8_t cfis[20] = {};
        Result r;
        bool queued = false;
        if (!m_memory.read(list + uint64_t(kHeaderBytes) * slot, header, sizeof header)) {
            r = Failed(kErrorAbort);
        } else {
            const uint64_t table = (uint64_t(header[3]) << 32 | header[2]) & ~kTableAlign;
            const uint32_t entries = std::min<uint32_t>(header[0] >> 16, kMaxPrdEntries);
            if (!m_memory.read(table, cfis, sizeof cfis) || cfis[0] != kFisH2d)
                r = Failed(kErrorAbort);
            else
                r = Execute({unit.image, unit.cd, m_mutex, m_memory, *drive, port}, cfis, table, entries, &queued);
            // The byte count of a command that is not queued.
            if (!queued) {
                header[1] = r.bytes;
                m_memory.write(list + uint64_t(kHeaderBytes) * slot + 4, &header[1], 4);
            }
        }
        const bool failed = r.status & 1;
        Store(Reg(async, port, Mon::PX_TFD), uint32_t(r.error) << 8 | r.status);
        if (queued) {
            uint8_t fis[8] = {kFisSdb, 0x40, r.status, r.error};
            const uint32_t active = failed ? 0 : 1u << slot;
            std::memcpy(fis + 4, &active, 4);
            postFis(kSdbFis, fis, sizeof fis);
            flags |= Mon::PX_IS_SDBS;
            if (!failed)
                doneTags |= 1u << slot;
        } else {
            if (r.pioIn) {
                const uint8_t pio[20] = {kFisPioSetup, 0x20, r.status, r.error, cfis[4], cfis[5], cfis[6], cfis[7],
                                         cfis[8], cfis[9], cfis[10], 0, cfis[12], cfis[13], 0, r.status,
                                         uint8_t(r.bytes), uint8_t(r.bytes >> 8), 0, 0};
                postFis(kPioSetupFis, pio, sizeof pio);
                flags |= Mon::PX_IS_PSS;
            }
            const uint8_t d2h[20] = {kFisD2h, 0x40, r.status, r.error, cfis[4], cfis[5], cfis[6], cfis[7],
                                     cfis[8], cfis[9], cfis[10], 0, cfis[12], cfis[13], 0, 0, 0, 0, 0, 0};
            postFis(kD2hFis, d2h, sizeof d2h);
            flags |= Mon::PX_IS_DHRS;
            doneSlots |= 1u << slot;
        }
        if (failed) {
            // The device stops at a failed command; the guest recovers the
            // port, which drops what it still holds.
            flags |= Mon::PX_IS_TFES;
            break;
        }
    }
    Or(Word(async, Mon::AHCI_DONE_TAGS_BASE, port), doneTags);
    Or(Word(async, Mon::AHCI_DONE_SLOTS_BASE, port), doneSlots);
    Or(Word(async, Mon::AHCI_EVENT_FLAGS_BASE, port), flags);
    Store(Word(async, Mon::AHCI_IN_PROGRESS_BASE, port), 0);
    Or(reinterpret_cast<volatile uint32_t*>(async + Mon::AhciCompletionMaskOffset(kHba)), 1u << port);
    return true;
}

// The BIOS disk service: sectors straight between the image and guest
// memory; the media query answers whether the optical drive has a medium.
uint32_t DiskWorker::AhciBios(Unit& unit, Mon::AhciSyncRequest* request)
{
    const bool optical = unit.kind == DISK_KIND_CDROM;
    if (request->uOperation == kBiosMediaQuery) {
        std::lock_guard<std::mutex> g(m_mutex);
        request->uStartSector = optical && unit.cd.present ? 1 : 0;
        return optical ? 0 : 1;
    }
    if (unit.image.fd < 0)
        return 1;
    const uint32_t sector = optical ? kCdSector : kSector;
    const uint64_t sectors = unit.image.bytes / sector;
    const uint64_t start = request->uStartSector, count = request->uSectorCount;
    const bool write = request->uOperation == Mon::INT13_OP_WRITE;
    if (request->uOperation != Mon::INT13_OP_READ && !write)
        return 1;
    if (start > sectors || count > sectors - start || (write && (optical || unit.image.readOnly)))
        return 1;
    std::vector<uint8_t> chunk(sector);
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t offset = (start + i) * sector, address = request->uBuffer + i * sector;
        if (write ? !m_memory.read(address, chunk.data(), sector) || !ImageWrite(unit.image.fd, chunk.data(), sector, offset)
                  : !ImageRead(unit.image.fd, chunk.data(), sector, offset) || !m_memory.write(address, chunk.data(), sector))
            return 1;
    }
    return 0;
}

void DiskWorker::AhciRequest(Mon::AhciSyncRequest* request)
{
    const uint32_t port = request->uPort;
    if (request->uHba != kHba || port >= kAhciPorts || !m_units[kAhciFirstUnit + port].ahci) {
        request->uOperation = 1;
        return;
    }
    const uint32_t n = kAhciFirstUnit + port;
    Unit& u = m_units[n];
    switch (request->uCommand) {
    case Mon::AHCI_SYNC_START: {
        // The device answers the reset: its signature, the link up, ready.
        const bool optical = u.kind == DISK_KIND_CDROM;
        Store(Reg(u.ahci, port, Mon::PX_SIG), optical ? kSigAtapi : kSigDisk);
        Store(Reg(u.ahci, port, Mon::PX_SSTS), kSstsPresent);
        Store(Reg(u.ahci, port, Mon::PX_TFD), kStatusReady);
        return;
    }
    case Mon::AHCI_SYNC_STOP: {
        // What was handed and not taken yet is dropped; what runs ends first.
        std::unique_lock<std::mutex> g(m_mutex);
        __atomic_store_n(Word(u.ahci, Mon::AHCI_ISSUE_BASE, port), 0u, __ATOMIC_SEQ_CST);
        WaitIdleLocked(g, n);
        return;
    }
    case Mon::AHCI_SYNC_BIOS: {
        std::unique_lock<std::mutex> g(m_mutex);
        WaitIdleLocked(g, n);
        g.unlock();
        request->uOperation = AhciBios(u, request);
        return;
    }
    default:
        request->uOperation = 1;
        return;
    }
}

} // namespace Host
