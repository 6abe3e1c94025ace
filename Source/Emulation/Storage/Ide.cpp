// Least forms: the device is not emulated yet; its host events are only
// reported.
#include "Emulation/Storage/Ide.h"
#include "Core/CheckAsync.h"
#include "Emulation/Mainboard/Devices.h"
#include "AtomicOps.h"

namespace Mon {

void IdeProcessCompletion()
{
    DeviceEventNotBuilt("IdeProcessCompletion", 0);
    if (volatile u64* events = AsyncEventWord())
        AtomicAnd64(events, ~ASYNC_EVENT_IDE);
}

} // namespace Mon
