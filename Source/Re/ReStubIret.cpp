// iret, sysenter and sysexit (ReStubIret.h).
//
// iret leaves through the fast-call instruction with the fast-call value
// 0xFFFFFFFE, so the monitor completes the IRET from the guest stack at
// once; a stop anywhere in the stub rolls back and the IRET is emulated.
// sysenter and sysexit have no body: the guest's instruction is copied as
// the host's, which the gates take as the guest's own system call.
#include "Re/ReStubIret.h"
#include "Diag.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Dc/Dc.h"
#include "Re/ReBlock.h"
#include "Re/ReCache.h"
#include "Re/ReRecov.h"
#include "Re/ReStat.h"
#include "Re/ReStub.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubIret"

namespace Mon {

namespace {

// SYSENTER after a store of ESP.
constexpr ReFastCallEncoding kSysenterEncoding = {0x34, 0x25};
// From iret's fast-system-call reference (the exit-reference immediate):
// the ESP store's ModRM byte and the SYSENTER's second byte.
constexpr u32 IRET_STORE_MODRM = 6;
constexpr u32 IRET_OPCODE = 12;
constexpr u32 SITE_BYTES = 2;

u8 SecondOpcodeByte(const DcInstruction* instr) { return instr->abBytes[ReOpcodeOffset(instr) + 1]; }

const FastSysctlEntry* EntryOf(const DcInstruction* instr)
{
    const FastSysctlEntry* e = FastSysctlFindEntry(SecondOpcodeByte(instr));
    if (!e)
        MON_ABORT("PANIC@4.14");
    return e;
}

u32 IretInitRef(const ReStubRef* ref, const DcInstruction*, u8* stub, const ReStubPlaceCtx* ctx)
{
    if (ref->uKind != RE_SREF_FAST_SYSCALL)
        return 0;
    if (ctx && ctx->pBlock)
        ctx->pBlock->ExitStub = stub;
    // The exit reference is the fast IRETD's marker: the monitor works from
    // the address the guest stopped at.
    u8* at = stub + ref->uOffset;
    const u32 marker = (u32)RE_EXIT_REF_SPECIAL;
    memcpy(at, &marker, sizeof marker);
    ReStubRewriteFastCall(at + IRET_STORE_MODRM, at + IRET_OPCODE);
    return 1;
}

// Behind the prologue, up to and after the fast-call instruction: the
// guest's registers and flags are its own again, the IRET is emulated.
u32 RollIret()
{
    ReStatIncStub(RE_SPROTO_TYPE_IRET, RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_IRET, IretInitRef, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, RollIret}},
};

} // namespace

// The host's instruction only while its gate is in the MSR images. Without
// one, SYSENTER faults (#UD on AMD in long mode, #GP(0) with no entry in
// IA32_SYSENTER_CS) and the fault path recovers the exit; a SYSCALL would
// go wherever the host left CSTAR.
ReFastCallEncoding ReStubFastCallEncoding()
{
    const FastSysctlState& s = g_FastSysctl;
    if (!s.bFastModeActive || !s.uHostSysctlByte)
        return kSysenterEncoding;
    return {s.uHostSysctlByte, s.uHostSysctlAttr};
}

void ReStubRewriteFastCall(u8* storeModRm, u8* opcode)
{
    const ReFastCallEncoding e = ReStubFastCallEncoding();
    *storeModRm = e.uStoreModRm;
    *opcode = e.uOpcode;
}

// A CPL that already uses another system-call instruction cannot take this
// one: the instruction is left to the generic exit and emulated, as the
// instruction handlers emulate it.
u32 ReStubFastCallMatch(const DcInstruction* instr)
{
    const FastSysctlEntry* e = EntryOf(instr);
    if (!g_FastSysctl.bFastModeActive)
        return 0;
    const u8 registered = g_FastSysctl.auRegistered[GetGuestCpl(GetCurrentVcpuNumber()) & 3];
    if (registered && registered != e->uOp1)
        return 0;
    return !e->pNotifier || e->pNotifier->pCanPatch(instr->uAddress);
}

u32 ReStubPlaceSysctl(ReBlock* block, const ReStubType* type, const DcInstruction* instr)
{
    const FastSysctlEntry* e = EntryOf(instr);
    if (!FastSysctlCheckRegistered(GetGuestCpl(GetCurrentVcpuNumber()), e->uOp1))
        MON_ABORT("ReCheckAndPlaceStub: can't register %s", e->pName);
    u64 place = 0;
    const u32 status = ReCacheAlloc(&place, SITE_BYTES, &block->Recov.RecovList, instr->uAddress, (u8)type->uType,
                                    RE_CACHE_VALUE_STUB);
    if (status)
        return status;
    if (block->CacheStart == RE_NO_CACHE_START)
        block->CacheStart = place;
    u8* at = reinterpret_cast<u8*>((uptr)place);
    at[0] = 0x0F;
    at[1] = e->uPatchOp1;
    ReStatIncStub(type->uType, RE_STAT_PLACED);
    return 0;
}

const ReStubKindOps* ReStubIretOps(u32 kind) { return ReStubFindOps(kOps, kind); }

} // namespace Mon
