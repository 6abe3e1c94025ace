// The IDE controller in the state image: the bus-master registers, and per
// channel each device's task file and transfer state from its shared
// record (the geometry after them is the host's).
#include "Emulation/Storage/IdeRow.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

// The monitor's part of a device's record, up to its data buffer's address.
constexpr u32 IDE_SAVED_BYTES = offsetof(IdeRequest, uDataBuffer);

bool RequestInRange(const IdeRequest* r)
{
    return !r || (r->uPioOffset <= IDE_DATA_WINDOW && r->uPrdCount <= IDE_PRD_COPIES &&
                  r->uPacketOffset <= sizeof r->Packet);
}

// Positions and counts that index the data window and the PRD copies.
u32 ChannelLoaded(u32, void* base, u32)
{
    const IDE_CHANNEL* c = (const IDE_CHANNEL*)base;
    return RequestInRange(c->pMaster) && RequestInRange(c->pSlave);
}

const SareItem g_Emulate_PciIde_Channel[] = {
    SARE_START_CHECKED(g_Emulate_PciIde_Channel, nullptr, 0, ChannelLoaded),
    {.iType = ClassFieldPtrPtr, .uSize = IDE_SAVED_BYTES, .iOff = offsetof(IDE_CHANNEL, pMaster),
     .name = "IDE_CHANNEL::pMaster"},
    {.iType = ClassFieldPtrPtr, .uSize = IDE_SAVED_BYTES, .iOff = offsetof(IDE_CHANNEL, pSlave),
     .name = "IDE_CHANNEL::pSlave"},
    {.iType = ClassFieldPtrPtr, .uSize = 8, .iOff = offsetof(IDE_CHANNEL, pRegisters),
     .name = "IDE_CHANNEL::pRegisters"},
    SARE_END(g_Emulate_PciIde_Channel),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_PciIde_Channel);

} // namespace

const SareItem g_Emulate_PciIde[] = {
    SARE_START(g_Emulate_PciIde, &g_PciIde, fSubSysBase),
    SARE_MEMBER(PciIdeState, Registers),
    SARE_MEMBER(PciIdeState, uiWaitingDev),
    SARE_MEMBER(PciIdeState, IOAddress),
    SareArray("g_Emulate_PciIde_Channel", g_Emulate_PciIde_Channel_array_element, IDE_CHANNELS, sizeof(IDE_CHANNEL),
              fArrEmbedded, offsetof(PciIdeState, Channel)),
    SARE_END(g_Emulate_PciIde),
};
static_assert(SareRecordCount(g_Emulate_PciIde) == IDE_SARE_RECORDS);

} // namespace Mon
