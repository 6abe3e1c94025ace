// Part of the platform stand-in; see Platform.h. The guest's own system
// tables as a processor reads them: the page walk of the three paging
// forms (32-bit, PAE, 4-level) with rights, reserved bits, accessed and
// dirty bits and the #PF error code, and the decode of a segment
// descriptor. The guest processor and the simulated VMX's event delivery
// both read guest tables through these.
#pragma once

#include "Cpu.h"

namespace Plat {

// The registers that decide translation.
struct GuestPagingRegs {
    u64 cr0 = 0, cr3 = 0, cr4 = 0, efer = 0;
};

// What an access is (bits of the #PF error code's W, U and I/D).
constexpr u32 GUEST_ACCESS_WRITE = 0x2, GUEST_ACCESS_USER = 0x4, GUEST_ACCESS_FETCH = 0x10;

// #PF error code bits.
constexpr u32 PF_ERROR_P = 0x1, PF_ERROR_W = 0x2, PF_ERROR_U = 0x4, PF_ERROR_RSVD = 0x8, PF_ERROR_ID = 0x10;

// Physical memory as the walk reads it (false: nothing there). A write sets
// the bits of *data (a u64) in the entry of size bytes at pa, as the
// processor's locked update of accessed and dirty bits does: a change
// another processor makes to the entry meanwhile stays.
using GuestPhysAccess = bool (*)(void* context, u64 pa, void* data, u32 size, bool write);

struct GuestWalkResult {
    bool allowed = false;     // the access may go on, at pa
    u64 pa = 0;
    u32 errorCode = 0;        // the #PF error code when not allowed
    // The leaf's rights, combined over the levels (valid when a leaf was
    // found): what a processor may cache for the page.
    bool present = false;
    bool writable = false, user = false, executable = false, global = false, dirty = false;
    bool physFailed = false;  // a table lay outside physical memory
};

// Walks the tables for one access. With setBits, the accessed bits of the
// entries used and, for a write, the leaf's dirty bit are set as the
// processor sets them (only when the access is allowed).
GuestWalkResult GuestWalk(const GuestPagingRegs& regs, u64 linear, u32 access, GuestPhysAccess phys, void* context,
                          bool setBits);

// A GDT or LDT descriptor: its access rights are bits 40-55 moved to bits
// 0-15 (the VMX form); the limit is in bytes.
struct GuestDescriptor {
    u64 base = 0;
    u32 limit = 0;
    u32 accessRights = 0;
};
GuestDescriptor GuestDescriptorDecode(u64 raw);

} // namespace Plat
