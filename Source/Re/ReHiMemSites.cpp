// The access forms of the general high-memory kinds and the sites where
// the guest faulted on an access into the frames window: recorded by the
// fault handlers, matched by himem.access and himem.branch when the block
// holding them is translated again.
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Core/MonParam.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Dc/Dc.h"
#include "Dc/InstrTable.h"
#include "Re/ReCache.h"
#include "Re/Re.h"
#include "Re/ReBlock.h"
#include "Re/ReStat.h"
#include "Re/ReStubHiMem.h"
#include "Re/ReStubKinds.h"
#include "Re/ReTranslatorState.h"
#include "Core/Pool/Dmm.h"
#include "Core/Pool/Lookaside.h"

#define MON_SOURCE_FILE "Re\\ReStubHiMemAccess"

namespace Mon {

// Rows rise by instruction id, then opcode, and a new row must go in its sorted place. Two-byte
// opcodes are listed by their second byte, as ReHiMemOpcode returns it.
constexpr ReHiMemForm g_ReHiMemForms[RE_HIMEM_FORMS] = {
    {18, 0x02, 0x19, 0, 0},    {18, 0x03, 0x19, 0, 0},    {18, 0x83, 0x04, 0, 0},    {19, 0x21, 0x08, 0, 0},
    {19, 0x80, 0x04, 4, 0},    {19, 0x83, 0x04, 4, 0},    {20, 0x33, 0x19, 0, 0},    {21, 0x38, 0x08, 0, 0},
    {21, 0x39, 0x08, 0, 0},    {21, 0x3A, 0x09, 0, 0},    {21, 0x3B, 0x09, 0, 0},    {21, 0x80, 0x04, 7, 0},
    {21, 0x81, 0x04, 7, 0},    {21, 0x83, 0x04, 7, 0},    {24, 0xFF, 0x04, 1, 0},    {25, 0xFF, 0x04, 0, 0},
    {26, 0x09, 0x08, 0, 0},    {26, 0x0B, 0x19, 0, 0},    {26, 0x80, 0x04, 1, 0},    {26, 0x81, 0x04, 1, 0},
    {26, 0x83, 0x04, 1, 0},    {28, 0x2B, 0x19, 0, 0},    {29, 0x85, 0x08, 0, 0},    {29, 0xF6, 0x04, 0, 0},
    {29, 0xF7, 0x04, 0, 0},    {30, 0x87, 0x19, 0, 0},    {31, 0xC1, 0x1A, 0x0F, 0}, {57, 0xFF, 0x04, 2, 0},
    {66, 0x88, 0x08, 0, 0},    {66, 0x89, 0x08, 0, 0},    {66, 0x8A, 0x19, 0, 0},    {66, 0x8B, 0x19, 0, 0},
    {66, 0xC6, 0x00, 0, 0},    {66, 0xC7, 0x00, 0, 0},    {70, 0xBE, 0x1B, 0x0F, 0}, {71, 0xB6, 0x1B, 0x0F, 0},
    {71, 0xB7, 0x1B, 0x0F, 0}, {88, 0x8F, 0x04, 0, 0},    {92, 0xFF, 0x04, 6, 0},    {156, 0xC3, 0x0A, 0x0F, 0},
};

namespace {

// The lookup searches the forms by halves: each row strictly below the next.
constexpr bool FormsSorted()
{
    for (u32 i = 1; i < RE_HIMEM_FORMS; i++) {
        const ReHiMemForm& a = g_ReHiMemForms[i - 1];
        const ReHiMemForm& b = g_ReHiMemForms[i];
        if (a.uInstrId > b.uInstrId || (a.uInstrId == b.uInstrId && a.uOpcode >= b.uOpcode))
            return false;
    }
    return true;
}
static_assert(FormsSorted(), "high-memory access forms out of order");

constexpr u32 OPCODE_TWO_BYTE = 0x0F;
constexpr u32 ENV_FLUSH_BY_GP = 12;
constexpr u32 LIST_ALIGNMENT = 8;

struct Sites {
    // Circular lists picked by the low address bits; the mask used for that needs RE_HIMEM_BUCKETS
    // to be a power of two.
    ListLink aBuckets[RE_HIMEM_BUCKETS];
    Lookaside List;
    bool bReady;
};
Sites g_ReHiMemSites;

bool Enabled() { return (g_ReTranslator.m_uStubsMask >> RE_SPROTO_TYPE_HIMEMACCESS) & 1; }

u32 PrefixCount(const DcInstruction* i) { return ReOpcodeOffset(i); }
// The opcode fills the low 8 bits, so key order equals the order FormsSorted checks: id 19 with
// opcode 0x80 gives 0x1380, below id 20 with 0x33, 0x1433.
u64 Key(const ReHiMemForm& f) { return (u64)f.uInstrId << 8 | f.uOpcode; }

ReHiMemSite* SiteOf(ListLink* l) { return LIST_ELEMENT(l, ReHiMemSite, Link); }

void FreeSite(ReHiMemSite* s)
{
    ListRemove(&s->Link);
    // The links are overwritten once the site is out of its bucket, so a walk must have read pNext
    // before it frees a site.
    s->Link.pNext = reinterpret_cast<ListLink*>(0x112233);
    s->Link.pPrev = reinterpret_cast<ListLink*>(0x445566);
    LookasideFree(s);
}

ReHiMemSite* Lookup(u64 address, u32 instrId, u8 opcode, u32 length)
{
    // Until ReHiMemSitesInit has run, the bucket heads are zero and not yet circular, so a walk
    // would follow a null link.
    if (!g_ReHiMemSites.bReady)
        return nullptr;
    ListLink* bucket = &g_ReHiMemSites.aBuckets[address & (RE_HIMEM_BUCKETS - 1)];
    for (ListLink* l = bucket->pNext; l != bucket; l = l->pNext) {
        ReHiMemSite* s = SiteOf(l);
        const ReHiMemForm& f = g_ReHiMemForms[s->uForm];
        // The address alone is not enough: guest code may have changed there, and a site counts
        // only for an instruction of the same id, opcode and length.
        if (s->uAddress == address && f.uInstrId == instrId && f.uOpcode == opcode && s->uLength == length) {
            // A hit moves to the bucket's head to shorten the next search. Relinking during the
            // walk does no harm because the loop ends here.
            ListRemove(&s->Link);
            ListInsertHead(bucket, &s->Link);
            return s;
        }
    }
    return nullptr;
}

} // namespace

DcInstruction* ReHiMemDecodeAtRip()
{
    DcInstruction* instr = nullptr;
    const u32 status = DcDecodeInstruction(GuestLinearRip(GetCurrentVcpuNumber()), &instr, 0, DC_FETCH_GUEST, 0);
    // Any other decode status gives null, which callers have to test for.
    if (status != DC_STATUS_DECODED && status != DC_STATUS_RESOLVED)
        return nullptr;
    DcResolveOperands(instr);
    return instr;
}

u8 ReHiMemOpcode(const DcInstruction* i)
{
    const u8* op = i->abBytes + PrefixCount(i);
    // With one prefix byte, 66 0F B6 08 yields 0xB6, while 66 8B 08 yields 0x8B.
    return op[0] == OPCODE_TWO_BYTE ? op[1] : op[0];
}

u8 ReHiMemModRm(const DcInstruction* i)
{
    const u8* op = i->abBytes + PrefixCount(i);
    // The ModRM byte follows the opcode, at index 2 after 0x0F and at 1 otherwise. Nothing here
    // checks that the instruction has one; the caller must know that from its form.
    return op[op[0] == OPCODE_TWO_BYTE ? 2 : 1];
}

bool ReHiMemPrefixRefused(const DcInstruction* i)
{
    return (i->uRepeat & 0xF) != DC_REP_NONE || (i->uLock & DC_LOCK_PREFIX) || (i->uPrefixes & DC_PFX_ADDRSIZE);
}

u64 ReHiMemSegBase(u32 seg)
{
    if (seg > SEG_GS)
        MON_ABORT("PANIC@80.1(%d)", seg);
    const u32 vcpu = GetCurrentVcpuNumber();
    const DESCRIPTOR_INFO* cs = SegCacheGet(vcpu, SEG_CS);
    const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
    // In 64-bit code the bases of ES, CS, SS and DS count as 0, and only FS and GS keep theirs.
    if ((cs->Descr64[0] & DESCR_L_BIT) && seg != SEG_FS && seg != SEG_GS)
        return 0;
    return d->uBase;
}

i32 ReHiMemFindForm(u32 instrId, u8 opcode)
{
    const u64 key = (u64)instrId << 8 | opcode;
    // The indexes are signed because hi reaches -1 for a key below the first row. For id 24 with
    // opcode 0xFF the search probes rows 19, 9 and 14, and returns 14.
    i32 lo = 0, hi = (i32)RE_HIMEM_FORMS - 1;
    while (lo <= hi) {
        const i32 mid = (lo + hi) / 2;
        const u64 k = Key(g_ReHiMemForms[mid]);
        if (k == key)
            return mid;
        if (k < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

ReHiMemSite* ReHiMemFindSite(const DcInstruction* i)
{
    return Lookup(i->uAddress, i->uInstrId, ReHiMemOpcode(i), i->uLength);
}

void ReHiMemRecordAccess()
{
    if (!MonState.Param.bReEnable || !Enabled() || !g_ReHiMemSites.bReady)
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    // Only ring 0 faults in 32-bit code are recorded; the mode test below drops the rest, and
    // 64-bit code past it is fatal.
    if (GetGuestCpl(vcpu) != 0)
        return;
    const CaMode* mode = CaCurrentMode();
    if (!mode || !mode->Key.bCode32)
        return;
    if (GuestIn64BitCode(vcpu))
        MON_ABORT("PANIC@12.41");
    DcInstruction* instr = ReHiMemDecodeAtRip();
    if (!instr)
        return;
    const u8 opcode = ReHiMemOpcode(instr);
    const i32 row = ReHiMemFindForm(instr->uInstrId, opcode);
    if (row < 0)
        return;
    // The masked flag is itself the operand index, so the mask has to be bit 0: operand 1 when
    // set, operand 0 when clear.
    const u32 m = g_ReHiMemForms[row].uFlags & RE_HIMEM_FORM_MEM_OP1;
    if (m >= instr->uOperandCount)
        MON_ABORT("PANIC@12.42");
    const DcOperand& op = instr->aOperands[m];
    if (op.uKind != DC_OPERAND_MEMORY || ReHiMemPrefixRefused(instr))
        return;
    // The cast wraps the sum at 4 GB as 32-bit addressing does: base 0xFFFFF000 plus offset 0x2000
    // is 0x1000.
    if (!ReIsBlockCodeAddress((u32)(ReHiMemSegBase(op.uSegment) + op.uOffset)))
        return;
    if (ReHiMemSite* s = Lookup(instr->uAddress, instr->uInstrId, opcode, instr->uLength)) {
        // Recording leaves the count at 0, so the flush comes when repeats exceed
        // RE_HIMEM_FLUSH_FAULTS. The block is then translated again and can match the site.
        if (++s->cFaults > RE_HIMEM_FLUSH_FAULTS) {
            ReStatIncEnv(ENV_FLUSH_BY_GP);
            // Kept through the flush it causes: it is written just after.
            s->bKept = 1;
            ReFlushAll(0);
            s->cFaults = 0;
        }
        return;
    }
    ReHiMemSite* s = static_cast<ReHiMemSite*>(LookasideAlloc(&g_ReHiMemSites.List));
    s->uAddress = instr->uAddress;
    s->uForm = (u16)row;
    s->uLength = instr->uLength;
    s->cFaults = 0;
    // Set from the start, so the first flush only clears the mark and a second one frees the site
    // unless it was marked again in between.
    s->bKept = 1;
    ListInsertHead(&g_ReHiMemSites.aBuckets[s->uAddress & (RE_HIMEM_BUCKETS - 1)], &s->Link);
}

void ReHiMemSitesInit()
{
    // With the stub type masked off bReady stays false, and lookups find nothing.
    if (!Enabled())
        return;
    for (ListLink& b : g_ReHiMemSites.aBuckets)
        ListInit(&b);
    LookasideInit(&g_ReHiMemSites.List, sizeof(ReHiMemSite), RE_LIST_HIMEM_SITES, nullptr, 0, LOOKASIDE_ZERO_OBJECTS,
                  DMM_POOL_GENERAL, LIST_ALIGNMENT);
    g_ReHiMemSites.bReady = true;
}

// A site survives a flush when it was created, or its stub's lent-page test
// made live, since the flush before.
void ReHiMemSitesOnFlush()
{
    if (!Enabled() || !g_ReHiMemSites.bReady)
        return;
    for (ListLink& b : g_ReHiMemSites.aBuckets)
        for (ListLink* l = b.pNext; l != &b;) {
            ReHiMemSite* s = SiteOf(l);
            // Steps on before the site may be freed, since FreeSite overwrites its links.
            l = l->pNext;
            if (s->bKept)
                s->bKept = 0;
            else
                FreeSite(s);
        }
}

void ReHiMemSitesFree()
{
    if (!Enabled() || !g_ReHiMemSites.bReady)
        return;
    for (ListLink& b : g_ReHiMemSites.aBuckets)
        while (!ListIsEmpty(&b))
            FreeSite(SiteOf(b.pNext));
    LookasideDestroy(&g_ReHiMemSites.List);
    // From here lookups and recording stop until ReHiMemSitesInit runs again.
    g_ReHiMemSites.bReady = false;
}

} // namespace Mon
