// The BusLogic adapter in the state image: its command and reply state,
// its interrupt source and the registers it keeps in its shared area (the
// host does not save that area). The host finishes its mailbox work before
// a save, and the ports are claimed again after a load without the reset
// an I/O enable makes.
#include <stddef.h>
#include "Emulation/Scsi/BusLogicRow.h"
#include "AtomicOps.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/Sare/SareItem.h"
#include "Emulation/Mainboard/DevIrqSare.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/Pci/Pci.h"

namespace Mon {

namespace {

// The mailbox bases and indices, the interrupt enable, the mailbox count
// and the status, interrupt and geometry registers; the host's words follow.
constexpr u32 BL_SH_SAVED_BYTES = BL_SH_HOST_1C;

u32 Loaded(u32, void* base, u32)
{
    const BusLogicState* s = static_cast<const BusLogicState*>(base);
    return !s || (s->ucParamCount <= sizeof s->Parameter && s->ucParamIndex <= s->ucParamCount &&
                  s->ucReplyLength <= BUSLOGIC_REPLY_BYTES && s->ucReplyIndex <= s->ucReplyLength);
}

// Mailboxes the host still works on are finished, and a completion it
// signalled is taken into the registers, so that the image holds both.
u32 BeforeSuspend()
{
    if (!g_BusLogic.pShared)
        return 0;
    SendApiRequest(API_SCSI_SYNCH_REQUEST, nullptr, 0, 0);
    volatile u64* events = AsyncEventWord();
    if (events && (AtomicAnd64(events, ~ASYNC_EVENT_BUSLOGIC) & ASYNC_EVENT_BUSLOGIC))
        BusLogicProcessCompletions();
    return 0;
}

u32 BeforeResume()
{
    if (g_BusLogic.pPci)
        BusLogicPlacePorts(g_BusLogic.pPci, 0);
    return 0;
}

// The loaded base says where the saved machine had its ports; they are
// claimed here where the loaded configuration space places them.
u32 AfterResume()
{
    g_BusLogic.dwBaseIoAddr = 0;
    if (g_BusLogic.pPci)
        BusLogicPlacePorts(g_BusLogic.pPci, PciCommandOf(g_BusLogic.pPci) & PCI_COMMAND_IO);
    return 0;
}

} // namespace

const SareItem g_Emulate_Scsi[] = {
    SARE_START_CHECKED(g_Emulate_Scsi, &g_BusLogic, fSubSysBase, Loaded),
    SARE_MEMBER(BusLogicState, dwBaseIoAddr),
    SARE_MEMBER(BusLogicState, dwBaseMemAddr),
    SARE_PCI_IRQ_SOURCE(BusLogicState, Int),
    SARE_MEMBER(BusLogicState, ucOperation),
    SARE_MEMBER(BusLogicState, Parameter),
    SARE_MEMBER(BusLogicState, ucParamCount),
    SARE_MEMBER(BusLogicState, ucParamIndex),
    SARE_MEMBER(BusLogicState, bCmdParam),
    SARE_MEMBER(BusLogicState, Reply),
    SARE_MEMBER(BusLogicState, ucReplyLength),
    SARE_MEMBER(BusLogicState, ucReplyIndex),
    {.iType = ClassFieldPtrPtr, .uSize = BL_SH_SAVED_BYTES, .iOff = offsetof(BusLogicState, pShared),
     .name = "BusLogicState::pShared"},
    SareCallbackItem("BusLogicBeforeSuspend", BeforeSuspend, SARE_PHASE_BEFORE_SUSPEND),
    SareCallbackItem("BusLogicBeforeResume", BeforeResume, SARE_PHASE_BEFORE_RESUME),
    SareCallbackItem("BusLogicAfterResume", AfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_Scsi),
};
static_assert(SareRecordCount(g_Emulate_Scsi) == BUSLOGIC_SARE_RECORDS);

} // namespace Mon
