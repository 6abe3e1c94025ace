// The disk worker's SCSI controller: its targets over the images, and the
// synchronisation the controller's resets and task management wait for.
#include "DiskWorker.h"
#include "ScsiBus.h"

namespace Host {

void DiskWorker::AttachScsi(uint32_t target, DiskKind kind, DiskImage image)
{
    if (target >= kScsiTargets) {
        CloseDiskImage(&image);
        return;
    }
    CloseDiskImage(&m_scsi->images[target]);
    m_scsi->images[target] = image;
    ScsiAttach(&m_scsi->targets[target], kind, &m_scsi->images[target]);
    m_scsi->present[target] = true;
}

void DiskWorker::ScsiSync()
{
    // The worker serves every target's ring on the unit until they are
    // empty; what was handed before this call is taken by a run that ends
    // after it, or by one still queued.
    Activate(kScsiUnit);
    WaitIdle(kScsiUnit);
}

} // namespace Host
