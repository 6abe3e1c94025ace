// Event delivery of the simulated VMX: the VM-entry interruption reaches
// the guest model through the real-mode IVT or the protected-mode IDT as
// the processor delivers it (Intel SDM, chapter 6): gate checks, the stack
// switch through the TSS or the IST, the pushes, the new CS:RIP and RFLAGS.
// A task gate becomes a task-switch exit; a fault on the way becomes an
// exception exit when the exception bitmap intercepts it, else it is
// delivered instead (as a double fault where the processor makes one, a
// triple-fault exit after a failed double fault).
//
// Guest memory is reached through the guest's own paging in the hardware
// CR3 (whose accessed and dirty bits it sets) and, under EPT, the nested
// tables; an EPT violation on the way is an exit that names the event.
#include <algorithm>
#include <cstring>

#include "ArchBits.h"
#include "GuestWalk.h"
#include "NestedWalk.h"
#include "PhysMem.h"
#include "Vanderpool/Vmcs.h"
#include "VmxInternal.h"

namespace Plat {

namespace {

using namespace Mon;

constexpr u32 VEC_DF = 8, VEC_TS = 10, VEC_NP = 11, VEC_SS = 12, VEC_GP = 13, VEC_PF = 14;
constexpr u32 SEG_ES = 0, SEG_CS = 1, SEG_SS = 2, SEG_DS = 3, SEG_FS = 4, SEG_GS = 5;


constexpr u32 PF_ERR_W = 0x2;

// Gate and descriptor fields.
constexpr u32 GATE_TASK = 5, GATE_INT16 = 6, GATE_TRAP16 = 7, GATE_INT32 = 0xE, GATE_TRAP32 = 0xF;
constexpr u32 AR_TYPE = 0xF, AR_S = 0x10, AR_DPL_SHIFT = 5, AR_P = 0x80, AR_L = 0x2000, AR_DB = 0x4000;
constexpr u32 TYPE_CONFORMING = 0x4, TYPE_CODE = 0x8, TYPE_WRITABLE = 0x2, TYPE_ACCESSED = 0x1;
constexpr u32 IDT_ERROR = 0x2;       // error code: the selector names an IDT entry
constexpr u32 ERROR_EXT = 0x1;       // error code: an event outside the program

// Vectors with an error code, and the contributory ones of the
// double-fault rule.
constexpr u32 ERROR_CODE_VECTORS = (1u << 8) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14) | (1u << 17);
constexpr u32 CONTRIBUTORY = (1u << 0) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13);

constexpr u32 MAX_NESTED_EVENTS = 3;

// A fault's vector, or this: the nested translation refused an access.
constexpr u32 NESTED_FAULT = 0x100;

struct Fault {
    u32 vector;
    u32 errorCode;
    u64 cr2;
    NestedResult nested;
    u64 guestPhys, linear;
};

// One event on its way; each step either completes or leaves a fault.
struct Delivery {
    VmxGuestState& g;
    u32 vector;
    u32 type;
    bool software;           // INT n, INT3, INTO and the privileged INT1
    u32 ext;                 // the EXT bit of error codes it causes
    u64 returnRip;
    const NestedContext* nested;   // the guest-physical space's tables, or none
    u64 nxe;                       // the guest's EFER.NXE
    bool faulted = false;
    Fault fault{};
    bool taskGate = false;
    u16 taskSelector = 0;
    // The system structures are read as the supervisor; the handler's stack
    // at the handler's privilege.
    bool userAccess = false;
};

u32 Cpl(const VmxGuestState& g) { return (g.seg[SEG_SS].accessRights >> AR_DPL_SHIFT) & 3; }
bool Code64(const VmxGuestState& g) { return g.ia32e && (g.seg[SEG_CS].accessRights & AR_L); }

void Raise(Delivery& d, u32 vector, u32 errorCode, u64 cr2 = 0)
{
    if (!d.faulted)
        d.fault = {vector, errorCode, cr2, {}, 0, 0};
    d.faulted = true;
}

// Guest-physical memory within one page, through the nested tables when
// there are any; a refusal is the delivery's fault.
bool PhysAccess(Delivery& d, u64 pa, void* data, u32 size, bool write, bool table, u64 linear)
{
    if (d.nested) {
        const NestedResult r = NestedTranslate(*d.nested, pa, (write ? NESTED_WRITE : NESTED_READ) | NESTED_LINEAR |
                                                            (table ? NESTED_GUEST_TABLE : 0), linear);
        if (r.outcome != NestedOutcome::MAPPED) {
            if (!d.faulted) {
                d.fault = {NESTED_FAULT, 0, 0, r, pa, linear};
                d.faulted = true;
            }
            return false;
        }
        pa = r.hostPhys;
    }
    const u64 page = pa >> 12;
    if (page >= PhysMemTotalPages() || (pa & 0xFFF) + size > 0x1000)
        return false;
    u8* at = static_cast<u8*>(PhysMemPtr(page)) + (pa & 0xFFF);
    if (write)
        std::memcpy(at, data, size);
    else
        std::memcpy(data, at, size);
    return true;
}

struct WalkContext {
    Delivery& d;
    u64 linear;
};

bool DeliveryPhys(void* context, u64 pa, void* data, u32 size, bool write)
{
    WalkContext& w = *static_cast<WalkContext*>(context);
    if (!write)
        return PhysAccess(w.d, pa, data, size, false, true, w.linear);
    u64 entry = 0;
    if (!PhysAccess(w.d, pa, &entry, size, false, true, w.linear))
        return false;
    entry |= *static_cast<const u64*>(data);
    return PhysAccess(w.d, pa, &entry, size, true, true, w.linear);
}

// The guest's paging: the physical address of a linear one, or a page
// fault.
bool Translate(Delivery& d, u64 linear, bool write, u64* pa)
{
    const VmxGuestState& g = d.g;
    GuestPagingRegs regs{g.cr0, g.cr3, g.cr4, g.ia32e ? EFER_LME | EFER_LMA : 0};
    regs.efer |= d.nxe;
    const u32 access = (write ? GUEST_ACCESS_WRITE : 0) | (d.userAccess ? GUEST_ACCESS_USER : 0);
    WalkContext context{d, linear};
    const GuestWalkResult w = GuestWalk(regs, linear, access, DeliveryPhys, &context, true);
    if (d.faulted)
        return false;
    if (!w.allowed) {
        Raise(d, VEC_PF, w.errorCode, linear);
        return false;
    }
    *pa = w.pa;
    return true;
}

bool LinearAccess(Delivery& d, u64 linear, void* data, u32 size, bool write)
{
    u8* bytes = static_cast<u8*>(data);
    while (size) {
        u64 pa;
        if (!Translate(d, linear, write, &pa))
            return false;
        const u32 chunk = static_cast<u32>(std::min<u64>(size, 0x1000 - (linear & 0xFFF)));
        const bool ok = PhysAccess(d, pa, bytes, chunk, write, false, linear);
        if (d.faulted)
            return false;
        if (!ok) {
            Raise(d, VEC_PF, (write ? PF_ERR_W : 0), linear);
            return false;
        }
        linear += chunk;
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

// A descriptor of the GDT or LDT: its access rights in the VMX format.
struct Descriptor {
    u64 base = 0;
    u32 limit = 0;
    u32 accessRights = 0;
    u64 offsetInTable = 0;
};

bool ReadDescriptor(Delivery& d, u16 selector, u32 faultVector, Descriptor* out)
{
    const VmxGuestState& g = d.g;
    const u32 index = selector & 0xFFF8;
    const bool local = (selector & 4) != 0;
    const u64 base = local ? g.ldtr.base : g.gdtrBase;
    const u32 limit = local ? g.ldtr.limit : g.gdtrLimit;
    if ((local && (g.ldtr.accessRights & VMX_AR_UNUSABLE)) || index + 7 > limit) {
        Raise(d, faultVector, (selector & 0xFFFC) | d.ext);
        return false;
    }
    u64 raw = 0;
    if (!LinearAccess(d, base + index, &raw, 8, false))
        return false;
    const GuestDescriptor decoded = GuestDescriptorDecode(raw);
    out->base = decoded.base;
    out->limit = decoded.limit;
    out->accessRights = decoded.accessRights;
    return true;
}

// The stack the handler runs on, from the TSS (or its IST slot).
bool NewStack(Delivery& d, u32 newCpl, u32 ist, bool privilegeChange, u16* ss, u64* rsp, VmxSegment* ssSeg)
{
    const VmxGuestState& g = d.g;
    if (g.ia32e) {
        const u64 offset = ist ? 0x24 + 8ull * (ist - 1) : 4 + 8ull * newCpl;
        if (offset + 7 > g.tr.limit) {
            Raise(d, VEC_TS, (g.tr.selector & 0xFFFC) | d.ext);
            return false;
        }
        if (!LinearAccess(d, g.tr.base + offset, rsp, 8, false))
            return false;
        if (privilegeChange) {
            *ss = static_cast<u16>(newCpl);
            *ssSeg = {*ss, 0, 0, VMX_AR_UNUSABLE | (newCpl << AR_DPL_SHIFT)};
        }
        return true;
    }
    const u64 offset = 4 + 8ull * newCpl;
    u32 esp = 0;
    u16 sel = 0;
    if (offset + 5 > g.tr.limit || !LinearAccess(d, g.tr.base + offset, &esp, 4, false) ||
        !LinearAccess(d, g.tr.base + offset + 4, &sel, 2, false)) {
        if (!d.faulted)
            Raise(d, VEC_TS, (g.tr.selector & 0xFFFC) | d.ext);
        return false;
    }
    Descriptor desc;
    if (!(sel & 0xFFFC) || !ReadDescriptor(d, sel, VEC_TS, &desc)) {
        Raise(d, VEC_TS, (sel & 0xFFFC) | d.ext);
        return false;
    }
    const u32 type = desc.accessRights & AR_TYPE;
    const u32 dpl = (desc.accessRights >> AR_DPL_SHIFT) & 3;
    if ((sel & 3) != newCpl || dpl != newCpl || !(desc.accessRights & AR_S) || (type & TYPE_CODE) ||
        !(type & TYPE_WRITABLE)) {
        Raise(d, VEC_TS, (sel & 0xFFFC) | d.ext);
        return false;
    }
    if (!(desc.accessRights & AR_P)) {
        Raise(d, VEC_SS, (sel & 0xFFFC) | d.ext);
        return false;
    }
    *ss = sel;
    *rsp = esp;
    *ssSeg = {sel, desc.base, desc.limit, desc.accessRights | TYPE_ACCESSED};
    return true;
}

// Pushes onto SS:RSP of width bytes each, as the processor would.
struct Stack {
    Delivery& d;
    VmxSegment ss;
    u64 rsp;
    u32 width;
    bool flat;           // 64-bit: no segment, no limit

    bool Push(u64 value)
    {
        const u64 next = rsp - width;
        const u64 offset = flat ? next : (ss.accessRights & AR_DB) ? static_cast<u32>(next) : static_cast<u16>(next);
        if (!flat && offset + width - 1 > ss.limit) {
            Raise(d, VEC_SS, (ss.selector & 0xFFFC) | d.ext);
            return false;
        }
        if (!LinearAccess(d, flat ? offset : ss.base + offset, &value, width, true))
            return false;
        rsp = flat ? next : (ss.accessRights & AR_DB) ? (rsp & ~0xFFFFFFFFull) | static_cast<u32>(next)
                                                       : (rsp & ~0xFFFFull) | static_cast<u16>(next);
        return true;
    }
};

void DeliverRealMode(Delivery& d)
{
    VmxGuestState& g = d.g;
    if (4ull * d.vector + 3 > g.idtrLimit) {
        Raise(d, VEC_GP, 8 * d.vector + IDT_ERROR + d.ext);
        return;
    }
    u32 vectorEntry = 0;
    if (!LinearAccess(d, g.idtrBase + 4ull * d.vector, &vectorEntry, 4, false))
        return;
    VmxSegment ss = g.seg[SEG_SS];
    ss.accessRights &= ~AR_DB;
    Stack stack{d, ss, g.rsp, 2, false};
    if (!stack.Push(g.rflags) || !stack.Push(g.seg[SEG_CS].selector) || !stack.Push(d.returnRip))
        return;
    g.rsp = stack.rsp;
    const u16 cs = static_cast<u16>(vectorEntry >> 16);
    g.seg[SEG_CS].selector = cs;
    g.seg[SEG_CS].base = static_cast<u64>(cs) << 4;
    g.rip = vectorEntry & 0xFFFF;
    g.rflags &= ~(RFLAGS_IF | RFLAGS_TF | RFLAGS_AC | RFLAGS_RF);
}

// The TSS a task gate of the IDT names, checked before the switch exits as
// the processor checks it: in the GDT and within its limit, an available
// TSS, present, and long enough. Faults carry the selector and EXT.
bool TaskGateTss(Delivery& d, u16 selector)
{
    constexpr u32 TSS16 = 1, TSS32 = 9, TSS32_LIMIT = 0x67, TSS16_LIMIT = 0x2B;
    const VmxGuestState& g = d.g;
    const u32 error = (selector & 0xFFFCu) | d.ext;
    if ((selector & 4) || (selector | 7u) > g.gdtrLimit) {
        Raise(d, VEC_GP, error);
        return false;
    }
    u64 raw = 0;
    if (!LinearAccess(d, g.gdtrBase + (selector & ~7u), &raw, 8, false))
        return false;
    const u32 type = static_cast<u32>(raw >> 40) & (AR_TYPE | AR_S);
    if (type != TSS16 && type != TSS32) {
        Raise(d, VEC_GP, error);
        return false;
    }
    if (!((raw >> 40) & AR_P)) {
        Raise(d, VEC_NP, error);
        return false;
    }
    u32 limit = static_cast<u32>((raw & 0xFFFF) | ((raw >> 32) & 0xF0000));
    if (raw & (1ull << 55))
        limit = (limit << 12) | 0xFFF;
    if (limit < (type == TSS32 ? TSS32_LIMIT : TSS16_LIMIT)) {
        Raise(d, VEC_TS, error);
        return false;
    }
    return true;
}

void DeliverProtectedMode(Delivery& d, bool hasErrorCode, u32 errorCode)
{
    VmxGuestState& g = d.g;
    const u32 gateSize = g.ia32e ? 16 : 8;
    const u32 idtError = 8 * d.vector + IDT_ERROR + d.ext;
    if (static_cast<u64>(gateSize) * d.vector + gateSize - 1 > g.idtrLimit) {
        Raise(d, VEC_GP, idtError);
        return;
    }
    u64 gate[2] = {};
    if (!LinearAccess(d, g.idtrBase + static_cast<u64>(gateSize) * d.vector, gate, gateSize, false))
        return;
    const u32 attributes = static_cast<u32>(gate[0] >> 40) & 0xFF;
    const u32 gateType = attributes & AR_TYPE;
    const u32 gateDpl = (attributes >> AR_DPL_SHIFT) & 3;
    const bool validType = g.ia32e ? (gateType == GATE_INT32 || gateType == GATE_TRAP32)
                                   : (gateType == GATE_TASK || gateType == GATE_INT16 || gateType == GATE_TRAP16 ||
                                      gateType == GATE_INT32 || gateType == GATE_TRAP32);
    const u32 cpl = Cpl(g);
    if (!validType || (attributes & AR_S) || (d.software && gateDpl < cpl)) {
        Raise(d, VEC_GP, idtError);
        return;
    }
    if (!(attributes & AR_P)) {
        Raise(d, VEC_NP, idtError);
        return;
    }
    const u16 selector = static_cast<u16>(gate[0] >> 16);
    if (gateType == GATE_TASK) {
        if (!TaskGateTss(d, selector))
            return;
        d.taskGate = true;
        d.taskSelector = selector;
        return;
    }
    u64 offset = (gate[0] & 0xFFFF) | ((gate[0] >> 32) & 0xFFFF0000);
    if (g.ia32e)
        offset |= gate[1] << 32;
    const bool wide = gateType == GATE_INT32 || gateType == GATE_TRAP32;
    if (!wide)
        offset &= 0xFFFF;

    Descriptor code;
    if (!(selector & 0xFFFC)) {
        Raise(d, VEC_GP, d.ext);
        return;
    }
    if (!ReadDescriptor(d, selector, VEC_GP, &code))
        return;
    const u32 codeType = code.accessRights & AR_TYPE;
    const u32 codeDpl = (code.accessRights >> AR_DPL_SHIFT) & 3;
    if (!(code.accessRights & AR_S) || !(codeType & TYPE_CODE) || codeDpl > cpl ||
        (g.ia32e && (!(code.accessRights & AR_L) || (code.accessRights & AR_DB)))) {
        Raise(d, VEC_GP, (selector & 0xFFFC) | d.ext);
        return;
    }
    if (!(code.accessRights & AR_P)) {
        Raise(d, VEC_NP, (selector & 0xFFFC) | d.ext);
        return;
    }
    const bool v86 = (g.rflags & RFLAGS_VM) != 0;
    const u32 newCpl = (codeType & TYPE_CONFORMING) ? cpl : codeDpl;
    const u32 ist = g.ia32e ? static_cast<u32>(gate[0] >> 32) & 7 : 0;
    const bool switchStack = newCpl < cpl || ist;
    if (v86 && newCpl != 0) {
        Raise(d, VEC_GP, (selector & 0xFFFC) | d.ext);
        return;
    }

    VmxSegment ss = g.seg[SEG_SS];
    u64 rsp = g.rsp;
    u16 ssSel = ss.selector;
    if (switchStack && !NewStack(d, newCpl, ist, newCpl < cpl, &ssSel, &rsp, &ss))
        return;
    d.userAccess = newCpl == 3;
    if (g.ia32e)
        rsp &= ~0xFull;
    Stack stack{d, ss, rsp, g.ia32e ? 8u : wide ? 4u : 2u, g.ia32e};
    if (v86 && !(stack.Push(g.seg[SEG_GS].selector) && stack.Push(g.seg[SEG_FS].selector) &&
                 stack.Push(g.seg[SEG_DS].selector) && stack.Push(g.seg[SEG_ES].selector)))
        return;
    if ((switchStack || g.ia32e) && !(stack.Push(g.seg[SEG_SS].selector) && stack.Push(g.rsp)))
        return;
    if (!stack.Push(g.rflags) || !stack.Push(g.seg[SEG_CS].selector) || !stack.Push(d.returnRip))
        return;
    if (hasErrorCode && !stack.Push(errorCode))
        return;

    if (switchStack || g.ia32e)
        g.seg[SEG_SS] = ss;
    g.seg[SEG_SS].accessRights =
        (g.seg[SEG_SS].accessRights & ~(3u << AR_DPL_SHIFT)) | (newCpl << AR_DPL_SHIFT);
    g.rsp = stack.rsp;
    if (v86) {
        const VmxSegment null = {0, 0, 0, VMX_AR_UNUSABLE};
        g.seg[SEG_ES] = g.seg[SEG_DS] = g.seg[SEG_FS] = g.seg[SEG_GS] = null;
    }
    g.seg[SEG_CS] = {static_cast<u16>((selector & 0xFFFC) | newCpl), code.base, code.limit,
                     code.accessRights | TYPE_ACCESSED};
    g.rip = offset;
    g.rflags &= ~(RFLAGS_TF | RFLAGS_NT | RFLAGS_RF | RFLAGS_VM);
    if (gateType == GATE_INT16 || gateType == GATE_INT32)
        g.rflags &= ~RFLAGS_IF;
}

bool IsContributory(u32 vector) { return vector < 32 && ((CONTRIBUTORY >> vector) & 1); }

u32 ExceptionInfo(u32 vector)
{
    u32 info = VMX_INT_INFO_VALID | VMX_INT_TYPE_HARDWARE_EXCEPTION << VMX_INT_INFO_TYPE_SHIFT | vector;
    if ((ERROR_CODE_VECTORS >> vector) & 1)
        info |= VMX_INT_INFO_ERROR_CODE;
    return info;
}

} // namespace

GuestEventResult DeliverGuestEvent(VmxGuestState& g, u32 info, u32 errorCode, u32 length,
                                   const GuestEventIntercept& intercept)
{
    GuestEventResult result;
    g.activity = 0;
    const u64 efer = intercept.efer ? *intercept.efer : ReadMsr(0xC0000080);
    u32 current = info, currentError = errorCode;
    for (u32 nested = 0; nested < MAX_NESTED_EVENTS; nested++) {
        const u32 type = VmxIntInfoType(current);
        const bool software = type == VMX_INT_TYPE_SOFTWARE_INTERRUPT || type == VMX_INT_TYPE_SOFTWARE_EXCEPTION ||
                              type == VMX_INT_TYPE_PRIV_SOFTWARE_EXCEPTION;
        u64 returnRip = software && nested == 0 ? g.rip + length : g.rip;
        if (!Code64(g))
            returnRip = static_cast<u32>(returnRip);
        Delivery d{g, current & VMX_INT_INFO_VECTOR, type,
                   type == VMX_INT_TYPE_SOFTWARE_INTERRUPT || type == VMX_INT_TYPE_SOFTWARE_EXCEPTION,
                   software ? 0u : ERROR_EXT, returnRip, intercept.nested, efer & EFER_NXE};
        const VmxGuestState before = g;
        if (g.cr0 & CR0_PE)
            DeliverProtectedMode(d, (current & VMX_INT_INFO_ERROR_CODE) != 0, currentError);
        else
            DeliverRealMode(d);
        result.eventInfo = current;
        result.eventError = currentError;
        result.eventSoftware = software && nested == 0;
        if (d.taskGate) {
            result.kind = GuestEventResult::TASK_GATE;
            result.taskSelector = d.taskSelector;
            return result;
        }
        if (!d.faulted) {
            // The handler's first instruction runs in no STI or MOV-SS
            // shadow: the shadow ended with the event.
            g.interruptibility &= ~u32{VMX_BLOCKING_STI | VMX_BLOCKING_MOV_SS};
            result.kind = GuestEventResult::DELIVERED;
            return result;
        }
        // The event is not delivered: the guest state stays as it was.
        g = before;
        const Fault f = d.fault;
        if (f.vector == NESTED_FAULT) {
            // The processor's own access in the delivery: the caller's exit
            // says which event was on its way.
            result.kind = GuestEventResult::NESTED;
            result.nested = f.nested;
            result.guestPhys = f.guestPhys;
            result.linear = f.linear;
            return result;
        }
        // An intercepted page fault leaves CR2 alone.
        if (intercept.exception(intercept.context, f.vector, f.errorCode)) {
            result.kind = GuestEventResult::INTERCEPTED;
            result.faultInfo = ExceptionInfo(f.vector);
            result.faultError = f.errorCode;
            result.cr2 = f.cr2;
            return result;
        }
        if (f.vector == VEC_PF)
            CurrentCpu().cr[2] = f.cr2;
        const bool wasDoubleFault = type == VMX_INT_TYPE_HARDWARE_EXCEPTION && (current & VMX_INT_INFO_VECTOR) == VEC_DF;
        if (wasDoubleFault)
            break;
        const u32 first = current & VMX_INT_INFO_VECTOR;
        const bool firstIsException = type == VMX_INT_TYPE_HARDWARE_EXCEPTION;
        const bool doubleFault = firstIsException && ((IsContributory(first) && IsContributory(f.vector)) ||
                                                      (first == VEC_PF && (IsContributory(f.vector) || f.vector == VEC_PF)));
        current = ExceptionInfo(doubleFault ? VEC_DF : f.vector);
        currentError = doubleFault ? 0 : f.errorCode;
    }
    result.kind = GuestEventResult::TRIPLE_FAULT;
    return result;
}

bool VmxExceptionExits(u32 vector, u32 errorCode)
{
    const bool bit = (CurrentVmcsField(VMCS_EXCEPTION_BITMAP) >> vector) & 1;
    if (vector != VEC_PF)
        return bit;
    const bool match = (errorCode & CurrentVmcsField(VMCS_PF_ERROR_CODE_MASK)) == CurrentVmcsField(VMCS_PF_ERROR_CODE_MATCH);
    return bit == match;
}

namespace {

bool VmcsIntercepts(void*, u32 vector, u32 errorCode) { return VmxExceptionExits(vector, errorCode); }

} // namespace

VmxDeliveryResult VmxDeliverEvent(VmxGuestState& g, u32 info, u32 errorCode, u32 length)
{
    VmxDeliveryResult result;
    NestedContext ept;
    const bool eptOn = VmxEptContext(&ept);
    const GuestEventResult e = DeliverGuestEvent(g, info, errorCode, length, {VmcsIntercepts, nullptr, eptOn ? &ept : nullptr});
    switch (e.kind) {
    case GuestEventResult::DELIVERED:
        return result;
    case GuestEventResult::NESTED:
        result.step = VmxExit(e.nested.outcome == NestedOutcome::MISCONFIG ? VMX_EXIT_EPT_MISCONFIG : VMX_EXIT_EPT_VIOLATION);
        if (e.nested.outcome != NestedOutcome::MISCONFIG) {
            result.step.qualification = e.nested.qualification;
            result.step.guestLinear = e.linear;
        }
        result.step.guestPhysical = e.guestPhys;
        result.step.instructionLength = e.eventSoftware ? length : 0;
        break;
    case GuestEventResult::TASK_GATE:
        result.step = VmxExit(VMX_EXIT_TASK_SWITCH);
        result.step.qualification = e.taskSelector | (3ull << 30);
        result.step.instructionLength = e.eventSoftware ? length : 0;
        break;
    case GuestEventResult::INTERCEPTED:
        result.step = VmxExit(VMX_EXIT_EXCEPTION);
        result.step.exitIntInfo = e.faultInfo;
        result.step.exitIntError = e.faultError;
        result.step.qualification = (e.faultInfo & VMX_INT_INFO_VECTOR) == VEC_PF ? e.cr2 : 0;
        // As for every exit during a software event's delivery: the
        // re-injection needs the length, or the return address is the
        // INT itself and the event comes twice.
        result.step.instructionLength = e.eventSoftware ? length : 0;
        break;
    case GuestEventResult::TRIPLE_FAULT:
        result.exit = true;
        result.step = VmxExit(VMX_EXIT_TRIPLE_FAULT);
        return result;
    }
    result.exit = true;
    result.step.idtVectoringInfo = e.eventInfo;
    result.step.idtVectoringError = e.eventError;
    return result;
}

} // namespace Plat
