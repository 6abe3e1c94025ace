// Data breakpoints on emulated accesses. The records are kept by the
// debug-register emulation; a breakpoint takes part while it is enabled in
// the guest's DR7 and loaded natively. All comparisons are in 32 bits, as
// the records hold the low 32 bits of DRn.
#include "Emulation/Cpu-64/DataBp.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/DataBpState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonLinSpace.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Hw.h"
#include "Std/Runtime.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dbg/GuestDebugger.h"

namespace Mon {

namespace {

// DataBpUpdate turns the guest's DR0-DR3 and DR7 into monitor-wide records, and DataBpLoadNative
// programs the real debug registers from them, so the update has to come first. Emulated memory
// accesses do not trip those registers for the guest and are compared with the records in
// software, while port accesses are checked straight against the guest's registers. Hits found in
// either way become VCPU request bits 0 to 3, one per breakpoint, or are merged into the guest's
// DR6. Where DebuggerAttached is tested, an attached debugger takes precedence over this handling.
constexpr u32 BP_WRITE = 1;
constexpr u32 BP_IO = 2;
constexpr u32 BP_READ_WRITE = 3;

constexpr u64 DR7_ENABLES = 0xFF;
// The upper bit of each R/W field, set for types 2 and 3. It serves as a quick filter, and the
// loop in CheckIoBreakpoints then tests for type 2 exactly.
constexpr u64 DR7_RW_UPPER_BITS = 0x22220000;

// Breakpoint i has its R/W field at bit 16 + 4*i and its LEN field two bits higher.
u32 Dr7Field(u64 dr7, u32 shift) { return (u32)(dr7 >> shift) & 3; }

u64 GuestDr(u32 vcpu, u32 n)
{
    const RegsVTable* r = g_pRegsVTable;
    switch (n) {
    case 0: return r->GetDr0(vcpu);
    case 1: return r->GetDr1(vcpu);
    case 2: return r->GetDr2(vcpu);
    default: return r->GetDr3(vcpu);
    }
}

constexpr u64 DR6_B0_B3 = 0xF;
constexpr u64 DR7_LE_GE = 0x300;
// Per breakpoint: its L and G enables and its R/W and LEN fields.
constexpr u64 kDr7Fields[GUEST_BREAKPOINTS] = {0xF0003, 0xF0000C, 0xF000030, 0xF00000C0};

// LEN codes 0, 1, 2, 3: one, two, eight and four bytes.
u32 LengthBytes(u32 code)
{
    constexpr u32 bytes[4] = {1, 2, 8, 4};
    return bytes[code & 3];
}
// Every length is a power of two, so length minus one covers the offset bits: 7 for eight bytes.
u32 LengthAlignMask(u32 code) { return LengthBytes(code) - 1; }

// B0-B3 of a DR6 value that belong to native breakpoints.
u32 NativeHits(u64 dr6)
{
    u32 hits = 0;
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++)
        if ((dr6 >> i) & 1 && MonState.bIsGuestDRxNative[i])
            hits |= 1u << i;
    return hits;
}

bool DebuggerAttached(u32 vcpu)
{
    return (VcpuExecFlags[vcpu].uFlags & (VCPU_EXEC_MON_DEBUGGER | VCPU_EXEC_GUEST_DEBUGGER)) != 0;
}

// Breakpoint i watches accesses of this kind.
bool TakesPart(u32 i, u32 kind, u64 dr7)
{
    // Either the local or the global enable is enough.
    if (!(dr7 & (3ull << (2 * i))) || !MonState.bIsGuestDRxNative[i])
        return false;
    const u32 type = MonState.aGuestBreakPointInfo[i].uType;
    // Kind 1 is a write. A read matches only the read-write type, and execution breakpoints (type
    // 0) match neither, though DataBpUpdate records them for the hardware.
    return type == BP_READ_WRITE || (kind == 1 && type == BP_WRITE);
}

} // namespace

void DataBpUpdate()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (DebuggerAttached(vcpu))
        return;
    const u64 dr7 = g_pRegsVTable->GetDr7(vcpu);
    if (!(dr7 & DR7_ENABLES)) {
        for (u32& native : MonState.bIsGuestDRxNative)
            native = 0;
        // Nothing is loaded, so nothing is left to check.
        AtomicWriteRelaxed(&MonState.bIsAnyGuestDRxNative, 0u);
        return;
    }
    // The summary flag goes up again only once a breakpoint has been recorded, so it stays 0 if
    // all of them are skipped.
    AtomicWriteRelaxed(&MonState.bIsAnyGuestDRxNative, 0u);
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++) {
        MonState.bIsGuestDRxNative[i] = 0;
        if (!(dr7 & (3ull << (2 * i))))
            continue;
        // I/O breakpoints name ports: the port handlers check them.
        if (Dr7Field(dr7, 16 + 4 * i) == BP_IO)
            continue;
        const u32 a = (u32)GuestDr(vcpu, i);
        // A breakpoint on an address held by either monitor zone is not recorded, and so is never
        // loaded into the real registers.
        if (MonZoneHolds(0, a, vcpu) || MonZoneHolds(1, a, vcpu))
            continue;
        GuestBreakPointInfo& bp = MonState.aGuestBreakPointInfo[i];
        bp.uType = Dr7Field(dr7, 16 + 4 * i);
        bp.uLengthCode = Dr7Field(dr7, 18 + 4 * i);
        bp.uAddress = a;
        bp.uAddressCopy = a;
        // The range starts on a multiple of its length: address 0x1006 with a four-byte length
        // watches 0x1004 to 0x1007.
        bp.uAlignedAddress = a & ~LengthAlignMask(bp.uLengthCode);
        bp.uLength = LengthBytes(bp.uLengthCode);
        MonState.bIsGuestDRxNative[i] = 1;
        AtomicWriteRelaxed(&MonState.bIsAnyGuestDRxNative, 1u);
    }
}

// The real DR7 is built up from zero, so a breakpoint that is not native stays disabled whatever
// the guest's DR7 says. DR7 is written last, once the addresses it enables are in place.
void DataBpLoadNative()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (DebuggerAttached(vcpu))
        return;
    const u64 dr7 = g_pRegsVTable->GetDr7(vcpu);
    u64 real = 0;
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++) {
        if (!MonState.bIsGuestDRxNative[i])
            continue;
        HwWriteDr(i, MonState.aGuestBreakPointInfo[i].uAddress);
        real |= dr7 & kDr7Fields[i];
    }
    // The processor does not clear B0-B3 itself; old bits left here would later be taken by
    // NativeHits for new hits.
    HwWriteDr(6, HwReadDr(6) & ~DR6_B0_B3);
    HwWriteDr(7, real | DR7_LE_GE);
}

// Carries local enables the guest has dropped over to the real DR7. A breakpoint still enabled
// globally stays native and loses only its L bit; otherwise its G bit and type and length fields
// go too. For breakpoint 1 these are bits 0x4, 0x8 and 0xF00000.
void Dr7ClearLocalEnables()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (DebuggerAttached(vcpu))
        return;
    const u64 dr7 = g_pRegsVTable->GetDr7(vcpu);
    u64 real = HwReadDr(7);
    u32 any = 0;
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++) {
        if (MonState.bIsGuestDRxNative[i] && !(dr7 & (1ull << (2 * i)))) {
            real &= ~(1ull << (2 * i));
            if (!(dr7 & (2ull << (2 * i)))) {
                MonState.bIsGuestDRxNative[i] = 0;
                real &= ~((2ull << (2 * i)) | (0xF0000ull << (4 * i)));
            }
        }
        any |= MonState.bIsGuestDRxNative[i];
    }
    AtomicWriteRelaxed(&MonState.bIsAnyGuestDRxNative, any);
    HwWriteDr(7, real);
}

// Hands hits in the real DR6 to the VCPU as a request and returns 1 if there were any. Without a
// guest frame it returns before touching DR6, so the hits stay there for a later call.
u32 DataBpDeliverPending(u32 vcpu)
{
    if (DebuggerAttached(vcpu) || !AtomicReadRelaxed(&MonState.bIsAnyGuestDRxNative) ||
        !MonState.Vcpu[vcpu].pGuestFrame)
        return 0;
    const u64 dr6 = HwReadDr(6);
    const u32 hits = NativeHits(dr6);
    if (!hits)
        return 0;
    SetVcpuRequest(vcpu, hits);
    // Clearing the bits keeps the same hit from being delivered again on the next call.
    HwWriteDr(6, dr6 & ~DR6_B0_B3);
    return 1;
}

u32 DataBpMergeDr6(u32 vcpu)
{
    if (DebuggerAttached(vcpu) || !AtomicReadRelaxed(&MonState.bIsAnyGuestDRxNative))
        return 0;
    const u32 hits = NativeHits(HwReadDr(6));
    if (!hits)
        return 0;
    // The hits are ORed in because DR6 bits accumulate until the guest clears them. The real DR6
    // is left as it is, unlike in DataBpDeliverPending.
    g_pRegsVTable->SetDr6(vcpu, g_pRegsVTable->GetDr6(vcpu) | hits);
    return 1;
}

// The records are monitor-wide: every VCPU's reset clears them, all at once
// at power-on, while other VCPUs' emulated accesses look at them.
void DataBpResetAll()
{
    // The flags go down ahead of the fields they vouch for, and each field is stored atomically
    // because other VCPUs may be reading it.
    AtomicWriteRelaxed(&MonState.bIsAnyGuestDRxNative, 0u);
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++) {
        AtomicWriteRelaxed(&MonState.bIsGuestDRxNative[i], 0u);
        GuestBreakPointInfo& bp = MonState.aGuestBreakPointInfo[i];
        AtomicWriteRelaxed(&bp.uType, 0u);
        AtomicWriteRelaxed(&bp.uLengthCode, 0u);
        AtomicWriteRelaxed(&bp.uAddress, 0u);
        AtomicWriteRelaxed(&bp.uAddressCopy, 0u);
        AtomicWriteRelaxed(&bp.uAlignedAddress, 0u);
        AtomicWriteRelaxed(&bp.uLength, 0u);
    }
}

void CheckDataBreakpoints(u64 linear, u32 kind, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (DebuggerAttached(vcpu)) {
        GuestDebuggerDataAccess(vcpu, linear, kind, size);
        return;
    }
    const u64 dr7 = g_pRegsVTable->GetDr7(vcpu);
    // Cut to 32 bits to match the width of the recorded addresses.
    const u32 x = (u32)linear;
    u32 hits = 0;
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++) {
        if (!TakesPart(i, kind, dr7))
            continue;
        const u32 a = MonState.aGuestBreakPointInfo[i].uAlignedAddress;
        const u32 l = MonState.aGuestBreakPointInfo[i].uLength;
        // Two ranges overlap when either one starts inside the other. With four bytes watched at
        // 0x1004, an eight-byte access at 0x1000 hits by the second test, and one at 0x1008
        // misses.
        if ((a <= x && x < a + l) || (x < a && a < x + size))
            hits |= 1u << i;
    }
    // The hits are posted as a request and not raised here, so the access being emulated can
    // finish first, as data breakpoints are traps.
    if (hits)
        SetVcpuRequest(vcpu, hits);
}

void CheckIoBreakpoints(u16 port, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u64 dr7 = r->GetDr7(vcpu);
    // Type 2 means an I/O breakpoint only while CR4.DE is set.
    if (!(dr7 & DR7_ENABLES) || !(dr7 & DR7_RW_UPPER_BITS) || !(r->GetCr4(vcpu) & CR4_DE))
        return;
    u32 hits = 0;
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++) {
        if (!(dr7 & (3ull << (2 * i))) || Dr7Field(dr7, 16 + 4 * i) != BP_IO)
            continue;
        const u32 code = Dr7Field(dr7, 18 + 4 * i);
        const u64 dr = GuestDr(vcpu, i);
        u32 start, length;
        if (code == 2) {
            start = (u32)(dr & 0xFFF8);
            length = 8;
        } else {
            // For codes 0, 1 and 3 the code is also the alignment mask and the length minus one:
            // 0x3F9 with code 1 covers ports 0x3F8 and 0x3F9. Code 2, eight bytes, breaks that
            // pattern and is handled above.
            start = (u32)((dr & ~(u64)code) & 0xFFFF);
            length = code + 1;
        }
        if ((start <= port && port < start + length) || (port <= start && start < (u32)port + size))
            hits |= 1u << i;
    }
    if (hits)
        SetVcpuRequest(vcpu, hits);
}

// Returns how many bytes from linear can be accessed before a breakpoint is met, so that a block
// operation can run up to it in one go. An attached debugger gets 0, which allows no such run.
u32 DataBpClampLength(u64 linear, u32 kind, u32 length)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (DebuggerAttached(vcpu))
        return 0;
    if (!AtomicReadRelaxed(&MonState.bIsAnyGuestDRxNative))
        return length;
    const u64 dr7 = g_pRegsVTable->GetDr7(vcpu);
    const u32 x = (u32)linear;
    for (u32 i = 0; i < GUEST_BREAKPOINTS; i++) {
        if (!TakesPart(i, kind, dr7))
            continue;
        const u32 a = MonState.aGuestBreakPointInfo[i].uAlignedAddress;
        const u32 l = MonState.aGuestBreakPointInfo[i].uLength;
        // Starting inside a watched range leaves nothing. Otherwise the length only shrinks as the
        // loop goes on: 0x20 bytes at 0x1000 are cut to 0x10 by a breakpoint at 0x1010, then to 8
        // by one at 0x1008.
        if (a <= x && x < a + l)
            length = 0;
        else if (a > x && a < x + length)
            length = a - x;
    }
    return length;
}

} // namespace Mon
