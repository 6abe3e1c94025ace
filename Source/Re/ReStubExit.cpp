// A block's exit stub between its linked and unlinked forms, and the data
// words the cross-page stubs carry.
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/MonStateShare.h"
#include "Dc/Dc.h"
#include "Re/Re.h"
#include "Re/ReCodePage.h"
#include "Re/ReRecov.h"
#include "Re/ReStub.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

// Moves a block's exit between its linked and unlinked forms and reads back the words a stub
// carries. The block's Kind is the state: a request that matches it changes nothing, otherwise the
// kind's patcher rewrites the stub and Kind is updated. Cross-page exits have no patcher pair and
// are replaced by the other stub as a whole. The readers find their stub through the last recovery
// entry, so they work only while a roll is being handled.
#define MON_SOURCE_FILE "Re\\ReStubExit"

namespace Mon {

namespace {

constexpr u32 NO_BLOCK = 0xFFFFFFFF;
constexpr u64 NO_TARGET = 0xFFFFFFFF;

// The exit kind is the index, so the order must follow the RE_EXIT constants.
const char* const kExitNames[] = {"undef",  "jcc_00",  "jcc_01",  "jcc_10",  "jcc_11",  "loop_00",
                                  "loop_01", "loop_10", "loop_11", "jmp_rel", "jmp_rel_unlinked",
                                  "call_rel", "call_rel_unlinked", "ib_dest"};

u32 BlockMode(const ReBlock* block)
{
    // A block without a code page yields mode 0, which Flat then takes as not 32-bit.
    return block->CodePage ? ReGetModeCode(block->CodePage->Mode) : 0;
}

bool Flat(const ReBlock* block) { return (BlockMode(block) & 0xA) == 0xA; }

// The descriptor of an exit family in the block's code size.
const ReStubType* Family(const ReBlock* block, u32 kind32, u32 kind16)
{
    return ReStubGetType(Flat(block) ? kind32 : kind16);
}

// A two-exit kind: `base` is its 00 form; bit 1 of the offset is branch 0
// linked, bit 0 branch 1 linked.
struct TwoExits {
    u32 uBase;
    u32 uKind32;
    u32 uKind16;
};
const TwoExits kJcc{RE_EXIT_JCC_00, RE_SPROTO_TYPE_JMPCC, RE_SPROTO_TYPE_JMP16CC};
const TwoExits kLoop{RE_EXIT_LOOP_00, RE_SPROTO_TYPE_LOOP, RE_SPROTO_TYPE_LOOP16};

u32 LinkedBit(u32 branch) { return branch == 0 ? 2 : 1; }

[[noreturn]] void CannotUnlink(u32 kind) { MON_ABORT("PANIC@10.8 \"%s\"", ReBlockExitKindName(kind)); }

void SwitchTwo(ReBlock* block, const TwoExits& f, u32 branch, u64 target, bool link)
{
    // There are only two branches: linking any other is ignored, while unlinking one aborts.
    if (branch > 1) {
        if (!link)
            CannotUnlink(block->Kind);
        return;
    }
    // The offset from the 00 form is the pair of link bits. Linking branch 1 of JCC_10 finds state
    // 2 with bit 1 clear and ends at 3, JCC_11.
    const u32 state = block->Kind - f.uBase;
    const u32 bit = LinkedBit(branch);
    // An exit already in the wanted form is left alone, so repeated requests do no harm.
    if (((state & bit) != 0) == link)
        return;
    const ReStubType* type = Family(block, f.uKind32, f.uKind16);
    ReStubLinkFn fn = link ? type->pfnLink : type->pfnUnlink;
    // Without a patcher the code stays as it is and only the kind changes.
    if (fn)
        fn(block, branch, target);
    block->Kind = f.uBase + (state ^ bit);
}

void SwitchOne(ReBlock* block, u32 kind32, u32 kind16, u32 linkedKind, u64 target, bool link)
{
    const ReStubType* type = Family(block, kind32, kind16);
    ReStubLinkFn fn = link ? type->pfnLink : type->pfnUnlink;
    if (fn)
        fn(block, 0, target);
    // This relies on each unlinked constant following its linked one directly.
    block->Kind = link ? linkedKind : linkedKind + 1;
}

// The exit stub becomes the other cross-page kind, patched as placed.
void Replace(ReBlock* block, u32 kind, u64 target)
{
    const ReStubType* type = ReStubGetType(kind);
    if (!type->pProto)
        MON_ABORT("RE_PANIC@NO_NUM");
    u8* stub = block->ExitStub;
    // The new body goes over the old one in place, so the stub's room must hold either of the two.
    memcpy(stub, type->pProto->pBody, type->pProto->cbBody);
    ReRecovEntry* e = ReRecovFindBlock((u64)(uptr)stub);
    // The recovery entry must change with the code, or a later stop would be handled by the old
    // kind's roll handlers. An entry for the stub has to exist.
    e->Kind = (u8)kind;
    // No guest target is given, so the unlinked form's patcher falls back on the block's own exit
    // target. The linked form uses the code address.
    const ReStubPlaceCtx ctx{block, NO_TARGET, target, (u8)BlockMode(block)};
    // No decoded instruction is at hand. Only its guest address is filled in, from the recovery
    // entry.
    DcInstruction instr{};
    instr.uAddress = e->GuestAddress;
    // The kind's own patcher goes first, and a reference it returns zero for falls to the standard
    // one.
    for (const ReStubRef* r = type->pProto->pRefs; r->uKind != RE_SREF_END; r++)
        if (!type->pfnInitRef || !type->pfnInitRef(r, &instr, stub, &ctx))
            ReStubRefInitStd(r, &instr, stub, type);
}

void Switch(ReBlock* block, u32 branch, u64 target, bool link)
{
    switch (block->Kind) {
    case RE_EXIT_JCC_00:
    case RE_EXIT_JCC_01:
    case RE_EXIT_JCC_10:
    case RE_EXIT_JCC_11:
        return SwitchTwo(block, kJcc, branch, target, link);
    case RE_EXIT_LOOP_00:
    case RE_EXIT_LOOP_01:
    case RE_EXIT_LOOP_10:
    case RE_EXIT_LOOP_11:
        return SwitchTwo(block, kLoop, branch, target, link);
    case RE_EXIT_JMP_REL:
    case RE_EXIT_JMP_REL_UNLINKED:
        // True when the request and the current form differ: linking an unlinked jump or unlinking
        // a linked one.
        if (link == (block->Kind == RE_EXIT_JMP_REL_UNLINKED))
            SwitchOne(block, RE_SPROTO_TYPE_JMPREL, RE_SPROTO_TYPE_JMP16REL, RE_EXIT_JMP_REL, target, link);
        return;
    case RE_EXIT_CALL_REL:
    case RE_EXIT_CALL_REL_UNLINKED:
        if (link == (block->Kind == RE_EXIT_CALL_REL_UNLINKED))
            SwitchOne(block, RE_SPROTO_TYPE_CALLREL, RE_SPROTO_TYPE_CALL16REL, RE_EXIT_CALL_REL, target, link);
        return;
    // The kind changes first: the unlinked form's patcher checks it.
    case RE_EXIT_CR_PG_UNLINKED:
        if (link) {
            block->Kind = RE_EXIT_CR_PG;
            Replace(block, RE_SPROTO_TYPE_CRPGJMP, target);
        }
        return;
    case RE_EXIT_CR_PG:
        if (!link) {
            block->Kind = RE_EXIT_CR_PG_UNLINKED;
            Replace(block, RE_SPROTO_TYPE_CRPGB2M, target);
        }
        return;
    case RE_EXIT_IB_DEST:
        if (!link)
            MON_ABORT("Not implemented yet\n");
        return;
    default:
        // Kinds without a switchable exit ignore a link, but a request to unlink them is an error.
        if (!link)
            CannotUnlink(block->Kind);
    }
}

const u8* RolledStub()
{
    const ReRecovEntry* e = g_ReTranslator.m_pLastRecovEntry;
    if (!e)
        MON_ABORT("ReStubGetBlockFromStub: g_ReTranslator.m_pLastRecovEntry is NULL");
    // The entry stores an offset into the translation cache, which is added to the cache's
    // monitor-side base.
    return reinterpret_cast<const u8*>((uptr)(g_ReTranslator.Cache.uMonBase + e->CacheOffset));
}

u32 StubWord(const ReStubType* type, u32 refKind, u32 index)
{
    const u8* stub = RolledStub();
    u32 v;
    // The word may lie at any alignment inside the code, hence the copy.
    memcpy(&v, stub + ReStubFindRef(type, refKind, index)->uOffset, sizeof v);
    return v;
}

bool InZone(const MonZone& z, u64 address, u32 vcpu)
{
    // The subtraction is unsigned, so an address below the base wraps to a huge value and fails
    // the same comparison as one past the end. The zone must also be open to this VCPU.
    return address - z.uBase < z.uSize && (z.uVcpuMask >> vcpu & 1);
}

} // namespace

const char* ReBlockExitKindName(u32 kind)
{
    // This kind is tested on its own, ahead of the table lookup.
    if (kind == RE_EXIT_INT)
        return "int";
    return kind < sizeof kExitNames / sizeof kExitNames[0] ? kExitNames[kind] : "unknown";
}

void ReStubLinkExit(ReBlock* block, u32 branch, u64 targetCode) { Switch(block, branch, targetCode, true); }
void ReStubUnlinkExit(ReBlock* block, u32 branch, u64 targetCode) { Switch(block, branch, targetCode, false); }

void ReStubRestoreGuestIp()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    // Puts the guest back at the instruction the stub stands for. Only the low half of RIP is
    // replaced.
    g_pRegsVTable->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | (u32)g_ReTranslator.m_pLastRecovEntry->GuestAddress);
}

ReBlock* ReStubGetBlockFromStub(const ReStubType* type)
{
    const u32 word = StubWord(type, RE_SREF_BLOCK_SLOT, 0);
    if (word == NO_BLOCK)
        return nullptr;
    // The reverse of ReStubStoreBlockOffset: the word is an offset from the first zone's base. The
    // result may lie in either of the first two zones, and anything else aborts before it is used
    // as a pointer.
    const u64 address = MonLayout.Zone[0].uBase + word;
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!InZone(MonLayout.Zone[0], address, vcpu) && !InZone(MonLayout.Zone[1], address, vcpu))
        MON_ABORT("PANIC@10.30 (%#p, %#p, %#p, %#p)", (void*)(uptr)address, (void*)(uptr)MonLayout.Zone[0].uBase,
                  RolledStub(), (void*)(uptr)g_ReTranslator.Cache.uFill);
    return reinterpret_cast<ReBlock*>((uptr)address);
}

u32 ReStubGetDataFromStub(const ReStubType* type, u32 index) { return StubWord(type, RE_SREF_DATA_SLOT, index); }

void ReStubStoreBlockOffset(const ReBlock* block, u8* location)
{
    // The offset is cut to 32 bits, so a block must lie less than 4 GiB above the first zone's
    // base. The value 0xFFFFFFFF would read back as no block.
    const u32 offset = (u32)((uptr)block - MonLayout.Zone[0].uBase);
    memcpy(location, &offset, sizeof offset);
}

} // namespace Mon
