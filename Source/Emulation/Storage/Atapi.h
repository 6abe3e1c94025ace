// The ATAPI packet interface of IDE devices of type 205: what the ATA
// model hands to it. Every record argument is the drive's IdeRequest.
#pragma once

#include "MonTypes.h"
#include "Emulation/Storage/IdeState.h"

namespace Mon {

// Identify data and media state of a present drive (start-up, before
// resume).
void AtapiBuildIdentifyData(IdeRequest* r);
// A data-port write while the data-out phase flag is clear: packet bytes.
// data holds count elements of size bytes.
void AtapiReceivePacket(u32 size, u64 count, const void* data, IDE_CHANNEL* channel, IdeRequest* r);
// A data-port write during the data-out phase.
void AtapiWriteData(u32 size, u64 count, const void* data, IDE_CHANNEL* channel, IdeRequest* r);
// A data-port read of a PACKET command; fills data with count elements and
// returns the elements moved (0: the read fails and reads all ones).
u64 AtapiReadData(u32 size, u64 count, void* data, IDE_CHANNEL* channel, IdeRequest* r);
// The host finished a request of an operation other than 12.
void AtapiCompleteTransfer(IDE_CHANNEL* channel, IdeRequest* r);
// GET MEDIA STATUS at the command write.
void AtapiGetMediaStatus(IDE_CHANNEL* channel, IdeRequest* r);
// 0 medium present, 1 medium changed, 2 no medium.
u32 AtapiCheckMedia(IdeRequest* r);

} // namespace Mon
