// The IDE controller in the state image: the bus-master registers (their
// ports are claimed again where the loaded configuration puts them), and per
// channel each device's task file and transfer state from its shared
// record (the geometry after them is the host's) and the part of its data
// buffer a transfer in progress still needs. Requests at the host are
// finished before the save.
#include "Emulation/Storage/IdeRow.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareLoaders.h"

namespace Mon {

namespace {

// The monitor's part of a device's record, up to its data buffer's address.
constexpr u32 IDE_SAVED_BYTES = offsetof(IdeRequest, uDataBuffer);

// The packet offset is also a CD transfer's position in the data window.
bool RequestInRange(const IdeRequest* r)
{
    return !r || (r->uPioOffset <= IDE_DATA_WINDOW && r->uPrdCount <= IDE_PRD_COPIES &&
                  r->uPacketOffset <= IDE_DATA_WINDOW);
}

// Positions and counts that index the data window and the PRD copies.
u32 ChannelLoaded(u32, void* base, u32)
{
    const IDE_CHANNEL* c = (const IDE_CHANNEL*)base;
    return RequestInRange(c->pMaster) && RequestInRange(c->pSlave);
}

// The bytes of the data buffer that the transfer in progress still needs
// (a PIO read's sectors not yet read, a PIO write's taken so far).
void SaveData(const IdeRequest* r, const void** data, u32* size)
{
    if (r)
        *data = IdeTransferBytes(r, size);
}

// They go back where the loaded record's transfer takes them from; the
// record was loaded before them. More than the transfer can take fails
// the load as an overrun.
void ResumeData(const IdeRequest* r, void** dest, u32 savedLength, u32* capacity)
{
    if (r && savedLength)
        *dest = IdeTransferBytes(r, capacity);
}

IdeRequest* Master(u8* base) { return ((IDE_CHANNEL*)base)->pMaster; }
IdeRequest* Slave(u8* base) { return ((IDE_CHANNEL*)base)->pSlave; }

void SaveMasterData(u8* base, const void** data, u32* size) { SaveData(Master(base), data, size); }
void SaveSlaveData(u8* base, const void** data, u32* size) { SaveData(Slave(base), data, size); }
void ResumeMasterData(u8* base, void** dest, u32 savedLength, u32* capacity)
{
    ResumeData(Master(base), dest, savedLength, capacity);
}
void ResumeSlaveData(u8* base, void** dest, u32 savedLength, u32* capacity)
{
    ResumeData(Slave(base), dest, savedLength, capacity);
}

u32 IdeBeforeSuspend()
{
    IdeFinishHostRequests();
    return 0;
}

const SareItem g_Emulate_PciIde_Channel[] = {
    SARE_START_CHECKED(g_Emulate_PciIde_Channel, nullptr, 0, ChannelLoaded),
    {.iType = ClassFieldPtrPtr, .uSize = IDE_SAVED_BYTES, .iOff = offsetof(IDE_CHANNEL, pMaster),
     .name = "IDE_CHANNEL::pMaster"},
    {.iType = ClassFieldPtrPtr, .uSize = IDE_SAVED_BYTES, .iOff = offsetof(IDE_CHANNEL, pSlave),
     .name = "IDE_CHANNEL::pSlave"},
    {.iType = ClassFieldPtrPtr, .uSize = 8, .iOff = offsetof(IDE_CHANNEL, pRegisters),
     .name = "IDE_CHANNEL::pRegisters"},
    SareDynDataItem("IDE_CHANNEL::pMaster.DataBuffer", SaveMasterData, ResumeMasterData),
    SareDynDataItem("IDE_CHANNEL::pSlave.DataBuffer", SaveSlaveData, ResumeSlaveData),
    SARE_END(g_Emulate_PciIde_Channel),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_PciIde_Channel);

} // namespace

const SareItem g_Emulate_PciIde[] = {
    SARE_START(g_Emulate_PciIde, &g_PciIde, fSubSysBase),
    SARE_MEMBER(PciIdeState, Registers),
    SARE_MEMBER(PciIdeState, uiWaitingDev),
    SareClassField("PciIdeState::IOAddress", offsetof(PciIdeState, IOAddress), 4, ClassField, SarePlaceLoader),
    SareArray("g_Emulate_PciIde_Channel", g_Emulate_PciIde_Channel_array_element, IDE_CHANNELS, sizeof(IDE_CHANNEL),
              fArrEmbedded, offsetof(PciIdeState, Channel)),
    SareCallbackItem("IdeBeforeSuspend", IdeBeforeSuspend, SARE_PHASE_BEFORE_SUSPEND),
    SARE_END(g_Emulate_PciIde),
};
static_assert(SareRecordCount(g_Emulate_PciIde) == IDE_SARE_RECORDS);

} // namespace Mon
