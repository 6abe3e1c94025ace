// The disk worker's BusLogic front end: after a start-mailbox command the
// outgoing mailboxes in guest memory are taken from the outgoing index on,
// their CCBs performed by the SCSI target, and the results put into the
// incoming mailboxes from the incoming index on; both indices live in the
// adapter's shared area.
#include "DiskWorker.h"

#include <algorithm>
#include <cstring>

#include "Emulation/Scsi/BusLogicState.h"
#include "LeBytes.h"
#include "ScsiBus.h"

namespace Host {

namespace {

constexpr uint32_t kCcbBytes = 40;
constexpr uint32_t kMailboxBytes = 8;
// Outgoing action codes and incoming completion codes.
constexpr uint8_t kActionFree = 0;
constexpr uint8_t kActionStart = 1;
constexpr uint8_t kActionAbort = 2;
constexpr uint8_t kCompletedOk = 1;
constexpr uint8_t kAbortNotFound = 3;
constexpr uint8_t kCompletedError = 4;
// Host adapter status.
constexpr uint8_t kSelectionTimeout = 0x11;
constexpr uint8_t kInvalidCcb = 0x16;
// CCB opcodes.
constexpr uint8_t kCcbInitiator = 0x00;
constexpr uint8_t kCcbScatterGather = 0x02;
constexpr uint8_t kCcbResidual = 0x03;
constexpr uint8_t kCcbScatterGatherResidual = 0x04;
constexpr uint8_t kCcbBusDeviceReset = 0x81;
constexpr uint32_t kSegmentLimit = 8192;
constexpr uint32_t kDefaultSenseBytes = 14;

volatile uint32_t* Word(uint8_t* area, uint32_t offset) { return reinterpret_cast<volatile uint32_t*>(area + offset); }

} // namespace

void DiskWorker::AttachBusLogic(uint8_t* asyncArea)
{
    uint8_t* area = asyncArea + Mon::BUSLOGIC_SHARED_OFFSET;
    m_scsi->busLogic = area;
    for (uint32_t t = 0; t < kScsiTargets; t++)
        area[Mon::BL_SH_INSTALLED + t] = m_scsi->present[t] ? 1 : 0;
}

bool DiskWorker::ServeBusLogic()
{
    uint8_t* area = m_scsi->busLogic;
    const uint32_t count = area[Mon::BL_SH_MAILBOX_COUNT];
    if (!count)
        return false;
    const uint64_t outBase = __atomic_load_n(Word(area, Mon::BL_SH_OUT_BASE), __ATOMIC_ACQUIRE);
    const uint64_t inBase = __atomic_load_n(Word(area, Mon::BL_SH_IN_BASE), __ATOMIC_ACQUIRE);
    bool served = false;
    for (uint32_t pass = 0; pass < count; pass++) {
        uint32_t out = __atomic_load_n(Word(area, Mon::BL_SH_OUT_INDEX), __ATOMIC_ACQUIRE) % count;
        uint32_t in = __atomic_load_n(Word(area, Mon::BL_SH_IN_INDEX), __ATOMIC_ACQUIRE) % count;
        uint8_t outgoing[kMailboxBytes], incoming[kMailboxBytes];
        if (!m_memory.read(outBase + uint64_t(kMailboxBytes) * out, outgoing, sizeof outgoing) ||
            outgoing[7] == kActionFree)
            break;
        // A full incoming ring: the guest has not taken the last results.
        if (!m_memory.read(inBase + uint64_t(kMailboxBytes) * in, incoming, sizeof incoming) || incoming[7] != 0)
            break;
        const uint8_t action = outgoing[7];
        outgoing[7] = kActionFree;
        m_memory.write(outBase + uint64_t(kMailboxBytes) * out + 7, &outgoing[7], 1);
        __atomic_store_n(Word(area, Mon::BL_SH_OUT_INDEX), (out + 1) % count, __ATOMIC_RELEASE);
        const uint32_t ccb = Get32(outgoing);
        uint8_t status[3] = {0, 0, kAbortNotFound};   // adapter status, device status, completion
        if (action == kActionStart)
            BusLogicMailbox(ccb);
        if (action == kActionStart) {
            uint8_t s[2] = {};
            m_memory.read(uint64_t(ccb) + 14, s, sizeof s);
            status[0] = s[0];
            status[1] = s[1];
            status[2] = s[0] || s[1] ? kCompletedError : kCompletedOk;
        } else if (action != kActionAbort) {
            status[0] = kInvalidCcb;
            status[2] = kCompletedError;
        }
        const uint8_t result[kMailboxBytes] = {uint8_t(ccb), uint8_t(ccb >> 8), uint8_t(ccb >> 16), uint8_t(ccb >> 24),
                                               status[0], status[1], 0, status[2]};
        m_memory.write(inBase + uint64_t(kMailboxBytes) * in, result, sizeof result);
        __atomic_store_n(Word(area, Mon::BL_SH_IN_INDEX), (in + 1) % count, __ATOMIC_RELEASE);
        served = true;
    }
    return served;
}

// Performs the CCB at `address`; its adapter and device status bytes tell
// the outcome.
void DiskWorker::BusLogicMailbox(uint32_t address)
{
    uint8_t ccb[kCcbBytes];
    if (!m_memory.read(address, ccb, sizeof ccb))
        return;
    uint8_t status[2] = {0, 0};
    const uint8_t opcode = ccb[0];
    const uint32_t id = ccb[16], lun = ccb[17] & 0x1F;
    const uint32_t dataLength = Get32(ccb + 4), dataPointer = Get32(ccb + 8);
    ScsiBus& bus = *m_scsi;
    if (opcode == kCcbBusDeviceReset) {
        // Nothing is in flight on a target between mailboxes.
    } else if (opcode != kCcbInitiator && opcode != kCcbScatterGather && opcode != kCcbResidual &&
               opcode != kCcbScatterGatherResidual) {
        status[0] = kInvalidCcb;
    } else if (id >= kScsiTargets || !bus.present[id]) {
        status[0] = kSelectionTimeout;
    } else {
        ScsiTarget& target = bus.targets[id];
        ScsiReply r;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            r = ScsiExecute(&target, ccb + 18, std::min<uint32_t>(ccb[2], 12), lun);
        }
        ScsiMoveResult moved;
        const bool gather = opcode == kCcbScatterGather || opcode == kCcbScatterGatherResidual;
        uint32_t segment = 0;
        bool single = true;
        uint64_t limit = gather ? ~0ull : dataLength;
        if (r.good)
            moved = ScsiMove(&target, r, limit,
                             [&](uint64_t* at, uint32_t* length) {
                                 if (!gather) {
                                     if (!single)
                                         return false;
                                     single = false;
                                     *at = dataPointer;
                                     *length = dataLength;
                                     return true;
                                 }
                                 if (segment >= dataLength / 8 || segment >= kSegmentLimit)
                                     return false;
                                 uint32_t s[2];
                                 if (!m_memory.read(uint64_t(dataPointer) + 8ull * segment++, s, sizeof s))
                                     return false;
                                 *length = s[0];
                                 *at = s[1];
                                 return true;
                             },
                             m_memory);
        if (!r.good || !moved.good) {
            status[1] = kScsiCheckCondition;
            std::vector<uint8_t> sense;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                sense = ScsiTakeSense(&target);
            }
            const uint32_t asked = ccb[3] == 0 ? kDefaultSenseBytes : ccb[3] == 1 ? 0 : ccb[3];
            const uint32_t n = std::min<uint32_t>(asked, uint32_t(sense.size()));
            if (n)
                m_memory.write(Get32(ccb + 36), sense.data(), n);
        }
        if (opcode == kCcbResidual || opcode == kCcbScatterGatherResidual) {
            const uint32_t residual = uint32_t(r.length > moved.moved ? std::min<uint64_t>(r.length, gather ? r.length : dataLength) - moved.moved : 0);
            m_memory.write(uint64_t(address) + 4, &residual, sizeof residual);
        }
    }
    m_memory.write(uint64_t(address) + 14, status, sizeof status);
}

} // namespace Host
