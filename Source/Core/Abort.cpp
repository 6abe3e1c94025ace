#include "Core/Abort.h"
#include "Hw.h"

namespace Mon {

void AbortRaw(const char*, u32, const char*, ...)
{
    HwIrqDisable();
    for (;;)
        HwHalt();
}

} // namespace Mon
