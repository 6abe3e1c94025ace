// The AC'97 controller in the state image: its port bases and its
// interrupt source. The registers live in the host-shared area and the
// configuration space, which are saved with them.
#include <stddef.h>
#include "Emulation/MultiMedia/Ac97Row.h"
#include "Core/Sare/SareItem.h"
#include "Emulation/Mainboard/DevIrqSare.h"

namespace Mon {

const SareItem g_Emulate_SndCard[] = {
    SARE_START(g_Emulate_SndCard, &g_SndCard, fSubSysBase),
    SareClassField("MonState.Emulate.SndCard.MixerBasePort", offsetof(SndCardState, MixerBasePort), 4),
    SareClassField("MonState.Emulate.SndCard.BusMasterBasePort", offsetof(SndCardState, BusMasterBasePort), 4),
    SareClassField("MonState.Emulate.SndCard.Int", offsetof(SndCardState, Int) + offsetof(DevIrqInfo, PicInt),
                   SARE_IRQ_LINES_BYTES, ClassField, SareSameIrqLinesLoader),
    SARE_END(g_Emulate_SndCard),
};
static_assert(SareRecordCount(g_Emulate_SndCard) == AC97_SARE_RECORDS);

} // namespace Mon
