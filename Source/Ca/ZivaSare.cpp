// Ziva in the state image: the state word, the driver's block (its unused
// routine addresses hold their places), the share area's guest pages and
// the 64-bit relocation deadline. Patches are not saved: the sites are
// restored before a suspend and patched again as they recur.
#include <stddef.h>
#include "Ca/Ziva.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

namespace {

#define ZIVA_PV(member) SARE_MEMBER(ZivaPvBlock, member)

const SareItem g_ZivaState_Pv_Sys[] = {
    SARE_START(g_ZivaState_Pv_Sys, &g_ZivaState.Pv, fSubSysBase),
    ZIVA_PV(uStateStructSize),
    ZIVA_PV(uSharedStructSize),
    ZIVA_PV(uParavirtVerMajor),
    ZIVA_PV(uParavirtVerMinor),
    ZIVA_PV(uReleaseVerMajor),
    ZIVA_PV(uReleaseVerMinor),
    ZIVA_PV(uBuildVerMajor),
    ZIVA_PV(uBuildVerMinor),
    ZIVA_PV(uGuestOsType),
    ZIVA_PV(uGuestExecBufLinAddr),
    ZIVA_PV(uGuestExecBufSize),
    ZIVA_PV(uGuestReservedBufLinAddr),
    ZIVA_PV(uGuestReservedBufSize),
    ZIVA_PV(uGuestHelper_CurrentVcpu),
    SarePlaceholder("ZivaPvBlock::uGuestHelper_unused0", 8),
    SarePlaceholder("ZivaPvBlock::uGuestHelper_unused1", 8),
    SarePlaceholder("ZivaPvBlock::uGuestHelper_unused2", 8),
    SarePlaceholder("ZivaPvBlock::uGuestHelper_unused3", 8),
    ZIVA_PV(uGuestHelper_lo64_ret_to_user),
    ZIVA_PV(uGuestHelper_flush_tlb64),
    ZIVA_PV(uGuestHelper_enter_lohandler2),
    ZIVA_PV(uGuestHelper_PvWriteCr3_3264),
    ZIVA_PV(uGuestHelper_ReadPortUlong),
    ZIVA_PV(uGuestParaStackBufLinAddr),
    ZIVA_PV(uGuestParaStackBufSize),
    ZIVA_PV(uGuestHelper_PvPMTimer_64),
    SarePlaceholder("ZivaPvBlock::uGuestHelper_64Stub", 8),
    ZIVA_PV(uGuestHelper_WinXP_PMTimer),
    ZIVA_PV(uGuestHelper_HvHypercall),
    ZIVA_PV(uGetCpuNumberFuncType),
    ZIVA_PV(uGuestOsVerMajor),
    ZIVA_PV(uGuestOsVerMinor),
    ZIVA_PV(uGuestOsVerBuild),
    ZIVA_PV(uGuestOsArch),
    ZIVA_PV(PvShareCommSize),
    ZIVA_PV(PvShareVcpuSize),
    SARE_END(g_ZivaState_Pv_Sys),
};
static_assert(SareRecordCount(g_ZivaState_Pv_Sys) == 36);

const SareItem g_ZivaState_Pv64[] = {
    SARE_START(g_ZivaState_Pv64, &g_ZivaState, fSubSysBase),
    SARE_MEMBER(ZivaState, CaWin64_uPatchDeadline),
    SARE_END(g_ZivaState_Pv64),
};

#undef ZIVA_PV

} // namespace

const SareItem g_ZivaState_Sys[] = {
    SARE_START(g_ZivaState_Sys, &g_ZivaState, fSubSysBase),
    SARE_MEMBER(ZivaState, uState),
    SareSubSystem("g_ZivaState_Pv_Sys", g_ZivaState_Pv_Sys),
    SARE_MEMBER(ZivaState, PvShareGuestIdxs),
    SareSubSystem("g_ZivaState_Pv64", g_ZivaState_Pv64),
    SARE_END(g_ZivaState_Sys),
};
static_assert(SareRecordCount(g_ZivaState_Sys) == ZIVA_SARE_RECORDS);

} // namespace Mon
