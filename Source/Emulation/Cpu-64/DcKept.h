// The kept decode: each VCPU's decoded records by linear address, and the
// lookup of a resolved record for guest code that runs again, in line for
// the emulator's per-instruction path.
#pragma once

#include "Core/Vcpu/GuestGprs.h"
#include "Emulation/Cpu-64/DcCodePage.h"
#include "Dc/DcInternal.h"

namespace Mon {

// Decoded records of each VCPU by linear address, direct-mapped: a decode
// depends only on the code mode and the bytes, so an entry whose mode and
// bytes are those fetched now gives the record without decoding again
// (code that was written since decodes afresh). The entry is chosen by the
// address's low bits, so that code of up to DC_DECODED_ENTRIES bytes in a
// row never evicts its own records. An entry is 512 bytes, so that its
// address is formed by shifts.
constexpr u32 DC_DECODED_ENTRIES = 64;
constexpr u32 DC_RECORD_HEADER = __builtin_offsetof(DcInstruction, aOperands);

struct alignas(512) DcDecodedEntry {
    u64 uAddress;
    u64 auByteMask[2];               // the instruction's bytes within the two halves of the window
    u8 uLength;
    u8 uMode;                        // DC_CODE_*; 0 for an empty entry
    u8 uResolvedMode;                // uMode once Resolved holds the first resolution, else 0
    u8 uAddresses;                   // DC_KEPT_ADDR_*: what of the record the registers form again
    DcAddressForm Address;           // with DC_KEPT_ADDR_FORM
    alignas(8) u8 abHeader[DC_RECORD_HEADER];   // the record's fields before its operands
    u8 abBytes[DC_FETCH_WINDOW];
    // The record as its first resolution left it: what resolution adds to a
    // decode and the registers do not change (the offsets of memory
    // operands aside), taken whole in one copy of known size.
    DcInstruction Resolved;
};

enum DcKeptAddresses : u8 {
    DC_KEPT_ADDR_NONE,   // no effective address, no memory operand
    DC_KEPT_ADDR_FORM,   // the ModRM form only: Address gives it
    DC_KEPT_ADDR_FULL,   // other memory operands: DcResolveAddressesOn
};

// The kept record's effective address and memory operands' offsets formed
// again from the registers.
inline void DcFormKeptAddresses(const DcDecodedEntry* e, DcInstruction* instr, u32 vcpu)
{
    if (e->uAddresses != DC_KEPT_ADDR_FORM) {
        DcResolveAddressesOn(instr, vcpu);
        return;
    }
    const DcAddressForm& f = e->Address;
    u64 sum = f.uDisp;
    if (f.uBase != DC_NO_GPR)
        sum += GuestGprRead(vcpu, f.uBase);
    if (f.uIndex != DC_NO_GPR)
        sum += GuestGprRead(vcpu, f.uIndex) << f.uScale;
    sum &= f.uMask;
    instr->uEffAddr = sum;
    for (u32 n = 0; n < instr->uOperandCount; n++)
        if (instr->aOperands[n].uKind == DC_OPERAND_MEMORY)
            instr->aOperands[n].uOffset = sum;
}

MON_CHECK_SIZE(DcDecodedEntry, 512);

extern DcDecodedEntry g_DcDecoded[MAX_VCPUS][DC_DECODED_ENTRIES];
// The entry each VCPU's last decode of guest code took its record from or
// put it into; null after any other decode.
extern DcDecodedEntry* g_DcDecodedLast[MAX_VCPUS];

inline DcDecodedEntry* DecodedEntryOf(u32 vcpu, u64 address)
{
    return &g_DcDecoded[vcpu][address % DC_DECODED_ENTRIES];
}

// The entry's bytes are those of the window at code.
inline bool SameKeptBytes(const DcDecodedEntry* e, const u8* code)
{
    u64 a0, a1, b0, b1;
    __builtin_memcpy(&a0, e->abBytes, 8);
    __builtin_memcpy(&a1, e->abBytes + 8, 8);
    __builtin_memcpy(&b0, code, 8);
    __builtin_memcpy(&b1, code + 8, 8);
    return (((a0 ^ b0) & e->auByteMask[0]) | ((a1 ^ b1) & e->auByteMask[1])) == 0;
}

// The context's record resolved from the kept decode of the guest code at
// address, when the code mode, the bytes on the kept code page and an
// earlier resolution allow it (the context as the fetch and decode leave
// it); null when the instruction takes the full decode.
inline DcInstruction* DcTakeResolvedOn(u32 vcpu, const DcCodeState* state, u64 address)
{
    DcContext* ctx = &g_DcContext[vcpu];
    const u32 mode = state->uMode;
    DcDecodedEntry* e = DecodedEntryOf(vcpu, address);
    // The context's opcode table is patched for the code width it last
    // decoded (b64BitCode is 0 or 1).
    if (MON_UNLIKELY(e->uAddress != address || e->uResolvedMode != mode ||
                     ctx->b64BitCode != (mode == DC_CODE_64 ? 1u : 0u)))
        return nullptr;
    const u8* code = DcCodePageBytes(ctx, address, DC_FETCH_WINDOW, state->uFetchAccess);
    if (MON_UNLIKELY(!code || !SameKeptBytes(e, code)))
        return nullptr;

    // The fetch window stays as the last decode left it: only a decode
    // reads it, and it fetches afresh. The handler runs on the kept record
    // itself (handlers never write their record); only the addresses,
    // which the registers give, are formed again.
    g_DcDecodedLast[vcpu] = e;
    DcInstruction* instr = &e->Resolved;
    if (e->uAddresses)
        DcFormKeptAddresses(e, instr, vcpu);
    return instr;
}

} // namespace Mon
