// The two DMA controllers in the state image: their registers and each
// channel's addresses and counts. The handlers a device registered are
// its own and stay.
#include "Emulation/Mainboard/DmaRow.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

const SareItem g_Emulate_DmaState_DMA_CHIP_Channel[] = {
    SARE_START(g_Emulate_DmaState_DMA_CHIP_Channel, nullptr, 0),
    SARE_MEMBER(DMA_CHIP_CHANNEL, Mode),
    SARE_MEMBER(DMA_CHIP_CHANNEL, wBaseAddr),
    SARE_MEMBER(DMA_CHIP_CHANNEL, wCurAddr),
    SARE_MEMBER(DMA_CHIP_CHANNEL, wBaseCnt),
    SARE_MEMBER(DMA_CHIP_CHANNEL, wCurCnt),
    SARE_MEMBER(DMA_CHIP_CHANNEL, cRegPage),
    SARE_END(g_Emulate_DmaState_DMA_CHIP_Channel),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_DmaState_DMA_CHIP_Channel);

const SareItem g_Emulate_DmaState_DMA_CHIP[] = {
    SARE_START(g_Emulate_DmaState_DMA_CHIP, nullptr, 0),
    SARE_MEMBER(DMA_CHIP, bMask),
    SARE_MEMBER(DMA_CHIP, bSwitch),
    SARE_MEMBER(DMA_CHIP, cRegStatus),
    SARE_MEMBER(DMA_CHIP, cRegCmd),
    SareArray("DMA_CHIP::Channel", g_Emulate_DmaState_DMA_CHIP_Channel_array_element, DMA_CHIP_CHANNELS,
              sizeof(DMA_CHIP_CHANNEL), fArrEmbedded, offsetof(DMA_CHIP, Channel)),
    SARE_MEMBER(DMA_CHIP, DRQ),
    SARE_MEMBER(DMA_CHIP, DACK),
    SARE_END(g_Emulate_DmaState_DMA_CHIP),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_DmaState_DMA_CHIP);

} // namespace

const SareItem g_Emulate_DmaState[] = {
    SARE_START(g_Emulate_DmaState, &g_DmaState, fSubSysBase),
    SareArray("MonState.Emulate.DmaState.Chip", g_Emulate_DmaState_DMA_CHIP_array_element, 2, sizeof(DMA_CHIP),
              fArrEmbedded, offsetof(DMA_STATE, Chip)),
    SARE_MEMBER(DMA_STATE, cRegExtra),
    SARE_MEMBER(DMA_STATE, TC),
    SARE_MEMBER(DMA_STATE, HRQ),
    SARE_MEMBER(DMA_STATE, HLDA),
    SARE_END(g_Emulate_DmaState),
};
static_assert(SareRecordCount(g_Emulate_DmaState) == DMA_SARE_RECORDS);

} // namespace Mon
