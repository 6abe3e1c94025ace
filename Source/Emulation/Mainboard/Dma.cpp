// Least form: no DMA controller is modelled yet, so nothing is pending.
#include "Emulation/Mainboard/Dma.h"

namespace Mon {

void DmaProcessRequests() {}

} // namespace Mon
