#include "Core/Diag/TestStat.h"
#include "AtomicOps.h"
#include "Core/Diag/Diag.h"
#include "Core/MonitorState.h"

namespace Mon {
TestStatPagingCounts g_TestStatPaging;
void TestStatGuestCr3Load(u32 isNew, u64) { g_TestStatPaging.uCr3Loads[isNew ? 1 : 0]++; }
void TestStatCr4GlobalChange() { g_TestStatPaging.uCr4GlobalChanges++; }
void TestStatPagingElementsReset() { g_TestStatPaging.uElementsResets++; }
void TestStatDirtyElementsReset() { g_TestStatPaging.uDirtyElementsResets++; }
void TestStatPagingTreeAlloc() { g_TestStatPaging.uTreeAlloc++; }
void TestStatPagingTreeFree() { g_TestStatPaging.uTreeFree++; }
void TestStatPagingTreeNodeAlloc() { g_TestStatPaging.uTreeNodeAlloc++; }
void TestStatPagingTreeNodeFree() { g_TestStatPaging.uTreeNodeFree++; }
void TestStatPagingTreeEntryAlloc() { g_TestStatPaging.uTreeEntryAlloc++; }
void TestStatPagingTreeEntryFree() { g_TestStatPaging.uTreeEntryFree++; }
void TestStatInit() {}
void TestStatModeSwitch(u32, u32) {}
void TestStatHostTransition() {}
void TestStatTimersPause() {}
void TestStatTimersResume() {}
void TestStatGuestExceptionInject(u32) {}
void TestStatGuestExceptionIntercept(u32) {}
void TestStatMonitorException(u32) {}
void TestStatVmcall(u32, u32) {}
void TestStatPfReason(u32, u32, u32) {}
void TestStatTick() {}
void TestStatIoPortRead(u32, u32) {}
void TestStatIoPortWrite(u32, u32) {}
void TestStatProtectedAreaFault(u32) {}
void TestStatIpiCast(u32) {}
void TestStatIpiMergedOnSend(u32) {}
void TestStatIpiTypesSent(u32, u32) {}
void TestStatIpiLost(u32) {}
void TestStatIpiTypesReceived(u32, u32, u32) {}
void TestStatExceptionByIpi(u32, u32) {}
void TestStatExceptionNoIpi(u32, u32) {}
void TestStatApicRead(u32, u32) {}
void TestStatApicWrite(u32, u32) {}
u32 TestStatExceptionRaised(u32, u32, u32) { return 0; }
void TestStatDpcStart() {}
void TestStatDpcStop(u32) {}
void TestStatDmmPageAlloc() {}
void TestStatDmmPageFree() {}
void TestStatDmmSetFreePages(u32) {}
void TestStatDmmGarbageCollect(u32) {}

// Pages write-protected for page migration and not written since.
static volatile u32 g_uMigrationProtected;

void TestStatMigrationProtect() { AtomicAdd32(&g_uMigrationProtected, 1); }
void TestStatMigrationUnprotect() { AtomicAdd32(&g_uMigrationProtected, (u32)-1); }
u32 TestStatMigrationProtected() { return AtomicRead32(&g_uMigrationProtected); }

void TestStatPrintMigration()
{
    OutputToLog(0, "Currently protected pages: %u of %u", TestStatMigrationProtected(), MonState.Param.uGuestMemTotalPages);
}
void TestStatDecodeCount(u32) {}
void TestStatDecodeTime(u64) {}

} // namespace Mon
