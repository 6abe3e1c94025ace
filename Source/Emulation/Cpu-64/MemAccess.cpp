// Segment-relative guest memory access for emulated instructions: the
// segment checks of the current mode (limit, expand-down, type, null
// selector, present bit; limit only in real and virtual-8086 mode; the
// canonical rule in 64-bit code), then the linear access through the
// direct layer with the rights of the current privilege level.
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmKeptData.h"
#include "Emulation/Cpu-64/SegmentOps.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\MemAccess"

namespace Mon {

namespace {

constexpr u32 NO_FAULT = 0;           // a record's vector while no fault is recorded

u32 SegmentIndex(u32 segWord)
{
    const u32 seg = segWord & 0xFFFF;
    if (seg >= SEG_COUNT)
        AbortRaw("Emulation\\Cpu-64\\SegmentOps", __LINE__, "PANIC@80.1(%d)", seg);
    return seg;
}

u32 FaultVector(u32 seg) { return seg == SEG_SS ? VEC_SS : VEC_GP; }

u32 Rights(u32 vcpu, bool write) { return (write ? ACCESS_WRITE : 0) | (GetGuestCpl(vcpu) == 3 ? ACCESS_USER : 0); }

bool RealOrV86(u32 vcpu)
{
    return !(g_pRegsVTable->GetCr0(vcpu) & CR0_PE) || (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM);
}

// Expand-up: the whole access within the limit. An access whose end wraps
// past 4 GB lies beyond any smaller limit.
bool ExpandUpFits(u32 offset, u32 end, u32 limit) { return end <= limit && (end >= offset || limit == 0xFFFFFFFF); }
u64 ExpandUpFault(u64 base, u32 offset, u32 limit) { return offset <= limit ? base + limit + 1 : base + offset; }

u32 ExpandDownUpper(const DESCRIPTOR_INFO* d) { return (d->Descr64[0] & DESCR_DB_BIT) ? 0xFFFFFFFF : 0xFFFF; }
bool ExpandDownFits(u32 offset, u32 size, u32 limit, u32 upper)
{
    return limit < offset && offset <= upper && size - 1 <= upper - offset;
}
// One past the last byte the access may reach, so that a partial transfer
// moves every byte within the segment.
u64 ExpandDownFault(u64 base, u32 offset, u32 limit, u32 upper)
{
    return limit < offset && offset <= upper ? base + upper + 1 : base + offset;
}

enum class SegCheck { Read, Write };

// A present, usable expand-up segment that holds the access: it passes in
// every mode (real and virtual-8086 mode check only the limit), without
// reading the mode.
inline bool PlainAccessFits(const DESCRIPTOR_INFO* d, u32 offset, u32 size, bool write)
{
    const u64 raw = d->Descr64[0];
    if (!d->bValid || !(raw & DESCR_PRESENT) || !ExpandUpFits(offset, offset + size - 1, (u32)d->uLimitInBytes))
        return false;
    const u32 type = DescrType(raw);
    return write ? (type & 0xA) == 0x2 && !(type & 4) : !(type & 8) ? !(type & 4) : (type & 2) != 0;
}

// The common check of a valid segment index outside 64-bit code; returns
// when the access passes, else records or raises #GP(0) (#SS(0) for SS).
void CheckSegment(SegCheck kind, u32 vcpu, u32 seg, const DESCRIPTOR_INFO* d, u32 segWord, u32 offset, u32 size,
                  GuestFaultInfo* fault)
{
    const bool write = kind == SegCheck::Write;
    const u16 selector = MonStateShare[vcpu].aSegRegSels[seg];
    const u32 end = offset + size - 1;
    const u32 limit = (u32)d->uLimitInBytes;
    const u64 base = d->uBase;
    const u64 raw = d->Descr64[0];
    u64 faultAddress = base + offset;

    if (PlainAccessFits(d, offset, size, write))
        return;

    if (RealOrV86(vcpu)) {
        if (ExpandUpFits(offset, end, limit))
            return;
        if (LogLevelOn(1)) {
            if (write)
                OutputToLog(1, "[CheckWriteSegment.rm]\t\tAccess exception (%u %x:%x+%u 0x%I64x, lim=0x%x)", seg,
                            selector, offset, size, raw, limit);
            else
                OutputToLog(1, "[CheckReadSegment.rm]\t\tAccess exception (%u %x:%x+%u 0x%I64x)", seg, selector,
                            offset, size, raw);
        }
        faultAddress = ExpandUpFault(base, offset, limit);
    } else if (!d->bValid) {
        if (selector & 0xFFFC) {
            if (write)
                OutputToLog(0, "PANIC@71.3(%hu)", (u16)seg);
            else
                OutputToLog(0, "PANIC@71.1(%u)", seg);
        } else if (write) {
            if (LogLevelOn(1))
                OutputToLog(1, "[CheckWriteSegment] Null selector (%hu)", (u16)seg);
        } else {
            if (LogLevelOn(1))
                OutputToLog(1, "[CheckReadSegment]\t\t(%u): Selector == NULL", seg);
            if (GuestHacksFixDsSegment(segWord))
                return;
        }
    } else if (!(raw & DESCR_PRESENT)) {
        if (write)
            OutputToLog(0, "PANIC@71.4(%hu)", (u16)seg);
        else
            OutputToLog(0, "PANIC@71.2(%u)", seg);
    } else {
        const u32 type = DescrType(raw);
        const bool code = (type & 8) != 0;
        const bool expandDown = !code && (type & 4);
        const bool usable = write ? !code && (type & 2) : !code || (type & 2);
        const u32 upper = ExpandDownUpper(d);
        if (usable) {
            if (expandDown ? ExpandDownFits(offset, size, limit, upper) : ExpandUpFits(offset, end, limit))
                return;
            faultAddress = expandDown ? ExpandDownFault(base, offset, limit, upper) : ExpandUpFault(base, offset, limit);
            if (write && expandDown)
                OutputToLog(0, "PANIC@71.7(%hu,%u,%u,%zu)", (u16)seg, offset, size, (size_t)d->uLimitInBytes);
            else if (write)
                OutputToLog(0, "PANIC@71.6(%hu,%u,%zu)", (u16)seg, end, (size_t)d->uLimitInBytes);
            else if (LogLevelOn(1) && expandDown)
                OutputToLog(1, "[CheckReadSegment]\t\t(%u): Read limit!", seg);
            else if (LogLevelOn(1))
                OutputToLog(1, "[CheckReadSegment]\t\t(%u): Offset %u > limit %u", seg, end, limit);
        } else if (write) {
            OutputToLog(0, "PANIC@71.5(%hu,%u,%zu)", (u16)seg, end, (size_t)d->uLimitInBytes);
        }
    }

    if (LogLevelOn(1)) {
        if (write)
            OutputToLog(1, "[CheckWriteSegment]\t\t(0x%x): Exception", selector);
        else
            OutputToLog(1, "[CheckReadSegment]\t\t(0x%x): Exception", selector);
    }
    if (!write)
        MonState.Vcpu[vcpu].uSmartAppCounter += 1000;
    if (!fault)
        RaiseException(FaultVector(seg), 0);
    *fault = {FaultVector(seg), 0, (u32)faultAddress};
}

// seg:offset as a linear address for an access of size bytes, checked for
// the segment: false when the check recorded a fault (with a record; else
// it was raised). *linear is set either way. (In line: every emulated
// memory operand comes here, and its callers have the VCPU at hand.)
inline bool SegmentLinear(u32 vcpu, u32 segWord, u64 offset, u32 size, SegCheck kind, GuestFaultInfo* fault,
                          u64* linear)
{
    const u32 seg = SegmentIndex(segWord);
    if (GuestIn64BitCode(vcpu)) {
        *linear = (seg == SEG_FS || seg == SEG_GS ? SegCacheGet(vcpu, seg)->uBase : 0) + offset;
        // Every byte must be canonical, the last as well as the first.
        if (CanonicalLinear(*linear) && CanonicalLinear(*linear + (size ? size - 1 : 0)))
            return true;
        if (!fault)
            RaiseException(FaultVector(seg), 0);
        *fault = {FaultVector(seg), 0, *linear};
        return false;
    }
    const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
    *linear = (u32)(d->uBase + offset);
    if (fault)
        fault->uVector = NO_FAULT;
    // Nearly every access passes the first test: the rest out of line.
    if (!PlainAccessFits(d, (u32)offset, size, kind == SegCheck::Write))
        CheckSegment(kind, vcpu, seg, d, segWord, (u32)offset, size, fault);
    return !fault || fault->uVector == NO_FAULT;
}

// The partial forms' rule: everything when the check passed; with partial
// transfer allowed, the bytes before the faulting address.
u32 PartialLength(bool passed, u32 partialAllowed, u64 linear, const GuestFaultInfo* fault, u32 size)
{
    if (passed)
        return size;
    if (!partialAllowed)
        return 0;
    const u32 prefix = (u32)(fault->uFaultAddress - linear);
    return prefix < size ? prefix : 0;
}

// The block of a REP OUTS (read from the source segment at rSI) or REP INS
// (written to ES:rDI): the segment check raises at once; a page fault
// inside the block only shortens it.
u32 StringIoBlock(bool write, void* buffer, u32 elementSize, u32 count)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcInstruction* instr = g_DcContext[vcpu].pCurInstr;
    if (!instr || !(instr->uRepeat & 0x0F)) {
        if (write)
            MON_ABORT("PANIC@71.9(1)");
        MON_ABORT("PANIC@71.8");
    }
    if (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_DF) {
        if (write)
            MON_ABORT("PANIC@71.9(3)");
        MON_ABORT("PANIC@71.9(2)");
    }
    const u32 addrSize = DcCodeBytes(instr->uAddrSize);
    const u32 indexReg = write ? GPR_RDI : GPR_RSI;
    const u64 index = GetGuestGpr(indexReg, addrSize);
    const u64 rcx = GetGuestGpr(GPR_RCX, addrSize);
    const u32 seg = write ? (u32)SEG_ES : instr->uSegment == SEG_NONE ? (u32)SEG_DS : instr->uSegment;
    const u32 bytes = elementSize * count;
    u64 linear;
    SegmentLinear(vcpu, seg, index, bytes, write ? SegCheck::Write : SegCheck::Read, nullptr, &linear);
    GuestFaultInfo fault;
    const u32 rights = Rights(vcpu, write);
    const u32 left = write ? DirectMemWrite(linear, bytes, rights, buffer, &fault)
                           : DirectMemRead(linear, bytes, rights, buffer, &fault);
    const u32 done = (bytes - left) / elementSize;
    if (done) {
        SetGuestGpr(GPR_RCX, addrSize, rcx - done);
        SetGuestGpr(indexReg, addrSize, index + (u64)done * elementSize);
    }
    return count - done;
}

// The public checks: the segment index and the mode first.
void CheckSegmentOf(SegCheck kind, u32 segWord, u32 offset, u32 size, GuestFaultInfo* fault)
{
    const bool write = kind == SegCheck::Write;
    const u32 seg = segWord & 0xFFFF;
    if (seg >= SEG_COUNT)
        AbortRaw("Emulation\\Cpu-64\\SegmentOps", __LINE__, "PANIC@80.8(%d)", seg);
    const u32 vcpu = GetCurrentVcpuNumber();
    if (GuestIn64BitCode(vcpu)) {
        if (write)
            MON_ABORT("PANIC@71.15");
        MON_ABORT("PANIC@71.14");
    }
    CheckSegment(kind, vcpu, seg, SegCacheGet(vcpu, seg), segWord, offset, size, fault);
}

} // namespace

u64 SegOffsetLinear(u32 vcpu, u32 seg, u64 offset)
{
    if (GuestIn64BitCode(vcpu))
        return (seg == SEG_FS || seg == SEG_GS ? SegCacheGet(vcpu, seg)->uBase : 0) + offset;
    return (u32)(SegCacheGet(vcpu, seg)->uBase + offset);
}

void CheckReadSegment(u32 segWord, u32 offset, u32 size, GuestFaultInfo* fault)
{
    CheckSegmentOf(SegCheck::Read, segWord, offset, size, fault);
}

void CheckWriteSegment(u32 segWord, u32 offset, u32 size, GuestFaultInfo* fault)
{
    CheckSegmentOf(SegCheck::Write, segWord, offset, size, fault);
}

u32 ReadSegMem(u32 segWord, u64 offset, void* dst, u32 size, u32)
{
    return ReadSegMemOn(GetCurrentVcpuNumber(), segWord, offset, dst, size);
}

u32 WriteSegMem(u32 segWord, u64 offset, const void* src, u32 size, u32)
{
    return WriteSegMemOn(GetCurrentVcpuNumber(), segWord, offset, src, size);
}

u32 ReadSegMemOn(u32 vcpu, u32 segWord, u64 offset, void* dst, u32 size)
{
    u64 linear;
    SegmentLinear(vcpu, segWord, offset, size, SegCheck::Read, nullptr, &linear);
    const u32 rights = Rights(vcpu, false);
    if (EmReadKept(vcpu, linear, size, rights, dst))
        return 0;
    return DirectMemRead(linear, size, rights, dst, nullptr);
}

u32 WriteSegMemOn(u32 vcpu, u32 segWord, u64 offset, const void* src, u32 size)
{
    u64 linear;
    SegmentLinear(vcpu, segWord, offset, size, SegCheck::Write, nullptr, &linear);
    const u32 rights = Rights(vcpu, true);
    if (EmWriteKept(vcpu, linear, size, rights, src))
        return 0;
    return DirectMemWrite(linear, size, rights, src, nullptr);
}

u32 ReadSegMemPartial(u32 segWord, u64 offset, void* dst, u32 size, u32 partialAllowed, GuestFaultInfo* fault)
{
    if (!size)
        return 0;
    fault->uVector = NO_FAULT;
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 linear;
    const bool passed = SegmentLinear(vcpu, segWord, offset, size, SegCheck::Read, fault, &linear);
    const u32 n = PartialLength(passed, partialAllowed, linear, fault, size);
    const u32 left = n ? DirectMemRead(linear, n, Rights(vcpu, false), dst, fault) : 0;
    return size - n + left;
}

u32 WriteSegMemPartial(u32 segWord, u64 offset, const void* src, u32 size, u32 partialAllowed,
                       GuestFaultInfo* fault)
{
    if (!size)
        return 0;
    fault->uVector = NO_FAULT;
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 linear;
    const bool passed = SegmentLinear(vcpu, segWord, offset, size, SegCheck::Write, fault, &linear);
    const u32 n = PartialLength(passed, partialAllowed, linear, fault, size);
    const u32 left = n ? DirectMemWrite(linear, n, Rights(vcpu, true), src, fault) : 0;
    return size - n + left;
}

u32 ReadSegMemForWrite(u32 segWord, u64 offset, void* dst, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 linear;
    SegmentLinear(vcpu, segWord, offset, size, SegCheck::Write, nullptr, &linear);
    MonState.Emulate.Cpu[vcpu].uRmwLinearAddress = linear;
    const u32 rights = Rights(vcpu, false);
    if (EmReadKept(vcpu, linear, size, rights, dst))
        return 0;
    return DirectMemRead(linear, size, rights, dst, nullptr);
}

u32 WriteSegMemRmw(const void* src, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 linear = MonState.Emulate.Cpu[vcpu].uRmwLinearAddress;
    const u32 rights = Rights(vcpu, true);
    if (EmWriteKept(vcpu, linear, size, rights, src))
        return 0;
    return DirectMemWrite(linear, size, rights, src, nullptr);
}

u32 CmpXchgSegMemRmw(void* expected, u32 size, const void* newValue)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 linear = MonState.Emulate.Cpu[vcpu].uRmwLinearAddress;
    if (DirectMemCmpXchg(linear, size, Rights(vcpu, true), expected, newValue))
        return 1;
    DirectMemRead(linear, size, Rights(vcpu, false), expected, nullptr);
    return 0;
}

void ProbeSegMemWrite(u32 segWord, u64 offset, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 linear;
    SegmentLinear(vcpu, segWord, offset, size, SegCheck::Write, nullptr, &linear);
    const u32 rights = Rights(vcpu, true);
    LinearToPhysAddr(linear, rights, nullptr);
    const u64 last = linear + size - 1;
    if ((last ^ linear) >> PAGE_SHIFT)
        LinearToPhysAddr(last, rights, nullptr);
}

u32 StringIoRead(void* dst, u32 elementSize, u32 count)
{
    return StringIoBlock(false, dst, elementSize, count);
}

u32 StringIoWrite(const void* src, u32 elementSize, u32 count)
{
    return StringIoBlock(true, const_cast<void*>(src), elementSize, count);
}

u32 ReadGuestLinear(u64 linear, void* dst, u32 size)
{
    GuestFaultInfo fault;
    return DirectMemRead(linear, size, Rights(GetCurrentVcpuNumber(), false), dst, &fault);
}

u32 WriteGuestLinear(u64 linear, const void* src, u32 size)
{
    GuestFaultInfo fault;
    return DirectMemWrite(linear, size, Rights(GetCurrentVcpuNumber(), true), src, &fault);
}

} // namespace Mon
