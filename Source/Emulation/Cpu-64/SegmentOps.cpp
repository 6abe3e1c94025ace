// Guest segment registers and descriptor loading. The cache is filled
// lazily from wherever a segment's value lives (the world-switch frame, the
// guest's tables, the shadow tables, the hardware state); every change of
// a segment register goes through the installers here, which keep the
// three masks and the rollback record of CS and SS.
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Core/Diag/Abort.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Core/DescrTab/DescrTab.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonParam.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\SegmentOps"

namespace Mon {

namespace {

// These are bits of the access byte, which occupies bits 40 to 47 of a descriptor.
constexpr u32 ACC_P = 0x80;
constexpr u32 ACC_S = 0x10;
constexpr u32 ACC_CODE = 0x08;
constexpr u32 ACC_CONFORMING = 0x04;     // code; expand-down for data
constexpr u32 ACC_ACCESSED = 0x01;

u32 Current() { return GetCurrentVcpuNumber(); }
u32 Dpl(u32 access) { return (access >> 5) & 3; }

// An 8-byte descriptor from its fields; flags are byte 6's high nibble
// (AVL, L, D/B, G).
u64 MakeDescriptor(u32 base, u32 limit, u32 access, u32 flags)
{
    // Base and limit are scattered over the eight bytes. Base 0x12340, limit 0xFFFF, access 0xF3
    // and flags 0 give 0x0000F3012340FFFF. Limit bits above 19 are dropped.
    return (limit & 0xFFFF) | (u64)(base & 0xFFFFFF) << 16 | (u64)(access & 0xFF) << 40 |
           (u64)((limit >> 16) & 0xF) << 48 | (u64)(flags & 0xF0) << 48 | (u64)(base >> 24) << 56;
}

// The two loaded bits keep LoadSegRegCache from overwriting the new value with the one at the
// segment's source; the modified bit records that the register differs from it.
void MarkInstalled(u32 vcpu, u32 seg)
{
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    const u32 bit = 1u << seg;
    cpu->uSegSelLoadedMask |= bit;
    cpu->uSegDescrLoadedMask |= bit;
    cpu->uSegModifiedMask |= bit;
    // A change of CS or SS can alter the guest's mode or privilege level, so a mode comparison is
    // requested with it.
    if (seg == SEG_CS || seg == SEG_SS)
        MonState.Vcpu[vcpu].uModeCheckReq |= MODE_CHECK_COMPARE;
}

// Stores without any check and without a rollback record; callers have done both where needed.
// Descr64[1] is not copied, as only 16-byte system descriptors use it.
void Install(u32 vcpu, u32 seg, u16 selector, const DESCRIPTOR_INFO& d)
{
    MonStateShare[vcpu].aSegRegSels[seg] = selector;
    DESCRIPTOR_INFO* e = &MonStateShare[vcpu].aSegRegDescrs[seg];
    e->Descr64[0] = d.Descr64[0];
    e->uBase = d.uBase;
    e->uLimitInBytes = d.uLimitInBytes;
    e->bValid = d.bValid;
    MarkInstalled(vcpu, seg);
}

// A segment built from its selector alone, as real and virtual-8086 mode
// do: base selector x 16, limit 0xFFFF.
DESCRIPTOR_INFO SelectorSegment(u16 selector, u32 access)
{
    DESCRIPTOR_INFO d = {};
    d.Descr64[0] = MakeDescriptor((u32)selector << 4, 0xFFFF, access, 0);
    d.uBase = (u64)selector << 4;
    d.uLimitInBytes = 0xFFFF;
    d.bValid = 1;
    return d;
}

// What SetSegReg stores for a null selector: present read-only expand-down
// data with DPL = RPL, unusable.
DESCRIPTOR_INFO NullLoadDescriptor(u16 selector)
{
    DESCRIPTOR_INFO d = {};
    // The access byte is 0x95 with the RPL in the DPL field, so selector 3 gives 0xF5. bValid
    // stays 0, and that is what marks the segment unusable.
    d.Descr64[0] = MakeDescriptor(0, 0xFFFF, 0x95 | (selector & 3) << 5, 0);
    return d;
}

void SetAccessed(DESCRIPTOR_INFO* d)
{
    // In a system descriptor the same bit belongs to the type: setting it would turn an LDT (2)
    // into a busy 16-bit TSS (3).
    if (d->Descr64[0] & DESCR_S)
        d->Descr64[0] |= DESCR_ACCESSED;
}

// The guest table a selector indexes: false when TI names an unusable LDT.
bool SelectorTable(u32 vcpu, u16 selector, u64* base, u32* limit)
{
    const RegsVTable* r = g_pRegsVTable;
    // Bit 2 of the selector is TI: clear means the GDT, set the LDT.
    if (!(selector & 4)) {
        *base = r->GetGdtrBase(vcpu);
        *limit = (u32)r->GetGdtrLimit(vcpu);
        return true;
    }
    // On this path *base and *limit are left unwritten.
    if (!r->GetLdtrValid(vcpu)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[LoadDescriptor]\tLDT not valid descriptor type %u.", (u32)(r->GetLdtrAttr(vcpu) & 0xF));
        return false;
    }
    *base = r->GetLdtrBase(vcpu);
    *limit = (u32)r->GetLdtrLimit(vcpu);
    return true;
}

// LoadDescriptor also comes here when the first 8 bytes of a 16-byte system descriptor fit the
// table but the second 8 do not.
void LogDescriptorOutsideTable(u32 vcpu, u16 selector)
{
    const RegsVTable* r = g_pRegsVTable;
    OutputToLog(0, "[LoadDescriptor]\tSelector index %u is not in descriptor table. TI = %u RPL = %u", selector >> 3,
                (selector >> 2) & 1, selector & 3);
    if (!(selector & 4))
        OutputToLog(0, "[LoadDescriptor]\tGDT.limit = %u", (u32)r->GetGdtrLimit(vcpu));
    else
        OutputToLog(0, "[LoadDescriptor]\tLDT.valid = %u, LDT.limit = %u", r->GetLdtrValid(vcpu),
                    (u32)r->GetLdtrLimit(vcpu));
    const DcInstruction* instr = g_DcContext[vcpu].pCurInstr;
    OutputToLog(0, "[LoadDescriptor] Fails instr=%s, eip=0x%p", instr ? DcInstrName(instr) : "NO",
                (void*)(uptr)r->GetRip(vcpu));
}

// The error code is the selector without its RPL, since bits 0 and 1 of an error code have other
// meanings: 0x2B is reported as 0x28. TI stays in bit 2.
MON_NORETURN void CheckFailed(u16 selector, u32 vector) { RaiseException(vector, selector & 0xFFFC); }

// The privilege rule of CheckDescriptor's transfer and return flags: the
// message names the rule that failed, or null when it holds.
const char* TransferRule(u32 flags, u32 access, u32 rpl, u32 level)
{
    // The three flags are tried in order and the first one set decides alone. Conforming code may
    // be more privileged than the level it is compared with; other code must match it exactly.
    const u32 dpl = Dpl(access);
    const bool conforming = (access & ACC_CONFORMING) != 0;
    if (flags & DCF_TRANSFER_PRIV) {
        // For conforming code the selector's RPL plays no part.
        if (conforming)
            return dpl <= level ? nullptr : "[CheckDescriptor] (%u) priveledge(8)";
        return rpl <= level && dpl == level ? nullptr : "[CheckDescriptor] (%u) priveledge(9)";
    }
    if (flags & DCF_RETURN_PRIV)
        return level <= rpl && (conforming ? dpl <= level : dpl == level) ? nullptr
                                                                           : "[CheckDescriptor] (%u) priveledge(7)";
    // This variant measures DPL against the RPL being returned to, the one above against the
    // current level. From CPL 0 with RPL 3, non-conforming code needs DPL 3; from CPL 3 with RPL 0
    // the rule fails.
    if (flags & DCF_RETURN_RPL_PRIV)
        return level <= rpl && (conforming ? dpl <= rpl : dpl == rpl) ? nullptr
                                                                       : "[ReturnFarPro] priveledge check failed";
    return nullptr;
}

struct PrivilegeCheck {
    u32 uFlag;
    const char* pszMessage;
};

// CheckDescriptor walks this table in order and reports the first rule that fails. A flag added
// here also needs a case in PrivilegeHolds, whose default accepts.
const PrivilegeCheck kPrivilegeChecks[] = {
    {DCF_DPL_LE_LEVEL, "[CheckDescriptor] (%u) priveledge(1)"},
    {DCF_DPL_GE_LEVEL, "[CheckDescriptor] (%u) priveledge(2)"},
    {DCF_DPL_EQ_LEVEL, "[CheckDescriptor] (%u) priveledge(3)"},
    {DCF_RPL_EQ_LEVEL, "[CheckDescriptor] (%u) priveledge(4)"},
    {DCF_DPL_GE_RPL, "[CheckDescriptor] (%u) priveledge(5)"},
    {DCF_DPL_EQ_RPL, "[CheckDescriptor] (%u) priveledge(6)"},
    {DCF_DPL_GE_MAX, "[CheckDescriptor] (%u) priveledge(10)"},
    {DCF_DATA_PRIV, "[CheckDescriptor] (%u) priveledge(11)"},
};

bool PrivilegeHolds(u32 flag, u32 access, u32 rpl, u32 level)
{
    const u32 dpl = Dpl(access);
    // The numerically larger of RPL and current level is the less privileged one, so a low RPL
    // gains nothing and a high RPL restricts.
    const u32 outer = rpl > level ? rpl : level;
    switch (flag) {
    case DCF_DPL_LE_LEVEL: return dpl <= level;
    case DCF_DPL_GE_LEVEL: return dpl >= level;
    case DCF_DPL_EQ_LEVEL: return dpl == level;
    case DCF_RPL_EQ_LEVEL: return rpl == level;
    case DCF_DPL_GE_RPL: return dpl >= rpl;
    case DCF_DPL_EQ_RPL: return dpl == rpl;
    case DCF_DPL_GE_MAX: return dpl >= outer;
    // Conforming code (S, code and conforming all set, 0x1C) is readable as data from any level,
    // so its DPL is not compared.
    case DCF_DATA_PRIV: return (access & 0x1C) == 0x1C || dpl >= outer;
    default: return true;
    }
}

// The type rule of CheckDescriptor: the message of the rule that failed,
// or null.
const char* TypeRule(u32 flags, u32 access, u64 raw, u16 selector, bool longMode)
{
    // The first group of type flags found set decides; with none set every type passes and the
    // caller has to judge it.
    const u32 type = access & 0x1F;     // S and the type field
    if (flags & DCF_CODE) {
        if ((access & 0x18) != 0x18)
            return "[CheckDescriptor] (%u) not code segment";
        // L and D set together is a reserved combination in long mode.
        if (longMode && (raw & DESCR_L_BIT) && (raw & DESCR_DB_BIT))
            return "[CheckDescriptor] (%u) Lb + Db = ?";
        return nullptr;
    }
    // 0x10 under mask 0x18 is any data segment; 0x1A under mask 0x1A is code with its readable bit
    // set.
    if (flags & DCF_DATA_OR_READABLE_CODE)
        return (access & 0x18) == 0x10 || (access & 0x1A) == 0x1A ? nullptr
                                                                  : "[CheckDescriptor] (%u) not data or readable code segment";
    // S and writable set with the code bit clear. Expand-down is masked out, so either direction
    // of growth passes.
    if (flags & DCF_WRITABLE_DATA)
        return (access & 0x1A) == 0x12 ? nullptr : "[CheckDescriptor] (%u) not writable data segment";
    if (flags & (DCF_TSS_AVAILABLE | DCF_TSS_BUSY)) {
        // A TSS descriptor may live in the GDT only, so a selector with TI set is refused whatever
        // it points to.
        if (selector & 4)
            return "[CheckDescriptor] (%u) Local";
        const bool available = (flags & DCF_TSS_AVAILABLE) != 0;
        const u32 wide = available ? SYS_TSS_AVAILABLE : SYS_TSS_BUSY;
        const u32 narrow = available ? SYS_TSS16_AVAILABLE : SYS_TSS16_BUSY;
        // The 16-bit TSS types are accepted outside long mode only.
        if (type == wide || (!longMode && type == narrow))
            return nullptr;
        return available ? "[CheckDescriptor] (%u) TSS must be avlbl(0x%x)" : "[CheckDescriptor] (%u) TSS must be busy";
    }
    return nullptr;
}

// The messages are the literals of the rule tables above.
void LogCheck(const char* message, u32 site, u32 access)
{
    if (LogLevelOn(1))
        (OutputToLog)(1, message, site, access & 0xF);
}

} // namespace

// The whole segment is marked loaded although just the base is written, so the cache must already
// hold its selector and other fields. The base bits in Descr64[0] stay as they were until
// PackDescriptorInfo rebuilds them.
void SegCacheSetBase(u32 vcpu, u32 seg, u64 base)
{
    MonStateShare[vcpu].aSegRegDescrs[seg].uBase = base;
    MarkInstalled(vcpu, seg);
}

// The raw value has the same bits as NullLoadDescriptor builds for RPL 3. With bValid 0 the
// segment counts as unusable.
const DESCRIPTOR_INFO NullSegmentModel = {{0xFFFF | 0xF5ull << 40, 0}, 0, 0, 0};

// Fills what is missing of a segment, selector and descriptor each under its own mask bit. A value
// already marked loaded is not fetched again on the path below, which protects segments changed by
// the installers.
void LoadSegRegCache(u32 seg)
{
    const u32 vcpu = Current();
    const u32 bit = 1u << seg;
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    // FS and GS need CS in the cache first. The recursion ends after one step, as CS does not meet
    // this condition.
    if ((seg == SEG_FS || seg == SEG_GS) && !(cpu->uSegSelLoadedMask & cpu->uSegDescrLoadedMask & (1u << SEG_CS)))
        LoadSegRegCache(SEG_CS);
    // Under VT-x the hook supplies the segment, and neither the selector slots nor the descriptor
    // tables below are consulted.
    if ((VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX) && g_HvtOps->LoadGuestSegment) {
        g_HvtOps->LoadGuestSegment(vcpu, seg);
        return;
    }
    if (!(cpu->uSegSelLoadedMask & bit)) {
        // Without a slot the selector already in the shared state is kept and counts as loaded.
        if (const u64* source = vs->SregMod.apSelectorSlot[seg])
            share->aSegRegSels[seg] = (u16)*source;
        cpu->uSegSelLoadedMask |= bit;
    }
    if (cpu->uSegDescrLoadedMask & bit)
        return;

    const u16 selector = share->aSegRegSels[seg];
    DESCRIPTOR_INFO* d = &share->aSegRegDescrs[seg];
    // Virtual-8086 segments need no table. Access 0xF3 is present, DPL 3, writable data, already
    // accessed.
    if ((vs->uGuestCodeExecMode & EXEC_MODE_CLASS_MASK) == EXEC_MODE_CLASS_V86_FRAME) {
        *d = SelectorSegment(selector, 0xF3);
    } else if (!(selector & 0xFFFC) && !(g_pRegsVTable->GetCr0(vcpu) & CR0_PE)) {
        // Read/write data at the ring guest code runs in (3 with ring
        // compression, else 1).
        *d = SelectorSegment(0, 0x93 | (MonState.Param.uReRingComp ? 0x60 : 0x20));
    } else if (!(selector & 0xFFFC)) {
        *d = NullSegmentModel;
    } else if (!(vs->SregMod.uFlags & SEG_MODEL_MAP_NATIVE)) {
        // The guest is not loading a register here, so a selector outside its table must not
        // fault: noFault is set and the segment merely becomes invalid.
        if (LoadDescriptor(selector, d->Descr64, VEC_GP, 1)) {
            GatherDescriptorInfo(d);
            // The processor marks a segment accessed when it is loaded, so the cached descriptor
            // shows the bit even where the table copy lacks it.
            SetAccessed(d);
        } else {
            d->bValid = 0;
        }
    } else {
        const u32 index = selector >> 3, ti = (selector >> 2) & 1;
        const DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
        // A missing table state or an index beyond the array gives no shadow, which keeps the
        // lookup inside aShadow.
        const ShadowDescr* shadow = dts && index < DESCR_TAB_ENTRIES ? dts->aShadow[index][ti] : nullptr;
        if (!ti && index >= MON_DESCR_FIRST_INDEX) {
            // GDT entries the monitor's own descriptors occupy never have a
            // shadow: the guest's table holds the descriptor.
            if (LoadDescriptor(selector, d->Descr64, VEC_GP, 1)) {
                GatherDescriptorInfo(d);
                SetAccessed(d);
            } else {
                d->bValid = 0;
            }
        } else if (shadow) {
            // The shadow keeps the guest's own version of the descriptor; that one is decoded, so
            // the guest's table is not read again.
            d->Descr64[0] = shadow->uGuestCopy;
            GatherDescriptorInfo(d);
            SetAccessed(d);
        }
    }
    cpu->uSegDescrLoadedMask |= bit;
}

// Returns 1 with the raw descriptor in descr64. For a selector outside its table it returns 0 if
// noFault is set, else raises vector with the selector as error code. Nothing is decoded or
// checked for type; GatherDescriptorInfo and CheckDescriptor do that.
u32 LoadDescriptor(u16 selector, u64* descr64, u32 vector, u32 noFault)
{
    const u32 vcpu = Current();
    const u32 offset = selector & 0xFFF8;
    u64 base;
    u32 limit;
    // Table limits are inclusive, so the last byte of the entry must not exceed them: selector
    // 0x2B has offset 0x28 and needs a limit of at least 0x2F.
    if (SelectorTable(vcpu, selector, &base, &limit) && limit >= offset + 7) {
        DirectMemRead(base + offset, 8, 0, &descr64[0], nullptr);
        const u32 access = DescrAccess(descr64[0]);
        const u32 type = access & 0xF;
        const bool tableOrTss = type == SYS_LDT || type == SYS_TSS_AVAILABLE || type == SYS_TSS_BUSY;
        // Eight bytes suffice for code and data, outside long mode, and for an LDT or TSS seen
        // from compatibility code. Other system descriptors take 16 bytes. GatherDescriptorInfo
        // uses the second half under the matching condition.
        if ((access & ACC_S) || !GuestLongMode(vcpu) || (tableOrTss && !GuestIn64BitCode(vcpu)))
            return 1;
        // For the 16-byte form, offset 0x28 needs a limit of at least 0x37. A shorter table falls
        // through to the failure below although the first half was read.
        if (limit >= offset + 15) {
            DirectMemRead(base + offset + 8, 8, 0, &descr64[1], nullptr);
            return 1;
        }
    }
    LogDescriptorOutsideTable(vcpu, selector);
    if (!noFault) {
        if (LogLevelOn(1))
            OutputToLog(1, "[LoadDescriptor] -> generated exception");
        RaiseException(vector, selector & 0xFFFC);
    }
    return 0;
}

// Reads 8 bytes of a descriptor and finds the physical page it lies in. Where LoadDescriptor
// raises the exception for a selector outside its table, this function hands the fault back in
// *fault and returns 0, with *guestPage still ~0u.
u32 ReadGuestDescriptor(u16 selector, u64* descr, u32* guestPage, GuestFaultInfo* fault)
{
    const u32 vcpu = Current();
    *guestPage = ~0u;
    // A null selector is the caller's error, not the guest's, so it aborts the monitor instead of
    // producing a fault.
    if (!(selector & 0xFFFC))
        AbortRaw("Emulation\\Cpu-64\\DescrTab", __LINE__, "PANIC@45.14");
    const u32 offset = selector & 0xFFF8;
    u64 base;
    u32 limit;
    if (!SelectorTable(vcpu, selector, &base, &limit) || limit < offset + 7) {
        *fault = {VEC_GP, (u32)(selector & 0xFFFC), 0};
        return 0;
    }
    if (DirectMemRead(base + offset, 8, 0, descr, fault) != 0)
        return 0;
    // The guest may have changed its tables since the read: the fault it
    // meets is reported like any other, not taken for an inconsistency.
    const u64 phys = LinearToPhysAddr(base + offset, 0, fault);
    if (phys == ~0ull) {
        OutputToLog(0, "PANIC@45.11(%p)", (void*)(uptr)(base + offset));
        return 0;
    }
    *guestPage = (u32)(phys >> PAGE_SHIFT);
    return 1;
}

// Decodes Descr64 into base, byte limit and bValid. For gates only bValid is set, and base and
// limit keep whatever they held.
void GatherDescriptorInfo(DESCRIPTOR_INFO* d)
{
    const u32 vcpu = Current();
    const u64 raw = d->Descr64[0];
    const u32 access = DescrAccess(raw);
    const u32 type = access & 0xF;
    // Base comes from bits 16-39 and 56-63, the limit from bits 0-15 and 48-51: 0x0000F3012340FFFF
    // gives base 0x12340 and limit 0xFFFF.
    const u32 base = (u32)((raw >> 16) & 0xFFFFFF) | (u32)(raw >> 56) << 24;
    const u32 limit20 = (u32)(raw & 0xFFFF) | (u32)((raw >> 48) & 0xF) << 16;
    const bool g = (raw & DESCR_G) != 0;
    if ((access & ACC_S) || (!GuestLongMode(vcpu) && (type == SYS_TSS_AVAILABLE || type == SYS_TSS_BUSY))) {
        u32 limit = limit20;
        // With G set the limit counts 4 KB pages and the low 12 bits become ones, 0xFFFFF giving
        // 0xFFFFFFFF. For expand-down data the limit is the lower bound, and those bits stay zero:
        // 0xFFFFF000.
        if (g)
            limit = (access & (ACC_CODE | ACC_CONFORMING)) == ACC_CONFORMING ? limit20 << 12 : limit20 << 12 | 0xFFF;
        d->uBase = base;
        // The cast through i32 sign-extends, so the flat limit 0xFFFFFFFF becomes all ones in 64
        // bits.
        d->uLimitInBytes = (u64)(i64)(i32)limit;
        d->bValid = 1;
        return;
    }
    d->bValid = 0;
    if (GuestLongMode(vcpu)) {
        switch (type) {
        case SYS_LDT:
        case SYS_TSS_AVAILABLE:
        case SYS_TSS_BUSY:
            // The upper base half is taken only in 64-bit code, the case in which LoadDescriptor
            // has filled Descr64[1] for these types.
            d->uBase = base | (GuestIn64BitCode(vcpu) ? (d->Descr64[1] & 0xFFFFFFFF) << 32 : 0);
            // An LDT limit is cut to 16 bits and ignores G; a TSS limit honours it.
            d->uLimitInBytes = type == SYS_LDT ? limit20 & 0xFFFF : g ? (u64)limit20 << 12 | 0xFFF : limit20;
            d->bValid = 1;
            return;
        // These are the long-mode call, interrupt and trap gates, which have no base or limit to
        // decode.
        case 12:
        case 14:
        case 15:
            d->bValid = 1;
            return;
        default:
            // In long mode a bad system type raises #GP(0) from here, so the caller may not get
            // control back; outside long mode the same case just leaves bValid at 0.
            OutputToLog(0, "[GatherDescriptorInfo]\tInvalid descriptor type %u.", type);
            RaiseException(VEC_GP, 0);
        }
    }
    switch (type) {
    case SYS_TSS16_AVAILABLE:
    case SYS_TSS16_BUSY:
        // A 16-bit TSS descriptor has a 24-bit base and a 16-bit limit; the bytes above them are
        // not part of either.
        d->uBase = base & 0xFFFFFF;
        d->uLimitInBytes = limit20 & 0xFFFF;
        d->bValid = 1;
        return;
    case SYS_LDT:
        d->uBase = base;
        d->uLimitInBytes = limit20 & 0xFFFF;
        d->bValid = 1;
        return;
    case 0:
    case 8:
    case 10:
    case 13:
        if (LogLevelOn(1))
            OutputToLog(1, "[GatherDescriptorInfo]\tInvalid descriptor type %u.", type);
        return;
    default:     // gates
        d->bValid = 1;
        return;
    }
}

void PackDescriptorInfo(DESCRIPTOR_INFO* d)
{
    u64 raw = d->Descr64[0];
    // With G set the byte limit goes back to pages, 0xFFFFFFFF becoming 0xFFFFF. The excess high
    // bits of a sign-extended limit fall to the masks below.
    const u64 limit = (raw & DESCR_G) ? d->uLimitInBytes >> 12 : d->uLimitInBytes;
    // The raw form holds 32 bits of base, so anything above them, as FS and GS may have in 64-bit
    // code, is not carried over.
    const u64 base = d->uBase;
    raw &= ~(0xFFFFull | 0xFFFFFFull << 16 | 0xFFull << 56);
    raw |= (limit & 0xFFFF) | (base & 0xFFFFFF) << 16 | ((base >> 24) & 0xFF) << 56 | ((limit >> 16) & 0xF) << 48;
    d->Descr64[0] = raw;
}

// Tests null, table, validity, type, privilege and presence in that order, and the first failure
// picks the fault the guest sees. Without DCF_FETCH the caller must pass a descriptor already
// filled and decoded. site appears only in the log.
void CheckDescriptor(u32 site, u16 selector, DESCRIPTOR_INFO* d, u32 flags, u32 level, u32 vector, u32 npVector)
{
    const u32 vcpu = Current();
    const bool longMode = GuestLongMode(vcpu);
    const u32 rpl = selector & 3;
    if ((flags & DCF_NOT_NULL) && !(selector & 0xFFFC)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[CheckDescriptor] (%u) NULL selector", site);
        RaiseException(vector, 0);
    }
    if (flags & DCF_FETCH) {
        // A TSS selector naming the LDT is refused before the table is read, so an unusable LDT is
        // not consulted for it.
        if ((flags & (DCF_TSS_AVAILABLE | DCF_TSS_BUSY)) && (selector & 4)) {
            if (LogLevelOn(1))
                OutputToLog(1, "[CheckDescriptor] (%u) Local", site);
            CheckFailed(selector, vector);
        }
        // noFault is set so that the failure is logged with its site first; CheckFailed then
        // raises the same error code.
        if (!LoadDescriptor(selector, d->Descr64, vector, 1)) {
            if (LogLevelOn(1))
                OutputToLog(1, "[CheckDescriptor] (%u) failed loading", site);
            CheckFailed(selector, vector);
        }
        GatherDescriptorInfo(d);
    }
    const u64 raw = d->Descr64[0];
    const u32 access = DescrAccess(raw);
    const char* failure = !d->bValid ? "[CheckDescriptor] (%u) Descriptor not valid!" : nullptr;
    if (!failure)
        failure = TypeRule(flags, access, raw, selector, longMode);
    if (!failure)
        failure = TransferRule(flags, access, rpl, level);
    for (u32 i = 0; !failure && i < MON_ARRAY_SIZE(kPrivilegeChecks); i++)
        if ((flags & kPrivilegeChecks[i].uFlag) && !PrivilegeHolds(kPrivilegeChecks[i].uFlag, access, rpl, level))
            failure = kPrivilegeChecks[i].pszMessage;
    if (failure) {
        LogCheck(failure, site, access);
        CheckFailed(selector, vector);
    }
    // Presence comes last: an absent segment of the wrong type or privilege raises vector, and
    // npVector is left for one that is otherwise acceptable.
    if (!(access & ACC_P)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[CheckDescriptor] (%u) Descriptor not present!", site);
        CheckFailed(selector, npVector);
    }
}

// The mode decides the work. Real and virtual-8086 mode build the segment from the selector and
// read no descriptor table; protected mode checks the descriptor, marks it accessed in the guest's
// table and then commits. CS and SS are not recorded for rollback here, so callers that need it do
// so first.
void SetSegReg(u32 seg, u16 selector)
{
    const u32 vcpu = Current();
    const u64 cr0 = g_pRegsVTable->GetCr0(vcpu);
    if (!(cr0 & CR0_PE)) {
        if (seg >= SEG_COUNT)
            MON_ABORT("PANIC@80.8(%d)", seg);
        // A real-mode load changes the base and keeps most of the rest, so the old descriptor has
        // to be in the cache first. A data segment given a large limit in protected mode thus
        // keeps it.
        const DESCRIPTOR_INFO old = *SegCacheGet(vcpu, seg);
        const u32 oldAccess = DescrAccess(old.Descr64[0]);
        const bool code = seg == SEG_CS;
        const u32 limit = code ? 0xFFFF : GuestIn64BitCode(vcpu) ? 0xFFFFFFFF : (u32)old.uLimitInBytes;
        // CS always becomes readable accessed code (0x1B). Other segments keep their type, with S
        // and accessed forced on.
        const u32 type = code ? 0x1B : (oldAccess | 0x11) & 0x1F;
        // The DPL of the old descriptor survives, and the present bit is forced on.
        const u32 access = ((oldAccess | ACC_P) & ~0x1Fu) | type;
        const u32 flags = (u32)(old.Descr64[0] >> 48) & 0xD0;     // G, D/B and AVL; L cleared
        DESCRIPTOR_INFO d = {};
        d.Descr64[0] = MakeDescriptor((u32)selector << 4, limit, access, flags);
        d.uBase = (u64)selector << 4;
        d.uLimitInBytes = limit;
        d.bValid = 1;
        Install(vcpu, seg, selector, d);
        return;
    }
    if (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM) {
        if (seg >= SEG_COUNT)
            MON_ABORT("PANIC@80.8(%d)", seg);
        Install(vcpu, seg, selector, SelectorSegment(selector, 0xF3));
        return;
    }

    const u32 cpl = GetGuestCpl(vcpu);
    const bool null = !(selector & 0xFFFC);
    DESCRIPTOR_INFO d = {};
    switch (seg) {
    case SEG_ES:
    case SEG_DS:
    case SEG_FS:
    case SEG_GS:
        // A null selector is a legal load for these four at any level; the register just becomes
        // unusable.
        if (null) {
            Install(vcpu, seg, selector, NullLoadDescriptor(selector));
            return;
        }
        CheckDescriptor(32, selector, &d, DCF_FETCH | DCF_DATA_PRIV, cpl, VEC_GP, VEC_NP);
        // The processor refuses execute-only code here as it refuses system
        // descriptors: at the load, with the selector as error code.
        if (!(d.Descr64[0] & DESCR_S) || (DescrAccess(d.Descr64[0]) & 0x1A) == 0x18) {
            if (LogLevelOn(1))
                OutputToLog(1, "[SetSegReg(%u)] 0x%x", seg, selector);
            RaiseException(VEC_GP, selector & 0xFFFC);
        }
        break;
    case SEG_CS:
        CheckDescriptor(35, selector, &d, DCF_FETCH | DCF_NOT_NULL | DCF_CODE | DCF_TRANSFER_PRIV, cpl, VEC_GP,
                        VEC_NP);
        break;
    case SEG_SS:
        if (null) {
            // Only 64-bit code below ring 3 may load a null SS, and only with RPL equal to CPL, so
            // selector 0 at CPL 0 passes and 3 does not.
            if (GuestIn64BitCode(vcpu) && cpl != 3 && (selector & 3) == cpl) {
                Install(vcpu, seg, selector, NullLoadDescriptor(selector));
                return;
            }
            if (LogLevelOn(1)) {
                if (!GuestIn64BitCode(vcpu))
                    OutputToLog(1, "[SetSegReg] SS null, protected mode");
                else
                    OutputToLog(1, "[SetSegReg] SS null and cpl=%u, rpl=%u", cpl, selector & 3);
            }
            RaiseException(VEC_GP, 0);
        }
        // SS is the strictest load: RPL and DPL must both equal CPL and the segment must be
        // writable data. An absent one raises #SS.
        CheckDescriptor(31, selector, &d, DCF_FETCH | DCF_RPL_EQ_LEVEL | DCF_DPL_EQ_LEVEL | DCF_WRITABLE_DATA, cpl,
                        VEC_GP, VEC_SS);
        break;
    default:
        MON_ABORT("PANIC@79.4");
    }
    if (!d.bValid)
        MON_ABORT("PANIC@80.4");
    // The processor sets the guest's accessed bit before the register
    // changes: a fault on the write leaves the register as it was.
    if (!(d.Descr64[0] & DESCR_ACCESSED)) {
        u64 base;
        u32 limit;
        // CheckDescriptor has just read the descriptor through this same table, so the lookup has
        // already succeeded once.
        SelectorTable(vcpu, selector, &base, &limit);
        // The access byte is byte 5 of the descriptor, at table offset 0x2D for selector 0x2B.
        // Writing that byte alone leaves the guest's other fields untouched.
        const u8 newAccess = (u8)(DescrAccess(d.Descr64[0]) | ACC_ACCESSED);
        DirectMemWrite(base + (selector & 0xFFF8) + 5, 1, ACCESS_WRITE, &newAccess, nullptr);
    }
    CommitSegReg(seg, selector, &d);
}

// Records the old CS before SetSegReg replaces it, so a later fault in the same instruction can
// restore it. In real and virtual-8086 mode the load needs no descriptor.
void SetCsNonProtected(u16 selector)
{
    const u32 vcpu = Current();
    RegCacheLoadCs(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
    SetSegReg(SEG_CS, selector);
}

// Installs a descriptor the caller has already checked; only its validity is tested again. The
// accessed bit is set in a local copy, so the caller's descriptor stays unchanged.
void CommitSegReg(u32 seg, u16 selector, const DESCRIPTOR_INFO* d)
{
    if (seg >= SEG_COUNT)
        MON_ABORT("PANIC@80.9(%d)", seg);
    if (!d->bValid)
        MON_ABORT("PANIC@80.4");
    DESCRIPTOR_INFO e = *d;
    SetAccessed(&e);
    Install(Current(), seg, selector, e);
}

void LoadCsDescriptor(u16 selector, const DESCRIPTOR_INFO* d, u32 rpl)
{
    if (!d->bValid)
        MON_ABORT("PANIC@80.2");
    const u32 vcpu = Current();
    // The record must be taken before Install, which overwrites the cached selector and
    // descriptor.
    RegCacheLoadCs(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
    DESCRIPTOR_INFO e = *d;
    SetAccessed(&e);
    // The RPL field of CS holds the current privilege level, so it is replaced by rpl: selector
    // 0x33 with rpl 0 is stored as 0x30.
    Install(vcpu, SEG_CS, (u16)((selector & ~3u) | (rpl & 3)), e);
}

// Unlike LoadCsDescriptor this takes a descriptor with bValid 0, which the null stack of a return
// to 64-bit code depends on.
void LoadSsDescriptor(u16 selector, const DESCRIPTOR_INFO* d, u32 rpl)
{
    const u32 vcpu = Current();
    RegCacheLoadSs(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
    DESCRIPTOR_INFO e = *d;
    SetAccessed(&e);
    Install(vcpu, SEG_SS, (u16)((selector & ~3u) | (rpl & 3)), e);
}

// Needs no descriptor and makes no privilege check; the selector is stored as given, with its RPL
// also in the DPL field.
void InstallNullSegReg(u32 seg, u16 selector)
{
    if (seg >= SEG_COUNT)
        MON_ABORT("PANIC@80.9(%d)", seg);
    Install(Current(), seg, selector, NullLoadDescriptor(selector));
}

// Returns 0 when the register may stay as it is and otherwise a nonzero reason, 1 to 5, so a true
// result means not usable.
u32 SegRegUsableAtCpl(u32 seg)
{
    if (seg >= SEG_COUNT)
        MON_ABORT("PANIC@80.10(%d)", seg);
    const u32 vcpu = Current();
    const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
    const u16 selector = MonStateShare[vcpu].aSegRegSels[seg];
    // A null selector already gives no access, so there is nothing to take away.
    if (!(selector & 0xFFFC))
        return 0;
    const u32 access = DescrAccess(d->Descr64[0]);
    const u32 cpl = GetGuestCpl(vcpu), dpl = Dpl(access);
    if (!d->bValid)
        return 1;
    if (!(access & ACC_S))
        return 2;
    if ((access & 0x1A) == 0x18)
        return 3;
    // Conforming code is exempt, as in DCF_DATA_PRIV. A data segment with DPL 0 still loaded at
    // CPL 3 ends here with 4.
    if ((access & 0x1C) != 0x1C && (dpl < cpl || dpl < (selector & 3u)))
        return 4;
    if (!(access & ACC_P))
        return 5;
    return 0;
}

// Judges the data segments by the CPL in force when it is called, so the new CS and SS must be
// installed first. Clearing them keeps an outer level from using segments that an inner level had
// loaded.
void NullifyInaccessibleSegRegs()
{
    const u32 vcpu = Current();
    DESCRIPTOR_INFO null = {};
    null.Descr64[0] = MakeDescriptor(0, 0xFFFF, 0x95, 0);
    static const u32 kDataSegments[] = {SEG_ES, SEG_DS, SEG_FS, SEG_GS};
    for (u32 seg : kDataSegments)
        if (SegRegUsableAtCpl(seg) != 0)
            Install(vcpu, seg, 0, null);
}

// Moves segments with a null selector from the native set to the emulated one; a model without
// SEG_MODEL_MAP_NATIVE is left alone.
void SregModEmulateNullSels(u32 vcpu, SEG_MODEL* model)
{
    if (!(model->uFlags & SEG_MODEL_MAP_NATIVE))
        return;
    // The loop walks a copy of the mask, so clearing bits in the model does not disturb it. Each
    // round drops the lowest set bit: 0b1010 handles segment 1, then segment 3.
    for (u32 bits = model->uNativeMask; bits; bits &= bits - 1) {
        u32 seg = (u32)__builtin_ctz(bits);
        // The call is made for its side effect: it brings the selector into the shared state
        // before the next step reads it.
        SegCacheGet(vcpu, seg);
        if ((MonStateShare[vcpu].aSegRegSels[seg] & 0xFFFC) == 0) {
            model->uNativeMask &= ~(1u << seg);
            model->uEmulateMask |= 1u << seg;
        }
    }
}


} // namespace Mon
