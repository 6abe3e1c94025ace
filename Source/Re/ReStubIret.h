// The kinds that hand guest transfers between privilege levels to the fast
// system-call layer: iret, a fast monitor call of the fast IRETD, and the
// guest's SYSENTER and SYSEXIT, placed as the host's fast-call instruction
// while the gates are in the system-call MSR images. And the one place that
// decides how the fast-call instruction is encoded in the cache.
#pragma once

#include "MonTypes.h"
#include "Re/ReStubBranch.h"

namespace Mon {

struct DcInstruction;
struct ReBlock;
struct ReStubType;

// The registered fast-call instruction: its second opcode byte (after 0F),
// and the ModRM byte of the store in front of it that keeps the register
// the instruction destroys (ESP for SYSENTER, ECX for SYSCALL).
struct ReFastCallEncoding {
    u8 uOpcode;
    u8 uStoreModRm;
};
ReFastCallEncoding ReStubFastCallEncoding();
// Rewrites a placed store's ModRM byte and a placed SYSENTER's second
// opcode byte to the registered encoding.
void ReStubRewriteFastCall(u8* storeModRm, u8* opcode);

// The matcher predicate of sysenter and sysexit: the gates are in the MSR
// images, the instruction is (or may become) the one registered for the
// guest's CPL, and the fast system-call layer can take the site.
u32 ReStubFastCallMatch(const DcInstruction* instr);
// Places a guest SYSENTER or SYSEXIT: the two bytes of the host's
// instruction, with the CPL's registration. 0, or the cache allocator's
// status.
u32 ReStubPlaceSysctl(ReBlock* block, const ReStubType* type, const DcInstruction* instr);

const ReStubKindOps* ReStubIretOps(u32 kind);

} // namespace Mon
