// Part of the platform stand-in; see Platform.h. The simulated VMX of the
// processor: VMX operation and the current-VMCS pointer of each simulated
// CPU, and a store of VMCSs keyed by the physical address of their region.
//
// VMREAD and VMWRITE act on the current VMCS as the processor does: the
// width comes from the encoding (16- and 32-bit fields zero-extend on
// read and truncate on write; the high access of a 64-bit field reaches its
// upper half), an encoding the processor does not know fails with
// VM-instruction error 12, a VMWRITE of a read-only field with 13. Every
// failure is VMfailInvalid (CF) when there is no current VMCS, else
// VMfailValid (ZF) with the error number written into the current VMCS.
// The VMX instructions outside VMX operation raise #UD.
//
// A simulated CPU is the calling thread's processor (Cpu.h). The VMCS
// contents live in the store, not in the region; the region holds the
// revision identifier that VMPTRLD checks (bits 0-30, bit 31 clear: the
// simulated processor has no shadow VMCS).
#pragma once

#include <vector>

#include "Cpu.h"

namespace Plat {

// The VMCS revision identifier of the simulated processor.
constexpr u32 VMCS_REVISION_ID = 0x13;
constexpr u64 VMCS_NONE = ~0ull;

// Status words of the processor layer: CF in bit 0, ZF in bit 8.
constexpr u32 VMX_SUCCEED = 0;
constexpr u32 VMX_FAIL_INVALID = 0x1;
constexpr u32 VMX_FAIL_VALID = 0x100;

// VMXON and VMXOFF on the calling thread's processor. VMXON checks the
// region (4 KB aligned, inside physical memory, revision identifier) and
// that VMX operation is not already on; the current VMCS becomes none.
u32 VmxOn(u64 vmxonRegionPa);
void VmxOff();
bool VmxIsOn();

// The instructions, as the processor layer runs them.
u32 Vmread(u64 encoding, u64* value);
u32 Vmwrite(u64 encoding, u64 value);
u32 Vmptrld(u64 vmcsPa);
u32 Vmclear(u64 vmcsPa);
u32 Vmptrst(u64* vmcsPa);

// The calling thread's current-VMCS pointer (VMCS_NONE when there is none).
u64 CurrentVmcs();

// Whether the processor knows the field (either access of a 64-bit one).
bool VmcsFieldSupported(u64 encoding);

// The store, for a test that plays the processor or checks what the
// monitor wrote. Peek and Poke take full encodings and ignore read-only
// rules; a VMCS that the store does not have reads as zero and is created
// by a poke.
u64 VmcsPeek(u64 vmcsPa, u32 encoding);
void VmcsPoke(u64 vmcsPa, u32 encoding, u64 value);

// Forgets every VMCS and the calling thread's VMX operation and trace.
void VmxReset();

// The VMX instructions the calling thread's processor executed, in order.
enum class VmxOp : u8 { Vmread, Vmwrite, Vmptrld, Vmclear, Vmptrst };
struct VmxAccess {
    VmxOp op;
    u64 operand;   // the encoding, or the VMCS address
    u64 value;     // read or written (VMREAD, VMWRITE)
    u32 status;
};
const std::vector<VmxAccess>& VmxTrace();
void VmxClearTrace();
// Accesses of kind op to the given encoding (or address) in the trace.
size_t VmxCount(VmxOp op, u64 operand);
size_t VmxCount(VmxOp op);

} // namespace Plat
