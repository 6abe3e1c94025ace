// Monitor backtraces. The walk takes each function's frame rule from the
// DWARF call-frame information of .eh_frame (the binary-search table of
// .eh_frame_hdr finds the entry) and reads every slot inside the VCPU's
// monitor stack only, so a damaged stack ends the walk instead of faulting.
#include "Core/Diag/Backtrace.h"
#include "Diag.h"
#include "Core/Diag/MonSym.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/LowLevel.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Std/Runtime.h"

// The linker's .eh_frame_hdr of the image (or of the hosted program).
extern "C" const Mon::u8 __GNU_EH_FRAME_HDR[] __attribute__((visibility("hidden")));

namespace Mon {

char MonBacktraceBuffer[MON_BACKTRACE_BUFFER_SIZE];

namespace {

constexpr u8 DW_EH_PE_OMIT = 0xFF;
constexpr u32 DWARF_RBP = 6;
constexpr u32 DWARF_RSP = 7;
constexpr u32 CFA_STATE_DEPTH = 4;

struct Reader {
    const u8* p;
    const u8* end;
    bool bad;

    u8 U8() { return p < end ? *p++ : (bad = true, 0); }
    u64 Fixed(u32 n)
    {
        if ((u64)(end - p) < n) {
            bad = true;
            p = end;
            return 0;
        }
        u64 v = 0;
        for (u32 i = 0; i < n; i++)
            v |= (u64)p[i] << (8 * i);
        p += n;
        return v;
    }
    u64 Uleb()
    {
        u64 v = 0;
        for (u32 shift = 0; shift < 64; shift += 7) {
            u8 b = U8();
            v |= (u64)(b & 0x7F) << shift;
            if (!(b & 0x80) || bad)
                return v;
        }
        return v;
    }
    i64 Sleb()
    {
        i64 v = 0;
        u32 shift = 0;
        u8 b;
        do {
            b = U8();
            v |= (i64)(b & 0x7F) << shift;
            shift += 7;
        } while ((b & 0x80) && shift < 64 && !bad);
        if (shift < 64 && (b & 0x40))
            v |= -((i64)1 << shift);
        return v;
    }
    // A pointer of DW_EH_PE encoding enc; dataBase for datarel.
    u64 Pointer(u8 enc, u64 dataBase)
    {
        const u64 at = (u64)(uptr)p;
        u64 v;
        switch (enc & 0x0F) {
        case 0x00: v = Fixed(8); break;
        case 0x01: v = Uleb(); break;
        case 0x02: v = Fixed(2); break;
        case 0x03: v = Fixed(4); break;
        case 0x04: v = Fixed(8); break;
        case 0x09: v = (u64)Sleb(); break;
        case 0x0A: v = (u64)(i64)(i16)Fixed(2); break;
        case 0x0B: v = (u64)(i64)(i32)Fixed(4); break;
        case 0x0C: v = Fixed(8); break;
        default: bad = true; return 0;
        }
        switch (enc & 0x70) {
        case 0x00: break;
        case 0x10: v += at; break;
        case 0x30: v += dataBase; break;
        default: bad = true; break;
        }
        return v;
    }
};

struct CieInfo {
    u64 uCodeAlign;
    i64 iDataAlign;
    u8 uFdeEncoding;
    bool bAugmented;
    const u8* pInstructions;
    const u8* pEnd;
};

bool ParseCie(const u8* cie, CieInfo* out)
{
    Reader r{cie, cie + 4, false};
    const u32 length = (u32)r.Fixed(4);
    if (length == 0 || length == 0xFFFFFFFF)
        return false;
    r.end = cie + 4 + length;
    if (r.Fixed(4) != 0)
        return false;
    const u8 version = r.U8();
    const char* aug = (const char*)r.p;
    while (r.p < r.end && *r.p)
        r.p++;
    r.U8();
    out->uCodeAlign = r.Uleb();
    out->iDataAlign = r.Sleb();
    if (version == 1)
        r.U8();
    else
        r.Uleb();
    out->uFdeEncoding = 0;
    out->bAugmented = aug[0] == 'z';
    if (out->bAugmented) {
        const u64 augLength = r.Uleb();
        const u8* augEnd = r.p + augLength;
        for (const char* a = aug + 1; *a && r.p < augEnd && !r.bad; a++) {
            if (*a == 'R')
                out->uFdeEncoding = r.U8();
            else if (*a == 'P')
                r.Pointer(r.U8() & 0x7F, 0);
            else if (*a == 'L')
                r.U8();
            else if (*a != 'S')
                return false;
        }
        r.p = augEnd;
    }
    out->pInstructions = r.p;
    out->pEnd = r.end;
    return !r.bad && r.p <= r.end;
}

struct CfaState {
    u32 uCfaReg;
    i64 iCfaOffset;
    u32 bRbpSaved;
    i64 iRbpOffset;
};

// Runs call-frame instructions up to the address target; false on an
// instruction the walk cannot follow (a CFA given by an expression).
bool RunCfa(const u8* p, const u8* end, const CieInfo& cie, u64 loc, u64 target, CfaState* s,
            const CfaState* initial)
{
    Reader r{p, end, false};
    CfaState stack[CFA_STATE_DEPTH];
    u32 depth = 0;
    while (r.p < r.end && !r.bad) {
        const u8 op = r.U8();
        const u8 low = op & 0x3F;
        u64 advance = 0;
        switch (op & 0xC0) {
        case 0x40:
            advance = low * cie.uCodeAlign;
            break;
        case 0x80: {
            const i64 off = (i64)r.Uleb() * cie.iDataAlign;
            if (low == DWARF_RBP) {
                s->bRbpSaved = 1;
                s->iRbpOffset = off;
            }
            continue;
        }
        case 0xC0:
            if (low == DWARF_RBP && initial) {
                s->bRbpSaved = initial->bRbpSaved;
                s->iRbpOffset = initial->iRbpOffset;
            }
            continue;
        default:
            break;
        }
        if (!advance) {
            switch (op) {
            case 0x00: continue;
            case 0x01: loc = r.Pointer(cie.uFdeEncoding, 0); if (loc > target) return true; continue;
            case 0x02: advance = r.Fixed(1) * cie.uCodeAlign; break;
            case 0x03: advance = r.Fixed(2) * cie.uCodeAlign; break;
            case 0x04: advance = r.Fixed(4) * cie.uCodeAlign; break;
            case 0x05:
            case 0x11: {
                const u64 reg = r.Uleb();
                const i64 off = op == 0x05 ? (i64)r.Uleb() * cie.iDataAlign : r.Sleb() * cie.iDataAlign;
                if (reg == DWARF_RBP) {
                    s->bRbpSaved = 1;
                    s->iRbpOffset = off;
                }
                continue;
            }
            case 0x06:
            case 0x07:
            case 0x08: {
                const u64 reg = r.Uleb();
                if (reg == DWARF_RBP) {
                    s->bRbpSaved = op == 0x06 && initial ? initial->bRbpSaved : 0;
                    s->iRbpOffset = op == 0x06 && initial ? initial->iRbpOffset : 0;
                }
                continue;
            }
            case 0x09: r.Uleb(); r.Uleb(); continue;
            case 0x0A:
                if (depth < CFA_STATE_DEPTH)
                    stack[depth] = *s;
                depth++;
                continue;
            case 0x0B:
                if (depth == 0)
                    return false;
                depth--;
                if (depth < CFA_STATE_DEPTH) {
                    const u32 reg = s->uCfaReg;
                    const i64 off = s->iCfaOffset;
                    *s = stack[depth];
                    // The CFA rule is not part of a remembered state in
                    // GCC's use: only the register rules are restored.
                    s->uCfaReg = reg;
                    s->iCfaOffset = off;
                }
                continue;
            case 0x0C: s->uCfaReg = (u32)r.Uleb(); s->iCfaOffset = (i64)r.Uleb(); continue;
            case 0x0D: s->uCfaReg = (u32)r.Uleb(); continue;
            case 0x0E: s->iCfaOffset = (i64)r.Uleb(); continue;
            case 0x0F: return false;
            case 0x10:
            case 0x16: {
                r.Uleb();
                const u64 n = r.Uleb();
                if ((u64)(r.end - r.p) < n)
                    return false;
                r.p += n;
                continue;
            }
            case 0x12: s->uCfaReg = (u32)r.Uleb(); s->iCfaOffset = r.Sleb() * cie.iDataAlign; continue;
            case 0x13: s->iCfaOffset = r.Sleb() * cie.iDataAlign; continue;
            case 0x14: r.Uleb(); r.Uleb(); continue;
            case 0x15: r.Uleb(); r.Sleb(); continue;
            case 0x2E: r.Uleb(); continue;
            case 0x2F: r.Uleb(); r.Uleb(); continue;
            default: return false;
            }
        }
        loc += advance;
        if (loc > target)
            return true;
    }
    return !r.bad;
}

// The FDE covering address through the sorted table of .eh_frame_hdr.
const u8* FindFde(u64 address, u64* pcBegin, const u8** insnsEnd, CieInfo* cie)
{
    const u8* hdr = __GNU_EH_FRAME_HDR;
    if (hdr[0] != 1)
        return nullptr;
    const u8 ptrEnc = hdr[1], countEnc = hdr[2], tableEnc = hdr[3];
    Reader r{hdr + 4, hdr + 16, false};
    r.Pointer(ptrEnc, (u64)(uptr)hdr);
    if (countEnc == DW_EH_PE_OMIT || tableEnc != 0x3B)
        return nullptr;
    const u64 count = r.Pointer(countEnc, (u64)(uptr)hdr);
    if (r.bad || !count)
        return nullptr;
    const i32* table = (const i32*)r.p;
    const u64 base = (u64)(uptr)hdr;
    u64 lo = 0, hi = count;
    while (lo + 1 < hi) {
        const u64 mid = (lo + hi) / 2;
        if (base + (i64)table[2 * mid] <= address)
            lo = mid;
        else
            hi = mid;
    }
    if (base + (i64)table[2 * lo] > address)
        return nullptr;
    const u8* fde = (const u8*)(uptr)(base + (i64)table[2 * lo + 1]);
    Reader f{fde, fde + 8, false};
    const u32 length = (u32)f.Fixed(4);
    if (length == 0 || length == 0xFFFFFFFF)
        return nullptr;
    f.end = fde + 4 + length;
    const u8* ciePointerField = f.p;
    const u32 cieOffset = (u32)f.Fixed(4);
    if (!ParseCie(ciePointerField - cieOffset, cie))
        return nullptr;
    const u64 begin = f.Pointer(cie->uFdeEncoding, 0);
    const u64 range = f.Pointer(cie->uFdeEncoding & 0x0F, 0);
    if (f.bad || address < begin || address - begin >= range)
        return nullptr;
    *pcBegin = begin;
    if (cie->bAugmented)
        f.p += f.Uleb();
    if (f.bad || f.p > f.end)
        return nullptr;
    *insnsEnd = f.end;
    return f.p;
}

// Stack words of any frame, live or dead: an address checker's red zones
// between locals are stack memory all the same. Another VCPU's stack is
// read while that VCPU runs and pushes plain words: the walk takes a
// snapshot that may be torn, which the thread checker would report.
__attribute__((no_sanitize("address", "thread"))) bool ReadSlot(u64 address, u64 lo, u64 hi, u64* value)
{
    if (address < lo || address >= hi || hi - address < 8 || (address & 7))
        return false;
    *value = *(const volatile u64*)(uptr)address;
    return true;
}

// The half of the address space monitor code lies in (bit 63).
u64 CodeHalf() { return (u64)(uptr)&MonBacktraceFrames >> 63; }

struct StackBounds {
    u64 uLo, uHi;
};

StackBounds MonStackOf(u32 vcpu)
{
    const u64 base = (u64)(uptr)MonBufGetAddr(MONITOR_STACK_MEMORY, vcpu);
    return {base, base ? base + MonBufGetSize(MONITOR_STACK_MEMORY, vcpu) : 0};
}

u32 ScanAtHost(u32 vcpu, u64 rsp, u64* frames, u32 max)
{
    const StackBounds b = MonStackOf(vcpu);
    u32 n = 0;
    for (u64 at = rsp, i = 0; i < MON_BACKTRACE_FRAMES && n < max; at += 8, i++) {
        u64 v;
        if (!ReadSlot(at, b.uLo, b.uHi, &v))
            break;
        if (MonCodeAddress(v))
            frames[n++] = v;
    }
    return n;
}

void WriteVcpu(u32 vcpu, MonBacktraceWriter* w)
{
    u64 frames[MON_BACKTRACE_FRAMES];
    const u32 n = MonBacktraceFrames(vcpu, nullptr, frames, MON_BACKTRACE_FRAMES);
    MonBacktraceWriterPrintf(w, "------------ Monitor Backtrace [VCPU%u] ------------", vcpu);
    for (u32 i = 0; i < n; i++) {
        const u64 a = MonBacktraceRestore(frames[i]);
        char text[128];
        GetMonSymByAddr(a, text, sizeof text);
        MonBacktraceWriterPrintf(w, "mon.stack: <%8p> %s", (void*)(uptr)a, text);
        if (MonBacktraceIsBoundary(frames[i]))
            MonBacktraceWriterPrintf(w, "------------ Trap stack trace -----------------");
    }
    MonBacktraceWriterPrintf(w, "\n");
}

} // namespace

void MonBacktraceWriterInit(MonBacktraceWriter* w, char* buffer, u32 size)
{
    w->pBase = w->pCursor = buffer;
    w->uSize = size;
    memset(buffer, 0, size);
}

void MonBacktraceWriterPrintf(MonBacktraceWriter* w, const char* fmt, ...)
{
    if (w->pCursor + MON_BACKTRACE_LINE_MAX >= w->pBase + w->uSize - 1)
        return;
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(w->pCursor, MON_BACKTRACE_LINE_MAX, fmt, args);
    va_end(args);
    if (n > 0)
        w->pCursor += n + 1;
    else
        *w->pCursor = 0;
}

bool MonUnwindRuleAt(u64 address, bool isReturnAddress, MonUnwindRule* rule)
{
    // A return address may follow a call that ends its function.
    const u64 pc = isReturnAddress ? address - 1 : address;
    u64 begin;
    const u8* end;
    CieInfo cie;
    const u8* insns = FindFde(pc, &begin, &end, &cie);
    if (!insns)
        return false;
    CfaState s = {DWARF_RSP, 8, 0, 0};
    if (!RunCfa(cie.pInstructions, cie.pEnd, cie, 0, ~0ull, &s, nullptr))
        return false;
    const CfaState initial = s;
    if (!RunCfa(insns, end, cie, begin, pc, &s, &initial))
        return false;
    if (s.uCfaReg != DWARF_RSP && s.uCfaReg != DWARF_RBP)
        return false;
    rule->uCfaReg = s.uCfaReg;
    rule->iCfaOffset = s.iCfaOffset;
    rule->bRbpSaved = s.bRbpSaved;
    rule->iRbpOffset = s.iRbpOffset;
    return true;
}

bool MonCodeAddress(u64 address)
{
    u64 begin;
    const u8* end;
    CieInfo cie;
    return FindFde(address, &begin, &end, &cie) != nullptr;
}

MonUnwindRegs MonUnwindWalk(MonUnwindRegs regs, u64 stackLo, u64 stackHi, u64 limit, u64* frames, u32 max,
                            u32* count)
{
    if (*count >= max)
        return regs;
    frames[(*count)++] = regs.uRip;
    bool returnAddress = false;
    while (*count < max) {
        MonUnwindRule rule;
        if (!MonUnwindRuleAt(regs.uRip, returnAddress, &rule))
            break;
        const u64 cfa = (rule.uCfaReg == DWARF_RSP ? regs.uRsp : regs.uRbp) + (u64)rule.iCfaOffset;
        const u64 slot = cfa - 8;
        if (limit && slot >= limit)
            break;
        u64 rip;
        if (!ReadSlot(slot, stackLo, stackHi, &rip))
            break;
        u64 rbp = regs.uRbp;
        if (rule.bRbpSaved && !ReadSlot(cfa + (u64)rule.iRbpOffset, stackLo, stackHi, &rbp))
            break;
        regs = {rip, cfa, rbp};
        returnAddress = true;
        frames[(*count)++] = rip;
        if (!MonCodeAddress(rip - 1))
            break;
    }
    return regs;
}

bool MonBacktraceIsBoundary(u64 frame) { return (frame >> 63) != CodeHalf(); }
u64 MonBacktraceRestore(u64 frame) { return MonBacktraceIsBoundary(frame) ? frame ^ (1ull << 63) : frame; }

u32 MonBacktraceFrames(u32 vcpu, const GuestSwitchStack* trap, u64* frames, u32 max)
{
    if (vcpu >= MAX_VCPUS || !max)
        return 0;
    const StackBounds b = MonStackOf(vcpu);
    const bool current = vcpu == GetCurrentVcpuNumber();
    MonUnwindRegs regs;
    const GuestSwitchStack* next;
    const GuestSwitchStack* latest = (const GuestSwitchStack*)(uptr)AtomicReadRelaxed(&MonState.Vcpu[vcpu].uMonFrameChain);
    if (current && !trap) {
        // From here, with the latest trap frame as the next boundary.
        u64 here[3];
        MonUnwindCapture(here);
        regs = {here[0], here[1], here[2]};
        next = latest;
    } else if (trap || (trap = latest)) {
        regs = {trap->Rip, trap->Rsp, trap->uEbp};
        next = (const GuestSwitchStack*)(uptr)trap->uLink;
    } else {
        return ScanAtHost(vcpu, MonStateShare[vcpu].DbgCtx.uRsp, frames, max);
    }
    u32 n = 0;
    for (u32 segments = 0; segments <= MON_BACKTRACE_FRAMES; segments++) {
        const u64 limit = next ? next->Rsp : 0;
        MonUnwindWalk(regs, b.uLo, b.uHi, limit, frames, max, &n);
        if (!next || n >= max)
            break;
        // A trap frame outside the stack is damage: the chain ends there.
        if ((u64)(uptr)next < b.uLo || (u64)(uptr)next + sizeof *next > b.uHi)
            break;
        frames[n - 1] ^= 1ull << 63;
        regs = {next->Rip, next->Rsp, next->uEbp};
        next = (const GuestSwitchStack*)(uptr)next->uLink;
    }
    return n;
}

void MonBacktraceCollectVcpu(u32 vcpu, MonBacktraceWriter* w) { WriteVcpu(vcpu, w); }



void MonBacktraceCollect()
{
    MonBacktraceWriter w;
    MonBacktraceWriterInit(&w, MonBacktraceBuffer, sizeof MonBacktraceBuffer);
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount && v < MAX_VCPUS; v++)
        WriteVcpu(v, &w);
}

void MonBacktracePrint()
{
    const char* end = MonBacktraceBuffer + sizeof MonBacktraceBuffer;
    for (const char* line = MonBacktraceBuffer; line < end && *line;) {
        if (OutputToLogNoFlags("%s", line) == -1)
            break;
        while (line < end && *line)
            line++;
        line++;
    }
}

} // namespace Mon
