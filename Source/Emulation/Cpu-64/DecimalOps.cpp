// The decimal-adjust instructions, computed here on AL and AH.
#include "Core/MonitorMisc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmHostOps.h"

namespace Mon {

namespace {

inline u64 Flags(u32 vcpu) { return g_pRegsVTable->GetRflags(vcpu); }

inline u8 Al(u32 vcpu) { return (u8)*GuestGprSlot(vcpu, GPR_RAX); }

inline void SetAl(u32 vcpu, u8 value)
{
    // Only the low byte is replaced; AH and the rest of RAX stay.
    u64* slot = GuestGprSlot(vcpu, GPR_RAX);
    *slot = (*slot & ~0xFFull) | value;
}

// SF, ZF and PF of a byte result (PF: an even number of set bits).
inline u64 ByteResultFlags(u8 value)
{
    u64 f = value & 0x80 ? RFLAGS_SF : 0;
    if (value == 0)
        f |= RFLAGS_ZF;
    // Zero has no set bits, so it yields ZF and PF together; 0x80 has one and yields SF alone.
    if (!(__builtin_popcount(value) & 1))
        f |= RFLAGS_PF;
    return f;
}

// Writes each of the given flags through the register table.
inline void WriteFlagBits(u32 vcpu, u64 mask, u64 value)
{
    g_pRegsVTable->SetRflags(vcpu, (Flags(vcpu) & ~mask) | (value & mask));
}

// AAA and AAS: the adjustment sets AF and CF together; OF, SF, ZF and PF
// keep the guest's values.
void AsciiAdjust(bool subtract)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 flags = Flags(vcpu);
    const u8 al = Al(vcpu);
    u64 adjusted = 0;
    // AF matters as well as the digit: after 9 + 9 = 0x12 the low digit looks valid, and only AF
    // shows that it carried.
    if ((al & 0x0F) > 9 || (flags & RFLAGS_AF)) {
        if (subtract) {
            // The adjustment acts on AX as a whole, so a borrow out of AL - 6 takes one more from
            // AH. With AF set, AX 0x0203 becomes 0x000D.
            SetGuestAh(vcpu, (u8)(GetGuestAh(vcpu) - 1 - (al < 6 ? 1 : 0)));
            SetAl(vcpu, (u8)((al - 6) & 0x0F));
        } else {
            // Likewise a carry out of AL + 6 adds one more to AH: AX 0x00FB becomes 0x0201.
            SetGuestAh(vcpu, (u8)(GetGuestAh(vcpu) + 1 + (al > 0xF9 ? 1 : 0)));
            SetAl(vcpu, (u8)((al + 6) & 0x0F));
        }
        adjusted = RFLAGS_AF | RFLAGS_CF;
    } else {
        SetAl(vcpu, al & 0x0F);
    }
    SetGuestRflagsMasked((flags & (RFLAGS_OF | RFLAGS_SF | RFLAGS_ZF | RFLAGS_PF)) | adjusted, EM_FLAGS_ARITH, vcpu);
}

} // namespace

void Em_AAA_func(DcInstruction*) { AsciiAdjust(false); }
void Em_AAS_func(DcInstruction*) { AsciiAdjust(true); }

void Em_AAD_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // The sum wraps to a byte. With base 10, AH 4 and AL 2 give 0x2A. AH has to be read here,
    // before it is cleared below.
    const u8 al = (u8)(Al(vcpu) + (u8)instr->uImm1 * GetGuestAh(vcpu));
    SetAl(vcpu, al);
    SetGuestAh(vcpu, 0);
    // The mask covers all six arithmetic flags but the value holds only SF, ZF and PF, so OF, AF
    // and CF end up clear.
    SetGuestRflagsMasked(ByteResultFlags(al), EM_FLAGS_ARITH, vcpu);
}

void Em_AAM_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u8 base = (u8)instr->uImm1;
    // A zero base must raise #DE before the division below, which would otherwise fault in the
    // monitor itself.
    if (base == 0)
        RaiseException(VEC_DE, 0);
    const u8 al = Al(vcpu);
    // AH takes the quotient and AL the remainder: 0x2A with base 10 gives AH 4 and AL 2.
    SetGuestAh(vcpu, al / base);
    SetAl(vcpu, al % base);
    WriteFlagBits(vcpu, RFLAGS_ZF | RFLAGS_SF | RFLAGS_PF, ByteResultFlags(al % base));
}

void Em_DAA_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 flags = Flags(vcpu);
    const u8 old = Al(vcpu);
    u8 al = old;
    u64 result = 0;
    if ((al & 0x0F) > 9 || (flags & RFLAGS_AF)) {
        al = (u8)(al + 6);
        result |= RFLAGS_AF;
    }
    // Tests the AL from before the first correction. A carry out of AL + 6 needs AL of at least
    // 0xFA, which this already catches. For 79 + 35, AL 0xAE becomes 0xB4, then 0x14 with CF as
    // the hundred.
    if (old > 0x99 || (flags & RFLAGS_CF)) {
        al = (u8)(al + 0x60);
        result |= RFLAGS_CF;
    }
    SetAl(vcpu, al);
    WriteFlagBits(vcpu, RFLAGS_AF | RFLAGS_CF | RFLAGS_ZF | RFLAGS_SF | RFLAGS_PF, result | ByteResultFlags(al));
}

void Em_DAS_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 flags = Flags(vcpu);
    const u8 old = Al(vcpu);
    const bool oldCf = flags & RFLAGS_CF;
    u8 al = old;
    u64 result = 0;
    if ((old & 0x0F) > 9 || (flags & RFLAGS_AF)) {
        result |= RFLAGS_AF;
        // A borrow from AL - 6 sets CF even when the 0x60 correction does not follow: AL 3 with AF
        // set and CF clear becomes 0xFD with CF set.
        if (old < 6 || oldCf)
            result |= RFLAGS_CF;
        al = (u8)(old - 6);
    }
    // Uses the original AL and CF, not the CF just computed. For 35 - 47, AL 0xEE with CF set
    // becomes 0xE8, then 0x88.
    if (old > 0x99 || oldCf) {
        al = (u8)(al - 0x60);
        result |= RFLAGS_CF;
    }
    SetAl(vcpu, al);
    WriteFlagBits(vcpu, RFLAGS_AF | RFLAGS_CF | RFLAGS_ZF | RFLAGS_SF | RFLAGS_PF, result | ByteResultFlags(al));
}

} // namespace Mon
