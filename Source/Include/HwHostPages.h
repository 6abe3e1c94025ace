// The host page behind monitor data outside the image's area: none in
// monitor.img, whose data all lies in its area (Core/Hw/ImageSupport.cpp);
// in the hosted build the process's own memory, moved into the memory file
// on the first question (Platform/HostPages.cpp).
#pragma once

#include "MonTypes.h"

namespace Mon {

// ~0 when there is none.
u64 HwHostPageOf(const void* address);

} // namespace Mon
