// The two PICs in the state image: both chips' registers whole.
#include "Emulation/Mainboard/PicRow.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

bool ChipInRange(const PicChip& c)
{
    return c.Irq < PIC_INPUTS && c.cLineMinPrior < PIC_INPUTS && c.cCurRegForRead <= 1;
}

u32 PicLoaded(u32, void*, u32) { return ChipInRange(g_PicState.PicMaster) && ChipInRange(g_PicState.PicSlave); }

} // namespace

const SareItem g_Emulate_PicState[] = {
    SARE_START_CHECKED(g_Emulate_PicState, &g_PicState, fSubSysBase, PicLoaded),
    SARE_MEMBER(PicStateRecord, PicMaster),
    SARE_MEMBER(PicStateRecord, PicSlave),
    SARE_END(g_Emulate_PicState),
};
static_assert(SareRecordCount(g_Emulate_PicState) == PIC_SARE_RECORDS);

} // namespace Mon
