// The host's SCSI target behind the SCSI host adapters: what a command
// descriptor block means for a disk image of 512-byte blocks (block
// commands) or for an ISO in an optical drive (the multimedia commands of
// CdPackets), with the target's sense data. Pure: the adapter's front end
// moves the data between the image, the reply bytes and guest memory,
// through ScsiMove.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "CdPackets.h"
#include "DiskWorker.h"

namespace Host {

constexpr uint32_t kScsiBlock = 512;

// SCSI status bytes.
constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;

// Fixed-format sense data bytes.
constexpr uint32_t kScsiSenseBytes = 18;

struct ScsiTarget {
    DiskKind kind = DISK_KIND_HARD_DISK;
    const DiskImage* image = nullptr;
    CdDrive cd;             // an optical drive's medium state
    CdSense sense;          // a disk's sense data of the last failed command
};

// What a command asks of the front end.
struct ScsiReply {
    bool good = true;       // false: CHECK CONDITION, ScsiSenseOf tells why
    bool toGuest = false;   // data in: `bytes`, or the image's bytes from imageOffset
    bool toMedium = false;  // data out: `length` bytes into the image at imageOffset
    std::vector<uint8_t> bytes;
    bool fromImage = false;
    uint64_t imageOffset = 0;
    uint64_t length = 0;
    bool flush = false;     // the image's writes are made durable
};

// Makes a target over an opened image.
void ScsiAttach(ScsiTarget* target, DiskKind kind, const DiskImage* image);

// Executes a CDB of `length` bytes (6 to 16) for the logical unit `lun`.
ScsiReply ScsiExecute(ScsiTarget* target, const uint8_t* cdb, uint32_t length, uint32_t lun);

// The fixed-format sense data of the last failure (then cleared, as REQUEST
// SENSE clears it).
std::vector<uint8_t> ScsiTakeSense(ScsiTarget* target);

// Moves a reply's data through a scatter list the front end walks: each
// call of `region` gives the next guest region (address, length), false at
// its end. At most `limit` bytes move; the count moved, or a failure
// recorded as the target's sense (the command then ends in CHECK
// CONDITION). `guest` reads or writes guest memory.
struct ScsiMoveResult {
    bool good = true;
    uint64_t moved = 0;
};
ScsiMoveResult ScsiMove(ScsiTarget* target, const ScsiReply& reply, uint64_t limit,
                        const std::function<bool(uint64_t* address, uint32_t* length)>& region,
                        const GuestMemoryAccess& guest);

} // namespace Host
