// Decoding of guest instructions, and the ones the stand-in stops in front of.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

Decoded Decode(const Mode& m, const u8* bytes, size_t size)
{
    Decoded d;
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, m.machine, m.stack);
    d.ok = ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, size, &d.insn, d.ops));
    return d;
}

GuestInsn Classify(const Decoded& d)
{
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_IN: return GuestInsn::In;
    case ZYDIS_MNEMONIC_OUT: return GuestInsn::Out;
    case ZYDIS_MNEMONIC_INSB: case ZYDIS_MNEMONIC_INSW: case ZYDIS_MNEMONIC_INSD: return GuestInsn::Ins;
    case ZYDIS_MNEMONIC_OUTSB: case ZYDIS_MNEMONIC_OUTSW: case ZYDIS_MNEMONIC_OUTSD: return GuestInsn::Outs;
    case ZYDIS_MNEMONIC_CPUID: return GuestInsn::Cpuid;
    case ZYDIS_MNEMONIC_HLT: return GuestInsn::Hlt;
    case ZYDIS_MNEMONIC_SYSENTER: return t_Cpu && t_Cpu->stopAtSysenter ? GuestInsn::Sysenter : GuestInsn::None;
    case ZYDIS_MNEMONIC_SYSCALL: return t_Cpu && t_Cpu->stopAtSysenter ? GuestInsn::Syscall : GuestInsn::None;
    case ZYDIS_MNEMONIC_MOV:
        if (d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[0].reg.value >= ZYDIS_REGISTER_CR0 &&
            d.ops[0].reg.value <= ZYDIS_REGISTER_CR15)
            return GuestInsn::MovToCr;
        if (d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[1].reg.value >= ZYDIS_REGISTER_CR0 &&
            d.ops[1].reg.value <= ZYDIS_REGISTER_CR15)
            return GuestInsn::MovFromCr;
        for (u32 i = 0; i < 2; i++)
            if (d.ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[i].reg.value >= ZYDIS_REGISTER_DR0 &&
                d.ops[i].reg.value <= ZYDIS_REGISTER_DR15)
                return GuestInsn::MovDr;
        return GuestInsn::None;
    case ZYDIS_MNEMONIC_CLTS: return GuestInsn::Clts;
    case ZYDIS_MNEMONIC_LMSW: return GuestInsn::Lmsw;
    case ZYDIS_MNEMONIC_RDMSR: return GuestInsn::Rdmsr;
    case ZYDIS_MNEMONIC_WRMSR: return GuestInsn::Wrmsr;
    case ZYDIS_MNEMONIC_RDTSC: return GuestInsn::Rdtsc;
    case ZYDIS_MNEMONIC_RDTSCP: return GuestInsn::Rdtscp;
    case ZYDIS_MNEMONIC_RDPMC: return GuestInsn::Rdpmc;
    case ZYDIS_MNEMONIC_INVLPG: return GuestInsn::Invlpg;
    case ZYDIS_MNEMONIC_VMCALL: return GuestInsn::Vmcall;
    case ZYDIS_MNEMONIC_VMMCALL: return GuestInsn::Vmmcall;
    case ZYDIS_MNEMONIC_INVD: return GuestInsn::Invd;
    case ZYDIS_MNEMONIC_WBINVD: return GuestInsn::Wbinvd;
    case ZYDIS_MNEMONIC_PAUSE: return GuestInsn::Pause;
    case ZYDIS_MNEMONIC_MWAIT: return GuestInsn::Mwait;
    case ZYDIS_MNEMONIC_MONITOR: return GuestInsn::Monitor;
    case ZYDIS_MNEMONIC_XSETBV: return GuestInsn::Xsetbv;
    case ZYDIS_MNEMONIC_GETSEC: return GuestInsn::Getsec;
    case ZYDIS_MNEMONIC_VMCLEAR: return GuestInsn::Vmclear;
    case ZYDIS_MNEMONIC_VMLAUNCH: return GuestInsn::Vmlaunch;
    case ZYDIS_MNEMONIC_VMPTRLD: return GuestInsn::Vmptrld;
    case ZYDIS_MNEMONIC_VMPTRST: return GuestInsn::Vmptrst;
    case ZYDIS_MNEMONIC_VMREAD: return GuestInsn::Vmread;
    case ZYDIS_MNEMONIC_VMRESUME: return GuestInsn::Vmresume;
    case ZYDIS_MNEMONIC_VMWRITE: return GuestInsn::Vmwrite;
    case ZYDIS_MNEMONIC_VMXOFF: return GuestInsn::Vmxoff;
    case ZYDIS_MNEMONIC_VMXON: return GuestInsn::Vmxon;
    case ZYDIS_MNEMONIC_INVEPT: return GuestInsn::Invept;
    case ZYDIS_MNEMONIC_INVVPID: return GuestInsn::Invvpid;
    case ZYDIS_MNEMONIC_VMFUNC: return GuestInsn::Vmfunc;
    case ZYDIS_MNEMONIC_INT: return GuestInsn::Int;
    case ZYDIS_MNEMONIC_INT3: return GuestInsn::Int3;
    case ZYDIS_MNEMONIC_INTO: return GuestInsn::Into;
    case ZYDIS_MNEMONIC_INT1: return GuestInsn::Int1;
    case ZYDIS_MNEMONIC_CALL: case ZYDIS_MNEMONIC_JMP: case ZYDIS_MNEMONIC_IRET: case ZYDIS_MNEMONIC_IRETD:
        // Task switches exist outside long mode only.
        if (d.insn.machine_mode != ZYDIS_MACHINE_MODE_LEGACY_16 && d.insn.machine_mode != ZYDIS_MACHINE_MODE_LEGACY_32)
            return GuestInsn::None;
        if (d.insn.mnemonic != ZYDIS_MNEMONIC_IRET && d.insn.mnemonic != ZYDIS_MNEMONIC_IRETD &&
            d.insn.meta.branch_type != ZYDIS_BRANCH_TYPE_FAR)
            return GuestInsn::None;
        return GuestInsn::TaskSwitch;
    default: return GuestInsn::None;
    }
}

// The library has no EFER.SCE: its SYSCALL skips the instruction and its
// SYSRET raises #UD; its SYSENTER and SYSEXIT do not load the segments as
// the processor does. All four are carried out here (GuestInsn.h) instead,
// but for the SYSENTER and SYSCALL at which the instance stops.
bool SystemCall(const Decoded& d)
{
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_SYSRET: case ZYDIS_MNEMONIC_SYSEXIT: return true;
    case ZYDIS_MNEMONIC_SYSCALL: case ZYDIS_MNEMONIC_SYSENTER: return !(t_Cpu && t_Cpu->stopAtSysenter);
    default: return false;
    }
}

// The library drops the segment override of a MOV from a segment register
// to memory outside 64-bit code and stores at the offset in DS (seen on
// 2.0.1 with GS): such a store is carried out here (SegmentStoreCarryOut).
bool SegmentStore(const Decoded& d)
{
    return d.insn.machine_mode != ZYDIS_MACHINE_MODE_LONG_64 && d.insn.mnemonic == ZYDIS_MNEMONIC_MOV &&
           (d.insn.attributes & ZYDIS_ATTRIB_HAS_SEGMENT) && d.ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
           d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
           ZydisRegisterGetClass(d.ops[1].reg.value) == ZYDIS_REGCLASS_SEGMENT;
}

// An access to memory through CS (its override prefix), which a code
// segment refuses in protected mode unless it is a read of a readable one;
// the library makes no such check. *write: the access writes. NOPs and
// prefetches with such an operand (compilers pad with them) access nothing.
bool CodeSegmentData(const Decoded& d, bool* write)
{
    if (!(d.insn.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_CS))
        return false;
    switch (d.insn.meta.category) {
    case ZYDIS_CATEGORY_NOP: case ZYDIS_CATEGORY_WIDENOP: case ZYDIS_CATEGORY_PREFETCH:
    case ZYDIS_CATEGORY_PREFETCHWT1:
        return false;
    default: break;
    }
    bool found = false;
    *write = false;
    for (u32 i = 0; i < d.insn.operand_count; i++) {
        const ZydisDecodedOperand& op = d.ops[i];
        if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.type != ZYDIS_MEMOP_TYPE_MEM ||
            op.mem.segment != ZYDIS_REGISTER_CS)
            continue;
        found = true;
        if (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)
            *write = true;
    }
    return found;
}

// 1: STI, 2: a load of SS (MOV SS or POP SS).
u8 ShadowOf(const Decoded& d)
{
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_STI)
        return 1;
    if ((d.insn.mnemonic == ZYDIS_MNEMONIC_MOV || d.insn.mnemonic == ZYDIS_MNEMONIC_POP) &&
        d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[0].reg.value == ZYDIS_REGISTER_SS)
        return 2;
    return 0;
}

// The instructions that change RFLAGS.IF without stopping the run.
bool ChangesIf(const Decoded& d)
{
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_STI:
    case ZYDIS_MNEMONIC_CLI:
    case ZYDIS_MNEMONIC_POPF:
    case ZYDIS_MNEMONIC_POPFD:
    case ZYDIS_MNEMONIC_POPFQ:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ: return true;
    default: return false;
    }
}

// The instruction at a linear address (its bytes as far as readable).
Decoded DecodeAt(const Mode& m, u64 linear, u8* bytes, u32* got)
{
    *got = 0;
    for (u32 n = 15; n; n--)
        if (ReadRunning(linear, bytes, n)) {
            *got = n;
            break;
        }
    if (!*got)
        return {};
    return Decode(m, bytes, *got);
}

bool Locked(const Decoded& d)
{
    if (d.insn.attributes & ZYDIS_ATTRIB_HAS_LOCK)
        return true;
    return d.insn.mnemonic == ZYDIS_MNEMONIC_XCHG &&
           (d.ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY || d.ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY);
}

} // namespace Plat::Uc
