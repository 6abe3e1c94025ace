// The stub descriptors, their templates and the placement of stubs into the
// translation cache.
#pragma once

#include "MonTypes.h"
#include "Re/ReStubKinds.h"

namespace Mon {

struct DcInstruction;
struct ReBlock;
struct ReStubType;

// One patch point of a template.
struct __attribute__((packed)) ReStubRef {
    u32 uKind;                  // ReStubRefKind; RE_SREF_END ends the list
    u64 uOffset;                // from the template's start
    u32 uSize;                  // bytes patched
};
static_assert(sizeof(ReStubRef) == 16, "reference record");

// A roll handler's result is a ReRecoverResult.
using ReStubRollFn = u32 (*)();

// One stretch of a template and the handler that puts the guest state back
// when execution stops inside it.
struct ReStubRollPoint {
    char szLabel[32];
    u64 uOffset;                // RE_ROLL_END ends the list
    ReStubRollFn pfnHandler;
};
constexpr u64 RE_ROLL_END = ~0ull;

struct ReStubPrototype {
    const u8* pBody;
    u64 cbBody;
    const ReStubRollPoint* pRollPoints;
    const ReStubRef* pRefs;
};

// What a reference patcher needs of the placement.
struct ReStubPlaceCtx {
    ReBlock* pBlock;
    u64 uTargetGuest;           // 0xFFFFFFFF: no target
    u64 uTargetCode;            // 0xFFFFFFFF: the exit starts unlinked
    u8 uMode;                   // ReStubMode of the block
};

using ReStubInitRefFn = u32 (*)(const ReStubRef* ref, const DcInstruction* instr, u8* stub,
                                const ReStubPlaceCtx* ctx);
using ReStubLinkFn = u32 (*)(ReBlock* block, u32 branch, u64 targetCode);

struct ReStubType {
    const char* szName;
    u32 uType;
    u32 uFlags;
    const ReStubPrototype* pProto;      // null: no template
    ReStubInitRefFn pfnInitRef;         // null: the standard patcher takes every reference
    ReStubLinkFn pfnLink;
    ReStubLinkFn pfnUnlink;
};

// The RE_RECOV_TABLE_MEMORY buffer: the head-placed flag (low 32 bits of
// the head word), then the descriptor of each kind, null for a kind the
// stub mask leaves out.
struct ReRecovTable {
    u64 uHead;
    const ReStubType* apStubs[RE_STUB_KINDS];
};
static_assert(sizeof(ReRecovTable) == 0x1B8, "recovery table layout");

// The descriptor of a kind, filled on first use.
const ReStubType* ReStubGetType(u32 kind);
// Where a decoded instruction's opcode starts among its bytes: past every
// legacy prefix byte. The decoder's prefix count takes a repeated prefix
// once (66 66 counts one), so it is no offset into the bytes.
u32 ReOpcodeOffset(const DcInstruction* instr);
const ReStubRef* ReStubFindRef(const ReStubType* type, u32 refKind, u32 index);
// Places a stub of the kind into the cache and patches its references;
// 0, or the cache allocator's status.
u32 ReStubPlace(const ReStubType* type, const DcInstruction* instr, const ReStubPlaceCtx* ctx, u8** stub,
                u32* size);
void ReStubRefInitStd(const ReStubRef* ref, const DcInstruction* instr, u8* stub, const ReStubType* type);
// Stores at `location` the guest-side cache address of location + offset.
u32 ReStubPatchCacheAddr(u8* location, u32 offset);
// Switches one exit of a block's exit stub between linked and unlinked.
void ReStubLinkExit(ReBlock* block, u32 branch, u64 targetCode);
void ReStubUnlinkExit(ReBlock* block, u32 branch, u64 targetCode);
const char* ReBlockExitKindName(u32 kind);
// Sets the guest RIP's low half to the address of the entry being rolled.
void ReStubRestoreGuestIp();
// The data words of the stub being rolled (cross-page kinds).
ReBlock* ReStubGetBlockFromStub(const ReStubType* type);
u32 ReStubGetDataFromStub(const ReStubType* type, u32 index);
void ReStubStoreBlockOffset(const ReBlock* block, u8* location);
// Runs the handler of the stretch of the template that holds `address`.
u32 ReStubRoll(const ReStubPrototype* proto, u64 stubStart, u64 address);

} // namespace Mon
