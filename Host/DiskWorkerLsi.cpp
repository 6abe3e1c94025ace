// The disk worker's LSI MPT front end: the request frames the monitor hands
// to a target's ring are performed as the IOC performs them (SCSI I/O
// through its scatter-gather list, configuration pages, task management),
// each answered by a context reply when it succeeded in full, or by an
// address reply written into the reply frame handed with it; reply
// descriptors go into the reply post FIFO and the reply-pending word.
#include "DiskWorker.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "Core/HostLink/ByteRing.h"
#include "Emulation/Scsi/LsiState.h"
#include "LeBytes.h"
#include "LsiConfigPages.h"
#include "ScsiBus.h"

namespace Host {

namespace {

constexpr uint32_t kScsiIoHeader = 48;
// A CONFIG request's page header, page address and page buffer element.
constexpr uint32_t kConfigHeader = 20;
constexpr uint32_t kConfigAddress = 24;
constexpr uint32_t kConfigSge = 28;
constexpr uint32_t kScsiIoReplyBytes = 32;
constexpr uint32_t kConfigReplyBytes = 24;
constexpr uint32_t kTaskReplyBytes = 24;
constexpr uint32_t kErrorReplyBytes = 20;
// Scatter-gather elements.
constexpr uint8_t kSgeEndOfList = 0x01;
constexpr uint8_t kSgeAddress64 = 0x02;
constexpr uint8_t kSgeTypeMask = 0x30;
constexpr uint8_t kSgeSimple = 0x10;
constexpr uint8_t kSgeChain = 0x30;
// Elements a request may walk through, chains included.
constexpr uint32_t kSgeWalkLimit = 4096;
constexpr uint8_t kScsiStateAutosense = 0x01;
constexpr uint8_t kScsiStateNoStatus = 0x04;
constexpr uint8_t kScsiStateTerminated = 0x08;
// Task-management request: its task type, and the task types.
constexpr uint32_t kTaskType = 5;
constexpr uint8_t kTaskAbortTask = 1;
constexpr uint8_t kTaskAbortTaskSet = 2;
constexpr uint8_t kTaskTargetReset = 3;
constexpr uint8_t kTaskResetBus = 4;
constexpr uint8_t kTaskLunReset = 5;

uint32_t SharedU32(uint8_t* shared, uint32_t offset)
{
    return __atomic_load_n(reinterpret_cast<volatile uint32_t*>(shared + offset), __ATOMIC_ACQUIRE);
}

// Walks an MPI scatter-gather list from guest address `at`, following
// chain elements; each call gives the next simple element's region.
class SgeWalker {
public:
    SgeWalker(const GuestMemoryAccess& memory, uint64_t at) : m_memory(memory), m_at(at) {}

    bool Next(uint64_t* address, uint32_t* length)
    {
        while (!m_done && m_steps++ < kSgeWalkLimit) {
            uint32_t words[3];
            if (!m_memory.read(m_at, words, 4)) {
                m_failed = true;
                break;
            }
            const uint8_t flags = uint8_t(words[0] >> 24);
            const bool wide = flags & kSgeAddress64;
            if (!m_memory.read(m_at + 4, &words[1], wide ? 8 : 4)) {
                m_failed = true;
                break;
            }
            const uint64_t base = wide ? (uint64_t(words[2]) << 32 | words[1]) : words[1];
            const uint8_t type = flags & kSgeTypeMask;
            if (type == kSgeChain) {
                // The chain's segment holds the next elements.
                m_at = base;
                continue;
            }
            if (type != kSgeSimple) {
                m_failed = true;
                break;
            }
            m_at += wide ? 12 : 8;
            if (flags & kSgeEndOfList)
                m_done = true;
            *address = base;
            *length = words[0] & 0xFFFFFF;
            return true;
        }
        m_done = true;
        return false;
    }

    bool Failed() const { return m_failed; }

private:
    const GuestMemoryAccess& m_memory;
    uint64_t m_at;
    uint32_t m_steps = 0;
    bool m_done = false;
    bool m_failed = false;
};

// Moves `bytes` between guest memory and the regions the walker gives: into
// guest memory when `toGuest`, else from it (the vector is cut to what
// was read). False when guest memory refused a region.
bool MoveThroughSgl(SgeWalker& walker, const GuestMemoryAccess& memory, std::vector<uint8_t>* bytes, bool toGuest)
{
    size_t done = 0;
    uint64_t at = 0;
    uint32_t length = 0;
    while (done < bytes->size() && walker.Next(&at, &length)) {
        const uint32_t n = uint32_t(std::min<size_t>(length, bytes->size() - done));
        if (!(toGuest ? memory.write(at, bytes->data() + done, n) : memory.read(at, bytes->data() + done, n)))
            return false;
        done += n;
    }
    if (!toGuest)
        bytes->resize(done);
    return !walker.Failed();
}

} // namespace

void DiskWorker::DescribeLsi(uint8_t* asyncArea)
{
    uint8_t* shared = asyncArea + Mon::LSI_SHARED_OFFSET;
    m_scsi->lsiShared = shared;
    uint64_t present = 0;
    for (uint32_t t = 0; t < kScsiTargets; t++)
        present |= m_scsi->present[t] ? 1ull << t : 0;
    std::memcpy(shared + Mon::LSI_SH_PRESENT, &present, sizeof present);
    const uint32_t model = Mon::LSI_MODEL_PARALLEL, ports = 1;
    std::memcpy(shared + Mon::LSI_SH_MODEL, &model, sizeof model);
    std::memcpy(shared + Mon::LSI_SH_PORT, &ports, sizeof ports);
    m_scsi->lsiPages = std::make_unique<LsiConfigPages>(Mon::LSI_DEVICE_PARALLEL, true, uint16_t(present));
}

void DiskWorker::AttachLsiBuffers(Mon::LsiIocFifos* fifos, Mon::LsiTargetRings* const* rings)
{
    m_scsi->fifos = fifos;
    for (uint32_t t = 0; t < kScsiTargets; t++)
        m_scsi->rings[t] = rings[t];
}

bool DiskWorker::ServeLsi()
{
    ScsiBus& bus = *m_scsi;
    if (!bus.fifos)
        return false;
    bool served = false;
    for (bool more = true; more;) {
        more = false;
        for (uint32_t t = 0; t < kScsiTargets; t++) {
            Mon::LsiTargetRings* rings = bus.rings[t];
            std::vector<LsiHanded> handed;
            for (uint32_t request = 0; rings && Mon::ByteRingRead(&rings->Requests, &request, 4) == 4;) {
                uint32_t frame = 0;
                if (Mon::ByteRingRead(&rings->ReplyFrames, &frame, 4) != 4)
                    frame = 0;
                handed.push_back({request, frame});
            }
            if (handed.empty())
                continue;
            LsiServeTarget(t, handed);
            served = more = true;
        }
    }
    if (served)
        __atomic_store_n(reinterpret_cast<volatile uint32_t*>(bus.lsiShared + Mon::LSI_SH_REPLY_PENDING), 1u,
                         __ATOMIC_SEQ_CST);
    return served;
}

// The requests a target's ring held, in order. A task-management request
// among them terminates the earlier SCSI I/O it names (by its task type)
// before they are performed: each gets its own reply, terminated, and the
// task-management reply counts them.
void DiskWorker::LsiServeTarget(uint32_t target, std::vector<LsiHanded>& handed)
{
    const uint64_t high = uint64_t(SharedU32(m_scsi->lsiShared, Mon::LSI_SH_MFA_HIGH)) << 32;
    std::vector<std::array<uint8_t, Mon::LSI_REQUEST_BYTES>> frames(handed.size());
    for (size_t k = 0; k < handed.size(); k++) {
        std::array<uint8_t, Mon::LSI_REQUEST_BYTES>& h = frames[k];
        if (!m_memory.read(high | handed[k].request, h.data(), uint32_t(h.size())))
            h.fill(0xFF);
        if (h[3] != Mon::MPI_FUNCTION_SCSI_TASK_MGMT)
            continue;
        const uint8_t type = h[kTaskType];
        for (size_t j = 0; j < k; j++) {
            const std::array<uint8_t, Mon::LSI_REQUEST_BYTES>& io = frames[j];
            if (io[3] != Mon::MPI_FUNCTION_SCSI_IO_REQUEST || handed[j].terminated)
                continue;
            const bool named = type == kTaskResetBus ||
                               (io[0] == h[0] && (type == kTaskAbortTaskSet || type == kTaskTargetReset ||
                                                  (type == kTaskLunReset && io[13] == h[13]) ||
                                                  (type == kTaskAbortTask && Get32(&io[8]) == Get32(&h[48]))));
            if (named) {
                handed[j].terminated = true;
                handed[k].terminations++;
            }
        }
    }
    for (const LsiHanded& r : handed) {
        if (r.terminated)
            LsiTerminate(r.request, r.frame);
        else
            LsiRequest(target, r.request, r.frame, r.terminations);
    }
}

// A SCSI I/O that a task-management request ended before it began.
void DiskWorker::LsiTerminate(uint32_t request, uint32_t frame)
{
    ScsiBus& bus = *m_scsi;
    const uint64_t high = uint64_t(SharedU32(bus.lsiShared, Mon::LSI_SH_MFA_HIGH)) << 32;
    uint8_t h[12] = {}, reply[kScsiIoReplyBytes] = {};
    if (!frame || !m_memory.read(high | request, h, sizeof h))
        return;
    std::memcpy(reply, h, 12);
    reply[2] = kScsiIoReplyBytes / 4;
    reply[7] = 0;
    reply[13] = kScsiStateTerminated | kScsiStateNoStatus;
    Put16(reply + 14, Mon::MPI_IOCSTATUS_SCSI_TASK_TERMINATED);
    if (!m_memory.write(high | frame, reply, sizeof reply))
        return;
    const uint32_t descriptor = frame >> 1 | Mon::MPI_ADDRESS_REPLY;
    if (Mon::ByteRingWrite(&bus.fifos->ReplyPost, &descriptor, 4) != 4)
        std::fprintf(stderr, "monhost: the LSI reply FIFO is full; a reply is lost\n");
}

// A CONFIG request at `address` (its first bytes in `h`): the page moves
// through its page buffer element; the reply carries the action, the
// extended page fields and the page's header.
void DiskWorker::LsiConfig(const uint8_t* h, uint64_t address, uint8_t* reply)
{
    ScsiBus& bus = *m_scsi;
    std::memcpy(reply, h, 8);
    reply[2] = kConfigReplyBytes / 4;
    std::memcpy(reply + kConfigHeader, h + kConfigHeader, 4);
    const uint8_t action = h[0], pageLength = h[kConfigHeader + 1], number = h[kConfigHeader + 2];
    const uint8_t type = h[kConfigHeader + 3];
    std::vector<uint8_t> written;
    if (LsiConfigPages::Writes(action)) {
        written.resize(4u * pageLength);
        SgeWalker walker(m_memory, address + kConfigSge);
        if (!MoveThroughSgl(walker, m_memory, &written, false)) {
            Put16(reply + 14, Mon::MPI_IOCSTATUS_INVALID_SGL);
            return;
        }
    }
    const LsiConfigAnswer a = bus.lsiPages->Serve(action, type, number, Get32(h + kConfigAddress), written);
    if (a.status != Mon::MPI_IOCSTATUS_CONFIG_INVALID_TYPE && a.status != Mon::MPI_IOCSTATUS_CONFIG_INVALID_PAGE)
        std::memcpy(reply + kConfigHeader, a.header, 4);
    Put16(reply + 14, a.status);
    if (!a.status && !a.data.empty()) {
        std::vector<uint8_t> page = a.data;
        SgeWalker walker(m_memory, address + kConfigSge);
        if (!MoveThroughSgl(walker, m_memory, &page, true))
            Put16(reply + 14, Mon::MPI_IOCSTATUS_INVALID_SGL);
    }
}

void DiskWorker::LsiRequest(uint32_t, uint32_t request, uint32_t frame, uint32_t terminations)
{
    ScsiBus& bus = *m_scsi;
    const uint64_t high = uint64_t(SharedU32(bus.lsiShared, Mon::LSI_SH_MFA_HIGH)) << 32;
    const uint64_t address = high | request;
    auto post = [&](uint32_t descriptor) {
        if (Mon::ByteRingWrite(&bus.fifos->ReplyPost, &descriptor, 4) != 4)
            std::fprintf(stderr, "monhost: the LSI reply FIFO is full; a reply is lost\n");
    };
    // An address reply through the frame handed with the request.
    auto addressReply = [&](const uint8_t* reply, uint32_t bytes) {
        if (!frame || !m_memory.write(high | frame, reply, bytes))
            return;
        post(frame >> 1 | Mon::MPI_ADDRESS_REPLY);
    };
    uint8_t h[kScsiIoHeader] = {};
    uint8_t reply[kScsiIoReplyBytes] = {};
    if (!m_memory.read(address, h, sizeof h)) {
        // The monitor read it; the guest cannot take it away in between.
        return;
    }
    std::memcpy(reply + 8, h + 8, 4);
    reply[3] = h[3];
    switch (h[3]) {
    case Mon::MPI_FUNCTION_SCSI_IO_REQUEST:
        break;
    case Mon::MPI_FUNCTION_SCSI_TASK_MGMT:
        // Every request before it on the target is done or was ended.
        std::memcpy(reply, h, kTaskReplyBytes);
        reply[2] = kTaskReplyBytes / 4;
        reply[4] = 0;
        std::memset(reply + 12, 0, kTaskReplyBytes - 12);
        std::memcpy(reply + 8, h + 8, 4);
        Put32(reply + 20, terminations);
        addressReply(reply, kTaskReplyBytes);
        return;
    case Mon::MPI_FUNCTION_CONFIG:
        LsiConfig(h, address, reply);
        addressReply(reply, kConfigReplyBytes);
        return;
    default:
        reply[2] = kErrorReplyBytes / 4;
        Put16(reply + 14, Mon::MPI_IOCSTATUS_INVALID_FUNCTION);
        addressReply(reply, kErrorReplyBytes);
        return;
    }
    // SCSI I/O: its reply names the target and the CDB.
    std::memcpy(reply, h, 8);
    reply[2] = kScsiIoReplyBytes / 4;
    reply[7] = 0;
    const uint32_t id = h[0], lun = h[13], cdbLength = std::min<uint32_t>(h[4], 16);
    const uint32_t dataLength = Get32(h + 40);
    if (h[1] != 0 || id >= kScsiTargets || !bus.present[id]) {
        reply[13] = kScsiStateNoStatus;
        Put16(reply + 14, Mon::MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE);
        addressReply(reply, kScsiIoReplyBytes);
        return;
    }
    ScsiTarget& target = bus.targets[id];
    ScsiReply r;
    ScsiMoveResult moved;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        r = ScsiExecute(&target, h + 24, cdbLength, lun);
    }
    if (r.good) {
        SgeWalker walker(m_memory, address + kScsiIoHeader);
        moved = ScsiMove(&target, r, dataLength,
                         [&](uint64_t* at, uint32_t* length) { return walker.Next(at, length); }, m_memory);
        if (walker.Failed() && moved.moved < std::min<uint64_t>(r.length, dataLength)) {
            std::lock_guard<std::mutex> g(m_mutex);
            target.sense = {CD_SENSE_ABORTED_COMMAND, 0, 0};
            target.cd.sense = target.sense;
            moved.good = false;
        }
    }
    const bool good = r.good && moved.good;
    if (good && moved.moved == dataLength) {
        // Success in full: the context reply; the frame goes back to the
        // free ones, as the IOC uses frames only for address replies.
        post(Get32(h + 8));
        if (frame && Mon::ByteRingWrite(&bus.fifos->ReplyFree, &frame, 4) != 4)
            std::fprintf(stderr, "monhost: the LSI free frame FIFO is full\n");
        return;
    }
    Put32(reply + 20, uint32_t(moved.moved));
    if (good) {
        Put16(reply + 14, Mon::MPI_IOCSTATUS_SCSI_DATA_UNDERRUN);
    } else {
        reply[12] = kScsiCheckCondition;
        std::vector<uint8_t> sense;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            sense = ScsiTakeSense(&target);
        }
        const uint32_t senseBytes = std::min<uint32_t>(h[5], uint32_t(sense.size()));
        const uint64_t senseAddress = uint64_t(SharedU32(bus.lsiShared, Mon::LSI_SH_SENSE_HIGH)) << 32 | Get32(h + 44);
        if (senseBytes && m_memory.write(senseAddress, sense.data(), senseBytes)) {
            reply[13] = kScsiStateAutosense;
            Put32(reply + 24, senseBytes);
        }
    }
    addressReply(reply, kScsiIoReplyBytes);
}

} // namespace Host
