// The port input stubs (in.8, in.16, in.32): the stub leaves for the
// monitor at once, whose roll handler reads the port into the guest's
// accumulator and lets the guest go on in translated code behind the IN.
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/PortIo.h"
#include "Re/ReRecov.h"
#include "Re/ReStat.h"
#include "Re/ReStubBranch.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubIn"

namespace Mon {

namespace {

u32 In(u32 kind, u32 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    ReStatIncStub(kind, RE_STAT_EXEC);
    ReStatIncStub(kind, RE_STAT_ROLL);
    // The processor would check IOPL and the TSS bitmap: the emulation does.
    const u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    if ((rflags & RFLAGS_VM) || GetGuestCpl(vcpu) > (u32)((rflags & RFLAGS_IOPL_MASK) >> 12))
        return RE_RECOVER_EMULATE;
    u64 linear = GuestLinearRip(vcpu);
    const u32 prefix = size == 2 ? 1 : 0;
    linear += prefix;
    u8 bytes[2] = {0, 0};
    const u32 left = ReadGuestLinear(linear, bytes, sizeof bytes);
    u16 port;
    u32 length;
    if ((bytes[0] == 0xEC || bytes[0] == 0xED) && left < 2) {
        port = (u16)MonState.Vcpu[vcpu].pGuestFrame->uEdx;
        length = 1;
    } else if ((bytes[0] == 0xE4 || bytes[0] == 0xE5) && left == 0) {
        port = bytes[1];
        length = 2;
    } else {
        MON_ABORT("PANIC@40.1 (%x %x %x %x)", (u32)linear, left, bytes[0], bytes[1]);
    }
    length += prefix;
    DcContext* dc = &g_DcContext[vcpu];
    DcInstruction instr{};
    instr.uLength = (u8)length;
    dc->pCurInstr = &instr;
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    RegCacheLoadRip(&cpu->RegCache, vcpu);
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    if (GuestIn64BitCode(vcpu))
        g_pRegsVTable->SetRip(vcpu, rip + length);
    else
        g_pRegsVTable->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | (u32)(rip + length));
    IoInFromStub(port, size);
    dc->pCurInstr = nullptr;
    cpu->RegCache.uFlags &= ~REGCACHE_ALL;
    return RE_RECOVER_REBUILT;
}

u32 In8() { return In(RE_SPROTO_TYPE_IN8, 1); }
u32 In16() { return In(RE_SPROTO_TYPE_IN16, 2); }
u32 In32() { return In(RE_SPROTO_TYPE_IN32, 4); }

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_IN8, nullptr, nullptr, nullptr, {In8}},
    {RE_SPROTO_TYPE_IN16, nullptr, nullptr, nullptr, {In16}},
    {RE_SPROTO_TYPE_IN32, nullptr, nullptr, nullptr, {In32}},
};

} // namespace

const ReStubKindOps* ReStubInOps(u32 kind) { return ReStubFindOps(kOps, kind); }

} // namespace Mon
