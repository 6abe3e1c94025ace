#include "DiskImages.h"

#include "Application.h"

namespace Host {

OpenedImages::~OpenedImages()
{
    if (attached)
        return;
    for (DiskImage& image : ide)
        CloseDiskImage(&image);
    for (DiskImage& image : ahci)
        CloseDiskImage(&image);
    for (DiskImage& image : scsi)
        CloseDiskImage(&image);
    CloseDiskImage(&floppy);
}

uint32_t OpenedImages::IdeMask() const
{
    uint32_t mask = 0;
    for (uint32_t n = 0; n < DiskWorker::kIdeUnits; n++)
        mask |= present[n] ? 1u << n : 0;
    return mask;
}

uint32_t OpenedImages::AhciMask() const
{
    uint32_t mask = 0;
    for (uint32_t p = 0; p < DiskWorker::kAhciPorts; p++)
        mask |= ahciPresent[p] ? 1u << p : 0;
    return mask;
}

uint32_t OpenedImages::ScsiMask() const
{
    uint32_t mask = 0;
    for (uint32_t t = 0; t < kScsiDevices; t++)
        mask |= scsiPresent[t] ? 1u << t : 0;
    return mask;
}

bool OpenedImages::Attach(Application& app)
{
    for (uint32_t t = 0; t < kScsiDevices; t++)
        if (scsiPresent[t] && !app.AttachScsi(t, scsiKind[t], scsi[t]))
            return false;
    if (ScsiMask() && !app.AttachScsiController(scsiLsi))
        return false;
    for (uint32_t p = 0; p < DiskWorker::kAhciPorts; p++)
        if (ahciPresent[p] && !app.AttachAhci(p, ahciKind[p], ahci[p]))
            return false;
    for (uint32_t n = 0; n < DiskWorker::kIdeUnits; n++)
        if (present[n] && !app.AttachIde(n, kind[n], ide[n]))
            return false;
    if (floppy.fd >= 0 && !app.AttachFloppy(floppy))
        return false;
    attached = true;
    return true;
}

bool OpenImages(const Options& options, OpenedImages* images, std::string* error)
{
    for (size_t n = 0; n < options.hardDisks.size() && n < DiskWorker::kIdeUnits; n++) {
        if (!OpenDiskImage(options.hardDisks[n].path, options.hardDisks[n].readOnly, &images->ide[n], error))
            return false;
        images->kind[n] = DISK_KIND_HARD_DISK;
        images->present[n] = true;
    }
    if (!options.cdrom.empty()) {
        const uint32_t n = CdromIdePosition(options);
        if (n >= DiskWorker::kIdeUnits || !OpenDiskImage(options.cdrom, true, &images->ide[n], error)) {
            if (n >= DiskWorker::kIdeUnits)
                *error = "no IDE position is left for the optical drive";
            return false;
        }
        images->kind[n] = DISK_KIND_CDROM;
        images->present[n] = true;
    }
    for (size_t p = 0; p < options.ahciDisks.size() && p < DiskWorker::kAhciPorts; p++) {
        if (!OpenDiskImage(options.ahciDisks[p].path, options.ahciDisks[p].readOnly, &images->ahci[p], error))
            return false;
        images->ahciKind[p] = DISK_KIND_HARD_DISK;
        images->ahciPresent[p] = true;
    }
    if (!options.ahciCdrom.empty()) {
        const uint32_t p = CdromAhciPort(options);
        if (p >= DiskWorker::kAhciPorts || !OpenDiskImage(options.ahciCdrom, true, &images->ahci[p], error)) {
            if (p >= DiskWorker::kAhciPorts)
                *error = "no AHCI port is left for the optical drive";
            return false;
        }
        images->ahciKind[p] = DISK_KIND_CDROM;
        images->ahciPresent[p] = true;
    }
    for (size_t t = 0; t < options.scsiDisks.size() && t < kScsiDevices; t++) {
        if (!OpenDiskImage(options.scsiDisks[t].path, options.scsiDisks[t].readOnly, &images->scsi[t], error))
            return false;
        images->scsiKind[t] = DISK_KIND_HARD_DISK;
        images->scsiPresent[t] = true;
    }
    if (!options.scsiCdrom.empty()) {
        const uint32_t t = CdromScsiTarget(options);
        if (t >= kScsiDevices || !OpenDiskImage(options.scsiCdrom, true, &images->scsi[t], error)) {
            if (t >= kScsiDevices)
                *error = "no SCSI target is left for the optical drive";
            return false;
        }
        images->scsiKind[t] = DISK_KIND_CDROM;
        images->scsiPresent[t] = true;
    }
    images->scsiLsi = options.scsiController == "lsi";
    if (!options.floppy.path.empty() &&
        !OpenDiskImage(options.floppy.path, options.floppy.readOnly, &images->floppy, error))
        return false;
    return true;
}

} // namespace Host
