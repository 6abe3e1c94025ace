// Task switches seen ahead: the library would carry them out over the
// shadow tables' root, so the guest processor stops in front of them.
#include "GuestCpuInternal.h"

#include "GuestTask.h"

namespace Plat::Uc {

// Whether the far transfer or IRET at linearRip switches tasks: protected
// mode outside V86 mode, and an IRET with NT set or a far CALL or JMP whose
// selector names a TSS or a task gate. The library would carry the switch
// out itself, over the shadow tables' root. The selector's other faults
// are the library's.
bool TaskSwitchAhead(const Decoded& d, u64 linearRip, u8* source, u16* selector)
{
    Instance& c = *t_Cpu;
    constexpr u64 DESCRIPTOR_S = 1ull << 44;
    const u64 rflags = RegRead(c.uc, UC_X86_REG_EFLAGS);
    if (!(c.held.cr0 & CR0_PE) || (rflags & RFLAGS_VM))
        return false;
    *selector = 0;
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_IRET || d.insn.mnemonic == ZYDIS_MNEMONIC_IRETD) {
        *source = GUEST_TASK_IRET;
        return (rflags & RFLAGS_NT) != 0;
    }
    const ZydisDecodedOperand& op = d.ops[0];
    if (op.type == ZYDIS_OPERAND_TYPE_POINTER)
        *selector = op.ptr.segment;
    else if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.size < 32 ||
             !ReadRunning(MemoryOperandLinear(d, op, linearRip) + op.size / 8 - 2, selector, 2))
        return false;
    u64 raw;
    if (!(*selector & ~3u) || !ReadDescriptorRaw(*selector, &raw) || (raw & DESCRIPTOR_S))
        return false;
    const u32 type = (raw >> 40) & 0xF;
    // TSS (16- or 32-bit, available or busy) or task gate.
    if (!DescriptorIsTss(type) && type != DESC_TASK_GATE)
        return false;
    *source = d.insn.mnemonic == ZYDIS_MNEMONIC_CALL ? GUEST_TASK_CALL : GUEST_TASK_JMP;
    return true;
}

} // namespace Plat::Uc
