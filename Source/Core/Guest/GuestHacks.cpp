// Guest-specific workarounds: the flag word by guest OS type, the zero-page
// shortcut for the page-zeroing and page-checking loops of Windows, the
// watch on the bottom page of kernel stacks, the release of VCPUs spinning
// in the Windows sleep path, the INT 1Ah answer inside the Windows boot
// code's real-mode switch, the TEB descriptor written at once, the DS
// repair, the CPU signature and the release of guest polling loops.
#include "Core/Guest/GuestHacks.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonStateShare.h"
#include "Core/Paging/Paging.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestGprs.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Std/Runtime.h"

// Most entry points here recognise a known stretch of guest code, mostly by comparing the bytes
// around the linear RIP, then produce its result at once and move RIP past it. Until every check
// has passed they return with the guest's registers untouched, so the normal path can still take
// over. The stack watch works differently: a scan picks a page and drops its mapping, a later
// selection of that page starts a countdown, and the tick drops it again. Watch records and the
// INT 1Ah addresses live in g_GuestHacks, and GuestHacksInit must run before the sleep release can
// be queued.
#define MON_SOURCE_FILE "Core\\GuestHacks"

namespace Mon {

// Usable before the first start too: a free lock, an empty list.
GuestHacksState g_GuestHacks = {
    .ControlStack = {.Lock = SPINLOCK_INITIALIZER,
                     .WatchPagesListElem = {},
                     .List = {&g_GuestHacks.ControlStack.List, &g_GuestHacks.ControlStack.List},
                     .uWatchPagesCounter = 0,
                     .uWait = 0,
                     .uMappedWatchPgInd = WATCH_NONE,
                     .bNeedUnmap = 0},
    .SolarisRdtsc = {},
    .uInt1aStart = 0,
    .uInt1aEnd = 0,
    .uInt1aLeave = 0,
};
// Indexed by ZptStat. Completed loops add their row to a base, so write rows 0 to 5 count in slots
// 5 to 10 and row 6 counts in slot 0x15.
u32 g_auZptStat[ZPT_STATS];

namespace {

constexpr u32 OS_FAMILY_WINDOWS = 8;
constexpr u32 OS_FAMILY_OTHER = 0x0B;
constexpr u32 ZERO_PAGE_COUNTDOWN = 180;
// This bounds calls, not successful repairs: GuestHacksFixDsSegment spends one before it looks at
// the guest type or the segment.
constexpr u32 DS_REPAIRS = 5000;
u32 g_uDsRepairCountdown = DS_REPAIRS;
u32 g_uUdLoopCounter, g_uInt16LoopCounter;

// Bits 8 to 15 of the type are the family: 0x805 gives 8, 0xCFF gives 0x0C.
u32 OsFamily(i32 osType) { return ((u32)osType >> 8) & 0xFF; }

const char* const kLockSite = "&MonState.GuestHacks.ControlStack.Lock @ Core\\GuestHacks:65";

// --- zero-page shortcut ---------------------------------------------------

constexpr u32 REG_NONE = 0xFFFFFFFF;
// Packs the operand size into the low byte and the register number from bit 8, so Reg(8, 9) is
// 0x908. RegValue and the register writes of GuestHacksZptPageFault unpack it the same way.
constexpr u32 Reg(u32 size, u32 n) { return size | n << 8; }

// What a matched loop does: from start, page count pages, each taking
// units per page off the counter register and 4096 onto the address
// register.
struct ZptOperation {
    // The matchers leave this alone; GuestHacksZptPageFault fills it from the address register
    // after a match.
    u64 uStart;
    u32 uPageCount;
    // Stays 0 for loops without a counter, whose uCounterReg is REG_NONE.
    u32 uUnitsPerPage;
    u32 uCounterReg;
    u32 uAddrReg;
    // Distance in bytes from the faulting instruction to the point where the guest continues.
    u32 uSkip;
    // Zero leaves the guest's flags as they are.
    u32 uFlagsMask;
    u32 uFlagsValue;
};

u64 RegValue(u32 vcpu, u32 reg) { return GetGuestGprOf(vcpu, (reg >> 8) & 0xF, reg & 0xFF); }

// The guest's code bytes from its linear RIP; 0 when they can be read.
u32 CodeAt(u32 vcpu, u32 offset, void* dst, u32 size)
{
    return ReadGuestLinear(GuestLinearRip(vcpu) + offset, dst, size);
}

bool BytesAt(u32 vcpu, u32 offset, const u8* bytes, u32 size)
{
    // Callers may compare at most four bytes; a longer pattern needs a larger buffer here.
    u8 got[4];
    return CodeAt(vcpu, offset, got, size) == 0 && memcmp(got, bytes, size) == 0;
}

// These three are the code expected where each loop has ended. Finding one at a row's fixed offset
// confirms the loop's length, and the guest resumes exactly there.
const u8 kSfence[] = {0x0F, 0xAE, 0xF8};
const u8 kLockOr[] = {0xF0, 0x80, 0x0C};
const u8 kRet[] = {0xC3};

// Rows 0 and 1: MOVNTPS stores of a 32-bit zeroing loop, counter in EAX or
// EDX by the byte of its DEC.
bool MovntpsLoop(u32 vcpu, ZptOperation* op, u32 sfenceAt)
{
    u8 dec;
    // The DEC must stand three bytes before the fence. 64-bit code is refused because 0x48 and
    // 0x4A are REX prefixes there, not DEC EAX and DEC EDX.
    if (GuestIn64BitCode(vcpu) || !BytesAt(vcpu, sfenceAt, kSfence, 3) || CodeAt(vcpu, sfenceAt - 3, &dec, 1) ||
        (dec != 0x48 && dec != 0x4A))
        return false;
    op->uCounterReg = Reg(4, dec == 0x48 ? GPR_RAX : GPR_RDX);
    op->uUnitsPerPage = 64;
    // The division drops a remainder: a counter of 130 gives 2 pages. GuestHacksZptPageFault
    // multiplies back, gets 128 and refuses the loop.
    op->uPageCount = (u32)(RegValue(vcpu, op->uCounterReg) / 64);
    op->uAddrReg = Reg(4, GPR_RCX);
    op->uSkip = sfenceAt;
    return true;
}
// Row 0's store carries a displacement byte that row 1's lacks, which puts the fence at 22 instead
// of 21.
bool Row0(u32 vcpu, ZptOperation* op) { return MovntpsLoop(vcpu, op, 22); }
bool Row1(u32 vcpu, ZptOperation* op) { return MovntpsLoop(vcpu, op, 21); }

// Rows 2 and 5: OR of each page into a zero accumulator up to an end
// address in EDX/RDX, with no counter.
bool OrLoop(u32 vcpu, ZptOperation* op, u32 size, u32 retAt)
{
    // The accumulator is not written by the shortcut, so it must already hold the zero that ORing
    // zero pages into it would leave.
    if (GetGuestGprOf(vcpu, GPR_RAX, size) != 0 || !BytesAt(vcpu, retAt, kRet, 1))
        return false;
    const u64 addr = GetGuestGprOf(vcpu, GPR_RCX, size), end = GetGuestGprOf(vcpu, GPR_RDX, size);
    op->uCounterReg = REG_NONE;
    // From 0x5000 to 0x7000 is 2 pages. An end at or below the address gives 0, which the caller
    // refuses.
    op->uPageCount = end > addr ? (u32)((end - addr) >> 12) : 0;
    op->uAddrReg = Reg(size, GPR_RCX);
    op->uSkip = retAt;
    return true;
}
bool Row2(u32 vcpu, ZptOperation* op) { return OrLoop(vcpu, op, 4, 54); }
// The mode is tested first because the signature's leading 0x48 is an operand-size prefix only in
// 64-bit code.
bool Row5(u32 vcpu, ZptOperation* op) { return GuestIn64BitCode(vcpu) && OrLoop(vcpu, op, 8, 75); }

// Rows 3 and 4: MOVNTI stores of a zero register in 64-bit code.
bool MovntiLoop(u32 vcpu, ZptOperation* op, u32 zeroReg, u32 counter, u32 units, u32 lockAt)
{
    // The stored register must be zero: the skipped pages are left unwritten and go on reading as
    // zeros, so any other value would be lost.
    if (!GuestIn64BitCode(vcpu) || GuestGprRead(vcpu, zeroReg) != 0 || !BytesAt(vcpu, lockAt, kLockOr, 3))
        return false;
    op->uCounterReg = Reg(8, counter);
    op->uUnitsPerPage = units;
    op->uPageCount = (u32)(GuestGprRead(vcpu, counter) / units);
    op->uAddrReg = Reg(8, GPR_RCX);
    op->uSkip = lockAt;
    return true;
}
// Row 3 counts 32 passes of 128 bytes per page, row 4 counts 64 passes of 64 bytes; both make
// 4096.
bool Row3(u32 vcpu, ZptOperation* op) { return MovntiLoop(vcpu, op, GPR_RAX, GPR_RDX, 32, 91); }
bool Row4(u32 vcpu, ZptOperation* op) { return MovntiLoop(vcpu, op, GPR_RDX, 9, 64, 48); }

// Row 6: REPE SCASD over zero pages; the flags end as a scan that found
// only zeros leaves them.
bool Row6(u32 vcpu, ZptOperation* op)
{
    const bool code64 = GuestIn64BitCode(vcpu);
    const u32 size = code64 ? 8 : 4;
    // Outside 64-bit code the segment must default to 32-bit operands, since the same bytes in a
    // 16-bit segment scan words and the page arithmetic would be wrong.
    if (!code64 && !(SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_DB_BIT))
        return false;
    // EAX is the value scanned for, so it must be zero. DF must be clear for the address to rise,
    // and ES needs a zero base because EDI is used directly as a linear address; 64-bit code
    // ignores that base.
    if (GetGuestGprOf(vcpu, GPR_RAX, 4) != 0 || (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_DF) ||
        (!code64 && SegCacheGet(vcpu, SEG_ES)->uBase != 0))
        return false;
    op->uCounterReg = Reg(size, GPR_RCX);
    // A page holds 0x400 doublewords, and the counter register counts doublewords.
    op->uUnitsPerPage = 0x400;
    op->uPageCount = (u32)(RegValue(vcpu, op->uCounterReg) >> 10);
    op->uAddrReg = Reg(size, GPR_RDI);
    op->uSkip = 2;
    // The mask covers CF, PF, AF, ZF, SF and OF. The value sets ZF and PF, as a compare of two
    // equal operands does, and clears the rest.
    op->uFlagsMask = 0x8D5;
    op->uFlagsValue = 0x44;
    return true;
}

struct ZptSignature {
    bool (*pMatch)(u32 vcpu, ZptOperation* op);
    // Must not exceed 8, the number of code bytes GuestHacksZptPageFault fetches, although abBytes
    // has room for 15.
    u8 uLength;
    u8 abBytes[15];
};
// The position of a row matters: rows below ZPT_READ_ROW are tried when the write argument is set,
// the others when it is not, and the row number also picks the statistics slot.
const ZptSignature kZptSignatures[] = {
    {Row0, 4, {0x0F, 0x2B, 0x41, 0x00}}, {Row1, 3, {0x0F, 0x2B, 0x01}},       {Row2, 2, {0x0B, 0x01}},
    {Row3, 4, {0x48, 0x0F, 0xC3, 0x01}}, {Row4, 4, {0x48, 0x0F, 0xC3, 0x11}}, {Row5, 3, {0x48, 0x0B, 0x01}},
    {Row6, 2, {0xF3, 0xAF}},
};
constexpr u32 ZPT_READ_ROW = 6;

enum ZptStat : u32 {
    ZPT_STAT_NO_CODE = 1,
    ZPT_STAT_NO_MATCH = 2,
    ZPT_STAT_NOT_ZERO = 3,
    ZPT_STAT_MISMATCH = 4,
    ZPT_STAT_WRITE_DONE = 5,
    ZPT_STAT_READ_DONE = 0x15,
};

// A guest page the loop may step over: one never backed, which reads as
// zeros. A page the working set holds (its bitmap bit, a host page or a
// list link) is not; the bitmap is saved only at pauses, so a page in use
// since then shows by its host page and link instead.
bool IsZeroPage(u64 guestPage)
{
    // A page without a swap index has no record to examine, so it is not taken for a zero page.
    const u32 swap = PhyMemGetSwapIdx((u32)guestPage, nullptr);
    if (swap == (u32)-1)
        return false;
    // One bit per swap index: index 70 is bit 6 of word 2. Without a bitmap the record below
    // decides alone.
    if (const u32* bitmap = (const u32*)g_MonBufPtrs.pWsBitmap)
        if (bitmap[swap / 32] & (1u << (swap % 32)))
            return false;
    const SwapPageInfo* r = &PpRecords()[swap];
    // A link that points to itself is on no list. Both conditions must hold, since either a host
    // page or a list membership means the page is in use.
    return AtomicReadRelaxed(&r->uHostPage) == 0 && r->Links.pNext == &r->Links;
}

bool LinearIsZeroPage(u64 linear)
{
    // An address without a translation counts as not zero, so the loop is left to run and take its
    // own fault.
    const u64 page = LinearToPhysPage(linear, 0);
    return page != LIN_PHYS_NO_PAGE && IsZeroPage(page);
}

void ZptCount(u32 stat) { AtomicIncRelaxed(&g_auZptStat[stat]); }

} // namespace

// Returns 1 when the whole loop was completed, 0 when the fault must take the normal path. Either
// pointer may be null: without faultAddress the address comparisons are skipped, without guestPage
// the first page is checked through its linear address like the others. All checks come before the
// first register write, so a refusal leaves the guest as it was.
u32 GuestHacksZptPageFault(const u64* faultAddress, const u64* guestPage, u32 write)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (GetGuestCpl(vcpu) != 0 || (faultAddress && (*faultAddress & (PAGE_SIZE - 1))))
        return 0;
    if (guestPage && !IsZeroPage(*guestPage)) {
        ZptCount(ZPT_STAT_NOT_ZERO);
        return 0;
    }
    u8 code[8];
    // All eight bytes must be readable, even for a two-byte signature; a loop close to an
    // unreadable page is therefore counted as having no code.
    if (CodeAt(vcpu, 0, code, sizeof code)) {
        ZptCount(ZPT_STAT_NO_CODE);
        return 0;
    }
    ZptOperation op{};
    u32 row = write ? 0 : ZPT_READ_ROW;
    const u32 last = write ? ZPT_READ_ROW : ZPT_READ_ROW + 1;
    for (; row < last; row++) {
        const ZptSignature& s = kZptSignatures[row];
        // Cleared for each row, because matchers set only the fields they need and the zeros left
        // over mean no flag change and no counter units.
        op = {};
        if (memcmp(code, s.abBytes, s.uLength) == 0 && s.pMatch(vcpu, &op))
            break;
    }
    if (row == last) {
        ZptCount(ZPT_STAT_NO_MATCH);
        return 0;
    }
    op.uStart = RegValue(vcpu, op.uAddrReg);
    // Equality also shows that the address register holds the linear address itself; with a
    // non-zero segment base the two differ and the loop is refused.
    if (faultAddress && *faultAddress != op.uStart) {
        OutputToLog(0, "[ZPT] #PF addr(%p) != sig addr(%p)", (void*)(uptr)*faultAddress, (void*)(uptr)op.uStart);
        ZptCount(ZPT_STAT_MISMATCH);
        return 0;
    }
    if (op.uPageCount == 0) {
        ZptCount(ZPT_STAT_MISMATCH);
        return 0;
    }
    // One page in use refuses the whole loop; nothing is completed in part. Page 0 is skipped only
    // when guestPage already proved it.
    for (u32 i = guestPage ? 1 : 0; i < op.uPageCount; i++)
        if (!LinearIsZeroPage(op.uStart + (u64)i * PAGE_SIZE)) {
            ZptCount(ZPT_STAT_NOT_ZERO);
            return 0;
        }
    // The counter must be an exact number of pages. With 64 units per page, 128 passes as 2 pages
    // and 130 is refused; a count cut to 32 bits fails here as well.
    if (op.uCounterReg != REG_NONE && RegValue(vcpu, op.uCounterReg) != (u64)op.uPageCount * op.uUnitsPerPage) {
        ZptCount(ZPT_STAT_MISMATCH);
        return 0;
    }
    const RegsVTable* r = g_pRegsVTable;
    if (op.uFlagsMask)
        r->SetRflags(vcpu, (r->GetRflags(vcpu) & ~(u64)op.uFlagsMask) | op.uFlagsValue);
    // From here on the registers are set as the finished loop leaves them: counter 0 and the
    // address just past the last page, for instance 0x80003000 after 2 pages from 0x80001000.
    if (op.uCounterReg != REG_NONE)
        SetGuestGprOf(vcpu, (op.uCounterReg >> 8) & 0xF, op.uCounterReg & 0xFF, 0);
    SetGuestGprOf(vcpu, (op.uAddrReg >> 8) & 0xF, op.uAddrReg & 0xFF,
                  op.uStart + (u64)op.uPageCount * PAGE_SIZE);
    r->SetRip(vcpu, r->GetRip(vcpu) + op.uSkip);
    // Row 3 on a write gives 5 + 3 = 8; row 6 on a read gives 0x15 - 6 + 6 = 0x15.
    ZptCount((write ? ZPT_STAT_WRITE_DONE : ZPT_STAT_READ_DONE - ZPT_READ_ROW) + row);
    return 1;
}

// Exact types are matched before the family defaults. The bits from 8 up are the stack watch's
// tick count, so 0x5044 asks for 0x50, or 80, ticks, while 0x44 leaves the watch off.
u32 GuestHacksDefaultFlags(i32 osType, u32 vcpuCount)
{
    const u32 family = OsFamily(osType);
    if (family == OS_FAMILY_OTHER)
        return 0x7;
    switch (osType) {
    case 0x805: return 0x5044;
    case 0x806: return 0x44;
    case 0x807:
    case 0x808: return 0x54;
    case 0x809: return vcpuCount >= 2 ? 0xF0 : 0xD0;
    case 0x80A:
    case 0x80B:
    case 0x80C:
    case 0x80D:
    case 0x80E: return 0xD0;
    case 0x80F: return 0x1D0;
    case 0x703: return 0x8;
    default: break;
    }
    if (family == OS_FAMILY_WINDOWS)
        return 0x40;
    if (family == 9)
        return 0x4;
    return 0;
}

namespace {

// The release of the VCPUs in the Windows sleep path, one at a time: its
// entry reads as queued until DpcInit links it to itself.
DpcRecord g_VistaSleepDpc;

} // namespace

u32 GuestHacksInit()
{
    DpcInit(&g_VistaSleepDpc, VistaSleepDpc, 0);
    MonParamData& p = MonState.Param;
    p.uHackParam |= GuestHacksDefaultFlags(p.iOsType, MonState.SmpData.uVcpuCount);
    // The lookup receives the merged word and its result replaces the whole word; it is not ORed
    // in.
    p.uHackParam = SystemFlagGetU32("vm.hack_param", p.uHackParam);
    GuestHacksControlStack& cs = g_GuestHacks.ControlStack;
    if (p.uHackParam & HACK_PARAM_WORKAROUND_BITS) {
        cs.uMappedWatchPgInd = WATCH_NONE;
        cs.uWatchPagesCounter = cs.uWait = cs.bNeedUnmap = 0;
        SpinLockInit(&cs.Lock, kLockSite);
        ListInit(&cs.List);
    }
    g_GuestHacks.SolarisRdtsc.ulRdtsc_guest_value = 0;
    g_GuestHacks.uInt1aStart = g_GuestHacks.uInt1aEnd = g_GuestHacks.uInt1aLeave = 0;
    MonState.AsyncEvents.HackCountdown = ZERO_PAGE_COUNTDOWN;
    g_uDsRepairCountdown = DS_REPAIRS;
    return 1;
}

// --- control-stack watch ---------------------------------------------------

namespace {

bool WatchActive(u32 vcpu)
{
    // The upper bits of the hack word serve both as the switch and as the countdown length. Real
    // mode and virtual-8086 mode are excluded.
    return (MonHackParam() >> 8) != 0 && (g_pRegsVTable->GetCr0(vcpu) & CR0_PE) &&
           !(g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM);
}

void DropLinearPage(u32 linearPage)
{
    // The three users call this after releasing the control-stack lock. A page that is no longer
    // mapped needs no drop.
    const u64 page = LinearToPhysPage((u64)linearPage << PAGE_SHIFT, 0);
    if (page != LIN_PHYS_NO_PAGE)
        PagingDropPhysPageLocked((u32)page);
}

WatchPageRecord* FindWatch(u32 page)
{
    // The caller must hold the control-stack lock, as the count and the records change under it.
    GuestHacksControlStack& cs = g_GuestHacks.ControlStack;
    for (u32 i = 0; i < cs.uWatchPagesCounter && i < WATCH_PAGES; i++)
        if (cs.WatchPagesListElem[i].uPage == page)
            return &cs.WatchPagesListElem[i];
    return nullptr;
}

} // namespace

// Looks for the bottom page of the current kernel stack, records it and drops its mapping. When
// the watch array is full, the record added longest ago is reused.
void GuestHacksControlStackScan()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!WatchActive(vcpu))
        return;
    u64 p = g_pRegsVTable->GetRsp(vcpu) >> PAGE_SHIFT;
    // Page numbers up to 0x7FFFF are addresses below 0x80000000, which are not watched.
    if (p <= 0x7FFFF)
        return;
    GuestHacksControlStack& cs = g_GuestHacks.ControlStack;
    u32 drop = WATCH_NONE;
    SpinLockAcquire(&cs.Lock, "&MonState.GuestHacks.ControlStack.Lock @ Core\\GuestHacks:90");
    for (u32 i = 0; i < cs.uWatchPagesCounter && i < WATCH_PAGES; i++) {
        const u32 q = cs.WatchPagesListElem[i].uPage;
        // A watched page at most two below the stack pointer's page already covers this stack: for
        // page 0x80105 that is 0x80103 to 0x80105.
        if (q + 2 >= p && q <= p) {
            SpinLockRelease(&cs.Lock, "&MonState.GuestHacks.ControlStack.Lock @ Core\\GuestHacks:104");
            return;
        }
    }
    // The bottom is the first page whose lower neighbour is not mapped. From page 0x80105, with
    // 0x80104 mapped and 0x80103 not, the second step picks 0x80104. If three steps find none,
    // nothing is watched.
    for (u32 step = 0; step < 3; step++, p--) {
        if (LinearToPhysPage((p - 1) << PAGE_SHIFT, 0) != LIN_PHYS_NO_PAGE)
            continue;
        WatchPageRecord* r;
        if (cs.uWatchPagesCounter < WATCH_PAGES) {
            r = &cs.WatchPagesListElem[cs.uWatchPagesCounter++];
        } else {
            // The list keeps insertion order, so its head is the oldest record. It must leave the
            // list before it is appended again below.
            r = (WatchPageRecord*)((u8*)cs.List.pNext - __builtin_offsetof(WatchPageRecord, Link));
            ListRemove(&r->Link);
        }
        r->uPage = (u32)p;
        ListInsertTail(&cs.List, &r->Link);
        drop = (u32)p;
        break;
    }
    SpinLockRelease(&cs.Lock, "&MonState.GuestHacks.ControlStack.Lock @ Core\\GuestHacks:124");
    if (drop != WATCH_NONE)
        DropLinearPage(drop);
}

void GuestHacksControlStackSelectPageEmu(u64 linearPage)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!WatchActive(vcpu))
        return;
    GuestHacksControlStack& cs = g_GuestHacks.ControlStack;
    u32 drop = WATCH_NONE;
    SpinLockAcquire(&cs.Lock, "&MonState.GuestHacks.ControlStack.Lock @ Core\\GuestHacks:145");
    // Selecting a watched page restarts the countdown. If another one is still waiting to be
    // dropped it goes now, so one page at a time is left for the tick.
    if (FindWatch((u32)linearPage)) {
        cs.uWait = MonHackParam() >> 8;
        if (cs.bNeedUnmap && cs.uMappedWatchPgInd != (u32)linearPage)
            drop = cs.uMappedWatchPgInd;
        cs.uMappedWatchPgInd = (u32)linearPage;
        cs.bNeedUnmap = 1;
    }
    SpinLockRelease(&cs.Lock, "&MonState.GuestHacks.ControlStack.Lock @ Core\\GuestHacks:163");
    if (drop != WATCH_NONE)
        DropLinearPage(drop);
}

u32 GuestHacksControlStackTick()
{
    if (!(MonHackParam() >> 8))
        return 0;
    GuestHacksControlStack& cs = g_GuestHacks.ControlStack;
    u32 drop = WATCH_NONE, counting = 0;
    SpinLockAcquire(&cs.Lock, "&MonState.GuestHacks.ControlStack.Lock @ Core\\GuestHacks:176");
    if (cs.uWait) {
        counting = 1;
        // With uWait at 1 this call drops the page and still returns 1; the next call returns 0.
        if (--cs.uWait == 0 && cs.bNeedUnmap) {
            drop = cs.uMappedWatchPgInd;
            cs.bNeedUnmap = 0;
        }
    }
    SpinLockRelease(&cs.Lock, "&MonState.GuestHacks.ControlStack.Lock @ Core\\GuestHacks:188");
    if (drop != WATCH_NONE)
        DropLinearPage(drop);
    return counting;
}

// The saved count comes from the image: a count beyond the array fails the
// load instead of linking records past its end.
u32 GuestHacksControlStackAfterLoad()
{
    GuestHacksControlStack& cs = g_GuestHacks.ControlStack;
    if (cs.uWatchPagesCounter > WATCH_PAGES) {
        OutputToLog(0, "[GuestHacks] the image holds %u watch pages, at most %u fit", cs.uWatchPagesCounter,
                    WATCH_PAGES);
        return 0;
    }
    // The links are rebuilt from the array, so after a load the reuse order follows array
    // position.
    ListInit(&cs.List);
    for (u32 i = 0; i < cs.uWatchPagesCounter; i++)
        ListInsertTail(&cs.List, &cs.WatchPagesListElem[i].Link);
    return 1;
}

// --- the Windows sleep path ------------------------------------------------

namespace {

const u8 kVista64Out[21] = {0x66, 0xBA, 0x21, 0x00, 0x41, 0x8A, 0xC3, 0xEE, 0x66, 0x41, 0xC1,
                            0xEB, 0x08, 0x66, 0xBA, 0xA1, 0x00, 0x41, 0x8A, 0xC3, 0xEE};
const u8 kVista32Out[21] = {0x54, 0x24, 0x04, 0x8A, 0x44, 0x24, 0x08, 0xEE, 0xC2, 0x08, 0x00,
                            0x8B, 0x54, 0x24, 0x04, 0x8B, 0x44, 0x24, 0x08, 0x66, 0xEF};
const u8 kVista64Target[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x18, 0x00, 0x00, 0x00};
const u8 kVista32Target[6] = {0x64, 0xA1, 0x1C, 0x00, 0x00, 0x00};

bool GuestBytesAre(u64 linear, const u8* bytes, u32 size)
{
    // Sized for the longest pattern passed in; a larger size is refused before anything is read.
    u8 got[21];
    return size <= sizeof got && ReadGuestLinear(linear, got, size) == 0 && memcmp(got, bytes, size) == 0;
}

void QueueSleepRelease(DpcRoutine routine, u64 rip)
{
    // There is a single record for both routines, so a request made while it is queued is dropped;
    // initialising it then would break the queue's links.
    if (DpcIsQueued(&g_VistaSleepDpc))
        return;
    DpcInit(&g_VistaSleepDpc, routine, rip);
    DpcEnqueueBlocking(&g_VistaSleepDpc);
}

// RIP of VCPU i moved to a linear address (its CS base taken off).
void SetLinearRip(u32 vcpu, u64 linear)
{
    const u64 base = GuestIn64BitCode(vcpu) ? 0 : SegCacheGet(vcpu, SEG_CS)->uBase;
    g_pRegsVTable->SetRip(vcpu, linear - base);
}

} // namespace

void GuestHacksDetectVistaSleep(u32 vcpu, u32 port, u32 value)
{
    if (vcpu != 0 || port != 0x21 || value == 0)
        return;
    const u64 rip = GuestLinearRip(vcpu);
    // Both patterns start eight bytes before RIP, so RIP must already stand just past their eighth
    // byte, the OUT.
    if (GuestLongMode(vcpu) && GuestBytesAre(rip - 8, kVista64Out, sizeof kVista64Out)) {
        QueueSleepRelease(VistaSleepDpc, rip);
        return;
    }
    if (!GuestBytesAre(rip - 8, kVista32Out, sizeof kVista32Out))
        return;
    u32 ret;
    const u64 esp = SegCacheGet(vcpu, SEG_SS)->uBase + (u32)g_pRegsVTable->GetRsp(vcpu);
    // The 32-bit port routine can have many callers, so the return address on the stack must also
    // lie at one of two fixed distances. With RIP 0x81010000 the first is 0x810099D8.
    if (ReadGuestLinear(esp, &ret, 4) == 0 && (ret == (u32)(rip - 0x6628) || ret == (u32)(rip - 0x6BCA)))
        QueueSleepRelease(Vistax32SleepDpc, rip);
}

void VistaSleepDpc(u64)
{
    // Read anew when the routine runs; the RIP given at queueing time is ignored.
    const u64 rip0 = GuestLinearRip(0);
    for (u32 i = 1; i < MonState.SmpData.uVcpuCount && i < MAX_VCPUS; i++) {
        const u64 rip = GuestLinearRip(i);
        // Both ends are excluded: with rip0 at 0x10051, only a RIP from 0x10001 to 0x10011
        // qualifies.
        if (rip <= rip0 - 0x51 || rip >= rip0 - 0x3F)
            continue;
        const u64 targets[] = {rip0 - 0x3F, rip0 - 0x41};
        for (u64 target : targets)
            if (GuestBytesAre(target, kVista64Target, sizeof kVista64Target)) {
                SetLinearRip(i, target);
                OutputToLog(0, "[VistaSleepDpc] rip of cpu%d patched to %p", i, (void*)(uptr)target);
                break;
            }
    }
}

void Vistax32SleepDpc(u64)
{
    const u64 rip0 = GuestLinearRip(0);
    for (u32 i = 0; i < MonState.SmpData.uVcpuCount && i < MAX_VCPUS; i++) {
        const u64 rip = GuestLinearRip(i);
        OutputToLog(0, "[Vistax32SleepDpc] Cpu%d eip = %x", i, (u32)rip);
        const u64 offsets[] = {0x10427, 0xC5B2};
        for (u64 offset : offsets) {
            const u64 target = rip0 + offset;
            // A VCPU is moved forward by at most 7 bytes, and only onto the expected code: a
            // target of 0x9000 accepts RIPs from 0x8FF9 to 0x9000.
            if (rip + 7 >= target && rip <= target && GuestBytesAre(target, kVista32Target, sizeof kVista32Target)) {
                SetLinearRip(i, target);
                OutputToLog(0, "[Vistax32SleepDpc] rip of cpu%d patched to %p", i, (void*)(uptr)target);
                break;
            }
        }
    }
}

// --- INT 1Ah inside the Windows boot code's real-mode switch ----------------

namespace {

const u8 kInt1aSwitch[22] = {0xC7, 0x06, 0x10, 0x15, 0x00, 0x00, 0x0F, 0x20, 0xC0, 0x66, 0xA3,
                             0x14, 0x15, 0x66, 0x25, 0xFE, 0xFF, 0xFF, 0x7F, 0x0F, 0x22, 0xC0};
const u8 kInt1aReturnA[27] = {0x66, 0x81, 0xCA, 0x00, 0x00, 0x00, 0x80, 0xFA, 0x0F, 0x01, 0x16, 0x00, 0x15, 0x0F,
                              0x01, 0x1E, 0x08, 0x15, 0x0F, 0x20, 0xC0, 0x66, 0x0B, 0xC2, 0x0F, 0x22, 0xC0};
const u8 kInt1aReturnB[27] = {0x66, 0x81, 0xCA, 0x00, 0x00, 0x00, 0x80, 0xFA, 0x0F, 0x01, 0x16, 0xF8, 0x14, 0x0F,
                              0x01, 0x1E, 0x00, 0x15, 0x0F, 0x20, 0xC0, 0x66, 0x0B, 0xC2, 0x0F, 0x22, 0xC0};
constexpr u32 INT1A_SCAN = 200;

bool FindInt1aAddresses(u64 rip)
{
    u8 sw[sizeof kInt1aSwitch];
    // RIP must stand 19 bytes into the 22-byte pattern, at its last three bytes.
    if (ReadGuestLinear(rip - 0x13, sw, sizeof sw) || memcmp(sw, kInt1aSwitch, sizeof sw))
        return false;
    u8 scan[INT1A_SCAN + sizeof kInt1aReturnA];
    memset(scan, 0, sizeof scan);
    // 0xDB is 200 + 0x13, so the 200 scanned bytes end exactly where the switch pattern begins.
    const u64 from = rip - 0xDB;
    if (ReadGuestLinear(from, scan, INT1A_SCAN))
        return false;
    // The tail lets a 27-byte comparison that starts near the end of the scan stay inside the
    // buffer.
    ReadGuestLinear(from + INT1A_SCAN, scan + INT1A_SCAN, sizeof scan - INT1A_SCAN);
    u32 end = 0, leave = 0;
    // 0xFA is byte 7 of both return patterns, hence the start at 7. The first 0xFA found decides:
    // if neither pattern surrounds it, the search fails.
    for (u32 i = 7; i < INT1A_SCAN; i++)
        if (scan[i] == 0xFA) {
            const u8* at = &scan[i - 7];
            if (memcmp(at, kInt1aReturnA, sizeof kInt1aReturnA) && memcmp(at, kInt1aReturnB, sizeof kInt1aReturnB))
                return false;
            end = (u32)(from + i - 7 + sizeof kInt1aReturnA);
            break;
        }
    for (u32 i = 0; i + 1 < INT1A_SCAN; i++)
        if (scan[i] == 0xC9) {
            if (scan[i + 1] != 0xC3)
                return false;
            // Only the 16-bit offset is kept, because it is later pushed as a 16-bit return
            // address.
            leave = (u32)(from + i) & 0xFFFF;
            break;
        }
    if (!end || !leave)
        return false;
    // Stored only once everything was found. A non-zero start then makes later calls compare RIP
    // instead of scanning.
    g_GuestHacks.uInt1aStart = (u32)rip;
    g_GuestHacks.uInt1aEnd = end;
    g_GuestHacks.uInt1aLeave = leave;
    OutputToLog(0, "Int 1a patch applied, start %x, end %x, leave addr %x", (u32)rip, end, leave);
    return true;
}

bool WriteGuest(u64 linear, const void* src, u32 size) { return WriteGuestLinear(linear, src, size) == 0; }

void Push16(u32 vcpu, u16 value)
{
    const u64 esp = (u32)g_pRegsVTable->GetRsp(vcpu) - 2;
    WriteGuest(SegCacheGet(vcpu, SEG_SS)->uBase + esp, &value, 2);
    g_pRegsVTable->SetRsp(vcpu, esp);
}

} // namespace

u32 GuestHacksPatchInt1a(u32 vcpu)
{
    const i32 os = MonState.Param.iOsType;
    if (os < 0x809 || OsFamily(os) != OS_FAMILY_WINDOWS || os == 0x8FF ||
        PendingEventType(MonState.Emulate.Cpu[vcpu].PendingEvent) != EVENT_NONE)
        return 0;
    const RegsVTable* r = g_pRegsVTable;
    const u64 rip = GuestLinearRip(vcpu);
    GuestHacksState& h = g_GuestHacks;
    if (!h.uInt1aStart) {
        if (!FindInt1aAddresses(rip))
            return 0;
    } else if ((u32)rip != h.uInt1aStart) {
        return 0;
    }
    const u64 ss = SegCacheGet(vcpu, SEG_SS)->uBase, esp = (u32)r->GetRsp(vcpu);
    u32 p, call[2];
    // The doubleword at ESP + 0x0E points to the call's register block, which must name interrupt
    // 0x1A with a zero second doubleword.
    if (ReadGuestLinear(ss + esp + 0x0E, &p, 4) || ReadGuestLinear(p, call, sizeof call) || call[0] != 0x1A ||
        call[1] != 0)
        return 0;
    u32 ticks;
    u8 midnight, zero8 = 0;
    // The BIOS data area holds the tick count at 0x46C and the midnight flag at 0x470. Both are
    // read before any guest write, so a failed read leaves guest memory unchanged.
    if (ReadGuestLinear(0x46C, &ticks, 4) || ReadGuestLinear(0x470, &midnight, 1))
        return 0;
    const u32 al = midnight, zero = 0;
    const u16 high = (u16)(ticks >> 16), low = (u16)ticks, flags = 0x256, done = 1;
    u8 zeros[28] = {};
    WriteGuest(p + 4, &al, 4);
    // The flag is cleared once its value is taken, as the BIOS time call does.
    WriteGuest(0x470, &zero8, 1);
    WriteGuest(p + 8, &zero, 4);
    // Ticks of 0x0012ABCD are returned as 0x0012 here and 0xABCD in the next word.
    WriteGuest(p + 0x0C, &high, 2);
    WriteGuest(p + 0x10, &low, 2);
    WriteGuest(p + 0x1C, zeros, sizeof zeros);
    WriteGuest(p + 0x3C, &flags, 2);

    // The return sequence lies before the switch: EIP moves back, in 32 bits.
    r->SetRip(vcpu, (u32)(r->GetRip(vcpu) + h.uInt1aEnd - h.uInt1aStart));
    r->SetRflags(vcpu, 0x2);
    r->SetRsp(vcpu, (r->GetRsp(vcpu) & ~0xFFFFFFFFull) | (u32)(esp + 10));
    WriteGuest(SegCacheGet(vcpu, SEG_DS)->uBase + 0x1510, &done, 2);
    // Taken before the pushes. With ESP 0x1000 it is 0x100C; the leave address then goes to
    // 0x1008, this value to 0x1006, and RBP ends at 0x1006.
    const u16 returnSp = (u16)(esp + 10 + 2);
    Push16(vcpu, (u16)h.uInt1aLeave);
    Push16(vcpu, returnSp);
    GuestGprWrite(vcpu, GPR_RBP, r->GetRsp(vcpu));
    GuestGprWrite(vcpu, GPR_RAX, 0x13);
    GuestGprWrite(vcpu, GPR_RDX, 1);
    GuestGprWrite(vcpu, GPR_RBX, GuestGprRead(vcpu, GPR_RBX) & 0xFFFF);
    GuestGprWrite(vcpu, GPR_RSI, GuestGprRead(vcpu, GPR_RSI) & 0xFFFF);
    return 1;
}

// --- descriptors, segments, signature, polling loops -----------------------

namespace {
const u8 kTebStore[13] = {0x66, 0x89, 0x41, 0x3A, 0xC1, 0xE8, 0x10, 0x88, 0x41, 0x3C, 0x88, 0x61, 0x3F};
} // namespace

// A descriptor that cannot be read or written back leaves the store to the
// normal path.
u32 GuestHacksTebDescriptorWrite(u64 faultAddress)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 gdt = g_pRegsVTable->GetGdtrBase(vcpu);
    const u64 ecx = GetGuestGprOf(vcpu, GPR_RCX, 4);
    // ECX must be the GDT base and the fault must hit offset 0x3A, the base field of the
    // descriptor at 0x38.
    if (ecx != gdt || faultAddress != ecx + 0x3A || !GuestBytesAre(GuestLinearRip(vcpu), kTebStore, sizeof kTebStore))
        return 0;
    u8 d[8];
    if (ReadGuestLinear(ecx + 0x38, d, sizeof d))
        return 0;
    u8 n[8];
    memcpy(n, d, sizeof n);
    const u32 eax = (u32)GuestGprRead(vcpu, GPR_RAX);
    // The base is spread over bytes 2, 3, 4 and 7: EAX 0x7FFDE000 gives 00, E0, FD and 7F. The
    // other bytes keep what was read.
    n[2] = (u8)eax;
    n[3] = (u8)(eax >> 8);
    n[4] = (u8)(eax >> 16);
    n[7] = (u8)(eax >> 24);
    // An unchanged descriptor is not written back, but the store sequence is still skipped.
    if (memcmp(n, d, sizeof n) && WriteGuestLinear(ecx + 0x38, n, sizeof n))
        return 0;
    g_pRegsVTable->SetRip(vcpu, g_pRegsVTable->GetRip(vcpu) + sizeof kTebStore);
    return 1;
}

u32 GuestHacksCheckOsFamily() { return OsFamily(MonState.Param.iOsType) == OS_FAMILY_OTHER ? 0 : 1; }

u32 GuestHacksFixDsSegment(u32 segWord)
{
    if (g_uDsRepairCountdown == 0)
        return 0;
    g_uDsRepairCountdown--;
    const i32 os = MonState.Param.iOsType;
    const u32 family = OsFamily(os);
    if ((family != 10 && family != 14 && os != 0x90A) || (segWord & 0xFFFF) != SEG_DS)
        return 0;
    const u32 vcpu = GetCurrentVcpuNumber();
    DESCRIPTOR_INFO* d = &MonStateShare[vcpu].aSegRegDescrs[SEG_DS];
    // A present, writable data segment of privilege 3 with base 0 and limit 0xFFFF. Only the
    // cached descriptor is replaced, and the derived fields are gathered after both raw words are
    // set.
    d->Descr64[0] = 0x0000F3000000FFFFull;
    d->Descr64[1] = 0;
    GatherDescriptorInfo(d);
    return 1;
}

void GuestHacksCpuidSignature(u32* signature)
{
    if (!(MonHackParam() & HACK_PARAM_CPU_SIGNATURE))
        return;
    const u32 family = (*signature >> 8) & 0xF;
    // The extended model becomes the upper digit: signature 0x106A5 gives 0x0A and 0x10, so model
    // 0x1A. Family 6 models outside the list are reported with that signature.
    const u32 model = ((*signature >> 4) & 0xF) | ((*signature >> 12) & 0xF0);
    if (family != 6)
        return;
    static const u8 kKnownModels[] = {0x0D, 0x0E, 0x0F, 0x17, 0x1A, 0x1E, 0x1F, 0x2E};
    for (u8 known : kKnownModels)
        if (model == known)
            return;
    *signature = 0x106A5;
}

// Copying a value written to one VCPU's local APIC into the records of
// other VCPUs' APICs is left out: each local APIC's registers are its own,
// and a write to one never changes another.
void GuestHacksOnApicWrite(u32, u32) {}

void GuestHacksOnInjectException(u32 vector)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (vector == VEC_UD) {
        // Only one exact code address counts, and every fourth hit requests a halt pass. The
        // counter is shared by all VCPUs.
        if (MonStateShare[vcpu].aSegRegSels[SEG_CS] == 0xFA61 && g_pRegsVTable->GetRip(vcpu) == 0x2FF9 &&
            ++g_uUdLoopCounter % 4 == 0)
            SetVcpuRequest(vcpu, DEBUG_FLAGS_HALT_ONE_PASS);
        return;
    }
    if (vector != 0x16)
        return;
    const u32 ah = (u32)(GuestGprRead(vcpu, GPR_RAX) >> 8) & 0xFF;
    const i32 os = MonState.Param.iOsType;
    // AH 0x01 and 0x11 are the BIOS keyboard status checks, which return at once and so tend to be
    // polled. Every second one requests a halt pass, in real mode or for the two listed guest
    // types.
    if ((ah == 0x01 || ah == 0x11) && (os == 0xCFF || os == 0xC01 || (MonState.Vcpu[vcpu].uGuestCodeExecMode & 0xF) == CPU_MODE_RM) &&
        ++g_uInt16LoopCounter % 2 == 0)
        SetVcpuRequest(vcpu, DEBUG_FLAGS_HALT_ONE_PASS);
}

} // namespace Mon
