// The stubs that hand a whole guest operation to the monitor: the two
// address-space switch sequences a guest kernel begins with LLDT AX, the
// hypercall, and the crash-path probe of MOV EAX, CR0.
//
// A switch sequence is carried out at its one exit instruction by
// instruction, by the instruction emulator: a guest read or write that
// fails (the pointers come from guest memory, the descriptor at T+0x38 too)
// raises the guest's fault at its own instruction with the state the ones
// before it left, and the registers and flags afterwards are those the
// processor leaves.
#include "Diag.h"
#include "Core/Diag/Dumps.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Guest/Kvm.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonParam.h"
#include "Core/MonStateRecord.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Re/ReRecov.h"
#include "Re/ReStat.h"
#include "Re/ReStubBranch.h"
#include "Re/ReStubSwCtx.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubSwCtx"

namespace Mon {

namespace {

constexpr u32 SW_CTX1_BYTES = 50;
constexpr u32 SW_CTX2_BYTES = 27;
constexpr u8 kSwCtx1[SW_CTX1_BYTES] = {
    0x0F, 0x00, 0xD0, 0x33, 0xC0, 0x8E, 0xE8, 0x8B, 0x47, 0x18, 0x8B, 0x6B, 0x40, 0x8B, 0x4F, 0x30, 0x89,
    0x45, 0x1C, 0x0F, 0x22, 0xD8, 0x66, 0x89, 0x4D, 0x66, 0xEB, 0x03, 0x8D, 0x49, 0x00, 0x8B, 0x43, 0x18,
    0x8B, 0x4B, 0x3C, 0x66, 0x89, 0x41, 0x3A, 0xC1, 0xE8, 0x10, 0x88, 0x41, 0x3C, 0x88, 0x61, 0x3F};
constexpr u8 kSwCtx2A[15] = {0x0F, 0x00, 0xD0, 0x8B, 0x0D, 0x40, 0xF0, 0xDF, 0xFF, 0x8B, 0x54, 0x24, 0x04, 0x33, 0xC0};
constexpr u8 kSwCtx2B[11] = {0x8E, 0xE8, 0x8B, 0x42, 0x18, 0x89, 0x41, 0x1C, 0x0F, 0x22, 0xD8};
constexpr u8 OPSIZE = 0x66;

// The crash path: MOV EAX, CR2 and MOV EAX, CR3 at their distances, and
// MOV ECX, 0xB3 in the caller's code behind the return address.
constexpr u8 kMovEaxCr2[3] = {0x0F, 0x20, 0xD0};
constexpr u8 kMovEaxCr3[3] = {0x0F, 0x20, 0xD8};
constexpr u8 kMovEcxB3[5] = {0xB9, 0xB3, 0x00, 0x00, 0x00};
constexpr u32 CALLER_BYTES = 45;
constexpr i32 OS_FAMILY_CRASH_PROBED = 8;

u64 PageOffset(u64 a) { return a & (PAGE_SIZE - 1); }

bool GuestBytesAre(u64 linear, const u8* bytes, u32 size)
{
    u8 got[SW_CTX1_BYTES];
    return ReadGuestLinear(linear, got, size) == 0 && memcmp(got, bytes, size) == 0;
}

u32 Vcpu() { return GetCurrentVcpuNumber(); }
u32 Kind() { return g_ReTranslator.m_pLastRecovEntry->Kind; }
u64 SegBase(u32 seg) { return SegCacheGet(Vcpu(), seg)->uBase; }
u32 Eip() { return (u32)g_pRegsVTable->GetRip(Vcpu()); }

void AddToRip(u32 n)
{
    const u64 rip = g_pRegsVTable->GetRip(Vcpu());
    g_pRegsVTable->SetRip(Vcpu(), (rip & ~0xFFFFFFFFull) | (u32)(rip + n));
}

// The guest's sequence of `length` bytes at RIP, one instruction after the
// other; it ends where the guest's control leaves the sequence.
u32 CarryOutSequence(u32 length)
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    IrqEnableTagged("ReStubSwCtx", __LINE__);
    const u32 start = Eip();
    for (u32 n = 0; n < length && Eip() - start < length; n++)
        EmulateInstruction(EMULATE_REASON_RE_RECOVERY, 0);
    return RE_RECOVER_DONE;
}

u32 RollSwCtx1() { return CarryOutSequence(SW_CTX1_BYTES); }

u32 RollSwCtx2()
{
    u8 prefix = 0;
    const u32 length =
        ReadGuestLinear(SegBase(SEG_CS) + Eip() + 15, &prefix, 1) == 0 && prefix == OPSIZE ? SW_CTX2_BYTES
                                                                                           : SW_CTX2_BYTES - 1;
    return CarryOutSequence(length);
}

u32 RollVmcall()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    KvmHypercall();
    AddToRip(3);
    return RE_RECOVER_DONE;
}

// The guest crashed: the report, then the MOV EAX, CR0 as it is.
u32 RollBsod()
{
    const u32 vcpu = Vcpu();
    OutputToLog(0, "BSOD Detected");
    DumpDevicesState(1);
    HvtPrintEventsHistory(vcpu, 16);
    DumpAbortState(0, 0);
    DumpGuestState(vcpu);
    return RE_RECOVER_EMULATE;
}

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_SWCTX1, nullptr, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, RollSwCtx1}},
    {RE_SPROTO_TYPE_SWCTX2, nullptr, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, RollSwCtx2}},
    {RE_SPROTO_TYPE_VMCALL, nullptr, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, RollVmcall}},
    {RE_SPROTO_TYPE_BSOD, nullptr, nullptr, nullptr, {RollBsod}},
};

} // namespace

u32 ReStubSwCtx1Match(const DcInstruction* instr)
{
    const u64 at = instr->uAddress;
    if (PageOffset(at) + SW_CTX1_BYTES > PAGE_SIZE)
        return 0;
    u8 bytes[SW_CTX1_BYTES];
    // The page was just decoded from.
    if (ReadGuestLinear(at, bytes, SW_CTX1_BYTES) != 0)
        MON_ABORT("PANIC@28.3");
    return memcmp(bytes, kSwCtx1, SW_CTX1_BYTES) == 0;
}

u32 ReStubSwCtx2Match(const DcInstruction* instr)
{
    const u64 at = instr->uAddress;
    if (PageOffset(at) + SW_CTX2_BYTES > PAGE_SIZE || !GuestBytesAre(at, kSwCtx2A, sizeof kSwCtx2A))
        return 0;
    u8 prefix = 0;
    if (ReadGuestLinear(at + 15, &prefix, 1) != 0)
        return 0;
    return GuestBytesAre(at + (prefix == OPSIZE ? 16 : 15), kSwCtx2B, sizeof kSwCtx2B);
}

u32 ReStubVmcallMatch(const DcInstruction*) { return g_Kvm.bEnabled != 0; }

u32 ReStubBsodMatch(const DcInstruction* instr)
{
    if ((MonState.Param.iOsType >> 8) != OS_FAMILY_CRASH_PROBED)
        return 0;
    const u64 at = instr->uAddress;
    if (!GuestBytesAre(at + 9, kMovEaxCr2, sizeof kMovEaxCr2) || !GuestBytesAre(at + 18, kMovEaxCr3, sizeof kMovEaxCr3))
        return 0;
    const u32 top = (u32)(SegBase(SEG_SS) + (u32)g_pRegsVTable->GetRsp(Vcpu()));
    u32 back = 0;
    if (ReadGuestLinear(top, &back, sizeof back) != 0)
        return 0;
    u8 caller[CALLER_BYTES];
    if (ReadGuestLinear(SegBase(SEG_CS) + back, caller, CALLER_BYTES) != 0)
        return 0;
    for (u32 o = 0; o < 40; o++)
        if (memcmp(caller + o, kMovEcxB3, sizeof kMovEcxB3) == 0)
            return 1;
    return 0;
}

const ReStubKindOps* ReStubSwCtxOps(u32 kind) { return ReStubFindOps(kOps, kind); }

} // namespace Mon
