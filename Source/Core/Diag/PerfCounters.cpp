// The monitor's own counters, registered in a fixed order at first start:
// a per-VCPU counter once for each VCPU, VCPU 0 first, before the next one.
#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\PerfCounters"

namespace Mon {

PerfCounterSet g_PerfCounters;

namespace {

// A counter of the first start: a global one, or a per-VCPU one whose name
// is formatted with the VCPU number (a name without "%u" gives every VCPU's
// block the one shared entry).
struct PerfCounterDecl {
    const char* pszName;
    bool bVcpu;
    u16 uOffset;   // of its pointer in PerfCounterSet or PerfVcpuCounters
};

#define G(name, field) PerfCounterDecl{name, false, (u16)offsetof(PerfCounterSet, field)}
#define V(name, field) PerfCounterDecl{name, true, (u16)offsetof(PerfVcpuCounters, field)}

// In the order of registration.
const PerfCounterDecl kPerfCounterDecls[] = {
    G("A@ws.pages", pWsPages),
    G("A@mem.monitor_pages", pMonitorPages),
    G("I@mem.monitor_pagein", pMonitorPagein),
    G("I@mem.monitor_pageout", pMonitorPageout),
    G("A@ws.limit", pWsLimit),
    G("I@ws.pagein", pWsPagein),
    G("I@ws.pageout", pWsPageout),
    G("I@mem.balloon_inflated", pBalloonInflated),
    G("I@mem.balloon_deflated", pBalloonDeflated),
    G("A@mem.balloon_size", pBalloonSize),
    G("A@mem.balloon_target_size", pBalloonTargetSize),
    G("I@dmm.soft_gc", pDmmGcSoft),
    G("I@dmm.hard_gc", pDmmGcHard),
    G("I@mouse.sliding_missed", pMouseSlidingMissed),
    G("I@mouse.sliding_dropped", pMouseSlidingDropped),
    G("I@mouse.sliding_taken", pMouseSlidingTaken),
    V("I@vcpu%u.guest_switch", pGuestSwitch),
    V("I@vcpu%u.mon_ret_to_host", pMonRetToHost),
    V("I@vcpu%u.send_halt_msg", pSendHaltMsg),
    V("I@vcpu%u.send_halt_msg_rejected", pSendHaltMsgRejected),
    V("I@vcpu%u.mon_artloop_halt", pMonArtloopHalt),
    G("I@net.e1000_delay_irqs", pE1000DelayIrqs),
    V("I@vcpu%u.guest_proc_halt", pGuestProcHalt),
    V("I@vcpu%u.quest_acpi_halt", pGuestAcpiHalt),
    V("I@vcpu%u.tsc_mon", pTscMon),
    V("I@vcpu%u.tsc_mon_hlt", pTscMonHlt),
    V("I@vcpu%u.tsc_guest", pTscGuest),
    V("I@vcpu%u.tsc_host", pTscHost),
    V("I@vcpu%u.tsc_host_hlt", pTscHostHlt),
    V("I@vcpu%u.mode_switch", pModeSwitch),
    V("I@vcpu%u.cr3_read", pCr3Read),
    V("I@vcpu%u.cr3_write", pCr3Write),
    V("I@vcpu%u.cr3_change", pCr3Change),
    V("I@vcpu%u.cr3_flushtlb", pCr3FlushTlb),
    V("I@vcpu%u.pf.pagefault", pPfPagefault),
    V("I@vcpu%u.pf.success", pPfReason[0]),
    V("I@vcpu%u.pf.wmapped", pPfReason[1]),
    V("I@vcpu%u.pf.mspc", pPfReason[2]),
    V("I@vcpu%u.pf.invalid", pPfReason[3]),
    V("I@vcpu%u.pf.genexc", pPfReason[4]),
    V("I@vcpu%u.pf.prot", pPfReason[5]),
    V("I@vcpu%u.pf.restart", pPfReason[6]),
    V("I@vcpu%u.pf.restart_map", pPfReason[7]),
    V("I@vcpu%u.pf.frame", pPfReason[8]),
    V("I@vcpu%u.pf.gexc_pcreset", pPfGexcPcreset),
    V("I@vcpu%u.pf.gexc_recheck", pPfGexcRecheck),
    V("I@vcpu%u.io_req", pIoReq),
    V("I@vcpu%u.async_thread_activate", pAsyncThreadActivate),
    V("I@vcpu%u.pic.setintrequest", pPicSetIntRequest),
    V("I@vcpu%u.int.redirect", pIntRedirect),
    V("I@vcpu%u.int.ipi", pIntIpi),
    V("I@vcpu%u.int.irq_process", pIntIrqProcess),
    V("I@vcpu%u.int.injected_gp", pInjectedGp),
    V("I@vcpu%u.int.injected_ud", pInjectedUd),
    V("I@vcpu%u.int.injected_pf", pInjectedPf),
    V("I@vcpu%u.int.injected_sum", pInjectedSum),
    V("I@vcpu%u.sendapirequest", pSendApiRequest),
    V("I@vcpu%u.tools_api_request", pToolsApiRequest),
    V("I@vcpu%u.usb.xhc.request", pXhcRequest),
    V("I@vcpu%u.lapic_access", pLapicAccess),
    V("I@devices.usb.xhc_irq", pXhcIrq),
    V("I@devices.usb.ehc_irq", pEhcIrq),
    V("I@devices.usb.uhc_irq", pUhcIrq),
    V("I@devices.ide_irq", pIdeIrq),
    V("I@vcpu%u.npt.fault", pNptFault),
    V("I@vcpu%u.npt.map", pNptMap),
    V("I@vcpu%u.ept.invept", pEptInvept),
    V("I@vcpu%u.ept.page_dirty", pEptPageDirty),
    V("I@vcpu%u.instr_emul", pInstrEmul),
    V("I@vcpu%u.instr_emul_fast", pInstrEmulFast),
    V("I@vcpu%u.re.cpblock_inv_page", pReCpblockInvPage),
    V("I@vcpu%u.re.inv_all", pReInvAll),
    V("I@vcpu%u.except_ud", pExceptUd),
    V("I@vcpu%u.except_gp", pExceptGp),
    V("I@vcpu%u.except_pf", pExceptPf),
    V("I@vcpu%u.re_rollbacks", pReRollbacks),
    V("I@vcpu%u.re_inv_pages", pReInvPages),
    V("I@vcpu%u.blocked_dpc.time", pBlockedDpcTime),
    V("I@vcpu%u.hltdelay.disabled", pHltDelayDisabled),
    G("I@time.virt_advanced", pVirtTimeAdvanced),
    G("I@time.virt_advanced_user", pVirtTimeAdvancedUser),
    G("A@time.virt_backlog", pVirtTimeBacklog),
    G("A@time.virt_rate", pVirtTimeRate),
    G("I@re.tmode_handle_allocated", pTmodeHandleAllocated),
    G("I@re.tmode_handle_displaced", pTmodeHandleDisplaced),
    G("I@usb.uhc.frnum_forced", pUhcFrnumForced),
};

#undef G
#undef V

PerfCounterStorage* Storage() { return (PerfCounterStorage*)g_MonBufPtrs.pPerfCounters; }

// Registers name (a counter already there is taken over) and starts it at 0.
bool RegisterAtZero(const char* name, PerfCounter** out)
{
    i32 r = PerfCounterRegister(Storage(), name, out);
    if (r != 0 && r != PERF_REG_EXISTS)
        return false;
    (*out)->uValue = 0;
    return true;
}

} // namespace

u32 PerfCountersInit()
{
    PerfCounterStorage* s = Storage();
    u32 magic = s ? s->uMagic : 0;
    if (magic != PERF_STORAGE_MAGIC)
        MON_ABORT("PANIC@110.1(0x%x,0x%x)", magic, PERF_STORAGE_MAGIC);
    memset(&g_PerfCounters, 0, sizeof g_PerfCounters);

    u32 vcpus = MonState.SmpData.uVcpuCount;
    for (const PerfCounterDecl& d : kPerfCounterDecls) {
        for (u32 v = 0; v < (d.bVcpu ? vcpus : 1); v++) {
            u8* block = d.bVcpu ? (u8*)&g_PerfCounters.Vcpu[v] : (u8*)&g_PerfCounters;
            char name[PERF_COUNTER_NAME_MAX + 1];
            // A name that does not fit is one registration would refuse.
            int n = (snprintf)(name, sizeof name, d.pszName, v);
            if (n < 0 || (u32)n >= sizeof name || !RegisterAtZero(name, (PerfCounter**)(block + d.uOffset)))
                return 0;
        }
    }
    return 1;
}

void PerfCounterRegisterAdevActivate(i32 index, u16 type, u16 unit)
{
    if (index < 0 || (u32)index >= ASYNC_DEV_MAX_ENTRIES || g_PerfCounters.pAdevActivate[index])
        return;
    PerfCounterStorage* s = Storage();
    if (!s)
        return;
    char name[PERF_COUNTER_NAME_MAX + 1];   // a longer name does not fit
    int n;
    if (const char* kind = AsyncDevKindName(type))
        n = snprintf(name, sizeof name, "I@%s%u.adev_activate", kind, (u32)unit);
    else
        n = snprintf(name, sizeof name, "I@adev%u.%u.adev_activate", (u32)type, (u32)unit);
    if (n < 0)
        return;
    PerfCounter* c = nullptr;
    // An existing counter keeps its value; only a new one starts at 0.
    if (PerfCounterRegister(s, name, &c) == 0)
        c->uValue = 0;
    g_PerfCounters.pAdevActivate[index] = c;
}

} // namespace Mon
