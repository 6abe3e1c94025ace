#include "DiskWorker.h"
#include "DiskIo.h"
#include "ScsiBus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Emulation/Storage/Fdc.h"
#include "Emulation/Storage/IdeState.h"

namespace Host {

namespace {

constexpr uint32_t kSector = Mon::IDE_SECTOR;
// The bus master addresses one 64 KB table at most.
constexpr uint32_t kPrdWalkLimit = 0x10000 / sizeof(Mon::IdePrdEntry);
constexpr uint32_t kMaxCylinders = 16383;
constexpr uint32_t kHeads = 16;
constexpr uint32_t kSectorsPerTrack = 63;

// An outcome of a request: the status and error the monitor's completion
// reads.
struct Outcome {
    uint8_t status;
    uint8_t error;
};
constexpr Outcome kDone = {Mon::IDE_STATUS_READY, 0};
constexpr Outcome kOutOfRange = {Mon::IDE_STATUS_READY | Mon::IDE_STATUS_ERR, Mon::IDE_ERROR_IDNF};
constexpr Outcome kRefused = {Mon::IDE_STATUS_READY | Mon::IDE_STATUS_ERR, Mon::IDE_ERROR_ABRT};
constexpr Outcome kMediumError = {Mon::IDE_STATUS_READY | Mon::IDE_STATUS_ERR, Mon::IDE_ERROR_UNC};

// The status byte is the guest's status register, which the guest may read
// at any time: until the monitor's completion has run (after the event bit
// is posted, maybe much later on a loaded host) the device must read busy,
// or the guest takes the outcome without its data phase. The completions
// read the other bits and clear BSY themselves.
uint8_t KeepBusy(uint8_t status) { return uint8_t(status | Mon::IDE_STATUS_BSY); }

// Walks the guest's PRD table for at most `bytes` bytes: each region (cut
// to what is left) goes to fn(base, scratch, length), which moves it and
// returns its outcome; the first that is not done ends the walk.
template <class F> Outcome WalkPrd(const GuestMemoryAccess& memory, uint32_t table, uint64_t bytes, F fn)
{
    std::vector<uint8_t> chunk;
    for (uint32_t i = 0; i < kPrdWalkLimit && bytes; i++) {
        Mon::IdePrdEntry e;
        if (!memory.read((uint64_t)table + 8ull * i, &e, sizeof e))
            return kRefused;
        uint32_t length = e.uCount ? (e.uCount & 0xFFFEu) : 0x10000u;
        length = (uint32_t)std::min<uint64_t>(length, bytes);
        chunk.resize(length);
        const Outcome o = fn(e.uBase & 0xFFFFFFFEu, chunk.data(), length);
        if (o.status != kDone.status)
            return o;
        bytes -= length;
        if (e.uFlags & Mon::IDE_PRD_END)
            break;
    }
    return kDone;
}

// The transfer between the image and the data buffer or the guest memory
// that the PRD table describes.
class Transfer {
public:
    Transfer(const DiskImage& image, const GuestMemoryAccess& memory) : m_image(image), m_memory(memory) {}

    Outcome Buffer(uint8_t* data, uint32_t dataBytes, uint64_t offset, uint32_t bytes, bool toMedium)
    {
        if (!data || bytes > dataBytes)
            return kRefused;
        bool ok = toMedium ? ImageWrite(m_image.fd, data, bytes, offset) : ImageRead(m_image.fd, data, bytes, offset);
        return ok ? kDone : kMediumError;
    }

    Outcome Dma(uint32_t table, uint64_t offset, uint32_t bytes, bool toMedium)
    {
        return WalkPrd(m_memory, table, bytes, [&](uint64_t base, uint8_t* chunk, uint32_t length) {
            if (toMedium) {
                if (!m_memory.read(base, chunk, length))
                    return kRefused;
                if (!ImageWrite(m_image.fd, chunk, length, offset))
                    return kMediumError;
            } else {
                if (!ImageRead(m_image.fd, chunk, length, offset))
                    return kMediumError;
                if (!m_memory.write(base, chunk, length))
                    return kRefused;
            }
            offset += length;
            return kDone;
        });
    }

private:
    const DiskImage& m_image;
    const GuestMemoryAccess& m_memory;
};

} // namespace

bool ImageRead(int fd, void* dst, size_t length, uint64_t offset)
{
    auto* p = static_cast<uint8_t*>(dst);
    while (length) {
        ssize_t n = pread(fd, p, length, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {     // past the end of a shorter file: zeros
            std::memset(p, 0, length);
            return true;
        }
        p += n;
        offset += (uint64_t)n;
        length -= (size_t)n;
    }
    return true;
}

bool ImageWrite(int fd, const void* src, size_t length, uint64_t offset)
{
    auto* p = static_cast<const uint8_t*>(src);
    while (length) {
        ssize_t n = pwrite(fd, p, length, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += (uint64_t)n;
        length -= (size_t)n;
    }
    return true;
}

void PutAtaString(char* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

bool OpenDiskImage(const std::string& path, bool readOnly, DiskImage* image, std::string* error)
{
    int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the image " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (off_t)kSector) {
        *error = "the image " + path + " is not a file of at least one sector";
        close(fd);
        return false;
    }
    // A writer holds the image alone and readers share it, between
    // processes and between two opens in this one (the lock belongs to the
    // open file), so that no second writer corrupts it.
    struct flock lock {};
    lock.l_type = readOnly ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int why = errno;
        if (why != EAGAIN && why != EACCES)
            *error = "cannot lock the image " + path + ": " + std::strerror(why);
        else if (readOnly)
            *error = "the image " + path + " is locked by a writer";
        else
            *error = "the image " + path + " is in use (locked); a writer needs it alone";
        close(fd);
        return false;
    }
    image->fd = fd;
    image->readOnly = readOnly;
    image->bytes = (uint64_t)st.st_size;
    image->path = path;
    return true;
}

void CloseDiskImage(DiskImage* image)
{
    if (image->fd < 0)
        return;
    if (!image->readOnly)
        fsync(image->fd);
    close(image->fd);
    image->fd = -1;
}

DiskWorker::DiskWorker(GuestMemoryAccess memory, std::function<void(uint64_t bits)> post)
    : m_memory(std::move(memory)), m_post(std::move(post)), m_scsi(std::make_unique<ScsiBus>())
{
}

DiskWorker::~DiskWorker() { Stop(); }

void DiskWorker::AttachIde(uint32_t n, DiskKind kind, Mon::IdeRequest* record, uint8_t* dataBuffer,
                           uint32_t dataBytes, DiskImage image)
{
    if (n >= kIdeUnits)
        return;
    Unit& u = m_units[n];
    u.kind = kind;
    u.image = image;
    u.record = record;
    u.data = dataBuffer;
    u.dataBytes = dataBytes;
    u.eventBit = Mon::AsyncEventIde(n);
    if (kind == DISK_KIND_CDROM) {
        record->uDeviceType = Mon::IDE_TYPE_ATAPI;
        u.cd = {};
        u.cd.present = image.fd >= 0;
        u.cd.sectors = image.bytes / kCdSector;
        u.mediaReport = u.cd.present ? 0 : 2;
        return;
    }
    if (kind != DISK_KIND_HARD_DISK)
        return;
    const uint64_t sectors = image.bytes / kSector;
    record->uDeviceType = Mon::IDE_TYPE_DISK;
    record->uHeads = kHeads;
    record->uSectorsPerTrack = kSectorsPerTrack;
    record->uCylinders = (uint32_t)std::max<uint64_t>(1, std::min<uint64_t>(kMaxCylinders, sectors / (kHeads * kSectorsPerTrack)));
    record->uTotalSectors = sectors;
    char serial[8];
    std::snprintf(serial, sizeof serial, "MHD%04u", n);
    PutAtaString(record->Serial, sizeof record->Serial, serial);
    PutAtaString(record->Firmware, sizeof record->Firmware, "1.0");
    PutAtaString(record->Model, sizeof record->Model, "monhost hard disk");
    record->uWriteCache = 1;
    record->uPhysicalSectorSize = kSector;
}

void DiskWorker::AttachFloppy(Mon::FdcRequestBlock* block, DiskImage image)
{
    Unit& u = m_units[kFloppyUnit];
    u.kind = DISK_KIND_FLOPPY;
    u.image = image;
    u.floppy = block;
    u.eventBit = Mon::ASYNC_EVENT_FDC;
    RefreshFloppy();
}

void DiskWorker::WaitIdleLocked(std::unique_lock<std::mutex>& g, uint32_t n)
{
    m_changed.wait(g, [&] { return Idle(n); });
}

void DiskWorker::ChangeMedium(uint32_t n, DiskImage image)
{
    if (n >= kIdeUnits || m_units[n].kind != DISK_KIND_CDROM) {
        CloseDiskImage(&image);
        return;
    }
    std::unique_lock<std::mutex> g(m_mutex);
    WaitIdleLocked(g, n);
    Unit& u = m_units[n];
    CloseDiskImage(&u.image);
    u.image = image;
    u.cd.present = image.fd >= 0;
    u.cd.sectors = image.bytes / kCdSector;
    u.cd.unitAttention = true;
    u.cd.newMedium = u.cd.present;
    u.cd.locked = false;
    u.mediaReport = u.cd.present ? 1 : 2;
}

uint32_t DiskWorker::OpticalMediaState(uint32_t n)
{
    if (n >= kIdeUnits)
        return 2;
    std::lock_guard<std::mutex> g(m_mutex);
    Unit& u = m_units[n];
    const uint32_t report = u.kind == DISK_KIND_CDROM ? u.mediaReport : 2;
    if (report == 1)
        u.mediaReport = u.cd.present ? 0 : 2;
    return report;
}

void DiskWorker::RefreshFloppy()
{
    Unit& u = m_units[kFloppyUnit];
    if (!u.floppy)
        return;
    __atomic_store_n(&u.floppy->uMediaState, u.image.fd >= 0 ? 0u : uint32_t(Mon::FDC_MEDIA_NONE), __ATOMIC_RELAXED);
    __atomic_store_n(&u.floppy->bWriteProtected, u.image.readOnly ? 1u : 0u, __ATOMIC_RELAXED);
}

void DiskWorker::Start()
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_running)
        return;
    m_running = true;
    m_stopping = false;
    m_thread = std::thread([this] { Run(); });
}

void DiskWorker::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
    for (Unit& u : m_units)
        CloseDiskImage(&u.image);
    for (DiskImage& image : m_scsi->images)
        CloseDiskImage(&image);
}

void DiskWorker::Activate(uint32_t n)
{
    if (n >= kUnits)
        return;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_running && !m_stopping) {
            if (!m_units[n].queued) {
                m_units[n].queued = true;
                m_queue.push_back(n);
            }
            m_changed.notify_all();
            return;
        }
    }
    Serve(n);
}

void DiskWorker::WaitAllIdle()
{
    std::unique_lock<std::mutex> g(m_mutex);
    m_changed.wait(g, [&] {
        for (uint32_t n = 0; n < kUnits; n++)
            if (!Idle(n))
                return false;
        return true;
    });
}

void DiskWorker::WaitIdle(uint32_t n)
{
    if (n >= kUnits)
        return;
    std::unique_lock<std::mutex> g(m_mutex);
    WaitIdleLocked(g, n);
}

void DiskWorker::Run()
{
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
        m_changed.wait(g, [&] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        uint32_t n = m_queue.front();
        m_queue.pop_front();
        m_units[n].queued = false;
        m_units[n].busy = true;
        g.unlock();
        Serve(n);
        g.lock();
        m_units[n].busy = false;
        m_changed.notify_all();
    }
}

void DiskWorker::Serve(uint32_t n)
{
    Unit& u = m_units[n];
    if (n == kScsiUnit) {
        if (m_scsi->lsiShared && ServeLsi())
            m_post(Mon::ASYNC_EVENT_LSI);
        if (m_scsi->busLogic && ServeBusLogic())
            m_post(Mon::ASYNC_EVENT_BUSLOGIC);
        return;
    }
    if (u.ahci) {
        if (ServeAhci(u))
            m_post(u.eventBit);
        return;
    }
    switch (u.kind) {
    case DISK_KIND_HARD_DISK:
        if (!u.record)
            return;
        ServeIde(u);
        break;
    case DISK_KIND_CDROM:
        if (!u.record)
            return;
        ServeCd(u);
        break;
    case DISK_KIND_FLOPPY:
        if (!u.floppy)
            return;
        ServeFloppy(u);
        break;
    default:
        return;
    }
    __atomic_thread_fence(__ATOMIC_RELEASE);
    m_post(u.eventBit);
}

void DiskWorker::ServeIde(Unit& unit)
{
    Mon::IdeRequest* r = unit.record;
    const uint32_t operation = __atomic_load_n(&r->uOperation, __ATOMIC_ACQUIRE);
    Outcome outcome = kDone;
    switch (operation) {
    case Mon::IDE_OP_READ:
    case Mon::IDE_OP_WRITE: {
        const bool toMedium = operation == Mon::IDE_OP_WRITE;
        const uint64_t sectors = unit.image.bytes / kSector;
        const uint64_t count = (r->uByteCount + kSector - 1) / kSector;
        Transfer t(unit.image, m_memory);
        if (r->uStartLba > sectors || count > sectors - r->uStartLba)
            outcome = kOutOfRange;
        else if (toMedium && unit.image.readOnly)
            outcome = kRefused;
        else if (r->uPrdTable)
            outcome = t.Dma(r->uPrdTable, r->uStartLba * kSector, r->uByteCount, toMedium);
        else
            outcome = t.Buffer(unit.data, unit.dataBytes, r->uStartLba * kSector, r->uByteCount, toMedium);
        break;
    }
    case Mon::IDE_OP_FLUSH:
        if (!unit.image.readOnly && fdatasync(unit.image.fd) != 0)
            outcome = kMediumError;
        break;
    default:
        // The monitor's completion executes the command.
        return;
    }
    r->uError = outcome.error;
    r->uStatus = KeepBusy(outcome.status);
}

} // namespace Host

namespace Host {

namespace {

// Interrupt reasons of a packet's outcome.
constexpr uint32_t kReasonDataIn = 2;
constexpr uint32_t kReasonStatus = 3;
// A byte count limit of 0 (or 0xFFFF) asks for the most a block can hold.
constexpr uint32_t kMaxBlock = 0xFFFE;

// The packet's reply into the data buffer, to be read in blocks of the
// guest's byte count limit; false when it does not fit the window.
bool ReplyToBuffer(const CdReply& reply, const DiskImage& image, uint8_t* data, uint32_t dataBytes,
                   Mon::IdeRequest* r)
{
    const uint32_t window = std::min<uint32_t>(dataBytes, Mon::IDE_DATA_WINDOW);
    if (!data || reply.length > window)
        return false;
    const uint32_t length = uint32_t(reply.length);
    if (reply.fromImage) {
        if (!ImageRead(image.fd, data, length, reply.imageOffset))
            return false;
    } else {
        std::memcpy(data, reply.bytes.data(), length);
    }
    uint32_t limit = Mon::IdeCylinder(r);
    if (limit == 0 || limit > kMaxBlock)
        limit = kMaxBlock;
    limit &= ~1u;
    const uint32_t block = std::min(length, limit);
    Mon::IdeSetCylinder(r, uint16_t(block));
    r->iBlockLeft = int32_t(block);
    r->iTransferLeft = int32_t(length);
    r->iSectorsTaken = 0;
    r->iSectorsToCome = 0;
    r->uSectorCount = kReasonDataIn;
    return true;
}

} // namespace

// A packet of an optical drive: programmed I/O through the data buffer, or
// DMA (the monitor hands those over with error byte 0) through the PRD
// table in guest memory.
void DiskWorker::ServeCd(Unit& unit)
{
    Mon::IdeRequest* r = unit.record;
    const uint32_t operation = __atomic_load_n(&r->uOperation, __ATOMIC_ACQUIRE);
    if (operation == Mon::IDE_OP_COMMAND)
        return;     // the monitor's completion executes the ATA command
    const bool dma = r->uError == 0;
    uint8_t packet[sizeof r->Packet];
    std::memcpy(packet, r->Packet, sizeof packet);
    CdReply reply;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        reply = CdExecute(packet, &unit.cd);
        if (reply.eject) {
            unit.cd.present = false;
            unit.mediaReport = 2;
        }
    }
    bool good = reply.good;
    bool dataPhase = false;
    if (good && reply.toGuest) {
        if (!dma) {
            dataPhase = ReplyToBuffer(reply, unit.image, unit.data, unit.dataBytes, r);
            if (!dataPhase)
                unit.cd.sense = {CD_SENSE_ILLEGAL_REQUEST, 0x24, 0};
        } else if (operation != Mon::IDE_OP_READ) {
            unit.cd.sense = {CD_SENSE_ABORTED_COMMAND, 0, 0};
        } else {
            uint64_t done = 0;
            const Outcome o = WalkPrd(m_memory, r->uPrdTable, reply.length,
                                      [&](uint64_t base, uint8_t* chunk, uint32_t length) {
                                          if (reply.fromImage) {
                                              if (!ImageRead(unit.image.fd, chunk, length, reply.imageOffset + done))
                                                  return kMediumError;
                                          } else {
                                              std::memcpy(chunk, reply.bytes.data() + done, length);
                                          }
                                          done += length;
                                          return m_memory.write(base, chunk, length) ? kDone : kRefused;
                                      });
            if (o.status != kDone.status)
                unit.cd.sense = {CD_SENSE_ABORTED_COMMAND, 0, 0};
        }
        good = unit.cd.sense.key == CD_SENSE_NONE;
    }
    if (!dataPhase) {
        r->uSectorCount = kReasonStatus;
        r->iBlockLeft = 0;
        r->iTransferLeft = 0;
    }
    r->uError = good ? 0 : CdErrorRegister(unit.cd.sense);
    r->uStatus = KeepBusy(!good ? Mon::IDE_STATUS_ERROR : dataPhase ? Mon::IDE_STATUS_DATA : Mon::IDE_STATUS_READY);
}

// A floppy transfer of drive A between the image and guest memory at the
// request block's address; seeks, recalibrations and READ ID need nothing.
void DiskWorker::ServeFloppy(Unit& unit)
{
    Mon::FdcRequestBlock* b = unit.floppy;
    RefreshFloppy();
    const uint8_t command = __atomic_load_n(&b->cCommand, __ATOMIC_ACQUIRE);
    const uint32_t operation = b->uOperation;
    const bool transfer = command == 0x45 || command == 0xC5 || command == 0x46 || command == 0x66 ||
                          command == 0xC6 || command == 0xE6 || command == 0x4D;
    bool failed = false;
    if (transfer) {
        const uint64_t offset = b->uByteOffset, bytes = b->uByteCount;
        std::vector<uint8_t> chunk(bytes);
        if (b->uDrive != 0 || unit.image.fd < 0 || offset > unit.image.bytes || bytes > unit.image.bytes - offset)
            failed = true;
        else if (operation == Mon::FDC_OP_READ)
            failed = !ImageRead(unit.image.fd, chunk.data(), bytes, offset) ||
                     !m_memory.write(b->uAddress, chunk.data(), uint32_t(bytes));
        else if (unit.image.readOnly)
            ;       // the monitor reports the write protection it reads
        else if (command == 0x4D) {
            std::memset(chunk.data(), b->cFiller, bytes);
            failed = !ImageWrite(unit.image.fd, chunk.data(), bytes, offset);
        } else
            failed = !m_memory.read(b->uAddress, chunk.data(), uint32_t(bytes)) ||
                     !ImageWrite(unit.image.fd, chunk.data(), bytes, offset);
    }
    b->uError = failed ? 1 : 0;
}

} // namespace Host
