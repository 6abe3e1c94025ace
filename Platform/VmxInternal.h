// The simulated VMX's parts among themselves (Vmx.h): the VMCS store, the
// VMX state of the calling thread's processor, and event delivery into
// the guest model.
#pragma once

#include <map>
#include <mutex>
#include <unordered_map>

#include "NestedWalk.h"
#include "Vmx.h"

namespace Plat {

struct SimVmcs {
    bool launched = false;                 // cleared by VMCLEAR; the contents stay
    std::unordered_map<u32, u64> fields;   // by full encoding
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

// The current VMCS's field (full encoding), and its replacement.
u64 CurrentVmcsField(u32 encoding);
void SetCurrentVmcsField(u32 encoding, u64 value);

// --- event delivery (VmxDelivery.cpp) ---------------------------------------------

// What became of an event the entry delivered: it reached the guest's
// handler, or the processor ends the stay with an exit.
struct VmxDeliveryResult {
    bool exit = false;
    VmxExitStep step;          // the exit when there is one
};

// Delivers the event of interruption information `info` (with its error
// code and, for software events, the instruction length) into the guest.
VmxDeliveryResult VmxDeliverEvent(VmxGuestState& g, u32 info, u32 errorCode, u32 length);

// The current VMCS's EPT context when EPT is on.
bool VmxEptContext(NestedContext* ctx);

// --- the execution mode (VmxExec.cpp) ----------------------------------------------

// Runs the guest of a successful entry (its event delivered) on the guest
// processor until an exit; the guest state is left as the exit saves it.
VmxExitStep VmxExecRun(VmxGuestState& g);

} // namespace Plat
