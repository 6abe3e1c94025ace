/*
 * Builds stub descriptors, places stubs into the translation cache and repairs guest state when
 * execution stops inside one. ReStubGetType joins a kind's template, patchers and roll handlers
 * into a descriptor; ReStubPlace copies the template into allocated cache and patches its
 * references; ReStubRoll picks the handler for the stopping point. The handlers here work on the
 * current VCPU's guest frame and registers, and their result tells whether the instruction still
 * has to be emulated.
 */
#include "Re/ReStub.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Re/ReCache.h"
#include "Re/Re.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReStubApic.h"
#include "Re/ReStubBranch.h"
#include "Re/ReStubIndirect.h"
#include "Re/ReStubIret.h"
#include "Re/ReStubCounter.h"
#include "Re/ReStubSeg.h"
#include "Re/ReStubTemplates.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStub"


namespace Mon {

namespace {

constexpr u32 MAX_ROLL_POINTS = RE_MAX_ROLL_POINTS;
// Patchers that store a guest address refuse an instruction carrying this value or zero.
constexpr u64 NO_ADDRESS = 0xFFFFFFFF;

u32 CurrentKind()
{
    // Without a recovery entry the roll goes to the statistics' sum row, which ReStatIncStub
    // accepts.
    const ReRecovEntry* e = g_ReTranslator.m_pLastRecovEntry;
    return e ? e->Kind : RE_STAT_SUM_ROW;
}

GuestSwitchStack* Frame() { return MonState.Vcpu[GetCurrentVcpuNumber()].pGuestFrame; }

u32 ShareWord(u32 offset) { return ReShareWord(GetCurrentVcpuNumber(), offset); }

void SetRipLow(u64 low)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // Only the low 32 bits are replaced; the upper half of RIP is kept.
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    g_pRegsVTable->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | (u32)low);
}

// The whole unsafe16 stub is its INT 0x18: the instruction is emulated.
u32 RollUnsafe16()
{
    ReStatIncStub(CurrentKind(), RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}

// Entries into translated code never stop inside the entry vector.
u32 RollSysSeg3() { MON_ABORT("PANIC@44.1"); }
u32 RollFmcVec() { MON_ABORT("Shouldn't be called"); }

constexpr u32 SHARE_SAVED_EAX = 0x11AC;
constexpr u32 SHARE_SAVED_ECX = 0x11B4;
// SF, ZF, AF, PF and CF, at the bit positions LAHF gives them in AH. OF is not among them.
constexpr u64 ARITH_FLAGS_LOW = 0xD5;

// An indirect branch that missed the cache: the guest resumes at its
// target, which the monitor translates and enters into the cache.
u32 Ib2mMiss()
{
    GuestSwitchStack* f = Frame();
    ReStatIncStub(RE_SPROTO_TYPE_JMPIB2M, RE_STAT_ROLL);
    // At this point ECX holds the branch target, so it must be read before the guest's own ECX is
    // put back below.
    const u32 target = (u32)f->uEcx;
    SetRipLow(target);
    g_ReTranslator.m_uIbPendingTarget = target;
    f->uEax = ShareWord(SHARE_SAVED_EAX);
    f->uEcx = ShareWord(SHARE_SAVED_ECX);
    // RIP already stands at the target, so nothing is left to emulate.
    return RE_RECOVER_DONE;
}

// Stopped while AH holds the guest's arithmetic flags.
u32 Ib2mMissFlagsInAh()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // AH must be taken before Ib2mMiss overwrites EAX with the saved value. An AH of 0x46 masks to
    // 0x44, which sets ZF and PF and clears SF, AF and CF; other RFLAGS bits stay.
    const u64 ah = (Frame()->uEax >> 8) & 0xFF;
    const u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    g_pRegsVTable->SetRflags(vcpu, (rflags & ~ARITH_FLAGS_LOW) | (ah & ARITH_FLAGS_LOW));
    return Ib2mMiss();
}

// The second exit: a jmp.idest found its block translated in another
// address space. The blocks of the target's page that carry a CR3 stamp
// take the current one, so that their entries hit from now on.
u32 Ib2mCr3Miss()
{
    // This call must come first: it sets the pending target that the refresh reads.
    const u32 result = Ib2mMiss();
    ReIbRefreshCr3Stamps(g_ReTranslator.m_uIbPendingTarget);
    return result;
}

// jmp.ib2m's second exit is marked, not patched.
u32 Ib2mInitRef(const ReStubRef* ref, const DcInstruction*, u8*, const ReStubPlaceCtx*)
{
    // Nonzero claims the reference. Left unclaimed, it would reach the standard patcher, which has
    // no case for it and aborts.
    return ref->uKind == RE_SREF_IB_MISS_EXIT;
}

// The operations of a kind, from the file of its family.
const ReStubKindOps* KindOps(u32 kind)
{
    using Family = const ReStubKindOps* (*)(u32);
    // The first family to return operations wins; null from one passes the kind on to the next.
    static const Family families[] = {ReStubBranchOps, ReStubIndirectOps, ReStubFlagsOps, ReStubInOps, ReStubCrOps,
                                       ReStubCrossPageOps, ReStubSwCtxOps,
                                       /* high-memory access stubs */ ReStubHiMemOps,
                                       /* IRET and fast system calls */ ReStubIretOps,
                                       /* segment-register and counter stubs */ ReStubSegOps, ReStubCounterOps,
                                       /* guest local-APIC stubs */ ReStubApicOps};
    for (Family f : families)
        if (const ReStubKindOps* ops = f(kind))
            return ops;
    return nullptr;
}

ReStubInitRefFn InitRefOf(u32 kind)
{
    // This kind's patcher lives here, so the families are not asked. For other kinds a null result
    // leaves every reference to the standard patcher.
    if (kind == RE_SPROTO_TYPE_JMPIB2M)
        return Ib2mInitRef;
    const ReStubKindOps* ops = KindOps(kind);
    return ops ? ops->pfnInitRef : nullptr;
}

struct RollHandlers {
    u32 uKind;
    // Slots beyond the listed handlers are null, which BuildPrototype takes as a missing handler.
    ReStubRollFn apHandlers[MAX_ROLL_POINTS];
};

// By kind, one handler per roll point of its template.
const RollHandlers kRollHandlers[] = {
    {RE_SPROTO_TYPE_UNSAFE16, {RollUnsafe16}},
    {RE_SPROTO_TYPE_SYSSEG3VEC, {RollSysSeg3}},
    {RE_SPROTO_TYPE_FMCVEC, {RollFmcVec}},
    {RE_SPROTO_TYPE_JMPIB2M, {Ib2mMiss, Ib2mMissFlagsInAh, Ib2mMiss, Ib2mMissFlagsInAh, Ib2mMiss, Ib2mCr3Miss}},
};

ReStubPrototype g_Protos[RE_STUB_KINDS];
// The extra element holds the end marker when a kind uses all its roll points.
ReStubRollPoint g_RollPoints[RE_STUB_KINDS][MAX_ROLL_POINTS + 1];
// A null szName marks a descriptor not yet filled.
ReStubType g_Types[RE_STUB_KINDS];

const ReStubRollFn* HandlersOf(u32 kind)
{
    // The table above takes precedence over the family's handlers.
    for (const RollHandlers& h : kRollHandlers)
        if (h.uKind == kind)
            return h.apHandlers;
    const ReStubKindOps* ops = KindOps(kind);
    return ops ? ops->apRolls : nullptr;
}

const ReStubPrototype* BuildPrototype(const ReStubTemplate& t)
{
    ReStubPrototype& p = g_Protos[t.uKind];
    ReStubRollPoint* points = g_RollPoints[t.uKind];
    const ReStubRollFn* handlers = HandlersOf(t.uKind);
    u32 n = 0;
    for (; t.pRolls[n] != RE_ROLL_END; n++) {
        // The index is tested before the handler is read. A template with more roll points than
        // handlers stops the monitor here, not later in the middle of a roll.
        if (n >= MAX_ROLL_POINTS || !handlers || !handlers[n])
            MON_ABORT("RE_PANIC@NO_NUM");
        memcpy(points[n].szLabel, "%%roll_suffix", sizeof "%%roll_suffix");
        points[n].uOffset = t.pRolls[n];
        points[n].pfnHandler = handlers[n];
    }
    points[n].uOffset = RE_ROLL_END;
    // The prototype only points at the template's body and references, so the template must
    // outlive it.
    p = {t.pBody, (u64)(t.pEnd - t.pBody), points, t.pRefs};
    return &p;
}

const ReStubPrototype* PrototypeOf(u32 kind)
{
    for (const ReStubTemplate& t : g_ReStubTemplates)
        if (t.uKind == kind)
            return BuildPrototype(t);
    return nullptr;
}

// Patch sites may fall on any byte, so the store goes through memcpy and needs no alignment.
void WriteU32(u8* at, u32 value) { memcpy(at, &value, sizeof value); }

} // namespace

const ReStubType* ReStubGetType(u32 kind)
{
    if (kind >= RE_STUB_KINDS || !g_ReStubKinds.a[kind].szName)
        MON_ABORT("RE_PANIC@NO_NUM");
    ReStubType& t = g_Types[kind];
    // Filled once; a kind without a template keeps a null pProto, and ReStubPlace aborts on it.
    if (!t.szName) {
        const ReStubKindInfo& info = g_ReStubKinds.a[kind];
        t.szName = info.szName;
        t.uType = kind;
        t.pProto = PrototypeOf(kind);
        t.pfnInitRef = InitRefOf(kind);
        if (const ReStubKindOps* ops = KindOps(kind)) {
            t.pfnLink = ops->pfnLink;
            t.pfnUnlink = ops->pfnUnlink;
        }
    }
    // Done on every call, outside the one-time fill: flags the kind table gains later are picked
    // up, and bits already set stay.
    t.uFlags |= g_ReStubKinds.a[kind].uFlags;
    return &t;
}

const ReStubRef* ReStubFindRef(const ReStubType* type, u32 refKind, u32 index)
{
    u32 seen = 0;
    // The index counts from zero among references of the wanted kind alone, so 1 finds the second.
    // A missing reference aborts, so callers never get null.
    for (const ReStubRef* r = type->pProto ? type->pProto->pRefs : nullptr; r && r->uKind != RE_SREF_END; r++)
        if (r->uKind == refKind && seen++ == index)
            return r;
    MON_ABORT("RE_PANIC@4.4(%u, %s)", refKind, type->szName);
}

u32 ReStubPatchCacheAddr(u8* location, u32 offset)
{
    const ReCacheState& c = g_ReTranslator.Cache;
    // Moves the address from the monitor's mapping of the cache to the guest's. With bases
    // 0x10000000 and 0x80000000, location 0x10000120 and offset 9 store 0x80000129.
    WriteU32(location, (u32)((u64)(uptr)location + offset - c.uMonBase + c.uGuestBase));
    return 1;
}

void ReStubRefInitStd(const ReStubRef* ref, const DcInstruction* instr, u8* stub, const ReStubType* type)
{
    u8* at = stub + ref->uOffset;
    const u64 address = instr->uAddress;
    switch (ref->uKind) {
    case RE_SREF_ZERO:
        WriteU32(at, 0);
        return;
    case RE_SREF_GUEST_NEXT_OFF:
        if (address == 0 || address == NO_ADDRESS || instr->uLength == 0)
            MON_ABORT("ReStubRefInitStd: wrong insn addr in RE_SREF_GUEST_NEXT_OFF");
        // A 5-byte instruction at 0x401000 stores 0x401005. A zero length was refused above
        // because it would give the instruction's own address.
        WriteU32(at, (u32)(address + instr->uLength));
        return;
    case RE_SREF_GUEST_CURRENT:
        if (address == 0 || address == NO_ADDRESS)
            MON_ABORT("ReStubRefInitStd: wrong insn addr in RE_SREF_GUEST_CURRENT");
        WriteU32(at, (u32)address);
        return;
    case RE_SREF_EXIT_REF:
        ReStubPatchCacheAddr(at, 9);
        return;
    case RE_SREF_FMC_REL:
        // A relative operand counts from the end of its 4-byte field, hence the 4: a field at
        // 0x1000 and a target at 0x1800 give 0x7FC.
        WriteU32(at, (u32)((uptr)g_ReTranslator.m_pFmcStub - (uptr)at - 4));
        return;
    case RE_SREF_IBCACHE_OFF:
        // The current VCPU's word is copied into the stub, so a later change to it does not reach
        // stubs already placed.
        WriteU32(at, ShareWord(RE_GS_IBCACHE_OFF));
        return;
    default:
        // The fast system-call site (6) is rewritten by its kind's patcher
        // until the fast system-call layer registers the sites.
        MON_ABORT("RE_PANIC@4.3(0x%x, 0x%x, %s)", ref->uKind, (u32)ref->uOffset, type->szName);
    }
}

u32 ReStubPlace(const ReStubType* type, const DcInstruction* instr, const ReStubPlaceCtx* ctx, u8** stub,
                u32* size)
{
    if (!instr)
        MON_ABORT("PANIC@4.15");
    const ReStubPrototype* proto = type->pProto;
    if (!proto)
        MON_ABORT("RE_PANIC@NO_NUM");
    u32 bytes = (u32)proto->cbBody;
    // On entry size is a minimum, on return the space taken. A 40-byte body with a size of 64
    // takes 64 bytes, with a size of 16 it takes 40. Only the body's bytes are copied.
    if (size && *size > bytes)
        bytes = *size;
    ReBlock* block = ctx ? ctx->pBlock : nullptr;
    u64 place = 0;
    const u32 status = ReCacheAlloc(&place, bytes, block ? &block->Recov.RecovList : nullptr, instr->uAddress,
                                    (u8)type->uType, RE_CACHE_VALUE_STUB);
    // On failure neither the outputs nor the block have been touched here, and nothing is counted.
    if (status)
        return status;
    u8* at = reinterpret_cast<u8*>((uptr)place);
    // The first stub placed while the block has no start becomes its start, unless the kind is
    // flagged as unable to be one.
    if (block && block->CacheStart == RE_NO_CACHE_START && !(type->uFlags & RE_STUB_NOT_BLOCK_START))
        block->CacheStart = place;
    memcpy(at, proto->pBody, proto->cbBody);
    // Patching follows the copy, which would otherwise overwrite it. The kind's patcher is asked
    // first, and zero from it hands the reference to the standard one.
    for (const ReStubRef* r = proto->pRefs; r->uKind != RE_SREF_END; r++)
        if (!type->pfnInitRef || !type->pfnInitRef(r, instr, at, ctx))
            ReStubRefInitStd(r, instr, at, type);
    ReStatIncStub(type->uType, RE_STAT_PLACED);
    if (stub)
        *stub = at;
    if (size)
        *size = bytes;
    return 0;
}

u32 ReStubRoll(const ReStubPrototype* proto, u64 stubStart, u64 address)
{
    const u32 offset = (u32)(address - stubStart);
    const ReStubRollPoint* p = proto->pRollPoints;
    // A stretch runs from its offset up to the next point's, and the last has no upper end. With
    // points at 0, 6 and 20, offset 12 runs the second handler. Offsets must therefore ascend; one
    // below the first point aborts.
    for (; p->uOffset != RE_ROLL_END; p++)
        if (p->uOffset <= offset && (p[1].uOffset == RE_ROLL_END || p[1].uOffset > offset))
            return p->pfnHandler();
    MON_ABORT("RE_PANIC@4.5(0x%x, %0x%x)", (u32)(uptr)proto, offset);
}

u32 ReOpcodeOffset(const DcInstruction* instr)
{
    u32 n = 0;
    for (; n < instr->uLength; n++) {
        const u8 b = instr->abBytes[n];
        const bool prefix = b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x66 || b == 0x67 || b == 0x64 ||
                            b == 0x65 || (b & 0xE7) == 0x26;   // 26, 2E, 36, 3E
        if (!prefix)
            break;
    }
    // The bytes 66 F3 A5 give 2. If every byte is a prefix the result equals uLength, which is no
    // opcode position.
    return n;
}

} // namespace Mon
