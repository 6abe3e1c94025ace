// IRET in every mode (the return to another task and to virtual-8086 mode
// among them), far returns to the same or an outer privilege level, and
// near returns. Every check and read of the frame precedes the first
// register change where the processor's order allows; what changes before
// a later fault is rolled back through the register cache.
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/BranchOps.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Core/Vcpu/SysctlCalls.h"
#include "Emulation/Cpu-64/StackOps.h"
#include "Emulation/Cpu-64/TaskSwitch.h"

namespace Mon {

namespace {

// Operand bytes by size code (none, 16, 32, 64 default, 64): IRET without
// REX.W is a 32-bit IRET in 64-bit code, a near or far return a 64-bit one.
constexpr u8 kIretBytes[5] = {0, 2, 4, 4, 8};
constexpr u8 kReturnBytes[5] = {0, 2, 4, 8, 8};

// RFLAGS bits a popped image may change.
constexpr u64 IRET_MASK_PROTECTED = 0x254DD5;
// This adds IF and IOPL (0x3200) to the protected-mode set, since real mode has no privilege level
// that could withhold them.
constexpr u64 IRET_MASK_REAL = 0x257FD5;
// Only IF (0x200) is added to the protected-mode set here; a popped IOPL is ignored and the
// current one stays.
constexpr u64 IRET_MASK_V86 = 0x254FD5;
// This is the real-mode set plus VM (0x20000), the bit that makes the return enter virtual-8086
// mode.
constexpr u64 IRET_MASK_TO_V86 = 0x277FD5;

// A size code beyond the table yields 0 instead of reading past its end. Code 3 gives 4 bytes for
// IRET and 8 for the other returns.
u32 Bytes(const u8* table, const DcInstruction* instr) { return instr->uOpSize < 5 ? table[instr->uOpSize] : 0; }


// SS:SP of the frame, SP in the stack width.
u64 FrameSp(u32 vcpu) { return g_pRegsVTable->GetRsp(vcpu) & WidthMask(GuestStackWidth(vcpu)); }

// Reads a frame slot without moving RSP, so a fault on any slot leaves the stack pointer where it
// was. The value starts at zero, which zero-extends a 2- or 4-byte slot.
u64 ReadFrame(u64 sp, u32 offset, u32 size)
{
    u64 value = 0;
    ReadSegMem(SEG_SS, sp + offset, &value, size);
    return value;
}

// RSP in the width of the stack now in force.
void SetRspInStackWidth(u32 vcpu, u64 sp) { SetGuestGprOf(vcpu, GPR_RSP, GuestStackWidth(vcpu), sp); }

void AddToRsp(u32 vcpu, u64 n)
{
    // The sum starts from the RSP already advanced by the pops, so the released parameters are
    // those above the return address.
    if (n)
        SetRspInStackWidth(vcpu, g_pRegsVTable->GetRsp(vcpu) + n);
}

// A 16-bit IRET takes bits 16-31 from the current RFLAGS.
void LoadPoppedFlags(u32 vcpu, u64 image, u64 mask, u32 size)
{
    // With the real-mode set, 0x257FD5 becomes 0x7FD5, so RF, AC and ID keep their current values.
    if (size == 2)
        mask &= 0xFFFF;
    SetGuestRflagsMasked(image, mask, vcpu);
}



void IretReal(u32 vcpu, u32 size)
{
    // The upper half of a 32-bit EIP must be zero. It is peeked at before the first pop, so the
    // fault leaves RSP unmoved: 0x0000FFFF passes, 0x00012345 raises #GP(0).
    if (size == 4 && (ReadFrame(FrameSp(vcpu), 0, 4) >> 16)) {
        OutputToLog(0, "008.07.089");
        RaiseException(VEC_GP, 0);
    }
    // The three pops follow the frame upward, IP then CS then FLAGS, and all finish before CS, RIP
    // or the flags change.
    const u64 ip = StackPopRaw((u8)size);
    const u16 cs = (u16)StackPopRaw((u8)size);
    const u64 flags = StackPopRaw((u8)size);
    SetCsNonProtected(cs);
    SetRipInCodeWidth(vcpu, false, ip);
    LoadPoppedFlags(vcpu, flags, IRET_MASK_REAL, size);
}

void IretV86(u32 vcpu, u32 size)
{
    u32 frame[3] = {};
    // The frame is popped in one piece, 12 or 6 bytes. Words of the short form are widened to u32,
    // so both sizes share the loads below.
    if (size == 4) {
        PopStack(frame, 12);
    } else {
        u16 f16[3];
        PopStack(f16, 6);
        for (u32 i = 0; i < 3; i++)
            frame[i] = f16[i];
    }
    SetCsNonProtected((u16)frame[1]);
    SetRipInCodeWidth(vcpu, false, frame[0]);
    LoadPoppedFlags(vcpu, frame[2], IRET_MASK_V86, size);
}

// With NT set, IRET pops nothing: it follows the back link in the current TSS to the task that was
// interrupted. The checks run from the mode to the current TSS to the linked one, and the task
// switch starts only after all of them pass.
void IretTaskReturn(u32 vcpu)
{
    const RegsVTable* r = g_pRegsVTable;
    if (GuestLongMode(vcpu)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Iret] Nt set in long mode!");
        RaiseException(VEC_GP, 0);
    }
    if (r->GetRflags(vcpu) & RFLAGS_VM) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IntReturnPro]\tVM = 1.");
        RaiseException(VEC_GP, 0);
    }
    // The mask keeps the S bit with the type, so a code or data descriptor cannot match. Types 3
    // and 11 are the busy 16-bit and 32-bit TSS; an access byte of 0x8B gives 11.
    const u32 type = (u32)(r->GetTrAttr(vcpu) >> 40) & 0x1F;
    if (!r->GetTrValid(vcpu) || (type != 3 && type != 11)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IntReturnPro]\tTSS descriptor is not valid.");
        RaiseException(VEC_TS, 0);
    }
    u16 link = 0;
    // The back link is the first word of the TSS, in the 16-bit and the 32-bit layout alike.
    DirectMemRead(r->GetTrBase(vcpu), 2, 0, &link, nullptr);
    DESCRIPTOR_INFO d = {};
    // The interrupted task must still be marked busy. A bad link raises #TS and an absent TSS #NP,
    // each with the link as error code.
    CheckDescriptor(14, link, &d, DCF_FETCH | DCF_TSS_BUSY, GetGuestCpl(vcpu), VEC_TS, VEC_NP);
    SwitchTask(link, &d, TASK_SWITCH_RETURN);
    // RIP and CS are read again here because the switch has replaced them; the target is judged
    // against the new task's code segment.
    CheckBranchTargetIn(vcpu, r->GetRip(vcpu), SegCacheGet(vcpu, SEG_CS));
}

void IretToV86(u32 vcpu, u64 sp, u32 eip, u16 cs, u64 eflags)
{
    // The whole frame is nine dwords, 36 bytes. The caller has read the first three; a 16-bit
    // flags image has no bit 17, so it never leads here.
    if (!CheckStackPop(36)) {
        OutputToLog(0, "PANIC@78.5");
        RaiseException(VEC_SS, 0);
    }
    u32 rest[6];     // ESP, SS, ES, DS, FS, GS
    // The remaining six dwords are read while the old SS still describes the stack, before flags
    // or segments change.
    ReadSegMem(SEG_SS, sp + 12, rest, sizeof rest);
    // On a 16-bit stack segment only the low word of the popped ESP counts.
    if (!(SegCacheGet(vcpu, SEG_SS)->Descr64[0] & DESCR_DB_BIT))
        rest[0] &= 0xFFFF;
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    // VM has to be set before the segment loads below: SetSegReg then takes its virtual-8086
    // branch and builds each base from the selector, 0x1234 giving 0x12340, instead of looking it
    // up in a descriptor table.
    SetGuestRflagsMasked(eflags, IRET_MASK_TO_V86, vcpu);
    MonState.Vcpu[vcpu].uModeCheckReq |= MODE_CHECK_RECOMPUTE;
    // RSP is written directly two steps further on, so its old value is recorded first for the
    // rollback.
    RegCacheLoadRsp(&cpu->RegCache, vcpu);
    const RegsVTable* r = g_pRegsVTable;
    r->SetRsp(vcpu, (r->GetRsp(vcpu) & ~0xFFFFFFFFull) | rest[0]);
    SetRipInCodeWidth(vcpu, false, eip & 0xFFFF);
    // SetSegReg keeps no rollback record of CS and SS, so both are saved here before the loop
    // replaces them.
    RegCacheLoadCs(&cpu->RegCache, vcpu);
    RegCacheLoadSs(&cpu->RegCache, vcpu);
    const struct {
        u32 uSeg;
        u16 uSel;
    } loads[] = {{SEG_ES, (u16)rest[2]}, {SEG_CS, cs},           {SEG_SS, (u16)rest[1]},
                 {SEG_DS, (u16)rest[3]}, {SEG_FS, (u16)rest[4]}, {SEG_GS, (u16)rest[5]}};
    for (const auto& l : loads)
        SetSegReg(l.uSeg, l.uSel);
}

// A null stack selector from a frame is accepted only for a return to
// 64-bit code below ring 3; it is loaded unusable with the new RPL.
bool NullStackAllowed(u32 vcpu, u16 ss, const DESCRIPTOR_INFO* cs, u32 rpl)
{
    // Selectors 0 to 3 all count as null. The L bit comes from the CS being returned to, so the
    // caller must have fetched that descriptor first.
    return !(ss & 0xFFFC) && GuestLongMode(vcpu) && (cs->Descr64[0] & DESCR_L_BIT) && rpl != 3;
}

void LoadNullStack(u16 ss, u32 rpl)
{
    DESCRIPTOR_INFO d = {};
    // Only the DPL is filled in and bValid stays 0. LoadSsDescriptor accepts such a descriptor,
    // whereas LoadCsDescriptor would abort.
    d.Descr64[0] = DescrWithDpl(0, rpl);
    LoadSsDescriptor(ss, &d, rpl);
}

} // namespace

// Handles protected and long mode only; Em_IRET_func sends real and virtual-8086 mode elsewhere.
// The frame is read without moving RSP, both selectors and the target are checked next, and
// registers change last. A return to the same level outside 64-bit code takes the short path,
// which leaves SS alone.
void Iret(u32 vcpu, u8 size)
{
    const RegsVTable* r = g_pRegsVTable;
    const u64 rflags = r->GetRflags(vcpu);
    if (rflags & RFLAGS_NT) {
        IretTaskReturn(vcpu);
        return;
    }
    const u64 sp = FrameSp(vcpu);
    // Slots are size bytes apart: with size 8, RIP is at 0, CS at 8, RFLAGS at 16, RSP at 24 and
    // SS at 32.
    u64 rip = ReadFrame(sp, 0, size);
    const u16 cs = (u16)ReadFrame(sp, size, 2);
    const u64 flags = ReadFrame(sp, 2 * size, size);
    // In 64-bit code the frame always holds SS:RSP, at any operand size
    // and to any level.
    const bool in64 = GuestIn64BitCode(vcpu);
    u64 newSp = 0;
    u16 newSs = 0;
    if (in64) {
        newSp = ReadFrame(sp, 3 * size, size);
        newSs = (u16)ReadFrame(sp, 4 * size, 2);
    }
    const u32 cpl = GetGuestCpl(vcpu);
    if (flags & RFLAGS_VM) {
        if (cpl == 0 && !GuestLongMode(vcpu)) {
            IretToV86(vcpu, sp, (u32)rip, cs, flags);
            return;
        }
        // The return carries on as an ordinary one. The mask built below lacks VM, so the bit in
        // the image has no effect.
        OutputToLog(0, "[IntReturnPro]\tStack VM = 1, CPL != 0 or LMA != 0");
        OutputToLog(0, "PANIC@78.8");
    }
    DESCRIPTOR_INFO d = {};
    // The RPL of the popped CS is the new privilege level. A value below CPL, a return inward,
    // fails here with #GP.
    CheckDescriptor(10, cs, &d, DCF_FETCH | DCF_NOT_NULL | DCF_CODE | DCF_RETURN_RPL_PRIV, cpl, VEC_GP, VEC_NP);
    const u32 iopl = (u32)((rflags & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT);
    // The rights come from the level and IOPL before the return. At CPL 3 with IOPL 0 a changed IF
    // or IOPL in the image is dropped without a fault; at CPL 0 both are taken.
    const u64 mask = IRET_MASK_PROTECTED | (cpl == 0 ? RFLAGS_IOPL_MASK : 0) | (cpl <= iopl ? RFLAGS_IF : 0);
    const u32 rpl = cs & 3;
    if (rpl == cpl && !in64) {
        CheckBranchTargetIn(vcpu, rip, &d);
        LoadCsDescriptor(cs, &d, cpl);
        SetRipInCodeWidth(vcpu, false, rip);
        LoadPoppedFlags(vcpu, flags, mask, size);
        // Only IP, CS and FLAGS are released, 12 bytes for a 32-bit frame.
        SetRspInStackWidth(vcpu, sp + 3 * size);
        return;
    }
    if (!in64) {
        if (!CheckStackPop(5 * size)) {
            OutputToLog(0, "PANIC@78.9");
            RaiseException(VEC_SS, 0);
        }
        newSp = ReadFrame(sp, 3 * size, size);
        newSs = (u16)ReadFrame(sp, 4 * size, 2);
    }
    // The null-selector rule concerns the SS of the frame, not the current
    // one: a 64-bit kernel returns to ring 3 with a usable SS from a null.
    DESCRIPTOR_INFO ssd = {};
    const bool nullSs = NullStackAllowed(vcpu, newSs, &d, rpl);
    if (!nullSs)
        CheckDescriptor(11, newSs, &ssd,
                        DCF_FETCH | DCF_NOT_NULL | DCF_RPL_EQ_LEVEL | DCF_DPL_EQ_LEVEL | DCF_WRITABLE_DATA, rpl, VEC_GP,
                        VEC_SS);
    CheckBranchTargetIn(vcpu, rip, &d);
    if (size == 2)
        rip &= 0xFFFF;
    // CS goes in first because the width of RIP on the next step is asked of the new code segment;
    // likewise SS precedes RSP, whose width depends on the new stack.
    LoadCsDescriptor(cs, &d, rpl);
    SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), rip);
    LoadPoppedFlags(vcpu, flags, mask, size);
    if (nullSs)
        LoadNullStack(newSs, rpl);
    else
        LoadSsDescriptor(newSs, &ssd, rpl);
    SetRspInStackWidth(vcpu, newSp);
    // Only a return to an outer level can leave data segments loaded that the new level may not
    // use.
    if (rpl != cpl)
        NullifyInaccessibleSegRegs();
}

void Em_IRET_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = Bytes(kIretBytes, instr);
    if (!(g_pRegsVTable->GetCr0(vcpu) & CR0_PE))
        IretReal(vcpu, size);
    else if (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM)
        IretV86(vcpu, size);
    else
        Iret(vcpu, (u8)size);
}

namespace {

// The frame is IP, CS, imm bytes of parameters and, for an outer level, SP and SS. With size 4 and
// imm 8, EIP is at 0, CS at 4, ESP at 16 and SS at 20.
void ReturnFarPro(u32 vcpu, u32 size, u32 imm)
{
    if (!CheckStackPop(2 * size)) {
        OutputToLog(0, "PANIC@78.1");
        RaiseException(VEC_SS, 0);
    }
    const u64 sp = FrameSp(vcpu);
    const u32 cpl = GetGuestCpl(vcpu);
    const u16 cs = (u16)ReadFrame(sp, size, 2);
    DESCRIPTOR_INFO d = {};
    CheckDescriptor(16, cs, &d, DCF_FETCH | DCF_NOT_NULL | DCF_CODE | DCF_RETURN_RPL_PRIV, cpl, VEC_GP, VEC_NP);
    const u64 rip = ReadFrame(sp, 0, size);
    const u32 rpl = cs & 3;
    if (rpl == cpl) {
        CheckBranchTargetIn(vcpu, rip, &d);
        LoadCsDescriptor(cs, &d, cpl);
        SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), rip);
        SetRspInStackWidth(vcpu, sp + 2 * size + imm);
        return;
    }
    if (!CheckStackPop(4 * size + imm)) {
        OutputToLog(0, "PANIC@78.2");
        RaiseException(VEC_SS, 0);
    }
    const u16 ss = (u16)ReadFrame(sp, 3 * size + imm, 2);
    const u64 newSp = ReadFrame(sp, 2 * size + imm, size);
    const bool nullSs = NullStackAllowed(vcpu, ss, &d, rpl);
    DESCRIPTOR_INFO ssd = {};
    // The CheckDescriptor call below omits DCF_NOT_NULL, so a null SS that is not allowed has to
    // be refused here, with error code 0.
    if (!(ss & 0xFFFC) && !nullSs) {
        (OutputToLog)(0, GuestLongMode(vcpu) ? "PANIC@78.3" : "PANIC@78.4");
        RaiseException(VEC_GP, 0);
    }
    if (!nullSs)
        CheckDescriptor(15, ss, &ssd, DCF_FETCH | DCF_RPL_EQ_LEVEL | DCF_DPL_EQ_LEVEL | DCF_WRITABLE_DATA, rpl, VEC_GP,
                        VEC_SS);
    CheckBranchTargetIn(vcpu, rip, &d);
    LoadCsDescriptor(cs, &d, rpl);
    SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), rip);
    // On the non-null path ss & 3 is the same as rpl, because DCF_RPL_EQ_LEVEL has held.
    if (nullSs)
        LoadNullStack(ss, rpl);
    else
        LoadSsDescriptor(ss, &ssd, ss & 3);
    // The parameters are skipped on the outer stack too: a popped SP of 0x1000 with imm 8 ends as
    // 0x1008.
    SetRspInStackWidth(vcpu, newSp + imm);
    NullifyInaccessibleSegRegs();
}

} // namespace

void RetFar(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = Bytes(kReturnBytes, instr);
    const u32 imm = (u32)DcArgRead(&instr->aOperands[0]) & 0xFFFF;
    const RegsVTable* r = g_pRegsVTable;
    if ((r->GetCr0(vcpu) & CR0_PE) && !(r->GetRflags(vcpu) & RFLAGS_VM)) {
        ReturnFarPro(vcpu, size, imm);
        return;
    }
    // The parameter bytes are included in the check, so a stack too short for them faults before
    // anything is popped.
    if (!CheckStackPop(imm + 2 * size)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[RetFar] too small stack.");
        RaiseException(VEC_SS, 0);
    }
    u64 ip = StackPopRaw((u8)size);
    const u16 cs = (u16)StackPopRaw((u8)size);
    if (size == 2)
        ip &= 0xFFFF;
    SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), ip);
    SetCsNonProtected(cs);
    AddToRsp(vcpu, imm);
}

void RetNear(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = Bytes(kReturnBytes, instr);
    const u32 imm = (u32)DcArgRead(&instr->aOperands[0]) & 0xFFFF;
    if (!CheckStackPop(size + imm)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[RetNear] couldn't pop eip due to stack limits");
        RaiseException(VEC_SS, 0);
    }
    u64 rip = StackPopRaw((u8)size);
    if (size == 2)
        rip &= 0xFFFF;
    // RSP has moved by now; the fault relies on the register cache to put it back.
    if (!CanonicalLinear(rip))
        RaiseException(VEC_GP, 0);
    SetRipInCodeWidth(vcpu, GuestIn64BitCode(vcpu), rip);
    AddToRsp(vcpu, imm);
}

} // namespace Mon
