// Bus-master transfers of IDE devices: arming at the DMA command and the
// hand-off of the request with the guest's PRD table.
#include "Emulation/Storage/Ide.h"
#include "Diag.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mainboard/Pci/PciIde.h"

#define MON_SOURCE_FILE "Emulation\\Storage\\Ide"

namespace Mon {

namespace {

// A table of more entries cannot end inside the 64 KB the bus master
// addresses: a table without an end mark is refused there.
constexpr u32 PRD_WALK_LIMIT = 0x10000 / sizeof(IdePrdEntry);

bool IsReadDma(u8 c) { return c == 0x25 || c == 0xC8 || c == 0xC9; }
bool IsWriteDma(u8 c) { return c == 0x35 || c == 0xCA || c == 0xCB; }

// The transfer cannot start: the command ends with ABRT and the bus
// master's error bit, which is set before the interrupt is raised.
u32 FailTransfer(IdeRequest* r)
{
    IDE_CHANNEL* channel = IdeChannelOf(r);
    channel->pRegisters[BM_STATUS] |= BM_STATUS_ERROR;
    IdeAbortCommand(channel, r);
    return 1;
}

// The direction the bus master was given must be the one the disk command
// moves its data in.
bool DirectionMatches(const IdeRequest* r, u32 direction)
{
    if (r->uDeviceType != IDE_TYPE_DISK)
        return true;
    if (IsReadDma(r->uCommand))
        return direction == IDE_OP_READ;
    if (IsWriteDma(r->uCommand))
        return direction == IDE_OP_WRITE;
    return false;
}

u32 PrdBytes(const IdePrdEntry& e) { return e.uCount ? (e.uCount & 0xFFFE) : 0x10000; }

} // namespace

void IdeArmDma(IDE_CHANNEL* channel, IdeRequest* r)
{
    PciIdeState& ide = g_PciIde;
    ide.uiWaitingDev[IdeChannelNumber(channel)] = r->uStackIndex;
    const u8 command = channel->pRegisters[BM_COMMAND];
    if (command & BM_COMMAND_START)
        PciIdeStartDma(command, channel);
}

u32 IdeStartDmaRequest(u32 direction, u32 prdTable, IdeRequest* r)
{
    // A request still at the host cannot be restarted: the new start ends
    // the command with an error instead.
    if (r->uBusy || !DirectionMatches(r, direction))
        return FailTransfer(r);
    r->uOperation = direction;
    r->uError = 0;
    r->uPrdTable = prdTable;
    r->uPrdCount = 0;
    r->uPrdBytes = 0;
    if (direction == IDE_OP_READ) {
        bool ended = false;
        u32 i = 0;
        for (; i < PRD_WALK_LIMIT && !ended; i++) {
            IdePrdEntry scratch;
            IdePrdEntry* e = i < IDE_PRD_COPIES ? &r->Prd[i] : &scratch;
            PhyMemRead((u64)prdTable + 8ull * i, sizeof *e, e);
            const u32 bytes = PrdBytes(*e);
            r->uPrdCount++;
            r->uPrdBytes += bytes;
            ended = e->uFlags & IDE_PRD_END;
        }
        if (!ended)
            return FailTransfer(r);
        if (i - 1 >= IDE_PRD_COPIES)
            OutputToLog(0, "PANIC@PANIC@102.20(%u, %u, %u)", i - 1, r->uStackIndex, r->uPrdBytes);
    }
    IdeHandOver(r);
    return 0;
}

void IdeAnnounceDmaRead(const IdeRequest* r)
{
    const u32 count = r->uPrdCount < PRD_WALK_LIMIT ? r->uPrdCount : PRD_WALK_LIMIT;
    for (u32 i = 0; i < count; i++) {
        IdePrdEntry e;
        if (i < IDE_PRD_COPIES)
            e = r->Prd[i];
        else
            PhyMemRead((u64)r->uPrdTable + 8ull * i, sizeof e, &e);
        PhyMemClearRange(e.uBase & 0xFFFFFFFE, PrdBytes(e));
    }
}

} // namespace Mon
