// The monitor page-table nodes behind shadow tables: each shadow root owns
// a tree of nodes from the monitor's top level down to the level of the
// guest's top table, which is also the root's address space; every other
// shadow table owns a run of nodes that holds its entries and is installed
// into its parent's nodes when the table is linked.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct MonPagingNode;
struct MonMapRecord;
struct MonitorContext;

// One record for both: a tree (node count 1, the monitor's top level) or
// a run of sibling nodes of one level.
struct ShadowTableTree {
    MonPagingNode* pFirst;
    u32 uCount;
    u32 uLevel;
    u64 uSpan;                   // guest linear bytes covered
};
using ShadowNodeRun = ShadowTableTree;

// The lookaside list of the records (list id 21).
void ShadowTreeInit();

ShadowTableTree* ShadowTableTreeCreate(u32 lowestLevel, u64 span);
void ShadowTableTreeFree(ShadowTableTree* tree);
ShadowNodeRun* ShadowNodeRunCreate(u32 level, u64 span);
void ShadowNodeRunFree(ShadowNodeRun* run);
// Installs the run's nodes into the parent's (a tree or a run) at the
// address; the chain of mapping records.
MonMapRecord* ShadowNodeRunInstall(u32 level, ShadowTableTree* parent, ShadowNodeRun* child, u64 linear, u32 rights,
                                   u32 user, u64 cacheBits);
// The node of a run that covers the address, or null.
MonPagingNode* ShadowNodeRunCovering(const ShadowNodeRun* run, u64 linear);

inline MonitorContext* ShadowTreeContext(ShadowTableTree* tree) { return (MonitorContext*)tree->pFirst; }
void ShadowTreeCreateContext(ShadowTableTree* tree, u32 hardwareAssisted);
void ShadowTreeDestroyContext(ShadowTableTree* tree);
void ShadowTreeActivate(ShadowTableTree* tree);
void ShadowTreeRemoveMonitorAreas(MonitorContext* top);
void ShadowTreeAddMonitorAreas(MonitorContext* top);

void MonitorContextSetupVcpu(MonitorContext* context, u32 vcpu);
u64 MonitorContextGetCr3(MonitorContext* context, u32 which);
// The context the VCPU starts on: its home root's.
MonitorContext* MonitorContextOfVcpu(u32 vcpu);
// The context of the VCPU's current shadow root; null before it has one.
MonitorContext* MonitorContextCurrent(u32 vcpu);

} // namespace Mon
