// The simulated VMX's parts among themselves (Vmx.h): the VMCS store, the
// VMX state of the calling thread's processor, and event delivery into
// the guest model.
#pragma once

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "GuestCpu.h"
#include "NestedWalk.h"
#include "Vmx.h"

namespace Plat {

// A VMCS's fields by full encoding: the encodings the processor has lie
// below 8000h and are even, and take a slot each (an access per field is
// an index); any other goes to a map.
class VmcsFields {
public:
    u64& operator[](u32 encoding)   // 0 when first named
    {
        if (encoding & ~(SLOTS * 2 - 2))
            return other_[encoding];
        present_[encoding >> 1] = 1;
        return value_[encoding >> 1];
    }
    bool Find(u32 encoding, u64* value) const
    {
        if (encoding & ~(SLOTS * 2 - 2)) {
            auto it = other_.find(encoding);
            if (it == other_.end())
                return false;
            *value = it->second;
            return true;
        }
        if (!present_[encoding >> 1])
            return false;
        *value = value_[encoding >> 1];
        return true;
    }
    // The fields named so far, sorted by encoding.
    std::vector<std::pair<u32, u64>> Sorted() const;

private:
    static constexpr u32 SLOTS = 0x4000;
    std::vector<u64> value_ = std::vector<u64>(SLOTS);
    std::vector<u8> present_ = std::vector<u8>(SLOTS);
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

// The current VMCS's field (full encoding), and its replacement.
u64 CurrentVmcsField(u32 encoding);
void SetCurrentVmcsField(u32 encoding, u64 value);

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
