// The simulated VMX: VMX operation per simulated CPU, the VMCS store and
// the VMX instructions of the processor layer but VM entry.
#include "Vmx.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Hw.h"
#include "NestedWalk.h"
#include "PhysMem.h"
#include "Traps.h"
#include "Vanderpool/Vmcs.h"
#include "VmxInternal.h"

namespace Plat {

// Bumped when the store is emptied.
std::atomic<u64> g_VmcsStoreGeneration{1};

namespace {

constexpr u32 VEC_UD = 6;
constexpr u32 REVISION_MASK = 0x7FFFFFFF;
constexpr u64 CR4_VMXE = 1ull << 13;

// Bits 13-14 of an encoding hold the width: 0x4402 >> 13 is 2, a 32-bit field, and 0x6802 >> 13 is
// 3, a natural-width one.
u32 Width(u32 encoding) { return (encoding >> 13) & 3; }   // 0 16, 1 64, 2 32, 3 natural
// Bits 10-11 hold the field type, and type 1 is read-only: 0x4402 >> 10 is 0x11, whose low two
// bits are 1.
bool ReadOnly(u32 encoding) { return ((encoding >> 10) & 3) == 1; }

// Not recursive. VmcsStoreFind and VmcsStoreGet expect the caller to hold it, while VmxFail,
// VmcsPeek, VmcsPoke and CurrentSimVmcsLookup take it themselves, so calling one of those with it
// held would deadlock.
std::mutex g_StoreMutex;
// Inserting into an unordered_map never moves its elements, so the SimVmcs pointers cached per
// thread stay good until the store is cleared.
std::unordered_map<u64, SimVmcs> g_Store;
// The thread's last VMCS looked up in the store, good while the store is
// of that generation.
struct LastVmcs {
    u64 pa = ~0ull;
    u64 generation = 0;
    SimVmcs* vmcs = nullptr;
};
thread_local LastVmcs t_Last;
std::atomic<bool> g_Recording{true};

thread_local VmxCpu t_Vmx;

// The cached VMCS pointer is dropped together with the address, otherwise it would still lead to
// the VMCS that was current before. CurrentSimVmcsLookup fills it again.
void SetCurrent(u64 vmcsPa)
{
    t_Vmx.current = vmcsPa;
    t_CurrentVmcs = {nullptr, 0};
}

// The VMX instructions are #UD outside VMX operation.
bool InVmxOperation()
{
    if (t_Vmx.on)
        return true;
    RaiseMonitorException(VEC_UD, 0);
    // False tells the instruction to return at once, before it touches its operands, the current
    // VMCS or the trace.
    return false;
}

// The region must start on a page boundary and lie inside physical memory: 0x5000 is page 5 and
// needs at least 6 pages, 0x5008 fails on alignment.
bool ValidRegionAddress(u64 pa)
{
    return (pa & 0xFFF) == 0 && (pa >> 12) < PhysMemTotalPages();
}

// Reads the first four bytes of the region. The address must have passed ValidRegionAddress, which
// is why callers test that first.
u32 RegionRevision(u64 pa)
{
    u32 revision;
    std::memcpy(&revision, PhysMemPtr(pa >> 12), sizeof revision);
    return revision;
}

u32 Revision() { return static_cast<u32>(CurrentVmxProfile().basic) & REVISION_MASK; }

u64 FieldMask(u32 width) { return width == 0 ? 0xFFFF : width == 2 ? 0xFFFFFFFF : ~0ull; }

// The INVEPT and INVVPID types the profile offers.
bool InveptTypeOffered(u32 type)
{
    const u64 cap = CurrentVmxProfile().eptVpidCap;
    return (type == Mon::VMX_INV_SINGLE_CONTEXT && (cap & Mon::VMX_CAP_INVEPT_SINGLE_CONTEXT)) ||
           (type == Mon::VMX_INV_ALL_CONTEXT && (cap & (1ull << 26)));
}

// A type passes only when it is one of these three and the profile sets its capability bit, so any
// other number is refused.
bool InvvpidTypeOffered(u32 type)
{
    const u64 cap = CurrentVmxProfile().eptVpidCap;
    return (type == Mon::VMX_INVVPID_ADDRESS && (cap & Mon::VMX_CAP_INVVPID_ADDRESS)) ||
           (type == Mon::VMX_INV_SINGLE_CONTEXT && (cap & Mon::VMX_CAP_INVVPID_SINGLE_CONTEXT)) ||
           (type == Mon::VMX_INV_ALL_CONTEXT && (cap & Mon::VMX_CAP_INVVPID_ALL_CONTEXT));
}

} // namespace

std::mutex& VmcsStoreLock() { return g_StoreMutex; }
// A VMCS of the store (the lock held), nullptr when absent: the thread's
// last one without a lookup, as every exit reads and writes its own many
// times.
SimVmcs* VmcsStoreFind(u64 vmcsPa)
{
    // The generation test keeps a pointer from before VmxReset from being followed, even when the
    // same address has been stored again since.
    if (t_Last.vmcs && t_Last.pa == vmcsPa && t_Last.generation == g_VmcsStoreGeneration.load())
        return t_Last.vmcs;
    auto it = g_Store.find(vmcsPa);
    if (it == g_Store.end())
        return nullptr;
    t_Last = {vmcsPa, g_VmcsStoreGeneration.load(), &it->second};
    return &it->second;
}

SimVmcs& VmcsStoreGet(u64 vmcsPa)
{
    if (SimVmcs* v = VmcsStoreFind(vmcsPa))
        return *v;
    // The new entry is not remembered in t_Last here; the next VmcsStoreFind looks it up and does
    // so.
    return g_Store[vmcsPa];
}

u64& VmcsFields::Other(u32 encoding) { return other_[encoding]; }

bool VmcsFields::FindOther(u32 encoding, u64* value) const
{
    auto it = other_.find(encoding);
    if (it == other_.end())
        return false;
    *value = it->second;
    return true;
}

// Merges the fields kept in layout slots with those kept by encoding. The pairs sort by encoding
// first, so the order does not depend on where a field is stored.
std::vector<std::pair<u32, u64>> VmcsFields::Sorted() const
{
    std::vector<std::pair<u32, u64>> fields;
    for (u32 i = 0; i < kVmcsLayout.slots; i++)
        if (present_[i])
            fields.push_back({kVmcsLayout.encoding[i], value_[i]});
    fields.insert(fields.end(), other_.begin(), other_.end());
    std::sort(fields.begin(), fields.end());
    return fields;
}
VmxCpu& ThreadVmx() { return t_Vmx; }

// Hands the status back so that an instruction can record and return in one statement. With
// recording off only the trace entry is skipped.
u32 VmxRecord(VmxOp op, u64 operand, u64 value, u32 status, u64 linear)
{
    if (VmxRecording())
        t_Vmx.trace.push_back({op, operand, value, status, linear});
    return status;
}

bool VmxRecording() { return g_Recording.load(std::memory_order_relaxed); }
void VmxSetRecording(bool record) { g_Recording.store(record, std::memory_order_relaxed); }

// Must be called without the store lock. The error goes into the VMCS that is current at the time,
// so a failed VMPTRLD reports in the old VMCS, which stays current.
u32 VmxFail(u32 error)
{
    if (t_Vmx.current == VMCS_NONE)
        return VMX_FAIL_INVALID;
    std::lock_guard<std::mutex> g(g_StoreMutex);
    VmcsStoreGet(t_Vmx.current).fields[Mon::VMCS_VM_INSTRUCTION_ERROR] = error;
    return VMX_FAIL_VALID;
}

thread_local constinit CurrentVmcsCache t_CurrentVmcs = {nullptr, 0};

// The current VMCS, created when absent.
SimVmcs* CurrentSimVmcsLookup()
{
    const u64 pa = t_Vmx.current;
    if (pa == VMCS_NONE)
        return nullptr;
    std::lock_guard<std::mutex> g(g_StoreMutex);
    // The generation is read under the lock that VmxReset holds while it clears and bumps, so
    // pointer and generation belong together and relaxed order is enough.
    t_CurrentVmcs = {&VmcsStoreGet(pa), g_VmcsStoreGeneration.load(std::memory_order_relaxed)};
    return t_CurrentVmcs.vmcs;
}

bool VmcsFieldSupported(u64 encoding)
{
    if (encoding >> 32)
        return false;
    u32 e = static_cast<u32>(encoding);
    // Bit 0 selects the upper half and exists only for 64-bit fields: 0x2001 has width 1 and is
    // looked up as 0x2000, while 0x4001 has width 2 and is refused.
    if ((e & 1) && Width(e) != 1)
        return false;
    const u32 slot = kVmcsLayout.Slot(e & ~1u);
    return slot != VmcsLayout::NONE && kVmcsLayout.supported[slot];
}

u32 VmxOn(u64 vmxonRegionPa)
{
    if (!(CurrentCpu().cr[4] & CR4_VMXE)) {
        RaiseMonitorException(VEC_UD, 0);
        return VMX_FAIL_INVALID;
    }
    if (t_Vmx.on)
        return VmxFail(Mon::VMXERR_VMXON_IN_ROOT);
    // Bit 31 of the region's revision is masked off here but not in Vmptrld: with revision 0x13, a
    // region holding 0x80000013 passes VMXON and fails VMPTRLD. The address test comes first so
    // that nothing outside physical memory is read.
    if (!ValidRegionAddress(vmxonRegionPa) || (RegionRevision(vmxonRegionPa) & REVISION_MASK) != Revision())
        return VMX_FAIL_INVALID;
    t_Vmx.on = true;
    t_Vmx.vmxonRegion = vmxonRegionPa;
    SetCurrent(VMCS_NONE);
    return VMX_SUCCEED;
}

void VmxOff()
{
    if (!InVmxOperation())
        return;
    t_Vmx.on = false;
    SetCurrent(VMCS_NONE);
}

bool VmxIsOn() { return t_Vmx.on; }
u64 CurrentVmcs() { return t_Vmx.current; }

u32 Vmread(u64 encoding, u64* value)
{
    if (!InVmxOperation())
        return VMX_FAIL_INVALID;
    if (t_Vmx.current == VMCS_NONE)
        return VmxRecord(VmxOp::Vmread, encoding, 0, VMX_FAIL_INVALID);
    if (!VmcsFieldSupported(encoding))
        return VmxRecord(VmxOp::Vmread, encoding, 0, VmxFail(Mon::VMXERR_UNSUPPORTED_COMPONENT));
    u32 e = static_cast<u32>(encoding);
    // Both accesses of a 64-bit field read the one full value under the even encoding; the next
    // line picks the half or applies the width.
    u64 v = CurrentVmcsField(e & ~1u);
    *value = (e & 1) ? v >> 32 : v & FieldMask(Width(e));
    return VmxRecord(VmxOp::Vmread, encoding, *value, VMX_SUCCEED);
}

u32 Vmwrite(u64 encoding, u64 value)
{
    if (!InVmxOperation())
        return VMX_FAIL_INVALID;
    if (t_Vmx.current == VMCS_NONE)
        return VmxRecord(VmxOp::Vmwrite, encoding, value, VMX_FAIL_INVALID);
    // Support is tested before the read-only rule, so an unknown encoding of the read-only type
    // reports an unsupported component.
    if (!VmcsFieldSupported(encoding))
        return VmxRecord(VmxOp::Vmwrite, encoding, value, VmxFail(Mon::VMXERR_UNSUPPORTED_COMPONENT));
    u32 e = static_cast<u32>(encoding);
    if (ReadOnly(e))
        return VmxRecord(VmxOp::Vmwrite, encoding, value, VmxFail(Mon::VMXERR_VMWRITE_READ_ONLY));
    u32 full = e & ~1u;
    u64 stored = value & FieldMask(Width(e));
    // A high access replaces the upper half and keeps the lower: writing 0x33 over
    // 0x1111111122222222 stores 0x0000003322222222. The shift drops whatever value had above bit
    // 31.
    if (e & 1)
        stored = (CurrentVmcsField(full) & 0xFFFFFFFFull) | (value << 32);
    SetCurrentVmcsField(full, stored);
    return VmxRecord(VmxOp::Vmwrite, encoding, value, VMX_SUCCEED);
}

u32 Vmptrld(u64 vmcsPa)
{
    if (!InVmxOperation())
        return VMX_FAIL_INVALID;
    u32 status;
    if (!ValidRegionAddress(vmcsPa))
        status = VmxFail(Mon::VMXERR_VMPTRLD_INVALID_ADDRESS);
    else if (vmcsPa == t_Vmx.vmxonRegion)
        status = VmxFail(Mon::VMXERR_VMPTRLD_VMXON_POINTER);
    else if (RegionRevision(vmcsPa) != Revision())   // bit 31 set: a shadow VMCS
        status = VmxFail(Mon::VMXERR_VMPTRLD_BAD_REVISION);
    else {
        {
            std::lock_guard<std::mutex> g(g_StoreMutex);
            // An entry that already exists keeps its fields and its launch state; only a new
            // address gets an empty VMCS.
            g_Store.try_emplace(vmcsPa);
        }
        SetCurrent(vmcsPa);
        status = VMX_SUCCEED;
    }
    return VmxRecord(VmxOp::Vmptrld, vmcsPa, 0, status);
}

u32 Vmclear(u64 vmcsPa)
{
    if (!InVmxOperation())
        return VMX_FAIL_INVALID;
    u32 status;
    if (!ValidRegionAddress(vmcsPa))
        status = VmxFail(Mon::VMXERR_VMCLEAR_INVALID_ADDRESS);
    else if (vmcsPa == t_Vmx.vmxonRegion)
        status = VmxFail(Mon::VMXERR_VMCLEAR_VMXON_POINTER);
    else {
        {
            std::lock_guard<std::mutex> g(g_StoreMutex);
            // Creates the VMCS when absent, so a region can be cleared before its first VMPTRLD.
            g_Store[vmcsPa].launched = false;
        }
        // Clearing some other VMCS leaves the current one in place; clearing the current one
        // leaves none, and later field accesses then fail with VMX_FAIL_INVALID.
        if (t_Vmx.current == vmcsPa)
            SetCurrent(VMCS_NONE);
        status = VMX_SUCCEED;
    }
    return VmxRecord(VmxOp::Vmclear, vmcsPa, 0, status);
}

// Succeeds without a current VMCS too, and then stores VMCS_NONE, all ones.
u32 Vmptrst(u64* vmcsPa)
{
    if (!InVmxOperation())
        return VMX_FAIL_INVALID;
    *vmcsPa = t_Vmx.current;
    return VmxRecord(VmxOp::Vmptrst, t_Vmx.current, 0, VMX_SUCCEED);
}

u32 Invept(u32 type, u64 eptPointer)
{
    if (!InVmxOperation())
        return VMX_FAIL_INVALID;
    // A refused type flushes nothing, and it is still recorded with its failure status.
    const u32 status = InveptTypeOffered(type) ? VMX_SUCCEED : VmxFail(Mon::VMXERR_INVALID_INVEPT_INVVPID);
    if (status == VMX_SUCCEED)
        NestedFlushEpt(type, eptPointer);
    return VmxRecord(VmxOp::Invept, type, eptPointer, status);
}

u32 Invvpid(u32 type, u16 vpid, u64 linear)
{
    if (!InVmxOperation())
        return VMX_FAIL_INVALID;
    const u32 status = InvvpidTypeOffered(type) ? VMX_SUCCEED : VmxFail(Mon::VMXERR_INVALID_INVEPT_INVVPID);
    if (status == VMX_SUCCEED)
        NestedFlushVpid(type, vpid, linear);
    return VmxRecord(VmxOp::Invvpid, type, vpid, status, linear);
}

u64 VmcsPeek(u64 vmcsPa, u32 encoding)
{
    std::lock_guard<std::mutex> g(g_StoreMutex);
    const SimVmcs* vmcs = VmcsStoreFind(vmcsPa);
    u64 value = 0;
    if (vmcs)
        vmcs->fields.Find(encoding, &value);
    return value;
}

void VmcsPoke(u64 vmcsPa, u32 encoding, u64 value)
{
    std::lock_guard<std::mutex> g(g_StoreMutex);
    VmcsStoreGet(vmcsPa).fields[encoding] = value;
}

// Looks in the store without creating an entry; an address it does not hold counts as not
// launched.
bool VmcsLaunched(u64 vmcsPa)
{
    std::lock_guard<std::mutex> g(g_StoreMutex);
    auto vmcs = g_Store.find(vmcsPa);
    return vmcs != g_Store.end() && vmcs->second.launched;
}

void VmxReset()
{
    {
        std::lock_guard<std::mutex> g(g_StoreMutex);
        g_Store.clear();
        // Bumped under the same lock as the clear. This thread cannot reach the t_Last of other
        // threads, so the new generation is what makes their pointers stale.
        g_VmcsStoreGeneration++;
    }
    // Replaces the state of the calling thread only, trace included; the store above is shared by
    // all threads.
    t_Vmx = VmxCpu{};
    t_CurrentVmcs = {nullptr, 0};
    // Out of VMX operation the guest-physical space of the last stay is
    // gone: its EPT tables may be freed after this.
    GuestCpuSetNested(nullptr, nullptr, 0);
    VmxSetRecording(true);
    VmxScriptReset();
}

// A reference to the live vector: the next recorded instruction on this thread may reallocate it
// and invalidate iterators into it.
const std::vector<VmxAccess>& VmxTrace() { return t_Vmx.trace; }
void VmxClearTrace() { t_Vmx.trace.clear(); }

// Counts attempts, whatever their status, so failed instructions are included. The operand must
// match exactly: the high access 0x2001 is not counted under 0x2000.
size_t VmxCount(VmxOp op, u64 operand)
{
    size_t n = 0;
    for (const VmxAccess& a : t_Vmx.trace)
        n += a.op == op && a.operand == operand;
    return n;
}

size_t VmxCount(VmxOp op)
{
    size_t n = 0;
    for (const VmxAccess& a : t_Vmx.trace)
        n += a.op == op;
    return n;
}

} // namespace Plat

namespace Mon {

// The processor layer's entry points forward to the simulated instructions and pass their status
// words through unchanged.
u32 HwVmread(u64 encoding, u64* value) { return Plat::Vmread(encoding, value); }
u32 HwVmwrite(u64 encoding, u64 value) { return Plat::Vmwrite(encoding, value); }
u32 HwVmptrld(u64 vmcsPa) { return Plat::Vmptrld(vmcsPa); }
u32 HwVmclear(u64 vmcsPa) { return Plat::Vmclear(vmcsPa); }
u32 HwVmptrst(u64* vmcsPa) { return Plat::Vmptrst(vmcsPa); }
u32 HwVmxon(u64 regionPa) { return Plat::VmxOn(regionPa); }
void HwVmxoff() { Plat::VmxOff(); }
u32 HwInvept(u32 type, u64 eptPointer) { return Plat::Invept(type, eptPointer); }
u32 HwInvvpid(u32 type, u16 vpid, u64 linear) { return Plat::Invvpid(type, vpid, linear); }

} // namespace Mon
