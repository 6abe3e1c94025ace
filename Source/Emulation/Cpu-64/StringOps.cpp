// MOVS, CMPS, SCAS, LODS and STOS with and without a repeat prefix, and
// the repeat engine they share. One emulation performs one bounded slice:
// a block that stays inside one guest page per operand, or single elements.
// The whole state of an unfinished repetition is in rSI, rDI, rCX and the
// flags, with RIP still on the instruction, so the next emulation continues
// it and interrupts are served in between.
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/DataBp.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmHostOps.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\StringOps"

namespace Mon {

namespace {

// The instruction's registers as the engine works on them: local copies of
// rSI, rDI and the count, written back after every element or block.
struct StringState {
    const DcInstruction* pInstr;
    u32 uVcpu;
    u32 uElement;       // bytes of one element
    u32 uAddrBytes;     // width of rSI and rDI
    u32 uCountBytes;    // width of rCX; 0 without a repeat prefix
    u32 uPrefix;        // DC_REP_*
    u32 uSourceSeg;     // DS or the override
    bool bDown;         // DF set
    u64 uSi;
    u64 uDi;
    u64 uCount;
};

using ElementOp = u32 (*)(StringState* s);
using BlockOp = u32 (*)(StringState* s, u32 length);

struct StringOps {
    ElementOp pfnElement;
    BlockOp pfnBlock;
};

// Moves the index registers over elements done and counts them off rCX.
void Advance(StringState* s, bool si, bool di, u64 elements)
{
    const u64 delta = elements * s->uElement;
    const u64 mask = WidthMask(s->uAddrBytes);
    if (si) {
        s->uSi = (s->bDown ? s->uSi - delta : s->uSi + delta) & mask;
        SetGuestGprOf(s->uVcpu, GPR_RSI, s->uAddrBytes, s->uSi);
    }
    if (di) {
        s->uDi = (s->bDown ? s->uDi - delta : s->uDi + delta) & mask;
        SetGuestGprOf(s->uVcpu, GPR_RDI, s->uAddrBytes, s->uDi);
    }
    if (s->uCountBytes) {
        s->uCount -= elements;
        SetGuestGprOf(s->uVcpu, GPR_RCX, s->uCountBytes, s->uCount);
    }
}

// SCAS and CMPS: whether the flags of the last comparison end a REPE or
// REPNE.
u32 ConditionEnds(const StringState* s, u64 flags)
{
    if (s->uPrefix == DC_REP_NE)
        return (flags & RFLAGS_ZF) ? 1 : 0;
    if (s->uPrefix == DC_REP_E)
        return (flags & RFLAGS_ZF) ? 0 : 1;
    return 0;
}

// The arithmetic flags of a - b at the element width, merged into flags.
u64 CompareFlags(const StringState* s, u64 a, u64 b, u64 flags)
{
    u64 host;
    EmHostExec(EMH_SUB, s->uElement, a, b, flags, &host);
    return (flags & ~EM_FLAGS_ARITH) | (host & EM_FLAGS_ARITH);
}

u64 ElementAt(const u8* buffer, u32 index, u32 size)
{
    switch (size) {
    case 1: return buffer[index];
    case 2: return ((const u16*)buffer)[index];
    case 4: return ((const u32*)buffer)[index];
    case 8: return ((const u64*)buffer)[index];
    default: MON_ABORT("PANIC@16.1");
    }
}

void Fill(u8* buffer, u64 value, u32 size, u32 length)
{
    switch (size) {
    case 1: memset(buffer, (int)(value & 0xFF), length); return;
    case 2:
        for (u32 i = 0; i < length / 2; i++)
            ((u16*)buffer)[i] = (u16)value;
        return;
    case 4:
        for (u32 i = 0; i < length / 4; i++)
            ((u32*)buffer)[i] = (u32)value;
        return;
    case 8:
        for (u32 i = 0; i < length / 8; i++)
            ((u64*)buffer)[i] = value;
        return;
    default: MON_ABORT("PANIC@16.2");
    }
}

// Scratch pages go back to the pool before a recorded fault is raised,
// because the raise does not return.
void ReleaseAndRaise(u8* page1, u8* page2, const GuestFaultInfo* fault)
{
    DmmFreePage(page1);
    if (page2)
        DmmFreePage(page2);
    if (fault)
        RaiseFault(fault);
}

// --- elements ---

u32 MovsElement(StringState* s)
{
    u64 value = 0;
    ReadSegMem(s->uSourceSeg, s->uSi, &value, s->uElement);
    WriteSegMem(SEG_ES, s->uDi, &value, s->uElement);
    Advance(s, true, true, 1);
    return 0;
}

u32 StosElement(StringState* s)
{
    const u64 value = GetGuestGprOf(s->uVcpu, GPR_RAX, s->uElement);
    WriteSegMem(SEG_ES, s->uDi, &value, s->uElement);
    Advance(s, false, true, 1);
    return 0;
}

u32 LodsElement(StringState* s)
{
    u64 value = 0;
    ReadSegMem(s->uSourceSeg, s->uSi, &value, s->uElement);
    SetGuestGprOf(s->uVcpu, GPR_RAX, s->uElement, value);
    Advance(s, true, false, 1);
    return 0;
}

u32 ScasElement(StringState* s)
{
    u64 value = 0;
    ReadSegMem(SEG_ES, s->uDi, &value, s->uElement);
    const u64 flags = CompareFlags(s, GetGuestGprOf(s->uVcpu, GPR_RAX, s->uElement), value,
                                   g_pRegsVTable->GetRflags(s->uVcpu));
    SetGuestRflagsMasked(flags, EM_FLAGS_ARITH, s->uVcpu);
    Advance(s, false, true, 1);
    return ConditionEnds(s, flags);
}

u32 CmpsElement(StringState* s)
{
    u64 source = 0, destination = 0;
    ReadSegMem(s->uSourceSeg, s->uSi, &source, s->uElement);
    ReadSegMem(SEG_ES, s->uDi, &destination, s->uElement);
    const u64 flags = CompareFlags(s, source, destination, g_pRegsVTable->GetRflags(s->uVcpu));
    SetGuestRflagsMasked(flags, EM_FLAGS_ARITH, s->uVcpu);
    Advance(s, true, true, 1);
    return ConditionEnds(s, flags);
}

// --- blocks: length bytes, a multiple of the element, ascending, inside one
// page per operand. Registers reflect the elements done before a fault of
// the block is raised. ---

u32 StosBlock(StringState* s, u32 length)
{
    u8* page = (u8*)DmmAllocPage(0);
    Fill(page, GetGuestGprOf(s->uVcpu, GPR_RAX, s->uElement), s->uElement, length);
    GuestFaultInfo fault;
    const u32 left = WriteSegMemPartial(SEG_ES, s->uDi, page, length, 1, &fault);
    Advance(s, false, true, (length - left) / s->uElement);
    ReleaseAndRaise(page, nullptr, left ? &fault : nullptr);
    return 0;
}

u32 LodsBlock(StringState* s, u32 length)
{
    u8* page = (u8*)DmmAllocPage(0);
    GuestFaultInfo fault;
    const u32 left = ReadSegMemPartial(s->uSourceSeg, s->uSi, page, length, 1, &fault);
    const u32 done = (length - left) / s->uElement;
    if (done)
        SetGuestGprOf(s->uVcpu, GPR_RAX, s->uElement, ElementAt(page, done - 1, s->uElement));
    Advance(s, true, false, done);
    ReleaseAndRaise(page, nullptr, left ? &fault : nullptr);
    return 0;
}

// Overlapping copies must see their own writes (a destination one byte
// above the source repeats the first byte), and a source page that takes
// no direct access needs per-access handling: both go element by element.
u32 MovsBlock(StringState* s, u32 length)
{
    const u32 vcpu = s->uVcpu;
    const u32 user = GetGuestCpl(vcpu) == 3 ? ACCESS_USER : 0;
    GuestFaultInfo ignored;
    const u64 source = LinearToPhysAddr(SegOffsetLinear(vcpu, s->uSourceSeg, s->uSi), user, &ignored);
    const u64 destination = LinearToPhysAddr(SegOffsetLinear(vcpu, SEG_ES, s->uDi), user | ACCESS_WRITE, &ignored);
    if (source != ~0ull && destination != ~0ull) {
        const u64 apart = source > destination ? source - destination : destination - source;
        const PhyPageInfo* info = GetPhyPageInfo((u32)(source >> PAGE_SHIFT));
        if (apart < length || !info || (PhyPageFlags(info) & PHY_PAGE_NO_ACCESS)) {
            for (u32 i = 0; i < length / s->uElement; i++)
                MovsElement(s);
            return 0;
        }
    }
    u8* page = (u8*)DmmAllocPage(0);
    GuestFaultInfo readFault, writeFault;
    const u32 read = length - ReadSegMemPartial(s->uSourceSeg, s->uSi, page, length, 1, &readFault);
    const u32 written = read ? read - WriteSegMemPartial(SEG_ES, s->uDi, page, read, 1, &writeFault) : 0;
    Advance(s, true, true, written / s->uElement);
    ReleaseAndRaise(page, nullptr, written < read ? &writeFault : read < length ? &readFault : nullptr);
    return 0;
}

u32 ScasBlock(StringState* s, u32 length)
{
    u8* page = (u8*)DmmAllocPage(0);
    GuestFaultInfo fault;
    const u32 read = length - ReadSegMemPartial(SEG_ES, s->uDi, page, length, 1, &fault);
    const u64 accumulator = GetGuestGprOf(s->uVcpu, GPR_RAX, s->uElement);
    u64 flags = g_pRegsVTable->GetRflags(s->uVcpu);
    u32 done = 0, ended = 0;
    while (!ended && done < read / s->uElement) {
        flags = CompareFlags(s, accumulator, ElementAt(page, done, s->uElement), flags);
        ended = ConditionEnds(s, flags);
        done++;
    }
    if (done)
        SetGuestRflagsMasked(flags, EM_FLAGS_ARITH, s->uVcpu);
    Advance(s, false, true, done);
    ReleaseAndRaise(page, nullptr, !ended && read < length ? &fault : nullptr);
    return ended;
}

u32 CmpsBlock(StringState* s, u32 length)
{
    u8* sourcePage = (u8*)DmmAllocPage(0);
    u8* destinationPage = (u8*)DmmAllocPage(0);
    GuestFaultInfo sourceFault, destinationFault;
    const u32 read = length - ReadSegMemPartial(s->uSourceSeg, s->uSi, sourcePage, length, 1, &sourceFault);
    const u32 pairs =
        read ? read - ReadSegMemPartial(SEG_ES, s->uDi, destinationPage, read, 1, &destinationFault) : 0;
    u64 flags = g_pRegsVTable->GetRflags(s->uVcpu);
    u32 done = 0, ended = 0;
    while (!ended && done < pairs / s->uElement) {
        flags = CompareFlags(s, ElementAt(sourcePage, done, s->uElement),
                             ElementAt(destinationPage, done, s->uElement), flags);
        ended = ConditionEnds(s, flags);
        done++;
    }
    if (done)
        SetGuestRflagsMasked(flags, EM_FLAGS_ARITH, s->uVcpu);
    Advance(s, true, true, done);
    const GuestFaultInfo* fault = ended            ? nullptr
                                  : pairs < read   ? &destinationFault
                                  : read < length ? &sourceFault
                                                   : nullptr;
    ReleaseAndRaise(sourcePage, destinationPage, fault);
    return ended;
}

bool EventCheckRaised(u32 vcpu) { return MonState.System.Vcpu[vcpu].bAsyncFlag != 0; }

// How many bytes an ascending slice may cover: up to the end of the page
// of every memory operand, up to where its offset wraps in a 16- or 32-bit
// address size (the element path wraps it as the processor does), and up
// to the first guest data breakpoint.
u32 AscendingSlice(const StringState* s, u32 length)
{
    const DcInstruction* instr = s->pInstr;
    const u32 e = s->uElement;
    for (u32 i = 0; i < instr->uOperandCount && length > e; i++) {
        const DcOperand* op = &instr->aOperands[i];
        if (op->uKind != DC_OPERAND_MEMORY)
            continue;
        // Operand 0 of MOVS is its destination.
        const u32 kind = instr->uInstrId == DC_ID_STOS || (instr->uInstrId == DC_ID_MOVS && i == 0) ? 1 : 0;
        const u64 linear = SegOffsetLinear(s->uVcpu, op->uSegment, op->uOffset);
        const u32 toPageEnd = PAGE_SIZE - (u32)(linear & (PAGE_SIZE - 1));
        if (length > toPageEnd)
            length = toPageEnd;
        if (s->uAddrBytes < 8) {
            const u64 toWrap = WidthMask(s->uAddrBytes) - op->uOffset + 1;
            if (length > toWrap)
                length = (u32)toWrap;
        }
        const u32 clamped = DataBpClampLength(linear, kind, length);
        const u32 whole = length / e * e;
        if (clamped < whole)
            length = clamped / e * e + e;
    }
    return length;
}

void StringRepeat(DcInstruction* instr, const StringOps* ops)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DcContext* ctx = &g_DcContext[vcpu];
    StringState s = {};
    s.pInstr = instr;
    s.uVcpu = vcpu;
    s.uElement = instr->aOperands[0].uSize;
    s.uAddrBytes = DcCodeBytes(instr->uAddrSize);
    s.uPrefix = instr->uRepeat & 0x0F;
    s.uCountBytes = s.uPrefix ? instr->uRepeat >> 4 : 0;
    s.uSourceSeg = instr->uSegment == SEG_NONE ? (u32)SEG_DS : instr->uSegment;
    const u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    s.bDown = (rflags & RFLAGS_DF) != 0;
    s.uSi = GetGuestGprOf(vcpu, GPR_RSI, s.uAddrBytes);
    s.uDi = GetGuestGprOf(vcpu, GPR_RDI, s.uAddrBytes);
    if (s.uCountBytes) {
        s.uCount = GetGuestGprOf(vcpu, GPR_RCX, s.uCountBytes);
        if (!s.uCount) {
            ctx->uRepeatDone = 1;
            return;
        }
    }
    const u32 e = s.uElement;
    // Elements of one slice in the element-wise paths: as many as an
    // ascending block moves at most, so that a large count never keeps the
    // VCPU here when no event arrives.
    const u32 sliceElements = PAGE_SIZE / e;
    u32 last = 0;
    if (rflags & RFLAGS_TF) {
        last = ops->pfnElement(&s);
    } else if (s.bDown) {
        u32 done = 0;
        do {
            last = ops->pfnElement(&s);
            done++;
        } while (!EventCheckRaised(vcpu) && s.uCount && !last && done < sliceElements);
    } else {
        const u64 elements = s.uCount ? (s.uCount < sliceElements ? s.uCount : sliceElements) : 1;
        u32 length = AscendingSlice(&s, (u32)elements * e);
        if (length > e) {
            // An element straddling the end of the block's page goes alone
            // through the element path.
            const bool straddles = length % e != 0;
            length = length / e * e;
            last = length > e ? ops->pfnBlock(&s, length) : ops->pfnElement(&s);
            if (straddles && !last && !EventCheckRaised(vcpu))
                last = ops->pfnElement(&s);
        } else {
            last = ops->pfnElement(&s);
        }
    }
    ctx->uRepeatDone = !s.uCount || last;
}

constexpr StringOps kMovs = {MovsElement, MovsBlock};
constexpr StringOps kCmps = {CmpsElement, CmpsBlock};
constexpr StringOps kScas = {ScasElement, ScasBlock};
constexpr StringOps kLods = {LodsElement, LodsBlock};
constexpr StringOps kStos = {StosElement, StosBlock};

} // namespace

void Em_MOVS_func(DcInstruction* instr) { StringRepeat(instr, &kMovs); }
void Em_CMPS_func(DcInstruction* instr) { StringRepeat(instr, &kCmps); }
void Em_SCAS_func(DcInstruction* instr) { StringRepeat(instr, &kScas); }
void Em_LODS_func(DcInstruction* instr) { StringRepeat(instr, &kLods); }
void Em_STOS_func(DcInstruction* instr) { StringRepeat(instr, &kStos); }

} // namespace Mon
