// The interrupt-flag and flags stubs (cli, sti, popf, pushf): they keep the
// guest's own IF and the other flags the monitor owns in the guest flags
// image of the VCPU's share record; their roll handlers.
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReStubBranch.h"

#define MON_SOURCE_FILE "Re\\ReStubFlags"

namespace Mon {

namespace {

constexpr u32 SHARE_SAVED_ECX = 0x11B4;
constexpr u64 FLAG_IF = 0x200;

u32 Vcpu() { return GetCurrentVcpuNumber(); }

void Count(u32 kind, u32 counter) { ReStatIncStub(kind, counter); }

void AddRipLow(u32 n)
{
    const u64 rip = g_pRegsVTable->GetRip(Vcpu());
    g_pRegsVTable->SetRip(Vcpu(), (rip & ~0xFFFFFFFFull) | (u32)(rip + n));
}

// --- cli: every stretch completes the instruction ------------------------------------

u32 CliDone()
{
    Count(RE_SPROTO_TYPE_CLI, RE_STAT_ROLL);
    Count(RE_SPROTO_TYPE_CLI, RE_STAT_EXEC);
    g_pRegsVTable->SetRflags(Vcpu(), g_pRegsVTable->GetRflags(Vcpu()) & ~FLAG_IF);
    AddRipLow(1);
    return RE_RECOVER_DONE;
}
u32 CliSaved()
{
    ReStubRestoreSavedEax();
    return CliDone();
}
u32 CliCounted()
{
    ReStubRestoreSavedEax();
    ReStubRestoreSavedFlags();
    return CliDone();
}

// --- sti: rolled back and emulated, which lets a waiting interrupt in -----------------

u32 StiSave()
{
    Count(RE_SPROTO_TYPE_STI, RE_STAT_EXEC);
    Count(RE_SPROTO_TYPE_STI, RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}
u32 StiSaved()
{
    ReStubRestoreSavedEax();
    return StiSave();
}
u32 StiCounted()
{
    Count(RE_SPROTO_TYPE_STI, RE_STAT_ROLL);
    ReStubRestoreSavedEax();
    ReStubRestoreSavedFlags();
    return RE_RECOVER_EMULATE;
}

// --- popf ---------------------------------------------------------------------------

u32 PopfSave()
{
    Count(RE_SPROTO_TYPE_POPF, RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}
u32 PopfCounted()
{
    Count(RE_SPROTO_TYPE_POPF, RE_STAT_ROLL);
    MonState.Vcpu[Vcpu()].pGuestFrame->uEcx = ReShareWord(Vcpu(), SHARE_SAVED_ECX);
    return RE_RECOVER_EMULATE;
}

// --- pushf --------------------------------------------------------------------------

u32 PushfSave()
{
    Count(RE_SPROTO_TYPE_PUSHF, RE_STAT_ROLL);
    Count(RE_SPROTO_TYPE_PUSHF, RE_STAT_EXEC);
    return RE_RECOVER_EMULATE;
}
u32 PushfSaved()
{
    ReStubRestoreSavedEax();
    return PushfSave();
}
// Stopped after the PUSHFD: the pushed doubleword goes.
u32 PushfPushed()
{
    Count(RE_SPROTO_TYPE_PUSHF, RE_STAT_ROLL);
    g_pRegsVTable->SetRsp(Vcpu(), g_pRegsVTable->GetRsp(Vcpu()) + 4);
    ReStubRestoreSavedEax();
    ReStubRestoreSavedFlags();
    return RE_RECOVER_EMULATE;
}
// Stopped in the restores: the push is complete.
u32 PushfMerged()
{
    ReStubRestoreSavedEax();
    ReStubRestoreSavedFlags();
    AddRipLow(1);
    return RE_RECOVER_DONE;
}

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_CLI, nullptr, nullptr, nullptr, {CliDone, CliSaved, CliCounted}},
    {RE_SPROTO_TYPE_STI, nullptr, nullptr, nullptr, {StiSave, StiSaved, StiCounted}},
    {RE_SPROTO_TYPE_POPF, nullptr, nullptr, nullptr, {PopfSave, PopfCounted}},
    {RE_SPROTO_TYPE_PUSHF, nullptr, nullptr, nullptr, {PushfSave, PushfSaved, PushfSaved, PushfPushed, PushfMerged}},
};

} // namespace

const ReStubKindOps* ReStubFlagsOps(u32 kind) { return ReStubFindOps(kOps, kind); }

} // namespace Mon
