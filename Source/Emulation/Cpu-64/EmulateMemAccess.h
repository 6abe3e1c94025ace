// Guest memory access for emulated instructions: a segment and an offset
// become a guest linear address with the architectural segment checks; the
// linear access goes to the direct layer, whose fallback is the emulated
// linear access here, which walks the guest tables through a two-entry
// translation cache per VCPU and copies through guest-physical memory.
#pragma once

#include "MonTypes.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/EmulatorCalls.h"

namespace Mon {

struct GuestFaultInfo;

// --- segment-relative access (current VCPU, the instruction being emulated) ---
// The segment index is in the low 16 bits of segWord. The call-site number
// has no effect. The results are the bytes not transferred (0 = all).

// Checks an access of size bytes at offset through the segment; on failure
// fills the record or raises #GP(0) (#SS(0) for SS). Never for 64-bit code.
void CheckReadSegment(u32 segWord, u32 offset, u32 size, GuestFaultInfo* fault);
void CheckWriteSegment(u32 segWord, u32 offset, u32 size, GuestFaultInfo* fault);

u32 ReadSegMem(u32 segWord, u64 offset, void* dst, u32 size, u32 site = 0);
u32 WriteSegMem(u32 segWord, u64 offset, const void* src, u32 size, u32 site = 0);
// The same for the VCPU given, which is the current one: for the operand
// accessors, which have it at hand.
u32 ReadSegMemOn(u32 vcpu, u32 segWord, u64 offset, void* dst, u32 size);
u32 WriteSegMemOn(u32 vcpu, u32 segWord, u64 offset, const void* src, u32 size);
// For string instructions: with partialAllowed, the bytes before a
// segment fault are still moved; the record describes the fault.
u32 ReadSegMemPartial(u32 segWord, u64 offset, void* dst, u32 size, u32 partialAllowed, GuestFaultInfo* fault);
u32 WriteSegMemPartial(u32 segWord, u64 offset, const void* src, u32 size, u32 partialAllowed,
                       GuestFaultInfo* fault);
// A read-modify-write operand: read with the write checks, then written
// back or compare-exchanged at the same linear address.
u32 ReadSegMemForWrite(u32 segWord, u64 offset, void* dst, u32 size);
u32 WriteSegMemRmw(const void* src, u32 size);
// Nonzero when exchanged; otherwise *expected receives the current value.
u32 CmpXchgSegMemRmw(void* expected, u32 size, const void* newValue);

// Raises the fault a write of size bytes at offset through the segment
// would raise, without writing (the destination of an INS, checked before
// the port is read).
void ProbeSegMemWrite(u32 segWord, u64 offset, u32 size);

// The block of a REP OUTS (read from the source segment at rSI) or REP INS
// (written to ES:rDI); advances the index register and rCX by the elements
// moved and returns the elements not moved.
u32 StringIoRead(void* dst, u32 elementSize, u32 count);
u32 StringIoWrite(const void* src, u32 elementSize, u32 count);

// seg:offset as a guest linear address, unchecked: in 64-bit code only FS
// and GS have a base; outside it the address wraps at 4 GB.
u64 SegOffsetLinear(u32 vcpu, u32 seg, u64 offset);

// All ones after a fault.
u64 LinearToPhysAddr(u64 linear, u32 access, GuestFaultInfo* fault);

// Per-VCPU cache of the last two translations.
struct LinPhysCache {
    struct Entry {
        u64 uTag;               // linear page ORed with the access rights of the walk
        u32 uPage;              // guest physical page; all ones = empty
    } aEntries[2];
    u32 uInsertCount;           // the next insert goes to entry (count AND 1)
};
extern LinPhysCache g_LinPhysCache[MAX_VCPUS];

} // namespace Mon
