// The monitor's own counters, registered in a fixed order at first start:
// a per-VCPU counter once for each VCPU, VCPU 0 first, before the next one.
#include "Core/PerfCounters.h"
#include "Core/AppCall.h"
#include "Core/Diag.h"
#include "Core/MonitorBuffers.h"
#include "Core/MonitorState.h"
#include "Std/Runtime.h"

// Fills the table of counter pointers that the monitor counts through. A constant table pairs each
// counter name with the pointer member it sets, and PerfCountersInit walks it, registering the
// names in the host-shared storage through RegisterAtZero. Activation counters of async devices
// are added one at a time by PerfCounterRegisterAdevActivate. That has to come after
// PerfCountersInit, which clears the whole set, device pointers included.
#define MON_SOURCE_FILE "Core\\PerfCounters"

namespace Mon {

PerfCounterSet g_PerfCounters;

namespace {

// Exactly one of pGlobal and pVcpu is non-null, and PerfCountersInit tests pGlobal to tell the two
// kinds apart.
struct PerfCounterDecl {
    const char* pszName;     // a per-VCPU name: what follows "I@vcpu<n>."
    PerfCounter* PerfCounterSet::*pGlobal;
    PerfCounter* PerfVcpuCounters::*pVcpu;
};

constexpr PerfCounterDecl G(const char* name, PerfCounter* PerfCounterSet::*p) { return {name, p, nullptr}; }
constexpr PerfCounterDecl V(const char* name, PerfCounter* PerfVcpuCounters::*p) { return {name, nullptr, p}; }

const PerfCounterDecl kPerfCounterDecls[] = {
    G("A@ws.pages", &PerfCounterSet::pWsPages),
    G("A@mem.monitor_pages", &PerfCounterSet::pMonitorPages),
    G("I@mem.monitor_pagein", &PerfCounterSet::pMonitorPagein),
    G("I@mem.monitor_pageout", &PerfCounterSet::pMonitorPageout),
    G("A@ws.limit", &PerfCounterSet::pWsLimit),
    G("I@ws.pagein", &PerfCounterSet::pWsPagein),
    G("I@ws.pageout", &PerfCounterSet::pWsPageout),
    G("I@dmm.soft_gc", &PerfCounterSet::pDmmGcSoft),
    G("I@dmm.hard_gc", &PerfCounterSet::pDmmGcHard),
    V("mon_ret_to_host", &PerfVcpuCounters::pMonRetToHost),
    V("send_halt_msg", &PerfVcpuCounters::pSendHaltMsg),
    V("send_halt_msg_rejected", &PerfVcpuCounters::pSendHaltMsgRejected),
    V("mon_artloop_halt", &PerfVcpuCounters::pMonArtloopHalt),
    V("tsc_mon", &PerfVcpuCounters::pTscMon),
    V("tsc_mon_hlt", &PerfVcpuCounters::pTscMonHlt),
    V("tsc_guest", &PerfVcpuCounters::pTscGuest),
    V("tsc_host", &PerfVcpuCounters::pTscHost),
    V("tsc_host_hlt", &PerfVcpuCounters::pTscHostHlt),
    V("async_thread_activate", &PerfVcpuCounters::pAsyncThreadActivate),
    V("int.redirect", &PerfVcpuCounters::pIntRedirect),
    V("int.irq_process", &PerfVcpuCounters::pIntIrqProcess),
    V("sendapirequest", &PerfVcpuCounters::pSendApiRequest),
    V("except_ud", &PerfVcpuCounters::pExceptUd),
    V("except_gp", &PerfVcpuCounters::pExceptGp),
    V("except_pf", &PerfVcpuCounters::pExceptPf),
    V("hltdelay.disabled", &PerfVcpuCounters::pHltDelayDisabled),
    V("instr_emul", &PerfVcpuCounters::pInstrEmul),
    V("instr_emul_fast", &PerfVcpuCounters::pInstrEmulFast),
    V("pic.setintrequest", &PerfVcpuCounters::pPicSetIntRequest),
    V("cr3_read", &PerfVcpuCounters::pCr3Read),
    V("cr3_write", &PerfVcpuCounters::pCr3Write),
    V("cr3_flushtlb", &PerfVcpuCounters::pCr3FlushTlb),
    V("cr3_change", &PerfVcpuCounters::pCr3Change),
    V("guest_proc_halt", &PerfVcpuCounters::pGuestProcHalt),
    G("I@time.virt_advanced", &PerfCounterSet::pVirtTimeAdvanced),
    G("A@time.virt_backlog", &PerfCounterSet::pVirtTimeBacklog),
    G("A@time.virt_rate", &PerfCounterSet::pVirtTimeRate),
};

// May be null; both users check the result before they register anything.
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

// A failure part-way returns at once: counters registered so far stay registered, and the pointers
// of later entries stay null.
u32 PerfCountersInit()
{
    PerfCounterStorage* s = Storage();
    // A missing storage reads as magic 0, so the comparison below needs no separate null case.
    u32 magic = s ? s->uMagic : 0;
    if (magic != PERF_STORAGE_MAGIC)
        MON_ABORT("PANIC@110.1(0x%x,0x%x)", magic, PERF_STORAGE_MAGIC);
    memset(&g_PerfCounters, 0, sizeof g_PerfCounters);

    // Blocks of VCPUs at or above this count keep their null pointers.
    u32 vcpus = MonState.SmpData.uVcpuCount;
    for (const PerfCounterDecl& d : kPerfCounterDecls) {
        if (d.pGlobal) {
            if (!RegisterAtZero(d.pszName, &(g_PerfCounters.*d.pGlobal)))
                return 0;
            continue;
        }
        for (u32 v = 0; v < vcpus; v++) {
            char name[PERF_COUNTER_NAME_MAX + 1];
            if (snprintf(name, sizeof name, "I@vcpu%u.%s", v, d.pszName) < 0 ||
                !RegisterAtZero(name, &(g_PerfCounters.Vcpu[v].*d.pVcpu)))
                return 0;
        }
    }
    return 1;
}

void PerfCounterRegisterAdevActivate(i32 index, u16 type, u16 unit)
{
    // The sign is tested before the cast and the range before the array is read. A pointer already
    // set makes a repeated call do nothing.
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
    // The entry stays null, so a later call for the same index tries again.
    if (n < 0)
        return;
    PerfCounter* c = nullptr;
    // An existing counter keeps its value; only a new one starts at 0.
    if (PerfCounterRegister(s, name, &c) == 0)
        c->uValue = 0;
    // Stored whatever the registration returned, which is how a counter that already existed is
    // adopted.
    g_PerfCounters.pAdevActivate[index] = c;
}

} // namespace Mon
