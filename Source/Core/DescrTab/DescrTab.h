// The VCPU's monitor descriptor tables for direct execution: per guest CPL
// a pair of monitor GDT and LDT holding compressed, clipped copies of the
// guest's code and data descriptors, the shadow record of each copied
// descriptor, the pages those descriptors live on (write-watched), and the
// segment models with the fast system-call switch.
#pragma once

#include "Core/DescrTab/DescrTabState.h"

namespace Mon {

// Each VCPU's DESCR_TAB_STATE; set when the VCPU's tables are set up.
extern DESCR_TAB_STATE* g_apDescrTabState[MAX_VCPUS];

// The static record of the null selector; never released.
extern ShadowDescr g_NullShadowDescr;

// "kernel.re.opt": every monitor entry takes the compressed DPL.
extern u32 g_uReOpt;

// --- start-up (DescrModels.cpp) ----------------------------------------------------

// The model descriptors, the segment-model table check and each VCPU's
// descriptor state (monitor initialisation); 1 on success.
u32 InitDescriptorsInfo();
// Its first step: the model descriptors, the null record and the
// segment-model table check; 1 on success.
u32 DescrModelsInit();
// One VCPU's descriptor state over its state record and its five table
// pairs (5 x 128 KB).
void DescrTabInitVcpu(u32 vcpu, DESCR_TAB_STATE* dts, u8* tables);

// --- shadow records and tables (DescrTab.cpp) --------------------------------------

// Lazy shadowing of one selector for direct-executing guest code that
// faulted on it: the record, or null when the instruction is to be
// emulated instead. Guest-visible failures raise the architectural fault.
ShadowDescr* MapGuestDescriptor(u16 selector, u32 vector);
// The shadow record of a selector if it has one; shadows nothing.
ShadowDescr* FindShadowDescriptor(u16 selector);
// Makes the next monitor table pair for a guest CPL, fills it and returns
// its number (1 to 4).
u32 MonGdtCreate(u32 cpl);
// Shadows the whole guest GDT (0) or LDT (1).
void ShadowDescriptorTable(u32 kind);
// Brings the shadows of entries first..last of a table up to date with the
// guest bytes at p (entry first); info is the page's record when known.
void ShadowDescriptorRange(u32 kind, const u64* p, u32 first, u32 last, u32 page, DescrPageInfo* info);
// Writes a record's guest copy into every monitor table pair.
void ShadowRecordCommit(ShadowDescr* s);
// Copies the cached descriptor of a segment register into the monitor's
// shadow GDT or LDT slot of its selector, DPL set to the compressed ring;
// the remap refreshes it after a segment-model or monitor-GDT change.
// Map gives the record (null when the selector is one the monitor's own
// descriptors occupy); Remap gives 0 in that case.
ShadowDescr* MapSegRegDescriptor(u32 seg);
u32 RemapSegRegDescriptor(u32 seg);

// --- descriptor pages (DescrPages.cpp) -----------------------------------------------

// The page record of the page that holds a selector's descriptor (page all
// ones: translated here).
DescrPageInfo* AllocateDescrPageInfo(u16 selector, u32 page);
// Releases one record (and its page record when it is left empty and keep
// is 0), saving the segment registers that hold its selector first.
void ReleaseShadowDescr(ShadowDescr* s, u32 keep);
// The record pool's reclaim callback.
void ReclaimShadowDescr(void* object, u32 reason);
// Forgets every shadow of the guest GDT (0) or LDT (1): the table moved.
void ReleaseDescrTableShadows(u32 kind);
// Releases the records of both tables (a VCPU starts under VT-x or AMD-V,
// which needs no shadows).
void DescrPageInfoReleaseAll();
// The shadow fill mapped the guest page at the page-aligned linear address:
// the LDT entries on it are shadowed when the whole guest LDT is kept
// shadowed.
void LdtPageWritten(u64 linear, u32 page);
// The write handler of descriptor pages (a PhyPageHandlerFn).
u32 DescrPageWriteHandler(u32 page, u32 offset, void* data, u32 length, u32 access, void* ownerData);

// --- segment models and clipping (DescrModels.cpp) -------------------------------------

// Re-applies (any CPL but 3) or undoes (CPL 3) the monitor-area clipping of
// every record on ClipList in the loaded monitor tables.
void ReclipShadowDescriptors(u32 cpl);
// Cuts a monitor-table descriptor's limit below 0xFFC00000 when the monitor
// sits at the top of the 32-bit space.
void ClipDescriptorBelowMonitor(u64* descriptor);
// Non-zero when the monitor sits at the top of the 32-bit space and the
// segment is expand-down or based above 0xFFBFFFFF.
u32 DescriptorHitsMonitorArea(const DESCRIPTOR_INFO* descriptor);
// The model descriptors: 0 null, 1 flat ring-0 code, 2 flat ring-0 data,
// 3 flat ring-3 code, 4 flat ring-3 data.
extern DESCRIPTOR_INFO DescriptorModels[5];
// CS, SS and the segment model for a fast system call (mode 3: return to
// user; else entry to the kernel), from the shadow records or from the
// SYSENTER MSR; returns the previous model number.
u32 SetFastSyscallSegs(u32 mode, u32 fromMsr);
// Switches the mode word and the monitor tables to the new ring right after
// SetFastSyscallSegs.
void FastSwitchSegModel(u32 cpl, u32 oldModel);
void FastSwitchTraceFormat(u64 a, u64 b);
// Moves a native segment register of the VCPU's model to emulation: its
// monitor slot gets the cached descriptor and the frame the slot's
// selector (a selector the monitor's tables cannot hold natively).
void SegRegMoveToEmulation(u32 vcpu, u32 seg);

} // namespace Mon
