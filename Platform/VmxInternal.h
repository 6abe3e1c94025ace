// The simulated VMX's parts among themselves (Vmx.h): the VMCS store, the
// VMX state of the calling thread's processor, and event delivery into
// the guest model.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "GuestCpu.h"
#include "NestedWalk.h"
#include "Vmx.h"

namespace Plat {

// The fields the simulated processor has, by full encoding: each range
// holds every second encoding from first to last (Intel SDM, appendix B).
struct VmcsFieldRange {
    u32 first, last;
};
inline constexpr VmcsFieldRange kVmcsFieldRanges[] = {
    {0x0000, 0x0004},   // 16-bit control: VPID .. EPTP index
    {0x0800, 0x0812},   // 16-bit guest: ES .. TR selectors, interrupt status, PML index
    {0x0C00, 0x0C0C},   // 16-bit host: ES .. TR selectors
    {0x2000, 0x202E},   // 64-bit control: I/O bitmaps .. ENCLS-exiting bitmap
    {0x2032, 0x2032},   // TSC multiplier
    {0x2400, 0x2400},   // 64-bit read-only: guest-physical address
    {0x2800, 0x2812},   // 64-bit guest: link pointer .. BNDCFGS
    {0x2C00, 0x2C04},   // 64-bit host: PAT, EFER, PERF_GLOBAL_CTRL
    {0x4000, 0x4022},   // 32-bit control: pin-based controls .. PLE window
    {0x4400, 0x440E},   // 32-bit read-only: VM-instruction error .. instruction information
    {0x4800, 0x482A},   // 32-bit guest: limits, access rights .. SYSENTER_CS
    {0x482E, 0x482E},   // preemption timer value
    {0x4C00, 0x4C00},   // 32-bit host: SYSENTER_CS
    {0x6000, 0x600E},   // natural control: CR0/CR4 masks and shadows, CR3 targets
    {0x6400, 0x640A},   // natural read-only: exit qualification .. guest-linear address
    {0x6800, 0x6826},   // natural guest: CR0 .. SYSENTER_EIP
    {0x6C00, 0x6C16},   // natural host: CR0 .. RIP
};

// Where a VMCS keeps each field: a full encoding's bits 14:10 (width and
// type) choose a group, bits 9:1 the index in it, and each group's
// indices up to its highest field's are one run of slots. So the fields
// of a VMCS are one small array that an exit's few hundred accesses keep
// in the cache, and a field's slot is two table reads.
struct VmcsLayout {
    static constexpr u32 GROUPS = 32;
    static constexpr u32 MAX_SLOTS = 256;
    static constexpr u16 NONE = 0xFFFF;
    u16 first[GROUPS] = {};
    u16 count[GROUPS] = {};
    u32 slots = 0;
    u16 encoding[MAX_SLOTS] = {};    // by slot
    bool supported[MAX_SLOTS] = {};  // the slot's field is one of the ranges

    constexpr VmcsLayout()
    {
        for (const VmcsFieldRange& r : kVmcsFieldRanges) {
            const u32 group = r.first >> 10, last = ((r.last >> 1) & 0x1FF) + 1;
            if (last > count[group])
                count[group] = static_cast<u16>(last);
        }
        for (u32 g = 0; g < GROUPS; g++) {
            first[g] = static_cast<u16>(slots);
            for (u32 i = 0; i < count[g]; i++)
                encoding[slots + i] = static_cast<u16>(g << 10 | i << 1);
            slots += count[g];
        }
        for (const VmcsFieldRange& r : kVmcsFieldRanges)
            for (u32 e = r.first; e <= r.last; e += 2)
                supported[Slot(e)] = true;
    }
    // The slot of a full encoding, NONE when it has none.
    constexpr u32 Slot(u32 encoding) const
    {
        if (encoding & ~u32{0x7FFE})
            return NONE;
        const u32 group = encoding >> 10, index = (encoding >> 1) & 0x1FF;
        return index < count[group] ? first[group] + index : NONE;
    }
};
inline constexpr VmcsLayout kVmcsLayout{};
static_assert(kVmcsLayout.slots <= VmcsLayout::MAX_SLOTS);

// A VMCS's fields by full encoding: a field of the layout takes its slot,
// any other encoding goes to a map.
class VmcsFields {
public:
    u64& operator[](u32 encoding)   // 0 when first named
    {
        const u32 slot = kVmcsLayout.Slot(encoding);
        if (slot == VmcsLayout::NONE) [[unlikely]]
            return Other(encoding);
        present_[slot] = 1;
        return value_[slot];
    }
    bool Find(u32 encoding, u64* value) const
    {
        const u32 slot = kVmcsLayout.Slot(encoding);
        if (slot == VmcsLayout::NONE) [[unlikely]]
            return FindOther(encoding, value);
        if (!present_[slot])
            return false;
        *value = value_[slot];
        return true;
    }
    // The fields named so far, sorted by encoding.
    std::vector<std::pair<u32, u64>> Sorted() const;

private:
    u64& Other(u32 encoding);
    bool FindOther(u32 encoding, u64* value) const;

    u64 value_[VmcsLayout::MAX_SLOTS] = {};
    u8 present_[VmcsLayout::MAX_SLOTS] = {};
    std::unordered_map<u32, u64> other_;
};

struct SimVmcs {
    bool launched = false;   // cleared by VMCLEAR; the contents stay
    VmcsFields fields;
};

// The store; every access holds its lock.
std::mutex& VmcsStoreLock();
SimVmcs& VmcsStoreGet(u64 vmcsPa);   // created when absent

struct VmxCpu {
    bool on = false;
    u64 vmxonRegion = 0;
    u64 current = VMCS_NONE;
    std::vector<VmxAccess> trace;
};
VmxCpu& ThreadVmx();

// VMfail(error) on the calling thread's processor: the error goes into the
// current VMCS when there is one.
u32 VmxFail(u32 error);
u32 VmxRecord(VmxOp op, u64 operand, u64 value, u32 status, u64 linear = 0);
bool VmxRecording();

// The calling thread's current VMCS as last looked up, while the store
// is of that generation (emptying the store makes a new one); a change
// of the current VMCS forgets it. Only the processor a VMCS is current
// on reads and writes it until a VMCLEAR, as a processor keeps its
// current VMCS to itself: its fields and launch state are reached without
// the store's lock, which guards the store's map (whose elements stay
// where they are as it grows) and every other VMCS. An entry and its exit
// read and write the fields a few hundred times.
struct CurrentVmcsCache {
    SimVmcs* vmcs;
    u64 generation;
};
extern thread_local constinit CurrentVmcsCache t_CurrentVmcs;
extern std::atomic<u64> g_VmcsStoreGeneration;
SimVmcs* CurrentSimVmcsLookup();   // the cache filled; nullptr: none

// The current VMCS (nullptr: there is none).
inline SimVmcs* CurrentSimVmcs()
{
    if (t_CurrentVmcs.vmcs && t_CurrentVmcs.generation == g_VmcsStoreGeneration.load(std::memory_order_relaxed))
        return t_CurrentVmcs.vmcs;
    return CurrentSimVmcsLookup();
}

// The current VMCS's field (full encoding), and its replacement.
inline u64 CurrentVmcsField(u32 encoding)
{
    u64 value = 0;
    if (const SimVmcs* vmcs = CurrentSimVmcs())
        vmcs->fields.Find(encoding, &value);
    return value;
}
inline void SetCurrentVmcsField(u32 encoding, u64 value)
{
    if (SimVmcs* vmcs = CurrentSimVmcs())
        vmcs->fields[encoding] = value;
}

// --- entry checks (VmxEntryChecks.cpp) ---------------------------------------------
// The current VMCS's secondary controls (0 when the primary controls do
// not activate them).
u32 VmxSecondaryControls();
// The checks on the controls and the host-state area: 0 when they pass,
// else the VM-instruction error of the VMfail.
u32 VmxCheckControlsAndHost();
// The checks on the guest-state area; a failure gives the exit
// qualification of the failed entry.
bool VmxCheckGuestState(const VmxGuestState& g, u64* qualification);

// --- event delivery (VmxDelivery.cpp) ---------------------------------------------

// What became of an event the entry delivered: it reached the guest's
// handler, or the processor ends the stay with an exit.
struct VmxDeliveryResult {
    bool exit = false;
    VmxExitStep step;          // the exit when there is one
};

// Whether the exception bitmap turns this fault into an exit (a page
// fault also by its error code's mask and match).
bool VmxExceptionExits(u32 vector, u32 errorCode);

// Delivers the event of interruption information `info` (with its error
// code and, for software events, the instruction length) into the guest.
VmxDeliveryResult VmxDeliverEvent(VmxGuestState& g, u32 info, u32 errorCode, u32 length);

// The delivery model itself, shared with the simulated SVM: which faults
// on the way end the stay is the caller's (`exception`); the result says
// what became of the event. Interruption information is in the VMX format
// (the SVM's EVENTINJ and EXITINTINFO share its bits 0-11 and 31).
struct GuestEventIntercept {
    bool (*exception)(void* context, u32 vector, u32 errorCode);
    void* context;
    const NestedContext* nested;   // guest-physical memory's tables, or none
    // The guest's EFER where the processor's is not the guest's (the
    // SVM's guest runs on the VMCB's); none: the processor's.
    const u64* efer = nullptr;
};
struct GuestEventResult {
    enum Kind : u8 { DELIVERED, TASK_GATE, INTERCEPTED, NESTED, TRIPLE_FAULT } kind = DELIVERED;
    u32 eventInfo = 0, eventError = 0;   // the event whose delivery ended so
    bool eventSoftware = false;          // it is the software event itself
    u16 taskSelector = 0;                // TASK_GATE
    u32 faultInfo = 0, faultError = 0;   // INTERCEPTED: the fault on the way
    u64 cr2 = 0;
    NestedResult nested;                 // NESTED: the refused access
    u64 guestPhys = 0, linear = 0;
};
GuestEventResult DeliverGuestEvent(VmxGuestState& g, u32 info, u32 errorCode, u32 length,
                                   const GuestEventIntercept& intercept);

// The guest model and the guest processor's state, both ways: CR2 is the
// calling thread's processor's (the guest's during a stay), EFER the
// processor's NXE with the long-mode bits of the model.
void GuestModelToCpu(const VmxGuestState& g, GuestCpuState* s);
void GuestModelFromCpu(const GuestCpuState& s, VmxGuestState* g);

// A guest processor's access through nested tables (EPT or NPT): the walk's
// result, and on success the host-physical address and the path's rights.
bool NestedTranslateAccess(const NestedContext& ctx, const GuestNestedAccess& a, NestedResult* result, u64* hostPhys,
                          u32* rights);

// The current VMCS's EPT context when EPT is on.
bool VmxEptContext(NestedContext* ctx);

// --- the execution mode (VmxExec.cpp) ----------------------------------------------

// Runs the guest of a successful entry (its event delivered) on the guest
// processor until an exit; the guest state is left as the exit saves it.
VmxExitStep VmxExecRun(VmxGuestState& g);

} // namespace Plat
