// The multimedia command set of the host's optical drive: what a packet the
// guest sent means for an ISO image of 2048-byte sectors, with the drive's
// sense data, its medium (present, changed, ejected, locked) and the unit
// attention that follows a change. Pure: the disk worker moves the reply
// between the image, the data buffer and guest memory.
#pragma once

#include <cstdint>
#include <vector>

namespace Host {

constexpr uint32_t kCdSector = 2048;

// Sense keys and additional sense codes the drive reports.
enum CdSenseKey : uint8_t {
    CD_SENSE_NONE = 0x0,
    CD_SENSE_NOT_READY = 0x2,
    CD_SENSE_ILLEGAL_REQUEST = 0x5,
    CD_SENSE_UNIT_ATTENTION = 0x6,
    CD_SENSE_DATA_PROTECT = 0x7,
    CD_SENSE_ABORTED_COMMAND = 0xB,
};

struct CdSense {
    uint8_t key = CD_SENSE_NONE;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};

// The drive's state between packets.
struct CdDrive {
    bool present = false;       // a medium is in the drive
    uint64_t sectors = 0;       // of the medium
    bool unitAttention = false; // the medium changed since the last packet
    bool newMedium = false;     // for the next media event
    bool locked = false;        // the guest prevents removal
    CdSense sense;              // of the last packet that failed
};

// What a packet asks the worker to do.
struct CdReply {
    bool good = true;           // false: CHECK CONDITION, drive.sense tells why
    bool toGuest = false;       // data moves to the guest
    bool fromGuest = false;     // the packet takes data from the guest
    // Data to the guest: the bytes below, or `length` bytes of the image
    // from `imageOffset` when fromImage is set.
    std::vector<uint8_t> bytes;
    bool fromImage = false;
    uint64_t imageOffset = 0;
    uint64_t length = 0;
    // The guest wants to take the medium out (START STOP UNIT with LoEj).
    bool eject = false;
};

// Executes one 12-byte packet against the drive.
CdReply CdExecute(const uint8_t* packet, CdDrive* drive);

// The ATA error register for a failed packet: the sense key in the high
// nibble, ABRT for a refused command.
uint8_t CdErrorRegister(const CdSense& sense);

} // namespace Host
