// The disk worker's SCSI controller: the targets behind the LSI MPT or
// BusLogic adapter (the configuration has one or the other) and the
// adapter's host-shared buffers.
#pragma once

#include <memory>

#include "DiskWorker.h"
#include "LsiConfigPages.h"
#include "ScsiTarget.h"

namespace Host {

struct DiskWorker::ScsiBus {
    uint8_t* lsiShared = nullptr;
    Mon::LsiIocFifos* fifos = nullptr;
    Mon::LsiTargetRings* rings[kScsiTargets] = {};
    uint8_t* busLogic = nullptr;
    DiskImage images[kScsiTargets];
    ScsiTarget targets[kScsiTargets];
    bool present[kScsiTargets] = {};
    std::unique_ptr<LsiConfigPages> lsiPages;     // made when the LSI controller is described
};

} // namespace Host
