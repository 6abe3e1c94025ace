// Event delivery of the simulated VMX: the VM-entry interruption reaches
// the guest model through the real-mode IVT or the protected-mode IDT as
// the processor delivers it (Intel SDM, chapter 6): gate checks, the stack
// switch through the TSS or the IST, the pushes, the new CS:RIP and RFLAGS.
// A task gate becomes a task-switch exit; a fault on the way becomes an
// exception exit when the exception bitmap intercepts it, else it is
// delivered instead (as a double fault where the processor makes one, a
// triple-fault exit after a failed double fault).
//
// Guest memory is the simulated host-physical memory (without EPT the
// guest's physical space is the host's), reached through the guest's own
// paging in the hardware CR3. Accessed and dirty bits are left alone.
#include <algorithm>
#include <cstring>

#include "PhysMem.h"
#include "Vanderpool/Vmcs.h"
#include "VmxInternal.h"

namespace Plat {

namespace {

using namespace Mon;

constexpr u32 VEC_DF = 8, VEC_TS = 10, VEC_NP = 11, VEC_SS = 12, VEC_GP = 13, VEC_PF = 14;
constexpr u32 SEG_ES = 0, SEG_CS = 1, SEG_SS = 2, SEG_DS = 3, SEG_FS = 4, SEG_GS = 5;

constexpr u64 CR0_PE = 0x1;
constexpr u64 CR0_WP = 1ull << 16;
constexpr u64 CR0_PG = 1ull << 31;
constexpr u64 CR4_PSE = 1ull << 4;
constexpr u64 CR4_PAE = 1ull << 5;
constexpr u64 RFLAGS_TF = 1ull << 8;
constexpr u64 RFLAGS_IF = 1ull << 9;
constexpr u64 RFLAGS_NT = 1ull << 14;
constexpr u64 RFLAGS_RF = 1ull << 16;
constexpr u64 RFLAGS_VM = 1ull << 17;
constexpr u64 RFLAGS_AC = 1ull << 18;

constexpr u64 PTE_P = 0x1, PTE_RW = 0x2, PTE_US = 0x4, PTE_PS = 0x80;
constexpr u64 PTE_ADDRESS = 0x000FFFFFFFFFF000ull;
constexpr u32 PF_ERR_P = 0x1, PF_ERR_W = 0x2;

// Gate and descriptor fields.
constexpr u32 GATE_TASK = 5, GATE_INT16 = 6, GATE_TRAP16 = 7, GATE_INT32 = 0xE, GATE_TRAP32 = 0xF;
constexpr u32 AR_TYPE = 0xF, AR_S = 0x10, AR_DPL_SHIFT = 5, AR_P = 0x80, AR_L = 0x2000, AR_DB = 0x4000;
constexpr u32 AR_G = 0x8000;
constexpr u32 TYPE_CONFORMING = 0x4, TYPE_CODE = 0x8, TYPE_WRITABLE = 0x2, TYPE_ACCESSED = 0x1;
constexpr u32 IDT_ERROR = 0x2;       // error code: the selector names an IDT entry
constexpr u32 ERROR_EXT = 0x1;       // error code: an event outside the program

// Vectors with an error code, and the contributory ones of the
// double-fault rule.
constexpr u32 ERROR_CODE_VECTORS = (1u << 8) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14) | (1u << 17);
constexpr u32 CONTRIBUTORY = (1u << 0) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13);

constexpr u32 MAX_NESTED_EVENTS = 3;

struct Fault {
    u32 vector;
    u32 errorCode;
    u64 cr2;
};

// One event on its way; each step either completes or leaves a fault.
struct Delivery {
    VmxGuestState& g;
    u32 vector;
    u32 type;
    bool software;           // INT n, INT3, INTO and the privileged INT1
    u32 ext;                 // the EXT bit of error codes it causes
    u64 returnRip;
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
        d.fault = {vector, errorCode, cr2};
    d.faulted = true;
}

// The guest's paging: the physical address of a linear one, or a page
// fault.
bool Translate(Delivery& d, u64 linear, bool write, u64* pa)
{
    const VmxGuestState& g = d.g;
    if (!(g.cr0 & CR0_PG)) {
        *pa = g.ia32e ? linear : static_cast<u32>(linear);
        return true;
    }
    const bool user = d.userAccess;
    const bool wp = (g.cr0 & CR0_WP) != 0;
    u64 table = g.cr3 & PTE_ADDRESS;
    u32 levels, shift, entrySize;
    if (g.cr4 & CR4_PAE) {
        levels = g.ia32e ? 4 : 3;
        shift = g.ia32e ? 39 : 30;
        entrySize = 8;
        if (!g.ia32e)
            table = g.cr3 & 0xFFFFFFE0;
    } else {
        levels = 2;
        shift = 22;
        entrySize = 4;
        table = g.cr3 & 0xFFFFF000;
    }
    bool writable = true, userOk = true;
    for (u32 level = levels; level > 0; level--) {
        const u32 indexBits = (entrySize == 4) ? 10 : (level == 3 && !g.ia32e && levels == 3) ? 2 : 9;
        const u64 index = (linear >> shift) & ((1ull << indexBits) - 1);
        u64 entry = 0;
        if (!VmxGuestPhysRead(g, table + index * entrySize, &entry, entrySize) || !(entry & PTE_P)) {
            Raise(d, VEC_PF, (write ? PF_ERR_W : 0) | (user ? 0x4 : 0), linear);
            return false;
        }
        // A PAE PDPTE carries no rights.
        const bool pdpte = levels == 3 && level == 3;
        if (!pdpte) {
            writable = writable && (entry & PTE_RW);
            userOk = userOk && (entry & PTE_US);
        }
        const bool large = (level == 2 || (level == 3 && g.ia32e)) && (entry & PTE_PS) &&
                           (entrySize == 8 || (g.cr4 & CR4_PSE));
        if (level == 1 || large) {
            if ((user && !userOk) || (write && !writable && (user || wp))) {
                Raise(d, VEC_PF, PF_ERR_P | (write ? PF_ERR_W : 0) | (user ? 0x4 : 0), linear);
                return false;
            }
            const u64 pageMask = (1ull << shift) - 1;
            const u64 frame = entrySize == 4 ? (entry & 0xFFFFF000) : (entry & PTE_ADDRESS);
            *pa = (frame & ~pageMask) | (linear & pageMask);
            return true;
        }
        table = entrySize == 4 ? (entry & 0xFFFFF000) : (entry & PTE_ADDRESS);
        shift -= indexBits == 2 ? 9 : indexBits;
    }
    return false;
}

bool LinearAccess(Delivery& d, u64 linear, void* data, u32 size, bool write)
{
    u8* bytes = static_cast<u8*>(data);
    while (size) {
        u64 pa;
        if (!Translate(d, linear, write, &pa))
            return false;
        const u32 chunk = static_cast<u32>(std::min<u64>(size, 0x1000 - (linear & 0xFFF)));
        const bool ok = write ? VmxGuestPhysWrite(d.g, pa, bytes, chunk) : VmxGuestPhysRead(d.g, pa, bytes, chunk);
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
    out->limit = static_cast<u32>((raw & 0xFFFF) | ((raw >> 32) & 0xF0000));
    out->base = ((raw >> 16) & 0xFFFFFF) | ((raw >> 32) & 0xFF000000);
    out->accessRights = static_cast<u32>((raw >> 40) & 0xF0FF);
    if (out->accessRights & AR_G)
        out->limit = (out->limit << 12) | 0xFFF;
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

bool VmxGuestPhysRead(const VmxGuestState& g, u64 pa, void* data, u32 size)
{
    // Under EPT the guest-physical space is the nested tables'; their walks
    // come with the execution mode.
    if (CurrentVmcsField(VMCS_PROC_BASED_CONTROLS2) & VMX_PROC2_EPT &&
        CurrentVmcsField(VMCS_PROC_BASED_CONTROLS) & VMX_PROC_SECONDARY)
        return false;
    (void)g;
    u8* out = static_cast<u8*>(data);
    while (size) {
        const u64 page = pa >> 12;
        if (page >= PhysMemTotalPages())
            return false;
        const u32 chunk = static_cast<u32>(std::min<u64>(size, 0x1000 - (pa & 0xFFF)));
        std::memcpy(out, static_cast<const u8*>(PhysMemPtr(page)) + (pa & 0xFFF), chunk);
        pa += chunk;
        out += chunk;
        size -= chunk;
    }
    return true;
}

bool VmxGuestPhysWrite(const VmxGuestState& g, u64 pa, const void* data, u32 size)
{
    if (CurrentVmcsField(VMCS_PROC_BASED_CONTROLS2) & VMX_PROC2_EPT &&
        CurrentVmcsField(VMCS_PROC_BASED_CONTROLS) & VMX_PROC_SECONDARY)
        return false;
    (void)g;
    const u8* in = static_cast<const u8*>(data);
    while (size) {
        const u64 page = pa >> 12;
        if (page >= PhysMemTotalPages())
            return false;
        const u32 chunk = static_cast<u32>(std::min<u64>(size, 0x1000 - (pa & 0xFFF)));
        std::memcpy(static_cast<u8*>(PhysMemPtr(page)) + (pa & 0xFFF), in, chunk);
        pa += chunk;
        in += chunk;
        size -= chunk;
    }
    return true;
}

GuestEventResult DeliverGuestEvent(VmxGuestState& g, u32 info, u32 errorCode, u32 length,
                                   const GuestEventIntercept& intercept)
{
    GuestEventResult result;
    g.activity = 0;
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
                   software ? 0u : ERROR_EXT, returnRip};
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
            result.kind = GuestEventResult::DELIVERED;
            return result;
        }
        // The event is not delivered: the guest state stays as it was.
        g = before;
        const Fault f = d.fault;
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

namespace {

// Whether the exception bitmap turns this fault into an exit (a page
// fault also by its error code's mask and match).
bool VmcsIntercepts(void*, u32 vector, u32 errorCode)
{
    const bool bit = (CurrentVmcsField(VMCS_EXCEPTION_BITMAP) >> vector) & 1;
    if (vector != VEC_PF)
        return bit;
    const bool match = (errorCode & CurrentVmcsField(VMCS_PF_ERROR_CODE_MASK)) == CurrentVmcsField(VMCS_PF_ERROR_CODE_MATCH);
    return bit == match;
}

} // namespace

VmxDeliveryResult VmxDeliverEvent(VmxGuestState& g, u32 info, u32 errorCode, u32 length)
{
    VmxDeliveryResult result;
    const GuestEventResult e = DeliverGuestEvent(g, info, errorCode, length, {VmcsIntercepts, nullptr});
    switch (e.kind) {
    case GuestEventResult::DELIVERED:
        return result;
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
