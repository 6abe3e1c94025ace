// The floppy controller in the state image: its registers, the command and
// result bytes and each drive's position. The media are the host's; a
// request at the host is finished before the save.
#include "Emulation/Storage/FdcRow.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

// The command and result positions index their byte arrays.
u32 FdcLoaded(u32, void*, u32)
{
    const FDC_STATE& f = g_FdcState;
    return f.cCmdInd <= FDC_COMMAND_BYTES && f.cCmdLen <= FDC_COMMAND_BYTES && f.cCmdResInd <= FDC_RESULT_BYTES &&
           f.cCmdResLen <= FDC_RESULT_BYTES;
}

u32 FdcBeforeSuspend() { return FdcFinishHostRequest() ? 0 : 1; }

} // namespace

const SareItem g_Emulate_FdcState[] = {
    SARE_START_CHECKED(g_Emulate_FdcState, &g_FdcState, fSubSysBase, FdcLoaded),
    SARE_MEMBER(FDC_STATE, cResetDrv),
    SARE_MEMBER(FDC_STATE, cConfRegRate),
    SARE_MEMBER(FDC_STATE, aCmdData),
    SARE_MEMBER(FDC_STATE, cCmdInd),
    SARE_MEMBER(FDC_STATE, cCmdLen),
    SARE_MEMBER(FDC_STATE, aCmdResult),
    SARE_MEMBER(FDC_STATE, cCmdResInd),
    SARE_MEMBER(FDC_STATE, cCmdResLen),
    SARE_MEMBER(FDC_STATE, DOR),
    SARE_MEMBER(FDC_STATE, MSR),
    SARE_MEMBER(FDC_STATE, TDR),
    SARE_MEMBER(FDC_STATE, DIR),
    SARE_MEMBER(FDC_STATE, ST0),
    SARE_MEMBER(FDC_STATE, ST1),
    SARE_MEMBER(FDC_STATE, ST2),
    SARE_MEMBER(FDC_STATE, ST3),
    SARE_MEMBER(FDC_STATE, uCyl),
    SARE_MEMBER(FDC_STATE, uHead),
    SARE_MEMBER(FDC_STATE, uSector),
    SARE_MEMBER(FDC_STATE, uEot),
    SARE_MEMBER(FDC_STATE, uiSectorCnt),
    SareCallbackItem("FdcBeforeSuspend", FdcBeforeSuspend, SARE_PHASE_BEFORE_SUSPEND),
    SARE_END(g_Emulate_FdcState),
};
static_assert(SareRecordCount(g_Emulate_FdcState) == FDC_SARE_RECORDS);

} // namespace Mon
