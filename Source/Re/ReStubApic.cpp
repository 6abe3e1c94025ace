#include "Re/ReStubApic.h"
#include "Core/MonParam.h"
#include "Core/MonStateRecord.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Dc/Dc.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReStubHiMem.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubApic"

namespace Mon {

namespace {

constexpr u32 TPR_ADDRESS = 0xFFFE0080, ICR_ADDRESS = 0xFFFE0300;
constexpr u64 ICR_DELIVERY_STATUS = 0x1000;
constexpr i32 OS_TYPES_WITH_STUBS[] = {0x807, 0x808};
constexpr u8 OPCODE_LOAD_EAX = 0xA1, OPCODE_STORE_EAX = 0xA3, OPCODE_LOAD = 0x8B, OPCODE_STORE = 0x89,
             OPCODE_STORE_IMM = 0xC7, OPCODE_TEST_IMM = 0xF7;
// ModRM with mod 00 and r/m 101: a bare 32-bit displacement.
constexpr u8 MODRM_DISP32 = 0x05, MODRM_FORM = 0xC7;
constexpr u32 SHARE_SAVED_EBX = 0x11B0;
constexpr u32 SKIP_EAX_RELOAD = 6;

u32 Vcpu() { return GetCurrentVcpuNumber(); }
GuestSwitchStack* Frame() { return MonState.Vcpu[Vcpu()].pGuestFrame; }
const u8* OpcodeBytes(const DcInstruction* i) { return i->abBytes + (i->uLock >> 4); }

u32 Get32(const u8* at)
{
    u32 v;
    memcpy(&v, at, sizeof v);
    return v;
}

bool OsTypeTakesStubs()
{
    for (i32 t : OS_TYPES_WITH_STUBS)
        if (MonState.Param.iOsType == t)
            return true;
    return false;
}

// The register's address lies on the VCPU's APIC page as the guest maps it.
bool OnApicPage(u32 address)
{
    const u64 page = LinearToPhysPage(address, 0);
    return page != LIN_PHYS_NO_PAGE && page == (u32)APICGetBaseMsr(Vcpu()) >> PAGE_SHIFT;
}

// The absolute operand of a MOV to or from memory: moffs32, or a ModRM
// with a bare displacement (reg 0 for the immediate form).
bool AbsoluteOperand(const DcInstruction* i, u32* address)
{
    const u8* op = OpcodeBytes(i);
    switch (op[0]) {
    case OPCODE_LOAD_EAX:
    case OPCODE_STORE_EAX: *address = Get32(op + 1); return true;
    case OPCODE_LOAD:
    case OPCODE_STORE:
        if ((op[1] & MODRM_FORM) != MODRM_DISP32)
            return false;
        *address = Get32(op + 2);
        return true;
    case OPCODE_STORE_IMM:
        if (op[1] != MODRM_DISP32)
            return false;
        *address = Get32(op + 2);
        return true;
    default: return false;
    }
}

bool IsTprAccess(const DcInstruction* i)
{
    u32 address;
    return AbsoluteOperand(i, &address) && OsTypeTakesStubs() && address == TPR_ADDRESS && OnApicPage(address);
}

// --- placement ---

// The general register a TPR read loads.
u32 LoadDestination(const DcInstruction* i)
{
    const u8* op = OpcodeBytes(i);
    return op[0] == OPCODE_LOAD_EAX ? 0 : (op[1] >> 3) & 7;
}

// tpr.read: the load's ModRM names the guest's destination; a load into
// EAX skips the reload of EAX.
u32 InitTprRead(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx*)
{
    const u32 r = LoadDestination(i);
    u8* at = stub + ref->uOffset;
    switch (ref->uKind) {
    case RE_SREF_OPERAND: *at = (u8)(r << 3 | MODRM_DISP32); return 1;
    case RE_SREF_LOCAL_JMP: {
        const u32 skip = r == 0 ? SKIP_EAX_RELOAD : 0;
        memcpy(at, &skip, sizeof skip);
        return 1;
    }
    default: return 0;
    }
}

// tpr.write: EBX takes the new value as the APIC's TPR takes it, its low
// byte (bits 8-31 of the register are reserved): MOV EBX, imm8, or MOV
// EBX, r32 and MOVZX EBX, BL.
u32 InitTprWrite(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx*)
{
    if (ref->uKind != RE_SREF_OPERAND)
        return 0;
    const u8* op = OpcodeBytes(i);
    u8* at = stub + ref->uOffset;
    if (op[0] == OPCODE_STORE_IMM) {
        const u32 value = op[6];
        at[0] = 0xC7;
        at[1] = 0xC3;
        memcpy(at + 2, &value, sizeof value);
        return 1;
    }
    const u32 source = op[0] == OPCODE_STORE_EAX ? 0 : (op[1] >> 3) & 7;
    const u8 rebuilt[6] = {0x89, (u8)(0xC3 | source << 3), 0x0F, 0xB6, 0xDB, 0x90};
    memcpy(at, rebuilt, sizeof rebuilt);
    return 1;
}

// --- roll points ---

u32 Kind() { return g_ReTranslator.m_pLastRecovEntry->Kind; }
void CountRoll() { ReStatIncStub(Kind(), RE_STAT_ROLL); }
void RestoreEbx() { Frame()->uEbx = ReShareWord(Vcpu(), SHARE_SAVED_EBX); }

// Past the replaced instruction. Should its bytes no longer decode, RIP
// stays: each of these instructions may run again to the same effect.
void AdvanceRip()
{
    if (const DcInstruction* i = ReHiMemDecodeAtRip())
        ReStubSetRipLow(g_pRegsVTable->GetRip(Vcpu()) + i->uLength);
}

// tpr.read loaded the TPR. Into EAX, which has its saved value back, the
// load is emulated again; another destination has lost its old value, so
// the instruction is finished.
u32 TprReadLoaded()
{
    CountRoll();
    ReStubRestoreSavedEax();
    const DcInstruction* i = ReHiMemDecodeAtRip();
    if (!i || LoadDestination(i) == 0)
        return RE_RECOVER_EMULATE;
    ReStubSetRipLow(g_pRegsVTable->GetRip(Vcpu()) + i->uLength);
    return RE_RECOVER_DONE;
}
// Only the reload of EAX is left.
u32 TprReadReload()
{
    CountRoll();
    ReStubRestoreSavedEax();
    AdvanceRip();
    return RE_RECOVER_DONE;
}

// tpr.write before its new value is in EBX: emulated.
u32 TprWriteValue()
{
    ReStatIncStub(Kind(), RE_STAT_EXEC);
    CountRoll();
    RestoreEbx();
    return RE_RECOVER_EMULATE;
}
// The new value is in EBX: the monitor stores it as the APIC model does.
u32 TprWriteStore()
{
    const u32 value = Frame()->uEbx & 0xFF;
    ReStubRestoreSavedEax();
    RestoreEbx();
    APICSetTpr(Vcpu(), value);
    AdvanceRip();
    return RE_RECOVER_DONE;
}
u32 TprWriteFlags()
{
    ReStatIncStub(Kind(), RE_STAT_EXEC);
    CountRoll();
    return TprWriteStore();
}
u32 TprWriteCount()
{
    CountRoll();
    ReStubRestoreSavedFlags();
    return TprWriteStore();
}
// Stored; the registers were being put back.
u32 TprWriteDone()
{
    CountRoll();
    ReStubRestoreSavedEax();
    RestoreEbx();
    ReStubRestoreSavedFlags();
    AdvanceRip();
    return RE_RECOVER_DONE;
}
// The new TPR lets a held-back interrupt through: stored, with no
// threshold left, so that the monitor delivers it.
u32 TprWriteExit()
{
    const u32 result = TprWriteCount();
    APICSetTprThreshold(Vcpu(), 0);
    return result;
}

// icr.test answered: EAX alone is left to reload.
u32 IcrTestReload()
{
    CountRoll();
    ReStubRestoreSavedEax();
    AdvanceRip();
    return RE_RECOVER_DONE;
}

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_TPRREAD, InitTprRead, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, TprReadLoaded, TprReadReload}},
    {RE_SPROTO_TYPE_TPRWRITE, InitTprWrite, nullptr, nullptr,
     {ReStubRollPrologueSave, TprWriteValue, TprWriteFlags, TprWriteCount, TprWriteDone, TprWriteExit}},
    {RE_SPROTO_TYPE_ICRTEST, nullptr, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, IcrTestReload}},
};

} // namespace

const ReStubKindOps* ReStubApicOps(u32 kind) { return ReStubFindOps(kOps, kind); }

u32 ReStubTprReadMatch(const DcInstruction* instr) { return IsTprAccess(instr); }
u32 ReStubTprWriteMatch(const DcInstruction* instr) { return IsTprAccess(instr); }

// TEST dword [ICR], 0x1000 with a bare displacement: the delivery-status
// poll.
u32 ReStubIcrTestMatch(const DcInstruction* instr)
{
    const u8* op = OpcodeBytes(instr);
    if (instr->uOperandCount != 2 || instr->aOperands[0].uKind != DC_OPERAND_MEMORY ||
        instr->aOperands[1].uKind != DC_OPERAND_IMMEDIATE || instr->aOperands[1].uValue != ICR_DELIVERY_STATUS)
        return 0;
    if (op[0] != OPCODE_TEST_IMM || op[1] != MODRM_DISP32 || Get32(op + 2) != ICR_ADDRESS)
        return 0;
    return OsTypeTakesStubs() && OnApicPage(ICR_ADDRESS);
}

} // namespace Mon
