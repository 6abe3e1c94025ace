// The LSI MPT controller's configuration pages, as a parallel SCSI IOC
// keeps them: manufacturing, I/O unit and IOC pages, the SCSI port's pages
// and each target's SCSI device pages. A CONFIG request's action is
// answered here: the page's header, its current, default or NVRAM copy,
// or a write of a changeable page's current or NVRAM copy. Pure: the
// front end moves the page bytes through the request's scatter list.
#pragma once

#include <cstdint>
#include <vector>

#include "Emulation/Scsi/LsiState.h"

namespace Host {

// CONFIG actions.
constexpr uint8_t kMpiConfigPageHeader = 0;
constexpr uint8_t kMpiConfigReadCurrent = 1;
constexpr uint8_t kMpiConfigWriteCurrent = 2;
constexpr uint8_t kMpiConfigPageDefault = 3;
constexpr uint8_t kMpiConfigWriteNvram = 4;
constexpr uint8_t kMpiConfigReadDefault = 5;
constexpr uint8_t kMpiConfigReadNvram = 6;

// Page types (low nibble of the header's type byte; the high nibble holds
// the page's attribute).
constexpr uint8_t kMpiPageIoUnit = 0x00;
constexpr uint8_t kMpiPageIoc = 0x01;
constexpr uint8_t kMpiPageScsiPort = 0x03;
constexpr uint8_t kMpiPageScsiDevice = 0x04;
constexpr uint8_t kMpiPageManufacturing = 0x09;
constexpr uint8_t kMpiPageTypeMask = 0x0F;
constexpr uint8_t kMpiPageAttrChangeable = 0x10;

// SCSI port page 0's capabilities and the parameters a target negotiates
// within them (the same bit layout in SCSI device pages 0 and 1).
constexpr uint32_t kSpiCapabilities = 0x207F0807;   // wide, offset 127, period factor 8, IU, DT, QAS
constexpr uint32_t kSpiParamsWide = 0x20000000;
constexpr uint32_t kSpiParamsPeriodMask = 0x0000FF00;
constexpr uint32_t kSpiParamsOffsetMask = 0x00FF0000;
constexpr uint32_t kSpiParamsFlagsMask = 0x00000007;

struct LsiConfigAnswer {
    uint16_t status = Mon::MPI_IOCSTATUS_SUCCESS;
    uint8_t header[4] = {};         // the page's header (for any status but an unknown page)
    std::vector<uint8_t> data;      // the page, header first, to the guest
};

class LsiConfigPages {
public:
    // The pages of an IOC with PCI device id `device`; a parallel SCSI IOC
    // also has its port's pages and a device's pages for each of the 16
    // target ids, of which `present` (bit t) are there. The current and
    // NVRAM copies start at the defaults.
    LsiConfigPages(uint16_t device, bool parallel, uint16_t present);

    // True when the action carries page data from the guest.
    static bool Writes(uint8_t action)
    {
        return action == kMpiConfigWriteCurrent || action == kMpiConfigWriteNvram;
    }

    // A CONFIG request: its action, the page type and number of its header,
    // the page address, and for a write the page bytes the guest sent
    // (header first; bytes past the page are ignored, a shorter write
    // changes only the bytes it holds).
    LsiConfigAnswer Serve(uint8_t action, uint8_t type, uint8_t number, uint32_t address,
                          const std::vector<uint8_t>& written);

private:
    struct Page {
        uint8_t type;               // with its attribute
        uint8_t number;
        uint32_t address;           // the page address it answers (a target's pages: its id)
        std::vector<uint8_t> defaults, current, nvram;
    };
    void Add(uint8_t type, uint8_t number, uint8_t version, uint32_t address, std::vector<uint8_t> body);
    Page* Find(uint8_t type, uint8_t number, uint32_t address);
    // A present target's negotiated parameters: what its device page 1
    // requests, within the port's capabilities; an absent one stays
    // asynchronous and narrow.
    void Negotiate(uint32_t target);

    std::vector<Page> m_pages;
    uint16_t m_present;
};

} // namespace Host
