// The disk images the command line names, opened before the monitor
// starts and handed to the disk worker once the application runs: the hard
// disks on the first IDE positions, the optical drive's ISO and floppy A.
#pragma once

#include <cstdint>
#include <string>

#include "DiskWorker.h"
#include "Options.h"

namespace Host {

class Application;

struct OpenedImages {
    DiskImage ide[DiskWorker::kIdeUnits];
    DiskKind kind[DiskWorker::kIdeUnits] = {};
    bool present[DiskWorker::kIdeUnits] = {};
    DiskImage floppy;
    // The AHCI controller's ports.
    DiskImage ahci[DiskWorker::kAhciPorts];
    DiskKind ahciKind[DiskWorker::kAhciPorts] = {};
    bool ahciPresent[DiskWorker::kAhciPorts] = {};
    // The SCSI controller's targets 0-6, and which controller it is.
    DiskImage scsi[kScsiDevices];
    DiskKind scsiKind[kScsiDevices] = {};
    bool scsiPresent[kScsiDevices] = {};
    bool scsiLsi = false;
    bool attached = false;

    OpenedImages() = default;
    OpenedImages(const OpenedImages&) = delete;
    OpenedImages& operator=(const OpenedImages&) = delete;
    // Closes what was not handed over.
    ~OpenedImages();

    // Bit n: IDE device n is present.
    uint32_t IdeMask() const;
    // Bit p: AHCI port p has a drive.
    uint32_t AhciMask() const;
    // Bit t: SCSI target t has a drive.
    uint32_t ScsiMask() const;
    // Hands every image to the application's disk worker; false when the
    // monitor has no buffers for them.
    bool Attach(Application& app);
};

// Opens every image of the options; false with a one-line reason.
bool OpenImages(const Options& options, OpenedImages* images, std::string* error);

} // namespace Host
