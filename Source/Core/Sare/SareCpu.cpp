// The guest CPU in the state image. Before a save each VCPU parks its own
// context (the registers the back end holds are taken into memory first);
// after a load the contexts go back into the registers, and the segment
// cache is marked changed so that the next guest entry loads all of it.
#include "Core/Sare/SareCpu.h"
#include "Core/Sare/SareConvert.h"
#include <stddef.h>
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/HostMsr.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/DataBpState.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Hvt/Svm/Vmcb.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Core/Vcpu/FpuState.h"
#include "SpinLock.h"
#include "Vanderpool/Vmcs.h"

// Moves each guest CPU between its live places (guest frame, register table, shared record) and
// g_SareCpuSnapshot, and describes the memory that goes into the image. On a save, a VCPU calls
// CheckConditionForSave for itself, which fills its own snapshot element through
// SareSaveVcpuContext. The record tables at the end name the fields of the snapshots, the emulated
// CPU state and the shared records. On a load they fill the same memory, after which
// SareCpuContextsComplete can tell whether a started VCPU lacks a snapshot.
// SareRestoreVcpuContexts then spreads the snapshots, and SareRestoreVcpuProcessor sets up one
// VCPU's MSRs, paging mode and debug registers.
#define MON_SOURCE_FILE "Core\\SerializationMon"

namespace Mon {

// The staging copy between live state and image: on a save each VCPU writes only its own element,
// on a load the record tables write it.
SareCpuSnapshot g_SareCpuSnapshot[MAX_VCPUS];
// Bit v is set once VCPU v's snapshot has come in, so 0x5 stands for VCPUs 0 and 2. The shifts
// need VCPU numbers below 32.
u32 g_SareCpuSnapshotLoaded;

namespace {

// One lock for all VCPUs, held only while a save copies the segment registers out of the shared
// record.
SpinLock spin = SPINLOCK_INITIALIZER;

// RFLAGS bits the frame owns while the guest runs (TF, IF, IOPL, NT, RF,
// VM, AC, VIF, VIP, ID less the ones the monitor keeps in the register).
constexpr u64 FRAME_RFLAGS = 0x3b3300;

// The order in which a save makes stale cache entries current.
constexpr u32 kSegSaveOrder[SEG_COUNT] = {SEG_CS, SEG_SS, SEG_DS, SEG_FS, SEG_GS, SEG_ES};

// One bit per segment register, in the form of the cache masks: six segments give (1 << 6) - 1 =
// 0x3F.
constexpr u32 ALL_SEGS = (1u << SEG_COUNT) - 1;

// Each back end keeps the event to inject in its own control field, so the VCPU's execution flags
// decide which one is read. A VCPU on neither back end has no such field and reports false.
bool HardwareEventArmed(u32 vcpu)
{
    const u32 flags = VcpuExecFlags[vcpu].uFlags;
    if (flags & VCPU_EXEC_VTX)
        return (VtxVcpuControls[vcpu].uPendingIntInfo & VMX_INT_INFO_VALID) != 0;
    if (flags & VCPU_EXEC_SVM) {
        const VMCB* vmcb = g_apVmcb[vcpu];
        // A VCPU without a VMCB counts as having nothing armed.
        return vmcb && (vmcb->Ctrl.uEventInj & SVM_EVENTINJ_VALID);
    }
    return false;
}

} // namespace

// Must run on the VCPU that is to be parked, since it works on the current one. A return of 0
// comes before anything is saved, so the caller can simply ask again at a later pass; 1 means that
// registers and FPU state are both in memory.
u32 CheckConditionForSave()
{
    const u32 v = GetCurrentVcpuNumber();
    // An event armed for the next entry lives only in the back end's
    // controls: the VCPU delivers it first and parks at a later pass. Any
    // kind counts, not only external interrupts: an exception or NMI
    // dropped by the save would be lost to the guest.
    if (HardwareEventArmed(v)) {
        if (VcpuExecFlags[v].uFlags & VCPU_EXEC_VTX)
            OutputToLog(0, "[CheckConditionForSave] saving VTx postponed");
        else
            OutputToLog(0, "[CheckConditionForSave] saving SVM postponed");
        return 0;
    }
    // This has to come before SareSaveVcpuContext, which reads the shared record and the register
    // table and would otherwise copy values the back end has since replaced.
    if ((VcpuExecFlags[v].uFlags & VCPU_EXEC_HW_ASSIST) && g_HvtOps)
        g_HvtOps->SaveGuestState();
    SareSaveVcpuContext();
    // The guest's FPU state lives on this VCPU's processor: only it can
    // write it out.
    IrqOffRegion region;
    // Begin and end are explicit calls, so no return may be put between them.
    IrqOffRegionBegin(&region, "SuspendContextFpuGuest", __LINE__);
    FpuSyncGuestSave(v);
    IrqOffRegionEnd(&region);
    return 1;
}

// Gathers the snapshot from three sources: segments from the shared record, RIP, RSP and RFLAGS
// from the register table, and the general registers from the guest frame. The live table and the
// VCPU's frame must exist, as neither pointer is tested.
void SareSaveVcpuContext()
{
    const u32 v = GetCurrentVcpuNumber();
    SareCpuSnapshot& s = g_SareCpuSnapshot[v];
    // Clearing first keeps values of an earlier save out of the image.
    s = {};
    // Called for its effect on the cache, not for a result: the copy below reads the shared record
    // directly and would take stale entries if this loop came later.
    for (u32 seg : kSegSaveOrder)
        SegCacheGet(v, seg);
    const MON_STATE_SHARE* share = &MonStateShare[v];
    SpinLockAcquire(&spin, "&spin @ Core\\SerializationMon:507");
    for (u32 seg = 0; seg < SEG_COUNT; seg++) {
        s.aSegRegSels[seg] = share->aSegRegSels[seg];
        s.aSegRegDescrs[seg] = share->aSegRegDescrs[seg];
    }
    SpinLockRelease(&spin, "&spin @ Core\\SerializationMon:553");

    const RegsVTable* t = g_pRegsVTable;
    const GuestSwitchStack* f = MonState.Vcpu[v].pGuestFrame;
    SareSavedFrame d = {};
    // RIP and RSP are asked of the register table and not of the frame, although a restore writes
    // them to both.
    d.Rip = t->GetRip(v);
    d.Rsp = t->GetRsp(v);
    OutputToLog(0, "Saving VCPU #%u Rip=0x%p", v, (void*)(uptr)d.Rip);
    d.uEax = f->uEax;
    d.uEbx = f->uEbx;
    d.uEcx = f->uEcx;
    d.uEdx = f->uEdx;
    d.uEdi = f->uEdi;
    d.uEsi = f->uEsi;
    d.uEbp = f->uEbp;
    d.uSavedEip = f->uSavedEip;
    d.uR8 = f->uR8;
    d.uR9 = f->uR9;
    d.uR10 = f->uR10;
    d.uR11 = f->uR11;
    d.uR12 = f->uR12;
    d.uR13 = f->uR13;
    d.uR14 = f->uR14;
    d.uR15 = f->uR15;
    d.uHndType = f->uHndType;
    d.uIntNo = f->uIntNo;
    d.uErrorNo = f->uErrorNo;
    const u64 rflags = t->GetRflags(v);
    // The table's full value is kept apart from the merged one below, because a restore needs it
    // to set the register itself.
    s.EmuEflags = rflags;
    s.LastEflags = MonShareGetRflags(share);
    // Takes the frame's own bits from the frame and the others from the register. With 0x302 in
    // the frame and 0x46 in the register, 0x300 and 0x46 combine to 0x346.
    d.Eflags = (f->Eflags & FRAME_RFLAGS) | (rflags & ~FRAME_RFLAGS);
    s.GuestSwitchStack = d;
    s.bAsyncFlag = MonState.System.Vcpu[v].bAsyncFlag;
    // Stores the current task priority back as the register's value, so that the APIC register
    // agrees with it when the image is written.
    APICSetTprRegister(v, APICGetTpr(v));
}

// One caller restores all started VCPUs, so none of them may be running its guest meanwhile: their
// frames and registers are overwritten here. VCPUs that have not started are passed over and keep
// what they have. The snapshots must be loaded first; this loop does not look at
// g_SareCpuSnapshotLoaded.
void SareRestoreVcpuContexts()
{
    const RegsVTable* t = g_pRegsVTable;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        if (!VcpuStarted(v))
            continue;
        const SareCpuSnapshot& s = g_SareCpuSnapshot[v];
        MON_STATE_SHARE* share = &MonStateShare[v];
        EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[v];
        GuestSwitchStack* f = MonState.Vcpu[v].pGuestFrame;
        for (u32 seg = 0; seg < SEG_COUNT; seg++) {
            share->aSegRegSels[seg] = s.aSegRegSels[seg];
            share->aSegRegDescrs[seg] = s.aSegRegDescrs[seg];
        }
        // Every entry is current, and every one is taken at the next entry.
        cpu->uSegSelLoadedMask = cpu->uSegDescrLoadedMask = cpu->uSegModifiedMask = ALL_SEGS;

        const SareSavedFrame d = s.GuestSwitchStack;
        OutputToLog(0, "Restoring VCPU #%u Rip=0x%p", v, (void*)(uptr)d.Rip);
        f->Rsp = d.Rsp;
        f->Rip = d.Rip;
        f->uEax = d.uEax;
        f->uEbx = d.uEbx;
        f->uEcx = d.uEcx;
        f->uEdx = d.uEdx;
        f->uEdi = d.uEdi;
        f->uEsi = d.uEsi;
        f->uEbp = d.uEbp;
        f->uSavedEip = d.uSavedEip;
        f->uR8 = d.uR8;
        f->uR9 = d.uR9;
        f->uR10 = d.uR10;
        f->uR11 = d.uR11;
        f->uR12 = d.uR12;
        f->uR13 = d.uR13;
        f->uR14 = d.uR14;
        f->uR15 = d.uR15;
        t->SetRsp(v, d.Rsp);
        t->SetRip(v, d.Rip);
        // The shared record's copy follows direct execution only; the
        // register table's value is the one every back end keeps.
        t->SetRflags(v, s.EmuEflags);
        // Set from the register table's saved value, not from LastEflags, so both copies start out
        // equal after a restore.
        MonShareSetRflags(share, s.EmuEflags);
        // Has to follow SetRflags, because it reads the register back for the bits the frame does
        // not own. This is the same merge as in the save.
        f->Eflags = (d.Eflags & FRAME_RFLAGS) | (t->GetRflags(v) & ~FRAME_RFLAGS);
        MonState.System.Vcpu[v].bAsyncFlag = s.bAsyncFlag;
        f->uHndType = d.uHndType;
        f->uIntNo = d.uIntNo;
        f->uErrorNo = d.uErrorNo;
        // The mode, segment model and shadow root follow at the next pass.
        MonState.Vcpu[v].uModeCheckReq |= MODE_CHECK_RECOMPUTE | MODE_CHECK_RESYNC_ROOT;
    }
}

// Handles VCPU v alone, started or not; only the paging mode is left out for one that has not
// started. The emulated CPU state must already be loaded, since the debug registers are taken from
// it.
void SareRestoreVcpuProcessor(u32 v)
{
    LoadSyscallMsrs(v);
    VCPU_XCR_STATE& xcr = MonState.Vcpu[v].XcrState;
    // XCR0 must have its x87 bit set, or XSETBV faults. A mask of 0 therefore becomes x87 alone,
    // while any other value stays as it is.
    if (xcr.Guest.XFEATURE_ENABLED_MASK == 0)
        xcr.Guest.XFEATURE_ENABLED_MASK = XCR0_X87;
    if (VcpuStarted(v))
        SetGuestPagingMode(v);
    const EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[v];
    const RegsVTable* t = g_pRegsVTable;
    // The addresses go in before DR7, so that no breakpoint is enabled while its address register
    // still holds an old value.
    t->SetDr0(v, cpu.uObsoleteDr0);
    t->SetDr1(v, cpu.uObsoleteDr1);
    t->SetDr2(v, cpu.uObsoleteDr2);
    t->SetDr3(v, cpu.uObsoleteDr3);
    t->SetDr6(v, cpu.uObsoleteDr6);
    t->SetDr7(v, cpu.uObsoleteDr7);
}

// Only started VCPUs need a context. If VCPUs 0 and 2 are started and the loaded mask is 0x4, the
// check fails at VCPU 0; a missing context of VCPU 1 would not matter.
bool SareCpuContextsComplete()
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        if (VcpuStarted(v) && !(g_SareCpuSnapshotLoaded & (1u << v))) {
            OutputToLog(0, "The state image holds no context of running VCPU %u", v);
            return false;
        }
    }
    return true;
}

// --- the descriptor tables ----------------------------------------------------

namespace {

// The tables below declare MAX_VCPUS elements, and this bounds them to the VCPUs in use: with two
// VCPUs, index 2 gives null. The second test protects the array itself.
template <typename T> T* PerVcpu(T* records, u32 index)
{
    return index < MonState.SmpData.uVcpuCount && index < MAX_VCPUS ? &records[index] : nullptr;
}

void* GetEmulatedCpu(u32 index) { return PerVcpu(MonState.Emulate.Cpu, index); }
void* GetMonStateShare(u32 index) { return PerVcpu(MonStateShare, index); }
void* GetCpuSnapshot(u32 index) { return PerVcpu(g_SareCpuSnapshot, index); }

// A snapshot element came in: its VCPU has a context.
u32 SnapshotLoaded(u32 index, void*, u32)
{
    // The bound keeps the shift and the mask within the known VCPUs. An index beyond it sets no
    // bit, but the element is still accepted.
    if (index < MAX_VCPUS)
        g_SareCpuSnapshotLoaded |= 1u << index;
    return 1;
}

// Name, offset and size all come from the one member name, so renaming a member also changes the
// name of its item.
#define CPU_FIELD(f) SareClassField("EMULATED_CPU_STATE::" #f, offsetof(EMULATED_CPU_STATE, f), sizeof(EMULATED_CPU_STATE::f))
// As CPU_FIELD, but with a loader that also accepts the 20-byte record of the 32-bit monitor.
#define CPU_DESCRIPTOR(f)                                                                                   \
    SareClassField("EMULATED_CPU_STATE::" #f, offsetof(EMULATED_CPU_STATE, f), sizeof(EMULATED_CPU_STATE::f), \
                   ClassField, SareConvertDescriptorInfo)
// The SareSingleField items are whole global objects at fixed addresses. They do not depend on the
// element index, unlike the class fields, which are offsets into one VCPU's state.
const SareItem g_MonState_Emulate_Cpu[] = {
    SARE_START(g_MonState_Emulate_Cpu, nullptr, 0),
    CPU_FIELD(uObsoleteDr0),
    CPU_FIELD(uObsoleteDr1),
    CPU_FIELD(uObsoleteDr2),
    CPU_FIELD(uObsoleteDr3),
    CPU_FIELD(uObsoleteDr6),
    CPU_FIELD(uObsoleteDr7),
    CPU_FIELD(uObsoleteCr0),
    CPU_FIELD(uObsoleteCr2),
    CPU_FIELD(uObsoleteCr3),
    CPU_FIELD(uObsoleteCr4),
    CPU_FIELD(uDebugFlags),
    CPU_FIELD(Interruptibility),
    CPU_FIELD(PendingEvent),
    CPU_FIELD(Efer),
    CPU_FIELD(uPrevCr3),
    CPU_FIELD(ObsoleteGdtReg),
    CPU_FIELD(ObsoleteIdtReg),
    CPU_FIELD(ObsoleteTaskReg),
    CPU_DESCRIPTOR(ObsoleteTaskRegDescriptor),
    CPU_FIELD(ObsoleteLdtReg),
    CPU_DESCRIPTOR(ObsoleteLdtRegDescriptor),
    SareSingleField("FxGuestSave", g_FxGuestSave, sizeof g_FxGuestSave, SareConvertFxGuestSave),
    SareSingleField("MonState.bIsAnyGuestDRxNative", &MonState.bIsAnyGuestDRxNative,
                    sizeof MonState.bIsAnyGuestDRxNative),
    SareSingleField("MonState.bIsGuestDRxNative", MonState.bIsGuestDRxNative, sizeof MonState.bIsGuestDRxNative),
    SareSingleField("MonState.aGuestBreakPointInfo", MonState.aGuestBreakPointInfo,
                    sizeof MonState.aGuestBreakPointInfo),
    SARE_END(g_MonState_Emulate_Cpu),
};
#undef CPU_FIELD
#undef CPU_DESCRIPTOR
SARE_ARRAY_ELEMENT_TABLE(g_MonState_Emulate_Cpu);

#define SHARE_FIELD(f) SareClassField("MON_STATE_SHARE::" #f, offsetof(MON_STATE_SHARE, f), sizeof(MON_STATE_SHARE::f))
// The segment registers of the shared record are not listed, as they travel in the snapshot. The
// RFLAGS bytes loaded here are replaced for started VCPUs by SareRestoreVcpuContexts.
const SareItem g_MonStateShare_Emulate_Cpu[] = {
    SARE_START(g_MonStateShare_Emulate_Cpu, nullptr, 0),
    SHARE_FIELD(uVcpuMpState),
    SHARE_FIELD(uGuestCr3NoCache),
    SHARE_FIELD(uGuestCr0),
    SHARE_FIELD(uGuestCr2),
    SHARE_FIELD(uGuestCr3),
    SHARE_FIELD(uGuestCr4),
    SHARE_FIELD(uGuestGdtBase),
    SHARE_FIELD(uGuestLdtBase),
    SHARE_FIELD(uGuestGdtLimit),
    SHARE_FIELD(uGuestLdtLimit),
    SHARE_FIELD(abGuestRflags),
    SHARE_FIELD(bWaitForIf),
    SHARE_FIELD(uTpr),
    SHARE_FIELD(uTprThreshold),
    SARE_END(g_MonStateShare_Emulate_Cpu),
};
#undef SHARE_FIELD
SARE_ARRAY_ELEMENT_TABLE(g_MonStateShare_Emulate_Cpu);

// The sizes 8, 8 and 4 are written out, so a change to these members must be made here too. The
// record's tail padding is not saved.
const SareItem g_Cpu_ss_aSegRegDescrs[] = {
    SARE_START(g_Cpu_ss_aSegRegDescrs, nullptr, 0),
    SareClassField("DESCRIPTOR_INFO::Descr64", offsetof(DESCRIPTOR_INFO, Descr64), sizeof(DESCRIPTOR_INFO::Descr64)),
    SareClassField("DESCRIPTOR_INFO::uBase", offsetof(DESCRIPTOR_INFO, uBase), 8),
    SareClassField("DESCRIPTOR_INFO::uLimitInBytes", offsetof(DESCRIPTOR_INFO, uLimitInBytes), 8),
    SareClassField("DESCRIPTOR_INFO::bValid", offsetof(DESCRIPTOR_INFO, bValid), 4),
    SARE_END(g_Cpu_ss_aSegRegDescrs),
};
SARE_ARRAY_ELEMENT_TABLE(g_Cpu_ss_aSegRegDescrs);

#define SS_FIELD(f) SareClassField("CPU_SS::" #f, offsetof(SareCpuSnapshot, f), sizeof(SareCpuSnapshot::f))
// Adds the frame's offset in the snapshot to the register's offset in the frame. The size is
// fixed, so a register listed this way must be 8 bytes wide.
#define SS_REG(f)                                                                      \
    SareClassField("CPU_SS::GuestSwitchStack." #f,                                     \
                   offsetof(SareCpuSnapshot, GuestSwitchStack) + offsetof(SareSavedFrame, f), 8)
// The start record carries SnapshotLoaded, which is how an arriving element gets its bit in
// g_SareCpuSnapshotLoaded. The descriptors are a nested array embedded in the snapshot, with a
// table of their own.
const SareItem g_Emulate_Cpu_SSEX[] = {
    SARE_START_CHECKED(g_Emulate_Cpu_SSEX, nullptr, 0, SnapshotLoaded),
    SS_FIELD(aSegRegSels),
    SareArray("CPU_SS::aSegRegDescrs", g_Cpu_ss_aSegRegDescrs_array_element, SEG_COUNT, sizeof(DESCRIPTOR_INFO),
              fArrEmbedded, offsetof(SareCpuSnapshot, aSegRegDescrs)),
    SS_FIELD(EmuEflags),
    SS_FIELD(bAsyncFlag),
    SS_FIELD(LastEflags),
    SS_REG(uR15), SS_REG(uR14), SS_REG(uR13), SS_REG(uR12), SS_REG(uR11), SS_REG(uR10), SS_REG(uR9), SS_REG(uR8),
    SS_REG(uEdi), SS_REG(uEsi), SS_REG(uEbp), SS_REG(uSavedEip),
    SS_REG(uEbx), SS_REG(uEdx), SS_REG(uEcx), SS_REG(uEax),
    SS_REG(uHndType), SS_REG(uIntNo), SS_REG(uErrorNo),
    SS_REG(Rip), SS_REG(Eflags), SS_REG(Rsp),
    SARE_END(g_Emulate_Cpu_SSEX),
};
#undef SS_FIELD
#undef SS_REG
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_Cpu_SSEX);

} // namespace

// Ties the three per-VCPU arrays together. Each is reached through its getter, so the base offset
// is 0 and the getter decides which elements exist.
const SareItem g_Emulate_Cpu[] = {
    SARE_START(g_Emulate_Cpu, nullptr, 0),
    SareArray("g_MonState_Emulate_Cpu", g_MonState_Emulate_Cpu_array_element, MAX_VCPUS, sizeof(EMULATED_CPU_STATE),
              fArrSysPtrOpt, 0, GetEmulatedCpu),
    SareArray("g_MonStateShare_Emulate_Cpu", g_MonStateShare_Emulate_Cpu_array_element, MAX_VCPUS,
              sizeof(MON_STATE_SHARE), fArrSysPtrOpt, 0, GetMonStateShare),
    SareArray("g_Emulate_Cpu_SSEX", g_Emulate_Cpu_SSEX_array_element, MAX_VCPUS, sizeof(SareCpuSnapshot),
              fArrSysPtrOpt, 0, GetCpuSnapshot),
    SARE_END(g_Emulate_Cpu),
};
// A record added to or taken from the table stops the build until the constant is changed with it.
static_assert(SareRecordCount(g_Emulate_Cpu) == SARE_EMULATE_CPU_RECORDS);

} // namespace Mon
