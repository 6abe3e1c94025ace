// The AHCI model's side of the split with the host's SATA worker: command
// slots handed over through the issue word, the worker's results taken back
// (completed slots, completed queued tags, interrupt-status bits), the port
// state advanced, device attach and detach, and the synchronous start and
// stop requests.
#include "Emulation/Mainboard/ahci/Ahci.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\ahci\\ahci_state_mgr"

namespace Mon {

namespace {

volatile u32* Word(u32 base, const HBA_PORT_VARS* v) { return AhciPortWord(base, v->hba_no, v->port_no); }

void RecordIssue(const HBA_PORT_VARS* v, u32 old, u32 issued)
{
    AhciPortStats& s = g_Ahci.Stats[v->port_no];
    u64 tsc;
    s.uSystemTime = GetSystemTime(&tsc);
    s.uVirtTime = VirtTimeAdvance();
    s.uLastMask = issued;
    s.uCumulativeMask = old | issued;
}

u64 Milliseconds(u64 now, u64 then) { return now >= then ? (now - then) / 1000 : 0; }

// The port loses its device: what the detach leaves in its registers.
void Detach(HBA_PORT_VARS* v)
{
    AHCI_HBA* hba = get_hba(v->hba_no);
    hba->nr_portsc_mask &= ~(1u << v->port_no);
    AhciPortIdle(v);
    AtomicAnd32(PortReg(v, PX_CMD), ~(PX_CMD_ST | PX_CMD_CR));
    AtomicWrite32(PortReg(v, PX_TFD), 0xFF);
    AtomicWrite32(PortReg(v, PX_SSTS), 0);
    AtomicOr32(PortReg(v, PX_SERR), PX_SERR_DIAG_N);
    AhciPortRaiseIrq(v, PX_IS_PRCS);
}

} // namespace

void AhciPortSyncRequest(HBA_PORT_VARS* v, u32 command)
{
    AhciSyncRequest request = {};
    request.uHba = v->hba_no;
    request.uPort = v->port_no;
    request.uCommand = command;
    SendApiRequest(API_AHCI_SYNC_REQ, &request, sizeof request, sizeof request);
}

void AhciPortIssue(HBA_PORT_VARS* v, u32 slots)
{
    bool previousQueued = false;
    for (u32 rest = slots; rest; rest &= rest - 1) {
        const u32 s = (u32)__builtin_ctz(rest);
        const bool last = (rest & (rest - 1)) == 0;
        const u32 sact = AtomicRead32(PortReg(v, PX_SACT));
        const bool queued = sact >> s & 1;
        if (!sact && previousQueued)
            OutputToLog(0, "PANIC @104.20 (%d, 0x%08X)", s, slots);
        previousQueued = queued;
        AtomicWrite32(PortReg(v, PX_CMD),
                      (AtomicRead32(PortReg(v, PX_CMD)) & ~PX_CMD_CCS_MASK) | s << PX_CMD_CCS_SHIFT);
        if (!queued) {
            const u32 old = AtomicOr32(Word(AHCI_ISSUE_BASE, v), 1u << s);
            RecordIssue(v, old, 1u << s);
            SendAsyncProcessActivate3(v->iAsyncIndex);
            return;
        }
        if (last) {
            const u32 old = AtomicOr32(Word(AHCI_ISSUE_BASE, v), slots);
            RecordIssue(v, old, slots);
            if (old == 0)
                SendAsyncProcessActivate3(v->iAsyncIndex);
            AtomicAnd32(PortReg(v, PX_CI), ~slots);
            return;
        }
    }
}

void AhciCompletePorts(AHCI_HBA* hba, u32 mask)
{
    while (mask) {
        const u32 p = 31 - (u32)__builtin_clz(mask);
        if (p >= hba->nr_ports)
            return;
        mask &= ~(1u << p);
        HBA_PORT_VARS* v = &hba->vars[p];
        const u32 flags = AtomicXchg32(Word(AHCI_EVENT_FLAGS_BASE, v), 0);
        if (AtomicRead32(HbaReg(v, AHCI_GHC)) & AHCI_GHC_AE) {
            AhciPortComplete(v, flags);
            continue;
        }
        if (v->curr_state != AHCI_PORT_IDLE)
            OutputToLog(0, "PANIC@104.17 (%d, %d)", p, v->curr_state);
        if (flags & PX_IS_PRCS) {
            SpinLockAcquire(&v->state_lock, MON_LOCK_SITE("&vars->state_lock"));
            SpinLockAcquire(&hba->lock, MON_LOCK_SITE("&hba->lock"));
            hba->nr_portsc_mask &= ~(1u << p);
            SpinLockRelease(&hba->lock, MON_LOCK_SITE("&hba->lock"));
            SpinLockRelease(&v->state_lock, MON_LOCK_SITE("&vars->state_lock"));
        }
    }
}

void AhciPortComplete(HBA_PORT_VARS* v, u32 flags)
{
    AHCI_HBA* hba = get_hba(v->hba_no);
    SpinLockAcquire(&v->state_lock, MON_LOCK_SITE("&vars->state_lock"));
    SpinLockAcquire(&hba->lock, MON_LOCK_SITE("&get_hba(vars->hba_no)->lock"));
    u32 remaining = 0;
    const u32 state = v->curr_state;
    if (state == AHCI_PORT_RUNNING && (AtomicRead32(PortReg(v, PX_CMD)) & PX_CMD_FRE)) {
        if (flags & PX_IS_SDBS) {
            const u32 tags = AtomicXchg32(Word(AHCI_DONE_TAGS_BASE, v), 0);
            AtomicAnd32(PortReg(v, PX_SACT), ~tags);
        }
        const bool error = flags & PX_IS_TFES;
        if (AtomicRead32(Word(AHCI_DONE_SLOTS_BASE, v))) {
            const u32 done = AtomicXchg32(Word(AHCI_DONE_SLOTS_BASE, v), 0);
            if (!error)
                remaining = AtomicAnd32(PortReg(v, PX_CI), ~done) & ~done;
        }
        // The failing command's FIS arrived all the same: its bits stay with
        // TFES, as a driver that waits for them expects.
        if (error)
            v->curr_state = AHCI_PORT_ERROR;
        if (flags)
            AhciPortRaiseIrq(v, flags);
    } else if (state == AHCI_PORT_RUNNING) {
        AhciPortIdle(v);
    } else if (state == AHCI_PORT_ERROR) {
        // A command that ends after the failing one, queued beside it: the
        // guest's recovery stops the port, which drops what is left.
        OutputToLog(0, "[SATA%d:%d] late event 0x%X in the error state ignored", v->hba_no, v->port_no, flags);
        flags &= ~PX_IS_PRCS;
    } else if (state != AHCI_PORT_RESET && state != AHCI_PORT_DETECTING && state != AHCI_PORT_IDLE) {
        const u32 cmd = AtomicRead32(PortReg(v, PX_CMD));
        SpinLockRelease(&hba->lock, MON_LOCK_SITE("&get_hba(vars->hba_no)->lock"));
        SpinLockRelease(&v->state_lock, MON_LOCK_SITE("&vars->state_lock"));
        MON_ABORT("PANIC@104.9 (%d, 0x%X, 0x%X, %u)", v->port_no, flags, cmd, state);
    }
    if (flags & PX_IS_PRCS) {
        remaining = 0;
        if (hba->nr_portse_mask >> v->port_no & 1)
            Detach(v);
    }
    SpinLockRelease(&hba->lock, MON_LOCK_SITE("&get_hba(vars->hba_no)->lock"));
    SpinLockRelease(&v->state_lock, MON_LOCK_SITE("&vars->state_lock"));
    if (remaining)
        AhciPortIssue(v, remaining);
}

void AhciPortAttach(HBA_PORT_VARS* v)
{
    AHCI_HBA* hba = get_hba(v->hba_no);
    SpinLockAcquire(&v->state_lock, MON_LOCK_SITE("&vars->state_lock"));
    SpinLockAcquire(&hba->lock, MON_LOCK_SITE("&hba->lock"));
    if (hba->nr_portse_mask >> v->port_no & 1) {
        v->iAsyncIndex = AsyncDevGetIndex(ASYNC_DEV_TYPE_SATA, (u16)(v->hba_no * AHCI_MAX_PORTS + v->port_no));
        if (v->iAsyncIndex < 0)
            MON_ABORT("PANIC@104.13");
        hba->nr_portsc_mask |= 1u << v->port_no;
        AtomicOr32(PortReg(v, PX_IS), PX_IS_PCS);
        AhciPortConnect(v);
    }
    SpinLockRelease(&hba->lock, MON_LOCK_SITE("&hba->lock"));
    SpinLockRelease(&v->state_lock, MON_LOCK_SITE("&vars->state_lock"));
}

void AhciPortStop(HBA_PORT_VARS* v)
{
    SpinLockAcquire(&v->state_lock, MON_LOCK_SITE("&vars->state_lock"));
    AhciPortIdle(v);
    SpinLockRelease(&v->state_lock, MON_LOCK_SITE("&vars->state_lock"));
    AhciPortStats& s = g_Ahci.Stats[v->port_no];
    u64 tsc;
    const u64 now = GetSystemTime(&tsc), virt = VirtTimeAdvance();
    OutputToLog(0, "[port:%d] sdt=%llu, gdt=%llu req=0x%08X last=0x%08X SACT=0x%08X", v->port_no,
                Milliseconds(now, s.uSystemTime), Milliseconds(virt, s.uVirtTime), s.uCumulativeMask, s.uLastMask,
                AtomicRead32(PortReg(v, PX_SACT)));
    s.uLastMask = 0;
    const u32 issued = AtomicRead32(Word(AHCI_ISSUE_BASE, v));
    if (issued || AtomicRead32(Word(AHCI_IN_PROGRESS_BASE, v))) {
        OutputToLog(0, "[SATA%d:%d] port stop req=0x%08x st:%llu gt:%llu", v->hba_no, v->port_no, issued, now / 1000,
                    virt / 1000);
        AhciPortSyncRequest(v, AHCI_SYNC_STOP);
    }
    AtomicWrite32(Word(AHCI_ISSUE_BASE, v), 0);
    // What the host finished before it stopped belongs to commands the
    // guest no longer waits for.
    AtomicWrite32(Word(AHCI_DONE_TAGS_BASE, v), 0);
    AtomicWrite32(Word(AHCI_DONE_SLOTS_BASE, v), 0);
    AtomicWrite32(PortReg(v, PX_CI), 0);
    AtomicWrite32(PortReg(v, PX_SACT), 0);
    AtomicAnd32(PortReg(v, PX_CMD), ~(PX_CMD_CCS_MASK | PX_CMD_CR));
}

} // namespace Mon
