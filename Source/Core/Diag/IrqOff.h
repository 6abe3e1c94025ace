// Interrupts-off regions: opened and closed with the caller's name and line
// so that the time spent with interrupts off is accounted per site.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct IrqOffRegion {
    u32 bDisabled;     // the region turned interrupts off
    u32 uLine;
    const char* pszName;
    u64 uStartTsc;
};

void IrqOffRegionBegin(IrqOffRegion* r, const char* name, u32 line);
void IrqOffRegionEnd(IrqOffRegion* r);
void IrqEnableTagged(const char* name, u32 line);
void IrqDisableTagged(const char* name, u32 line);

} // namespace Mon
