#include "Re/ReStubSeg.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonStateShare.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Dc/Dc.h"
#include "Dc/InstrTable.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReTranslatorState.h"
#include "Core/Pool/DmmState.h"
#include "Std/List.h"
#include "Core/Pool/Lookaside.h"
#include "Core/Pool/LookasideState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubSeg"

namespace Mon {

namespace {

constexpr u32 SHARE_SAVED_EBX = 0x11B0;
constexpr u32 SHARE_SAVED_ECX = 0x11B4;
constexpr u32 RECORD_DWORDS = sizeof(DESCRIPTOR_INFO) / 4;
constexpr u32 INSN_SLOT_BYTES = 12;
constexpr u8 NOP = 0x90;
constexpr u8 LIST_GDT_WRITE_SITES = 37;
constexpr u8 OPCODE_MOV_SREG = 0x8E, OPCODE_CMP_STORE = 0x39;

u32 Vcpu() { return GetCurrentVcpuNumber(); }
GuestSwitchStack* Frame() { return MonState.Vcpu[Vcpu()].pGuestFrame; }
MON_STATE_SHARE& Share() { return MonStateShare[Vcpu()]; }
u32 Kind() { return g_ReTranslator.m_pLastRecovEntry->Kind; }

u32 PrefixCount(const DcInstruction* i) { return ReOpcodeOffset(i); }
const u8* AfterOpcode(const DcInstruction* i, u32 opcodeBytes) { return i->abBytes + PrefixCount(i) + opcodeBytes; }

void AdvanceRip(u32 length)
{
    const u64 rip = g_pRegsVTable->GetRip(Vcpu());
    g_pRegsVTable->SetRip(Vcpu(), (rip & ~0xFFFFFFFFull) | (u32)(rip + length));
}

void RestoreEbx() { Frame()->uEbx = ReShareWord(Vcpu(), SHARE_SAVED_EBX); }
void RestoreEcx() { Frame()->uEcx = ReShareWord(Vcpu(), SHARE_SAVED_ECX); }

// The GS record and the alternate one as the swap loop sees them.
u32* GsRecord() { return reinterpret_cast<u32*>(&Share().aSegRegDescrs[SEG_GS]); }
u32* AltRecord() { return reinterpret_cast<u32*>(&Share().AltGsDescr); }

// --- placement ---

// mov.from.sr: MOVZX r32, GS:[selector image of the guest's register].
u32 InitMovFromSr(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx*)
{
    if (ref->uKind != RE_SREF_SREG_ACCESS)
        return 0;
    u8* at = stub + ref->uOffset;
    at[0] = (u8)((DcModRmRm(i) & 7) << 3 | 5);
    const u32 image = 0x1018 + 2 * DcModRmReg(i);
    memcpy(at + 1, &image, sizeof image);
    return 1;
}

// mov.sreg: the guest's ModRM (reg field cleared), SIB and displacement,
// which turn the template's opcode into a load of the source into AX.
u32 InitMovSreg(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx*)
{
    if (ref->uKind != RE_SREF_SREG_ACCESS)
        return 0;
    const u8* operand = AfterOpcode(i, 1);
    const u32 length = i->uLength - PrefixCount(i) - 1;
    if (length > ref->uSize)
        MON_ABORT("RE_PANIC@NO_NUM");
    u8* at = stub + ref->uOffset;
    memcpy(at, operand, length);
    at[0] &= 0xC7;
    return 1;
}

// update.fs: the guest's instruction, right-aligned in the slot behind
// NOPs. The matcher has made sure it fits and is readable.
u32 InitUpdateFs(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx*)
{
    if (ref->uKind != RE_SREF_INSN_SLOT)
        return 0;
    u8* at = stub + ref->uOffset;
    const u32 pad = INSN_SLOT_BYTES - i->uLength;
    memset(at, NOP, pad);
    if (DirectMemRead(i->uAddress, i->uLength, 0, at + pad, nullptr))
        MON_ABORT("PANIC@13.2 (%p %d %d)", (void*)(uptr)i->uAddress, (int)i->uLength, 1);
    return 1;
}

// write.gdt: CMP (the guest's memory operand), (its register).
u32 InitWriteGdt(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx*)
{
    if (ref->uKind != RE_SREF_INSN_SLOT)
        return 0;
    const u32 length = i->uLength - PrefixCount(i);
    if (length > ref->uSize)
        MON_ABORT("RE_PANIC@NO_NUM");
    u8* at = stub + ref->uOffset;
    at[0] = OPCODE_CMP_STORE;
    memcpy(at + 1, AfterOpcode(i, 1), length - 1);
    return 1;
}

// --- roll handlers ---

u32 Emulate() { return RE_RECOVER_EMULATE; }

u32 RollOnly()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return Emulate();
}
u32 RollEax()
{
    ReStubRestoreSavedEax();
    return RollOnly();
}
u32 RollEaxFlags()
{
    ReStubRestoreSavedFlags();
    return RollEax();
}

u32 PushSregDone()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    ReStubRestoreSavedEax();
    AdvanceRip(2);
    return RE_RECOVER_DONE;
}

// The GS kinds.
u32 GsEaxEbx()
{
    RestoreEbx();
    return RollEax();
}
u32 GsEaxEbxFlags()
{
    RestoreEbx();
    return RollEaxFlags();
}

// Puts doublewords from..9 of the two records back; ECX, the swap's
// counter, comes back from its slot.
u32 GsUndoSwap(u32 from)
{
    u32* cur = GsRecord();
    u32* alt = AltRecord();
    for (u32 i = from; i < RECORD_DWORDS; i++) {
        const u32 t = cur[i];
        cur[i] = alt[i];
        alt[i] = t;
    }
    RestoreEcx();
    return GsEaxEbxFlags();
}
u32 Counter() { return (u32)Frame()->uEcx < RECORD_DWORDS ? (u32)Frame()->uEcx : RECORD_DWORDS; }
// Stopped before the exchange of doubleword c - 1 was written.
u32 GsSwapLoads() { return GsUndoSwap(Counter()); }
// Stopped between its two stores: the GS record's doubleword has its new
// value, EBX the old one.
u32 GsSwapHalf()
{
    const u32 c = Counter();
    if (c)
        GsRecord()[c - 1] = (u32)Frame()->uEbx;
    return GsUndoSwap(c);
}
// At the LOOP (doubleword c - 1 exchanged) or behind it (all ten).
u32 GsSwapNext()
{
    const u32 c = Counter();
    return GsUndoSwap(c ? c - 1 : 0);
}

// The exit: the emulation loads the new descriptor into the GS record;
// the alternate one keeps the descriptor GS had before.
u32 GsExit()
{
    Share().AltGsDescr = Share().aSegRegDescrs[SEG_GS];
    return GsEaxEbxFlags();
}

// The GS image written, EAX and the flags still borrowed.
u32 MovSregDone()
{
    const u32 vcpu = Vcpu();
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    ReStubRestoreSavedEax();
    ReStubRestoreSavedFlags();
    DcInstruction* instr = nullptr;
    const u32 status = DcDecodeInstruction(GuestLinearRip(vcpu), &instr, 0, DC_FETCH_GUEST, 0);
    if ((status != DC_STATUS_DECODED && status != DC_STATUS_RESOLVED) || !instr || instr->uOpcode != OPCODE_MOV_SREG)
        MON_ABORT("RE_PANIC@NO_NUM");
    AdvanceRip(instr->uLength);
    return RE_RECOVER_DONE;
}

// Popped, the selector in EAX.
u32 PopSregPopped()
{
    Share().aSegRegSels[SEG_GS] = (u16)Frame()->uEax;
    RestoreEbx();
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    ReStubRestoreSavedEax();
    ReStubRestoreSavedFlags();
    AdvanceRip(2);
    return RE_RECOVER_DONE;
}
u32 PopSregDone()
{
    RestoreEbx();
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    ReStubRestoreSavedEax();
    ReStubRestoreSavedFlags();
    AdvanceRip(2);
    return RE_RECOVER_DONE;
}

// update.fs: the FS load has run, or faults and the guest takes the
// fault at its own instruction. After it the FS cache is taken from the
// selector the processor holds, and the guest goes on behind the load,
// whose length is the slot's less its NOP padding.
void FsRefreshAndSkip()
{
    const u32 vcpu = Vcpu();
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    cpu->uSegSelLoadedMask &= ~(1u << SEG_FS);
    cpu->uSegDescrLoadedMask &= ~(1u << SEG_FS);
    LoadSegRegCache(SEG_FS);
    const ReRecovEntry* e = g_ReTranslator.m_pLastRecovEntry;
    const ReStubRef* slot = ReStubFindRef(ReStubGetType(RE_SPROTO_TYPE_UPDATEFS), RE_SREF_INSN_SLOT, 0);
    const u8* at = reinterpret_cast<const u8*>((uptr)(g_ReTranslator.Cache.uMonBase + e->CacheOffset + slot->uOffset));
    u32 pad = 0;
    while (pad < slot->uSize && at[pad] == NOP)
        pad++;
    AdvanceRip(slot->uSize - pad);
}
u32 FsBeforeLoad()
{
    ReStatIncStub(Kind(), RE_STAT_EXEC);
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_DONE;
}
u32 FsLoaded()
{
    FsRefreshAndSkip();
    return FsBeforeLoad();
}
u32 FsSaved()
{
    ReStubRestoreSavedEax();
    RestoreEcx();
    return FsLoaded();
}
u32 FsCounted()
{
    ReStubRestoreSavedFlags();
    ReStubRestoreSavedEax();
    RestoreEcx();
    FsRefreshAndSkip();
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_DONE;
}

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_MOVFROMSR, InitMovFromSr, nullptr, nullptr, {RollOnly, RollEax, RollEaxFlags, RollOnly}},
    {RE_SPROTO_TYPE_PUSHSREG, nullptr, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, PushSregDone}},
    {RE_SPROTO_TYPE_MOVSREG, InitMovSreg, nullptr, nullptr,
     {RollOnly, GsEaxEbx, GsEaxEbxFlags, GsSwapLoads, GsSwapHalf, GsSwapNext, GsEaxEbxFlags, MovSregDone, GsExit}},
    {RE_SPROTO_TYPE_POPSREG, nullptr, nullptr, nullptr,
     {RollOnly, GsEaxEbx, GsEaxEbxFlags, GsSwapLoads, GsSwapHalf, GsSwapNext, GsEaxEbxFlags, PopSregPopped,
      PopSregDone, GsExit}},
    {RE_SPROTO_TYPE_UPDATEFS, InitUpdateFs, nullptr, nullptr, {FsBeforeLoad, FsLoaded, FsSaved, FsCounted}},
    {RE_SPROTO_TYPE_WRITEGDT, InitWriteGdt, nullptr, nullptr, {RollOnly, RollEax, RollEaxFlags, RollEaxFlags}},
};

// --- the GDT-write sites ---

struct ReGdtWriteSite {
    ListLink Link;
    u64 uAddress;
    u8 uLength;
};
static_assert(sizeof(ReGdtWriteSite) <= 32, "site record in a 32-byte object");

ListLink g_ReGdtWriteSites;
Lookaside g_ReGdtWriteSitePool;

ReGdtWriteSite* FindSite(u64 address, u8 length)
{
    if (!g_ReGdtWriteSites.pNext)
        return nullptr;
    for (ListLink* l = __atomic_load_n(&g_ReGdtWriteSites.pNext, __ATOMIC_ACQUIRE); l != &g_ReGdtWriteSites;
         l = __atomic_load_n(&l->pNext, __ATOMIC_ACQUIRE)) {
        ReGdtWriteSite* s = LIST_ELEMENT(l, ReGdtWriteSite, Link);
        if (s->uAddress == address && s->uLength == length)
            return s;
    }
    return nullptr;
}

} // namespace

const ReStubKindOps* ReStubSegOps(u32 kind) { return ReStubFindOps(kOps, kind); }

// A general register destination and a segment register the monitor
// emulates.
u32 ReStubMovFromSrAccepts(const DcInstruction* i)
{
    const u32 seg = DcModRmReg(i);
    return DcModRmMod(i) == 3 && seg < SEG_COUNT && (MonState.Vcpu[Vcpu()].SregMod.uEmulateMask >> seg & 1);
}

u32 ReStubMovSregAccepts(const DcInstruction* i) { return DcModRmReg(i) == SEG_GS; }

// An FS load that may run as it is, and fits the slot: a longer one (with
// redundant prefixes) or one whose bytes cannot be read is emulated.
u32 ReStubUpdateFsAccepts(const DcInstruction* i)
{
    if (!(i->uReAttributes & DC_ATTR_RUNS_UNCHANGED))
        return 0;
    u8 bytes[INSN_SLOT_BYTES];
    if (i->uLength <= INSN_SLOT_BYTES && DirectMemRead(i->uAddress, i->uLength, 0, bytes, nullptr) == 0)
        return 1;
    // Run natively, the load would leave the FS image behind: the block
    // ends in the generic exit instead, and the emulator loads FS.
    const_cast<DcInstruction*>(i)->uReAttributes &= (u16)~DC_ATTR_RUNS_UNCHANGED;
    return 0;
}

void ReGdtWriteSitesInit()
{
    ListInit(&g_ReGdtWriteSites);
    LookasideInit(&g_ReGdtWriteSitePool, 32, LIST_GDT_WRITE_SITES, nullptr, 0, LOOKASIDE_ZERO_OBJECTS, DMM_POOL_GENERAL,
                  8);
}

void ReGdtWriteSitesFree()
{
    if (!g_ReGdtWriteSites.pNext)
        return;
    while (!ListIsEmpty(&g_ReGdtWriteSites)) {
        ListLink* l = g_ReGdtWriteSites.pNext;
        ListRemove(l);
        LookasideFree(LIST_ELEMENT(l, ReGdtWriteSite, Link));
    }
    LookasideDestroy(&g_ReGdtWriteSitePool);
    g_ReGdtWriteSites = {};
}

u32 ReGdtWriteSiteFind(const DcInstruction* i) { return FindSite(i->uAddress, i->uLength) != nullptr; }

void ReGdtWriteSiteAdd(const DcInstruction* i)
{
    if (!g_ReGdtWriteSites.pNext || FindSite(i->uAddress, i->uLength))
        return;
    ReGdtWriteSite* s = static_cast<ReGdtWriteSite*>(LookasideAlloc(&g_ReGdtWriteSitePool));
    s->uAddress = i->uAddress;
    s->uLength = i->uLength;
    ListInsertHead(&g_ReGdtWriteSites, &s->Link);
}

} // namespace Mon
