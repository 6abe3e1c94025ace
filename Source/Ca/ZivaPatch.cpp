// Ziva's patching: candidates filed from exits, the blocking DPC that
// rewrites their sites, the undo labels an injection honours, and the
// restore before a suspend.
#include "Ca/ZivaInternal.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/MonStateShare.h"
#include "Core/Paging/Cr3Cache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/PmTimer.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Dc/InstrTable.h"
#include "Emulation/Mainboard/Power/PowerManState.h"
#include "Std/Runtime.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Paging/PagingCacheState.h"

// Trapped guest instructions become entries that move from the free list to the pending list and
// then to the done list, and the code here drives those moves. The ZivaNote functions filter by
// state and feature and file an address. ZivaPatchDpc then builds a thunk for each entry, writes
// it to guest memory and points the site at it, with a timer retrying entries whose code is busy.
// The done list is what ZivaFixupBeforeInjection searches to move a VCPU out of a thunk, and what
// ZivaUnpatchBeforeSuspend empties. Entry lists, patch counts and the share area all live in
// g_ZivaState.
#define MON_SOURCE_FILE "Ca\\CaParavirt"

namespace Mon {

namespace {

constexpr u32 APIC_TPR = 0x80;
constexpr u32 APIC_ICR_LOW = 0x300;
constexpr u32 ICR_DELIVERY_STATUS = 0x1000;
constexpr u32 APIC_TPR_ADDRESS = 0xFFFE0080;
constexpr u32 SITE_MAX = 0x40;
constexpr u32 HYPERCALL_CODE_SIZE = 100;
constexpr u32 PATCH_RETRY_USEC = 1000;
// 3579545 shifted left by 32, so dividing by the TSC frequency gives PM ticks per TSC tick in
// 32.32 form directly.
constexpr u64 PM_TIMER_HZ_32_32 = 0x369E9900000000ull;
constexpr u32 GUEST_PAGE_FAULT = 0xE;

ZivaState& Z() { return g_ZivaState; }

// Through the guest's page tables to a page of guest RAM, a piece at a
// time; the bytes left undone.
u32 Copy(u64 linear, u8* to, const u8* from, u32 size, bool write)
{
    while (size) {
        const u32 offset = (u32)(linear & (PAGE_SIZE - 1));
        const u32 room = PAGE_SIZE - offset;
        // A piece never crosses a page, because neighbouring linear pages may map to unrelated
        // physical ones. Ten bytes at 0x1FFC go as 4 bytes, then 6 at 0x2000.
        const u32 n = size < room ? size : room;
        const u64 page = LinearToPhysPage(linear, 0);
        // Pages that are unmapped or not guest RAM end the copy. Pieces before them have already
        // been transferred, so a non-zero result can mean a partial write.
        if (page == LIN_PHYS_NO_PAGE || !PhyMemIsGuestRam(page << PAGE_SHIFT, PAGE_SIZE))
            return size;
        const u32 done = write ? PhyMemWritePage((u32)page, offset, n, from) : PhyMemReadPage((u32)page, offset, n, to);
        if (done != n)
            return size;
        linear += n;
        size -= n;
        if (write)
            from += n;
        else
            to += n;
    }
    return 0;
}

void FileKind(u32 kind, u64 address, u64 value) { ZivaQueuePatchCandidate(address, kind, value); }

// A freshly filed entry has length 1 and matches only its exact address. One that a template has
// already widened matches across its whole site.
bool InPending(u64 address)
{
    for (ListLink* l = Z().PendingList.pNext; l != &Z().PendingList; l = l->pNext) {
        const ZivaParavirtEntry* e = LIST_ELEMENT(l, ZivaParavirtEntry, Link);
        if (address >= e->uSite && address < e->uSite + e->uSiteLength)
            return true;
    }
    return false;
}

bool AnyVcpuInStub()
{
    for (u32 v = 0; v < ZivaVcpuCount(); v++)
        if (ZivaInStubPage(ZivaLinearRip(v)))
            return true;
    return false;
}

// Returns 0 unless the whole 256-byte slot fits. Index 3 starts at offset 0x300 and needs a buffer
// of at least 0x400 bytes.
u64 ExecSlot(u32 index)
{
    const u64 offset = (u64)index * ZIVA_THUNK_SIZE;
    return offset + ZIVA_THUNK_SIZE <= Z().Pv.uGuestExecBufSize ? Z().Pv.uGuestExecBufLinAddr + offset : 0;
}

// Decodes the 32-bit instruction at the site with its operands.
bool Decode(u64 site, DcInstruction* instr)
{
    u8 bytes[DC_FETCH_WINDOW] = {};
    u32 n = sizeof bytes;
    const u32 inPage = PAGE_SIZE - (u32)(site & (PAGE_SIZE - 1));
    if (ZivaReadGuest(site, bytes, n) != 0) {
        // The fetch window may run into an unreadable page although the instruction itself ends
        // before it, so the read is retried with only the bytes left in the site's page.
        n = inPage < n ? inPage : n;
        if (ZivaReadGuest(site, bytes, n) != 0)
            return false;
    }
    if (DcDecodeCode(bytes, n, site, DC_CODE_32, instr) != DC_STATUS_DECODED)
        return false;
    // Operands are resolved with all registers as zero, so a memory operand reflects just what the
    // instruction encodes. Callers use the operand kinds, register numbers and immediates, not
    // live addresses.
    const u64 gprs[16] = {};
    DcResolveOperandsWith(instr, DC_CODE_32, gprs);
    // The length limit guarantees that the instruction fits abSaved when SaveSite copies it.
    return instr->uStatus == DC_STATUS_RESOLVED && instr->uLength <= ZIVA_SAVED_BYTES;
}

bool IsGeneralReg(const DcOperand& o) { return o.uKind == DC_OPERAND_REGISTER && o.uRegClass == DC_REG_GENERAL; }

// Must run before WriteSite, since it reads the original bytes from the guest and ZivaUndoEntry
// later writes them back through pRestore.
void SaveSite(ZivaParavirtEntry* e, u32 length)
{
    e->uSiteLength = length;
    ZivaReadGuest(e->uSite, e->abSaved, length);
    e->pRestore = e->abSaved;
}

// The one-VCPU TPR read: the APIC address in the instruction becomes the
// share area's TPR word, with no thunk at all.
bool PatchTprInPlace(ZivaParavirtEntry* e)
{
    DcInstruction instr;
    if (!(Z().uFeatures & ZIVA_FEATURE_TPR) || e->uValue != APIC_TPR || !Decode(e->uSite, &instr))
        return false;
    const u32 length = instr.uLength;
    u32 address;
    u8 bytes[ZIVA_SAVED_BYTES];
    // The site must be a register load from memory that lies within one page. Anything else
    // returns false with the entry untouched, and PatchOne goes on to the thunk route.
    if (instr.uInstrId != DC_ID_MOV || !IsGeneralReg(instr.aOperands[0]) ||
        instr.aOperands[1].uKind != DC_OPERAND_MEMORY || (e->uSite >> 12) != ((e->uSite + length - 1) >> 12) ||
        ZivaReadGuest(e->uSite, bytes, length) != 0)
        return false;
    // The address is taken as the last four bytes of the instruction. The comparison below rejects
    // forms that end in something else, such as an access through a base register.
    memcpy(&address, bytes + length - 4, 4);
    if (address != APIC_TPR_ADDRESS)
        return false;
    // This is VCPU 0's TPR word, which is why the route is limited to a single VCPU: the address
    // is fixed in the instruction and cannot select a record.
    const u32 word = (u32)(Z().Pv.uGuestReservedBufLinAddr + ZIVA_SHARED_TPR);
    if (ZivaWriteGuestLogged(e->uSite + length - 4, &word, 4) != 0)
        return false;
    memcpy(e->abSaved, bytes, length);
    e->uSiteLength = length;
    e->pRestore = e->abSaved;
    // With no thunk address or length, ZivaUndoEntry restores only the site and
    // ZivaFixupBeforeInjection skips the entry.
    e->uThunk = 0;
    e->uThunkLength = 0;
    e->bApplied = 1;
    return true;
}

// The TPR and ICR thunks of a decoded APIC access.
void BuildApic(ZivaThunkBuild* b, ZivaParavirtEntry* e)
{
    DcInstruction instr;
    if (!Decode(e->uSite, &instr) || instr.uOpSize != DC_SIZE_32)
        return;
    const DcOperand& dst = instr.aOperands[0];
    const DcOperand& src = instr.aOperands[1];
    // The thunk returns to the instruction after the access, as the site is exactly one
    // instruction long.
    b->uReturn = e->uSite + instr.uLength;
    if (e->uKind == ZIVA_KIND_ICR) {
        if (instr.uInstrId == DC_ID_TEST && dst.uKind == DC_OPERAND_MEMORY && src.uKind == DC_OPERAND_IMMEDIATE &&
            e->uValue == APIC_ICR_LOW && src.uValue == ICR_DELIVERY_STATUS)
            ZivaBuildIcrPoll(b);
    } else if (instr.uInstrId == DC_ID_MOV && e->uValue == APIC_TPR) {
        if (IsGeneralReg(dst) && src.uKind == DC_OPERAND_MEMORY)
            ZivaBuildTprRead(b, dst.uReg);
        else if (dst.uKind == DC_OPERAND_MEMORY && IsGeneralReg(src))
            ZivaBuildTprWrite(b, src.uReg, 0);
        else if (dst.uKind == DC_OPERAND_MEMORY && src.uKind == DC_OPERAND_IMMEDIATE)
            ZivaBuildTprWrite(b, ZIVA_NO_REG, (u32)src.uValue);
    }
    // A zero uPos means no builder accepted the instruction. The site is then left unsaved and
    // PatchOne marks the entry as ignored.
    if (b->uPos)
        SaveSite(e, instr.uLength);
}

// Tries the rows in order; the first that matches becomes the site.
void BuildFromTemplates(ZivaThunkBuild* b, ZivaParavirtEntry* e, const ZivaTemplate* rows, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        const ZivaTemplate* t = &rows[i];
        if (ZivaRoutine(t) == 0)
            continue;
        // Length 1 means uSite is still the trapping instruction, which sits uTrapOffset bytes
        // into the pattern. With an offset of 3, a trap at 0x1003 is compared from 0x1000. On a
        // retry after a match, uSite already holds the start and must not be moved again.
        const u64 at = e->uSiteLength == 1 ? e->uSite - t->uTrapOffset : e->uSite;
        u8 bytes[64];
        if (ZivaReadGuestLogged(at, bytes, t->uLength) != 0)
            continue;
        bool match = true;
        // Only the guest's bytes are masked, so a pattern must hold zero in every bit its mask
        // clears or it can never match.
        for (u32 k = 0; k < t->uLength && match; k++)
            match = (t->pMask ? (bytes[k] & t->pMask[k]) : bytes[k]) == t->pPattern[k];
        if (!match)
            continue;
        e->uSite = at;
        e->uSiteLength = t->uSiteLength;
        // The undo bytes come from the template table instead of abSaved, so a template site is
        // not bound by the 20-byte save area.
        e->pRestore = t->pPattern;
        e->uLabelCount = 0;
        b->pTemplate = t;
        b->uReturn = at + t->uSiteLength;
        t->pfnApply(b);
        return;
    }
}

// The jump over the site; false when it cannot reach or does not fit.
bool WriteSite(ZivaParavirtEntry* e, u32 form)
{
    if (e->uSiteLength > SITE_MAX)
        MON_ABORT("PANIC@7.14.1");
    u8 site[SITE_MAX];
    // The whole site is rewritten, with NOPs after the jump, so no tail of an old instruction
    // remains.
    memset(site, 0x90, sizeof site);
    u32 length;
    bool reach = true;
    if (form == ZIVA_JUMP_REL8) {
        // The distance is unsigned and counts from the end of the two-byte jump, so only forward
        // targets up to 0x7F pass. A thunk 0x40 past the site gives 0x3E, while one before the
        // site wraps to a huge value and is refused.
        const u64 d = e->uThunk - e->uSite - 2;
        reach = d < 0x80;
        site[0] = 0xEB;
        site[1] = (u8)d;
        length = 2;
    } else if (form == ZIVA_JUMP_CALL_RAX) {
        // Loads the thunk's 64-bit address into RAX and calls it, which reaches any address but
        // needs 12 bytes. The call also pushes a return address, which the CALLED labels have to
        // drop again.
        site[0] = 0x48;
        site[1] = 0xB8;
        memcpy(site + 2, &e->uThunk, 8);
        site[10] = 0xFF;
        site[11] = 0xD0;
        length = 12;
    } else {
        // Relative to the end of the five-byte jump: a site at 0x1000 and a thunk at 0x3000 give
        // 0x1FFB.
        const i64 d = (i64)(e->uThunk - (e->uSite + 5));
        reach = d >= -(1ll << 31) && d < (1ll << 31);
        site[0] = 0xE9;
        const u32 rel = (u32)d;
        memcpy(site + 1, &rel, 4);
        length = 5;
    }
    if (length > e->uSiteLength) {
        OutputToLog(1, "Ziva: can't replace code (%p,%x) type %u", (void*)e->uSite, e->uSiteLength, e->uKind);
        reach = false;
    }
    if (!reach) {
        OutputToLog(1, "Ziva: can't replace orig");
        return false;
    }
    return ZivaWriteGuestLogged(e->uSite, site, e->uSiteLength) == 0;
}

// Runs whenever a kind's count rises from 0 to 1, so it runs again if every patch of that kind was
// undone in between.
void FirstOfKind(u32 kind)
{
    if (kind == ZIVA_KIND_CR3 || kind == ZIVA_KIND_HPV) {
        Cr3CacheEnable();
    } else if (kind == ZIVA_KIND_PMT && ZivaShare()) {
        ZivaShareHeader* h = ZivaShare();
        const u64 hz = GetTscFrequency();
        h->uTimeSequence = 0;
        h->uTscHz = hz;
        // At a TSC rate of 3,579,545,000 Hz this gives 4294967, about a thousandth in 32.32. An
        // unknown rate of zero yields 0 instead of a division fault.
        h->uPmPerTsc = hz ? PM_TIMER_HZ_32_32 / hz : 0;
        h->uPmTimerPort = g_PowerManState.uiACPIBase + ACPI_PM1_TMR;
        PmTimerSync();
    }
}

// PATCH_DONE covers ignored entries as well as applied ones; either way the entry leaves the
// pending list.
enum PatchOutcome { PATCH_LEAVE_PENDING, PATCH_DONE };

PatchOutcome PatchOne(ZivaParavirtEntry* e, u32 self)
{
    // Code may be replaced only while no VCPU's instruction pointer is inside it. A busy site is
    // not an error: the entry stays pending and the delay timer brings it back.
    if (ZivaAnyVcpuIn(e->uSite, e->uSiteLength) || AnyVcpuInStub() || GetGuestCpl(self) == 3)
        return PATCH_LEAVE_PENDING;
    const u64 page = LinearToPhysPage(e->uSite, 0);
    if (page == LIN_PHYS_NO_PAGE)
        return PATCH_LEAVE_PENDING;
    e->iSitePage = (i32)page;
    ZivaThunkBuild b;
    // ZIVA_THUNK_SIZE bytes are normally written whatever the builder emits, so the unused tail of
    // the slot becomes NOPs.
    memset(b.abThunk, 0x90, sizeof b.abThunk);
    b.uPos = 0;
    b.pEntry = e;
    b.pTemplate = nullptr;
    b.uNest = ZivaNestAddress();
    b.uThunk = ExecSlot(e->uIndex);
    b.uReturn = e->uSite + e->uSiteLength;
    b.bLock = ZivaVcpuCount() > 1;
    e->uLabelCount = 0;
    u32 form = ZIVA_JUMP_REL32;
    const bool wide = GuestLongMode(self) && ZivaIsWindowsType((u32)MonState.Param.iOsType);
    if (e->uKind == 0 || e->uKind > ZIVA_KIND_HPV)
        MON_ABORT("PANIC @7.6");
    // A hypercall's thunk goes to the address given when it was filed, not to an exec slot. That
    // address must lie within short-jump reach, because the site is only two bytes long.
    if (e->uKind == ZIVA_KIND_HPV) {
        b.uThunk = e->uValue;
        form = ZIVA_JUMP_REL8;
        ZivaBuildHypercall(&b, GuestIn64BitCode(self));
        if (b.uPos)
            SaveSite(e, 2);
    } else if (e->uKind == ZIVA_KIND_TPR && ZivaVcpuCount() == 1 && PatchTprInPlace(e)) {
        // applied with no thunk
    } else if (wide) {
        if (e->uKind == ZIVA_KIND_PMT) {
            form = ZIVA_JUMP_CALL_RAX;
            BuildFromTemplates(&b, e, &g_ZivaWin64StubTemplate, 1);
        }
    } else if (e->uKind == ZIVA_KIND_TPR || e->uKind == ZIVA_KIND_ICR) {
        BuildApic(&b, e);
    } else if (e->uKind == ZIVA_KIND_CR3) {
        if (ZivaIsWindowsType(Z().Pv.uGuestOsType))
            BuildFromTemplates(&b, e, g_ZivaTemplates + ZIVA_CR3_ROWS_FIRST, ZIVA_PMT_ROWS_FIRST);
    } else {
        BuildFromTemplates(&b, e, g_ZivaTemplates + ZIVA_PMT_ROWS_FIRST, ZIVA_TEMPLATE_ROWS - ZIVA_PMT_ROWS_FIRST);
    }
    if (b.uPos > ZIVA_THUNK_SIZE)
        MON_ABORT("PANIC @7.7");
    if (!e->bApplied && b.uPos && b.uThunk) {
        // Checked again because template matching may have moved uSite back and widened it from
        // one byte to the full pattern, which the first check did not cover. The labels are
        // dropped, and the next attempt builds the thunk anew.
        if (ZivaAnyVcpuIn(e->uSite, e->uSiteLength) || AnyVcpuInStub()) {
            e->uLabelCount = 0;
            return PATCH_LEAVE_PENDING;
        }
        e->uThunk = b.uThunk;
        // A hypercall thunk does not own a 256-byte slot, so writing more than its real length
        // would overwrite whatever follows it.
        const u32 size = e->uKind == ZIVA_KIND_HPV ? b.uPos : ZIVA_THUNK_SIZE;
        // The thunk goes in before the site, so the jump never leads to code that is not there
        // yet. If either write fails, the entry ends up ignored.
        if (ZivaWriteGuestLogged(b.uThunk, b.abThunk, size) != 0) {
            if (LogLevelOn(1))
                OutputToLog(1, "Ziva: can't write thunk");
        } else if (WriteSite(e, form)) {
            e->bApplied = 1;
            e->uThunkLength = b.uPos;
        }
    }
    if (e->bApplied) {
        if (++Z().auPatchCount[e->uKind] == 1)
            FirstOfKind(e->uKind);
    } else {
        // An ignored entry still joins the done list, where ZivaDoneEntryAt finds it and keeps the
        // same address from being filed on every trap. Cleared thunk fields keep the injection
        // fixup from matching it.
        e->uThunk = 0;
        e->uThunkLength = 0;
        e->pRestore = nullptr;
    }
    DcDropCodePages();
    OutputToLog(0, "Ziva: %s (#%2u, la=%p, ilen=%X, la=%p)", e->bApplied ? "applied" : "ignored", e->uIndex,
                (void*)e->uSite, e->uSiteLength, (void*)e->uThunk);
    return PATCH_DONE;
}

// Reads the top of the stack without moving the stack pointer; each caller follows with AddEsp for
// the same size.
void Pop(u32 vcpu, void* value, u32 size)
{
    const u64 rsp = g_pRegsVTable->GetRsp(vcpu);
    ReadGuestLinear(SegCacheGet(vcpu, SEG_SS)->uBase + (u32)rsp, value, size);
}

// ESP moves in its low 32 bits; the high half stays.
void AddEsp(u32 vcpu, u32 n)
{
    const u64 rsp = g_pRegsVTable->GetRsp(vcpu);
    g_pRegsVTable->SetRsp(vcpu, (rsp & ~0xFFFFFFFFull) | (u32)(rsp + n));
}

// Outside 64-bit code RIP is an offset from the CS base, so the base is subtracted and the result
// cut to 32 bits.
void SetLinearRip(u32 vcpu, u64 linear)
{
    if (GuestIn64BitCode(vcpu))
        g_pRegsVTable->SetRip(vcpu, linear);
    else
        g_pRegsVTable->SetRip(vcpu, (u32)(linear - SegCacheGet(vcpu, SEG_CS)->uBase));
}

// Moves the VCPU from a labelled point in a thunk to an equivalent point outside it. Before the
// thunk's work is done, its pushes are dropped and the site will run again from the start;
// afterwards, what the thunk saved is restored and execution goes on past the site.
void ApplyLabel(u32 vcpu, const ZivaParavirtEntry* e, u32 kind)
{
    const u64 siteEnd = e->uSite + e->uSiteLength;
    switch (kind) {
    // Four bytes have been pushed and nothing else needs undoing, so they are discarded and the
    // site is run again.
    case ZIVA_LABEL_PUSHED:
        AddEsp(vcpu, 4);
        SetLinearRip(vcpu, e->uSite);
        break;
    case ZIVA_LABEL_ENTRY:
        SetLinearRip(vcpu, e->uSite);
        break;
    // The work is complete and only the saved flags remain on the stack, so running the site again
    // would repeat it. The flags are loaded and execution continues after the site.
    case ZIVA_LABEL_DONE_FLAGS: {
        u32 flags = 0;
        Pop(vcpu, &flags, 4);
        g_pRegsVTable->SetRflags(vcpu, flags);
        AddEsp(vcpu, 4);
        SetLinearRip(vcpu, siteEnd);
        break;
    }
    case ZIVA_LABEL_BEFORE_JUMP:
        SetLinearRip(vcpu, siteEnd);
        break;
    case ZIVA_LABEL_ICR_EAX: {
        u32 eax = 0;
        Pop(vcpu, &eax, 4);
        // Just the low half of RAX was saved on the 32-bit stack, so the upper half is kept.
        MonState.Vcpu[vcpu].pGuestFrame->uEax = (MonState.Vcpu[vcpu].pGuestFrame->uEax & ~0xFFFFFFFFull) | eax;
        AddEsp(vcpu, 4);
        SetLinearRip(vcpu, siteEnd);
        break;
    }
    case ZIVA_LABEL_RET32: {
        u32 rip = 0;
        Pop(vcpu, &rip, 4);
        g_pRegsVTable->SetRip(vcpu, rip);
        AddEsp(vcpu, 4);
        break;
    }
    // Eight bytes are on the stack in both cases, either the saved flags or the return address of
    // the call at the site. Dropping them gives back the stack pointer the site started with.
    case ZIVA_LABEL_PUSHFQ:
    case ZIVA_LABEL_CALLED_ENTRY:
        g_pRegsVTable->SetRsp(vcpu, g_pRegsVTable->GetRsp(vcpu) + 8);
        SetLinearRip(vcpu, e->uSite);
        break;
    // Both the call's return address and the pushed flags are present, hence 16 bytes.
    case ZIVA_LABEL_CALLED_PUSHFQ:
        g_pRegsVTable->SetRsp(vcpu, g_pRegsVTable->GetRsp(vcpu) + 16);
        SetLinearRip(vcpu, e->uSite);
        break;
    case ZIVA_LABEL_RET64: {
        u64 rip = 0;
        Pop(vcpu, &rip, 8);
        g_pRegsVTable->SetRip(vcpu, rip);
        AddEsp(vcpu, 8);
        break;
    }
    case ZIVA_LABEL_NONE:
        break;
    default:
        MON_ABORT("PANIC@7.18");
    }
}

} // namespace

u32 ZivaReadGuest(u64 linear, void* dst, u32 size) { return Copy(linear, (u8*)dst, nullptr, size, false); }
u32 ZivaWriteGuest(u64 linear, const void* src, u32 size) { return Copy(linear, nullptr, (const u8*)src, size, true); }

u32 ZivaReadGuestLogged(u64 linear, void* dst, u32 size)
{
    const u32 left = ZivaReadGuest(linear, dst, size);
    if (left)
        OutputToLog(0, "Ziva: read(%p, %u) failed: rem %u err %x", (void*)linear, size, left, GUEST_PAGE_FAULT);
    return left;
}

u32 ZivaWriteGuestLogged(u64 linear, const void* src, u32 size)
{
    const u32 left = ZivaWriteGuest(linear, src, size);
    if (left)
        OutputToLog(0, "Ziva: write(%p, %u) failed: rem %u err %x", (void*)linear, size, left, GUEST_PAGE_FAULT);
    return left;
}

u64 ZivaLinearRip(u32 vcpu) { return GuestLinearRip(vcpu); }

bool ZivaInExecArea(u64 linear)
{
    const ZivaPvBlock& pv = Z().Pv;
    // Subtracting the base before comparing avoids computing base plus size, which could wrap for
    // a buffer at the top of the address space.
    return pv.uGuestExecBufSize && linear >= pv.uGuestExecBufLinAddr &&
           linear - pv.uGuestExecBufLinAddr < pv.uGuestExecBufSize;
}

bool ZivaInHypercallWindow(u64 linear)
{
    const u64 page = Z().uHypercallPage;
    // Covers the page from byte 100 to its end, so a page at 0x1000 gives 0x1064 to 0x1FFF. With
    // no hypercall patch applied, the window counts as empty.
    return Z().auPatchCount[ZIVA_KIND_HPV] && page && linear >= page + HYPERCALL_CODE_SIZE && linear < page + PAGE_SIZE;
}

bool ZivaAnyVcpuIn(u64 start, u64 length)
{
    for (u32 v = 0; v < ZivaVcpuCount(); v++) {
        const u64 rip = ZivaLinearRip(v);
        if (rip >= start && rip - start < length)
            return true;
    }
    return false;
}

// Returns ignored entries too, so a caller that needs a live patch must check bApplied.
ZivaParavirtEntry* ZivaDoneEntryAt(u64 linear)
{
    for (ListLink* l = Z().DoneList.pNext; l != &Z().DoneList; l = l->pNext) {
        ZivaParavirtEntry* e = LIST_ELEMENT(l, ZivaParavirtEntry, Link);
        if (linear >= e->uSite && linear - e->uSite < e->uSiteLength)
            return e;
    }
    return nullptr;
}

// Does not unlink the entry; the caller owns its list membership. A second call does nothing,
// because bApplied is already clear and the count must drop once per patch.
void ZivaUndoEntry(ZivaParavirtEntry* e)
{
    if (!e->bApplied)
        return;
    // The site is restored before the thunk is overwritten, so nothing jumps into the 0xCC fill.
    // Fill sizes mirror those PatchOne wrote: the exact length for a hypercall, the full slot
    // otherwise.
    if (e->pRestore)
        ZivaWriteGuestLogged(e->uSite, e->pRestore, e->uSiteLength);
    if (e->uThunk && e->uThunkLength) {
        u8 fill[ZIVA_THUNK_SIZE];
        memset(fill, 0xCC, sizeof fill);
        ZivaWriteGuestLogged(e->uThunk, fill, e->uKind == ZIVA_KIND_HPV ? e->uThunkLength : ZIVA_THUNK_SIZE);
    }
    e->bApplied = 0;
    Z().auPatchCount[e->uKind]--;
    DcDropCodePages();
}

// The patch site is the instruction being emulated on the current VCPU, so this has to be called
// while pCurInstr still describes the access. The APIC offset is kept as uValue, which BuildApic
// and PatchTprInPlace check again.
void ZivaNoteApicAccess(u32, u32, u32 offset)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (Z().uState != ZIVA_STATE_REGISTERED || GuestLongMode(vcpu))
        return;
    const DcInstruction* instr = g_DcContext[vcpu].pCurInstr;
    if (!instr)
        return;
    if (offset == APIC_TPR && (Z().uFeatures & ZIVA_FEATURE_TPR))
        FileKind(ZIVA_KIND_TPR, instr->uAddress, offset);
    else if (offset == APIC_ICR_LOW && (Z().uFeatures & ZIVA_FEATURE_ICR))
        FileKind(ZIVA_KIND_ICR, instr->uAddress, offset);
}

void ZivaNoteCr3Write(u64 instructionAddress)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (MonState.PagingCache.Cr3Cache.bAvailable && Z().uState == ZIVA_STATE_REGISTERED &&
        (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST) && (Z().uFeatures & ZIVA_FEATURE_CR3))
        FileKind(ZIVA_KIND_CR3, instructionAddress, 0);
}

void ZivaNoteHypercall(u64 instructionAddress, u64 thunkAddress)
{
    if (Z().uState != ZIVA_STATE_REGISTERED || !(Z().uFeatures & ZIVA_FEATURE_HPV) ||
        !MonState.PagingCache.Cr3Cache.bAvailable)
        return;
    Z().uHypercallPage = instructionAddress & ~(u64)(PAGE_SIZE - 1);
    FileKind(ZIVA_KIND_HPV, instructionAddress, thunkAddress);
}

void ZivaQueuePatchCandidate(u64 address, u32 kind, u64 value)
{
    ZivaState& z = Z();
    // Filing happens only on VCPU 0, so a site that traps solely on other VCPUs is not queued.
    if (GetCurrentVcpuNumber() != 0 || !(VcpuExecFlags[0].uFlags & VCPU_EXEC_HW_ASSIST))
        return;
    // Traps from inside a thunk are not candidates, since patching one would redirect the patch
    // code itself.
    if (ZivaInExecArea(address) || ZivaInHypercallWindow(address) || ZivaDoneEntryAt(address))
        return;
    // Once the 64-bit stub page is known, every kind but hypercalls must come from that page, and
    // only in mode 2 or above.
    if (kind != ZIVA_KIND_HPV && z.Win64.uStubPage && (!ZivaInStubPage(address) || z.Win64.uWin64Mode < 2))
        return;
    if (InPending(address))
        return;
    // The candidate is simply dropped; its site goes on trapping and may be filed later if entries
    // become free.
    if (ListIsEmpty(&z.FreeList)) {
        OutputToLog(0, "Ziva WARNING: No more space for new Paravirt Entries (!)");
        return;
    }
    ListLink* l = z.FreeList.pNext;
    ListRemove(l);
    ZivaParavirtEntry* e = LIST_ELEMENT(l, ZivaParavirtEntry, Link);
    // An exec area too small for this slot: the entry stays out of every list.
    if (!ExecSlot(e->uIndex))
        return;
    // One byte stands for the trapping instruction alone. BuildFromTemplates relies on this value
    // to tell a raw trap address from a pattern start.
    e->uSiteLength = 1;
    e->uKind = kind;
    e->uSite = address;
    e->uValue = value;
    e->iSitePage = -1;
    e->bApplied = 0;
    // Only the first pending entry schedules the DPC. Later ones are picked up by that run or by
    // the retry that ZivaPatchDpc arms while the list is not empty.
    if (ListIsEmpty(&z.PendingList))
        DpcEnqueueBlocking(&z.PatchDpc);
    ListInsertTail(&z.PendingList, &e->Link);
}

void ZivaPatchDpc(u64)
{
    ZivaState& z = Z();
    if (z.uState != ZIVA_STATE_REGISTERED)
        return;
    const u32 self = GetCurrentVcpuNumber();
    for (ListLink* l = z.PendingList.pNext; l != &z.PendingList;) {
        ZivaParavirtEntry* e = LIST_ELEMENT(l, ZivaParavirtEntry, Link);
        // The next link is taken first, because a finished entry is relinked into the done list
        // and its own link would then lead there.
        l = l->pNext;
        if (PatchOne(e, self) == PATCH_LEAVE_PENDING)
            continue;
        ListRemove(&e->Link);
        ListInsertTail(&z.DoneList, &e->Link);
    }
    // Entries left behind are tried again after 1000 microseconds, by which time the VCPUs may
    // have left the busy code.
    if (!ListIsEmpty(&z.PendingList))
        RTimerStart(&z.PatchDelay, PATCH_RETRY_USEC);
}

void ZivaPatchDelayCallback(u64) { DpcEnqueueBlocking(&Z().PatchDpc); }

// Must run before the event is injected, so that the interrupted address the guest sees is the
// site or the code after it, not the middle of a thunk. Only kernel-mode code of the current VCPU
// is considered.
void ZivaFixupBeforeInjection()
{
    const u32 state = Z().uState;
    if (state != ZIVA_STATE_REGISTERED && state != ZIVA_STATE_UNREGISTERING)
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    if (GetGuestCpl(vcpu) != 0)
        return;
    const u64 rip = ZivaLinearRip(vcpu);
    if (!ZivaInExecArea(rip) && !ZivaInHypercallWindow(rip))
        return;
    for (ListLink* l = Z().DoneList.pNext; l != &Z().DoneList; l = l->pNext) {
        const ZivaParavirtEntry* e = LIST_ELEMENT(l, ZivaParavirtEntry, Link);
        // Ignored entries and in-place TPR patches have a zero length and are passed over.
        if (!e->uThunkLength || rip < e->uThunk || rip - e->uThunk >= e->uThunkLength)
            continue;
        for (u32 i = 0; i < e->uLabelCount; i++)
            if (e->aLabels[i].uOffset == rip - e->uThunk) {
                ApplyLabel(vcpu, e, e->aLabels[i].uKind);
                return;
            }
        return;
    }
}

void ZivaWriteTprInThunkInline()
{
    // Only a TPR-write thunk of a registered driver makes this call; any
    // other caller's stack holds no frame of ours.
    const u32 state = Z().uState;
    ZivaShareHeader* h = ZivaShare();
    if ((state != ZIVA_STATE_REGISTERED && state != ZIVA_STATE_UNREGISTERING) || !h ||
        !(Z().uFeatures & ZIVA_FEATURE_TPR))
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    // The six words are, from the top of the stack, the return address, EDX, EBX, ECX, EAX and the
    // flags. All are loaded here and ESP moves up by 24, so the thunk must not pop them again
    // itself.
    u32 frame[6] = {};
    const u64 rsp = g_pRegsVTable->GetRsp(vcpu);
    // An unreadable stack returns before any register is changed.
    if (ReadGuestLinear(SegCacheGet(vcpu, SEG_SS)->uBase + (u32)rsp, frame, sizeof frame) != 0)
        return;
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    g_pRegsVTable->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | frame[0]);
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    f->uEdx = frame[1];
    f->uEbx = frame[2];
    f->uEcx = frame[3];
    f->uEax = frame[4];
    g_pRegsVTable->SetRflags(vcpu, frame[5]);
    AddEsp(vcpu, sizeof frame);
    if (ZivaVcpuCount() == 1)
        AtomicAdd32(&h->uNesting, (u32)-1);
    // The thunk has already stored the new value in this VCPU's share record, at 0x80 + 0x80 *
    // vcpu, so VCPU 2 uses 0x180. Only its low byte is passed to the APIC.
    const u32 tpr = *(volatile u32*)(Z().pSharedArea + ZIVA_SHARED_TPR + ZIVA_SHARED_VCPU_STRIDE * vcpu);
    APICSetTpr(vcpu, tpr & 0xFF);
    APICSetTprThreshold(vcpu, 0);
    APICSignalVcpu(vcpu, (u32)-1);
}

u32 ZivaUnpatchBeforeSuspend()
{
    ZivaState& z = Z();
    if (z.uState != ZIVA_STATE_REGISTERED && z.uState != ZIVA_STATE_UNREGISTERING)
        return 0;
    // Counterpart of the enable in FirstOfKind. The undo loop brings the patch counts down, so the
    // first CR3 or hypercall patch applied afterwards enables the cache again.
    Cr3CacheDisable();
    while (!ListIsEmpty(&z.DoneList)) {
        ZivaParavirtEntry* e = LIST_ELEMENT(z.DoneList.pNext, ZivaParavirtEntry, Link);
        ListRemove(&e->Link);
        ZivaUndoEntry(e);
    }
    // Undone entries have been taken off the done list and belong to no list at this point, so the
    // lists must be rebuilt before anything can be filed again.
    ZivaResetEntries();
    return 0;
}

} // namespace Mon
