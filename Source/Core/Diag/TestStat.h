// Test statistics: counters the monitor's paths bump for the statistics
// dump. Provisional: the hooks count nothing until the statistics module is
// built; callers already call them where the counts belong.
#pragma once

#include "MonTypes.h"

namespace Mon {

void TestStatInit();
void TestStatModeSwitch(u32 oldMode, u32 newMode);
void TestStatHostTransition();
void TestStatTimersPause();
void TestStatTimersResume();
void TestStatGuestExceptionInject(u32 vector);
void TestStatGuestExceptionIntercept(u32 vector);
void TestStatMonitorException(u32 vector);
void TestStatVmcall(u32 vcpu, u32 number);
void TestStatPfReason(u32 vcpu, u32 result, u32 guestErrorCode);
void TestStatTick();
// One guest port access of the VCPU, at every dispatch level.
void TestStatIoPortRead(u32 vcpu, u32 port);
void TestStatIoPortWrite(u32 vcpu, u32 port);

void TestStatProtectedAreaFault(u32 guestPage);
void TestStatIpiCast(u32 mask);
void TestStatIpiMergedOnSend(u32 vcpu);
void TestStatIpiTypesSent(u32 kinds, u32 vcpu);
void TestStatIpiLost(u32 context);
void TestStatIpiTypesReceived(u32 vcpu, u32 kinds, u32 context);
void TestStatExceptionByIpi(u32 vcpu, u32 reason);
void TestStatExceptionNoIpi(u32 vcpu, u32 reason);
// A guest access of a local APIC register (byte offset in the page).
void TestStatApicRead(u32 vcpu, u32 offset);
void TestStatApicWrite(u32 vcpu, u32 offset);
// An interrupt raised into a local APIC and its source kind; the previous
// source.
u32 TestStatExceptionRaised(u32 vcpu, u32 vector, u32 sourceKind);
void TestStatDpcStart();
void TestStatDpcStop(u32 kind);
void TestStatDmmPageAlloc();
void TestStatDmmPageFree();
void TestStatDmmSetFreePages(u32 count);
void TestStatDmmGarbageCollect(u32 hard);
void TestStatMigrationProtect();
void TestStatMigrationUnprotect();
u32 TestStatMigrationProtected();
// The migration line of the statistics dump.
void TestStatPrintMigration();
// Shadow paging: CR3 loads (1 for a new CR3), flushes of the whole TLB,
// re-validations, and the tables, nodes and contexts of the shadow trees.
struct TestStatPagingCounts {
    u64 uCr3Loads[2];
    u64 uCr4GlobalChanges;
    u64 uElementsResets;
    u64 uDirtyElementsResets;
    u64 uTreeAlloc, uTreeFree;
    u64 uTreeNodeAlloc, uTreeNodeFree;
    u64 uTreeEntryAlloc, uTreeEntryFree;
};
extern TestStatPagingCounts g_TestStatPaging;
void TestStatGuestCr3Load(u32 isNew, u64 cr3);
void TestStatCr4GlobalChange();
void TestStatPagingElementsReset();
void TestStatDirtyElementsReset();
void TestStatPagingTreeAlloc();
void TestStatPagingTreeFree();
void TestStatPagingTreeNodeAlloc();
void TestStatPagingTreeNodeFree();
void TestStatPagingTreeEntryAlloc();
void TestStatPagingTreeEntryFree();

// One decode of the current VCPU; the decoder passes 0.
void TestStatDecodeCount(u32 flag);
void TestStatDecodeTime(u64 cycles);
// The instruction just decoded by the current VCPU, with the reason code.
// Not counted: inline, so that the emulator's loop pays no call for it.
inline void TestStatInstruction(u32) {}

} // namespace Mon
