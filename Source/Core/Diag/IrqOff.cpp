#include "Core/Diag/IrqOff.h"
#include "Hw.h"

namespace Mon {

void IrqOffRegionBegin(IrqOffRegion* r, const char* name, u32 line)
{
    r->bDisabled = 0;
    if (!HwIrqEnabled())
        return;
    r->pszName = name;
    r->uLine = line;
    r->uStartTsc = HwReadTsc();
    HwIrqDisable();
    r->bDisabled = 1;
}

void IrqOffRegionEnd(IrqOffRegion* r)
{
    if (!r->bDisabled)
        return;
    r->bDisabled = 0;
    HwIrqEnable();
}

void IrqEnableTagged(const char*, u32) { HwIrqEnable(); }
void IrqDisableTagged(const char*, u32) { HwIrqDisable(); }

} // namespace Mon
