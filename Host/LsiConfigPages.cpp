#include "LsiConfigPages.h"

#include <algorithm>
#include <cstring>

#include "LeBytes.h"

namespace Host {

namespace {

constexpr uint32_t kTargets = 16;
constexpr uint8_t kInitiatorId = 7;
constexpr uint8_t kMaxSep = 16;
constexpr uint16_t kLsiVendor = 0x1000;
constexpr uint32_t kStorageClass = 0x010000;
// SCSI port page 2: the initiator's id in PortSettings, and every target
// scanned with disconnects and tagged queueing.
constexpr uint16_t kDeviceFlagsDefault = 0x000F;
constexpr uint8_t kSyncFactorFast = 0x08;
// SCSI port page 0's PhysicalInterface: low-voltage differential.
constexpr uint32_t kSignalLvd = 0x3;
// A device page's address: the target id in bits 0-7, the bus in 8-15.
constexpr uint32_t kDeviceAddressMask = 0xFFFF;

void PutText(std::vector<uint8_t>& b, size_t at, const char* text) { std::memcpy(&b[at], text, std::strlen(text)); }

} // namespace

LsiConfigPages::LsiConfigPages(uint16_t device, bool parallel, uint16_t present) : m_present(present)
{
    constexpr uint8_t rw = kMpiPageAttrChangeable;
    // Bodies are the bytes after the header, offsets below from the body.
    std::vector<uint8_t> b(72);
    PutText(b, 0, "LSI53C1030");
    PutText(b, 16, "C0");
    PutText(b, 24, "monhost SCSI");
    Add(kMpiPageManufacturing, 0, 0, 0, b);
    Add(kMpiPageManufacturing, 1, 0, 0, std::vector<uint8_t>(256));    // VPD
    for (uint8_t n : {2, 3}) {
        b.assign(8, 0);
        Put16(&b[0], device);
        Add(kMpiPageManufacturing, n, 0, 0, b);
    }

    b.assign(8, 0);
    Put32(&b[0], 0x4C534900);
    Put32(&b[4], device);
    Add(kMpiPageIoUnit, 0, 0, 0, b);                                    // unique value
    Add(kMpiPageIoUnit | rw, 1, 2, 0, std::vector<uint8_t>(4));         // flags
    b.assign(24, 0);
    b[9] = 0x0F << 3;                                                   // adapter order: 00:0F.0 first
    Add(kMpiPageIoUnit | rw, 2, 2, 0, b);

    b.assign(24, 0);
    Put16(&b[8], kLsiVendor);
    Put16(&b[10], device);
    Put32(&b[16], kStorageClass);
    Add(kMpiPageIoc, 0, 1, 0, b);
    b.assign(12, 0);
    b[9] = 0xFF;                                                        // no slot number
    Add(kMpiPageIoc | rw, 1, 3, 0, b);                                  // reply coalescing off
    Add(kMpiPageIoc, 2, 4, 0, std::vector<uint8_t>(8));                 // no RAID volumes
    Add(kMpiPageIoc, 3, 0, 0, std::vector<uint8_t>(4));                 // no physical disks
    b.assign(4 + 4 * kMaxSep, 0);
    b[1] = kMaxSep;
    Add(kMpiPageIoc | rw, 4, 0, 0, b);                                  // enclosure processors

    if (!parallel)
        return;
    b.assign(8, 0);
    Put32(&b[0], kSpiCapabilities);
    Put32(&b[4], kSignalLvd);
    Add(kMpiPageScsiPort, 0, 2, 0, b);
    b.assign(8, 0);
    Put32(&b[0], uint32_t(1) << (16 + kInitiatorId) | kInitiatorId);    // responds to its own id
    Add(kMpiPageScsiPort | rw, 1, 3, 0, b);
    b.assign(8 + 4 * kTargets, 0);
    Put32(&b[4], kInitiatorId);
    for (uint32_t t = 0; t < kTargets; t++) {
        b[8 + 4 * t + 1] = kSyncFactorFast;
        Put16(&b[8 + 4 * t + 2], kDeviceFlagsDefault);
    }
    Add(kMpiPageScsiPort | rw, 2, 2, 0, b);
    for (uint32_t t = 0; t < kTargets; t++) {
        Add(kMpiPageScsiDevice, 0, 4, t, std::vector<uint8_t>(8));
        Add(kMpiPageScsiDevice | rw, 1, 5, t, std::vector<uint8_t>(12));
        Add(kMpiPageScsiDevice | rw, 2, 1, t, std::vector<uint8_t>(12));
        Add(kMpiPageScsiDevice, 3, 0, t, std::vector<uint8_t>(8));
    }
}

void LsiConfigPages::Add(uint8_t type, uint8_t number, uint8_t version, uint32_t address, std::vector<uint8_t> body)
{
    Page p{type, number, address, {}, {}, {}};
    p.defaults = {version, uint8_t((body.size() + 4) / 4), number, type};
    p.defaults.insert(p.defaults.end(), body.begin(), body.end());
    p.current = p.nvram = p.defaults;
    m_pages.push_back(std::move(p));
}

LsiConfigPages::Page* LsiConfigPages::Find(uint8_t type, uint8_t number, uint32_t address)
{
    // Only the SCSI port and device pages are addressed; the port is 0.
    if (type != kMpiPageScsiPort && type != kMpiPageScsiDevice)
        address = 0;
    else if (type == kMpiPageScsiDevice)
        address &= kDeviceAddressMask;
    for (Page& p : m_pages)
        if ((p.type & kMpiPageTypeMask) == type && p.number == number && p.address == address)
            return &p;
    return nullptr;
}

void LsiConfigPages::Negotiate(uint32_t target)
{
    Page* requested = Find(kMpiPageScsiDevice, 1, target);
    Page* negotiated = Find(kMpiPageScsiDevice, 0, target);
    if (!requested || !negotiated)
        return;
    uint32_t r = Get32(&requested->current[4]), n = 0;
    const uint32_t offset = std::min(r & kSpiParamsOffsetMask, kSpiCapabilities & kSpiParamsOffsetMask);
    if ((m_present >> target & 1) && offset) {
        const uint32_t period = std::max(r & kSpiParamsPeriodMask, kSpiCapabilities & kSpiParamsPeriodMask);
        n = offset | period | (r & kSpiCapabilities & kSpiParamsFlagsMask);
    }
    if (m_present >> target & 1)
        n |= r & kSpiCapabilities & kSpiParamsWide;
    Put32(&negotiated->current[4], n);
}

LsiConfigAnswer LsiConfigPages::Serve(uint8_t action, uint8_t type, uint8_t number, uint32_t address,
                                      const std::vector<uint8_t>& written)
{
    LsiConfigAnswer a;
    type &= kMpiPageTypeMask;
    const bool known = type == kMpiPageIoUnit || type == kMpiPageIoc || type == kMpiPageManufacturing ||
                       (Find(kMpiPageScsiPort, 0, 0) && (type == kMpiPageScsiPort || type == kMpiPageScsiDevice));
    if (!known) {
        a.status = Mon::MPI_IOCSTATUS_CONFIG_INVALID_TYPE;
        return a;
    }
    Page* p = Find(type, number, address);
    if (!p) {
        a.status = Mon::MPI_IOCSTATUS_CONFIG_INVALID_PAGE;
        return a;
    }
    std::memcpy(a.header, p->current.data(), 4);
    const bool changeable = p->type & kMpiPageAttrChangeable;
    // A write keeps the page's header; bytes past the page are dropped.
    auto store = [&](std::vector<uint8_t>& copy) {
        if (written.size() > 4)
            std::copy(written.begin() + 4, written.begin() + std::min(written.size(), copy.size()), copy.begin() + 4);
    };
    switch (action) {
    case kMpiConfigPageHeader:
        break;
    case kMpiConfigReadCurrent:
        a.data = p->current;
        break;
    case kMpiConfigReadDefault:
        a.data = p->defaults;
        break;
    case kMpiConfigReadNvram:
        a.data = p->nvram;
        break;
    case kMpiConfigWriteCurrent:
    case kMpiConfigWriteNvram:
        if (!changeable) {
            a.status = Mon::MPI_IOCSTATUS_CONFIG_INVALID_ACTION;
            break;
        }
        store(action == kMpiConfigWriteCurrent ? p->current : p->nvram);
        break;
    case kMpiConfigPageDefault:
        p->current = p->defaults;
        break;
    default:
        a.status = Mon::MPI_IOCSTATUS_CONFIG_INVALID_ACTION;
        break;
    }
    if (type == kMpiPageScsiDevice && number == 1 && !a.status &&
        (action == kMpiConfigWriteCurrent || action == kMpiConfigPageDefault))
        Negotiate(p->address);
    return a;
}

} // namespace Host
