// The AHCI register file's write side effects, the HBA reset, the port
// steps (spin-up, start, idle, connect), the ports' interrupts and the
// function's power states.
#include "Emulation/Mainboard/ahci/Ahci.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorOpenState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Std/Runtime.h"

// Carries out what a guest register write causes beyond storing the value, and drives ports,
// interrupts and power states from it. Writes enter through AhciHbaRegWrite and AhciPortRegWrite
// with the value already shifted into its byte lanes. Spin-up leaves a port idle, a start makes an
// idle port running, and only a running port hands command slots on through AhciPortIssue. A
// port's cause passes from PX_IS to AHCI_IS and then, if enabled, to Deliver; during a wake-up
// from D3 delivery waits for AhciWakeTimer. The HBA lock keeps cause checks and interrupt clearing
// from interleaving.
#define MON_SOURCE_FILE "Emulation\\Mainboard\\ahci\\hba"

namespace Mon {

namespace {

// Lies 4 bytes into the capability that Ahci.cpp places at PM_CAP (0x70); the two must move
// together.
constexpr u32 PM_CSR = 0x74;
// One second, during which AhciPortRaiseIrq records causes but delivers nothing.
constexpr u32 WAKE_DELAY_USEC = 1000000;
constexpr u16 MSI_CONTROL_ENABLE = 0x1;
// This mask and CMD_KEPT are exact complements, so each PX_CMD bit comes either from the guest's
// write or from the old value.
constexpr u32 CMD_FROM_GUEST = 0xFFFC001B;
constexpr u32 CMD_KEPT = 0x0003FFE4;
constexpr u32 CMD_BUSY_BITS = PX_CMD_ST | PX_CMD_FRE | PX_CMD_FR | PX_CMD_CR;
constexpr u32 CMD_HEADER_BYTES = 32;
constexpr u32 H2D_FIS_BYTES = 20;

u32 Read(volatile u32* r) { return AtomicRead32(r); }
void Write(volatile u32* r, u32 v) { AtomicWrite32(r, v); }
// A write of the lanes in mask: the other bytes keep their value.
u32 Merge(u32 old, u32 value, u32 lanes) { return (old & ~lanes) | (value & lanes); }

// Delivers a port's interrupt: its MSI vector, or the INTx line.
void Deliver(AHCI_HBA* hba, u32 port)
{
    PCIDevice_t* dev = hba->pPci;
    // Bits 4 to 6 of the MSI control word are Multiple Message Enable, which decides how ports are
    // spread over vectors.
    if (dev && (dev->msi.ctrl_reg & MSI_CONTROL_ENABLE))
        pci_send_msi(dev, AhciMsiVector((dev->msi.ctrl_reg >> 4) & 7, port));
    else
        PicRaiseIrq(&hba->irq);
}

// Reads the command back from guest memory for the log alone. The data must not be zero, since
// counting leading zeros of 0 is undefined; with several bits set the highest slot is shown.
void LogIssuedFis(HBA_PORT_VARS* v, u32 data)
{
    const u32 slot = 31 - (u32)__builtin_clz(data);
    const u64 list = (u64)Read(PortReg(v, PX_CLBU)) << 32 | Read(PortReg(v, PX_CLB));
    u8 header[CMD_HEADER_BYTES];
    // Headers are 32 bytes each, so slot 3 starts 96 bytes into the list.
    PhyMemRead(list + CMD_HEADER_BYTES * slot, sizeof header, header);
    u32 low, high;
    memcpy(&low, header + 8, 4);
    memcpy(&high, header + 12, 4);
    u8 f[H2D_FIS_BYTES];
    // Bytes 8 to 15 of the header hold the command table address. The low 7 bits are masked off,
    // as the table is 128-byte aligned, and the FIS is at its start.
    PhyMemRead((u64)high << 32 | (low & ~0x7Fu), sizeof f, f);
    OutputToLog(0,
                "[port:%d]H2D FIS at command slot:(0x%08X)\n\ttype    = 0x%02X flags=0x%02X    control=0x%02X\n"
                "\tcommand = 0x%02X feat=0x%02X     ex_feat=0x%02X\n\tlbal    = 0x%02X lbam=0x%02X     lbah=0x%02X\n"
                "\tex_lbal = 0x%02X ex_lbam=0x%02X  ex_lbah=0x%02X\n\tnsect   = 0x%02X ex_nsect=0x%02X device=0x%02X",
                v->port_no, 1u << slot, f[0], f[1], f[15], f[2], f[3], f[11], f[4], f[5], f[6], f[8], f[9], f[10],
                f[12], f[13], f[7]);
}

// The command list or FIS area moved while the engine may use it.
void AreaMoved(HBA_PORT_VARS* v, bool fisArea)
{
    // Only logs: the caller has already stored the new address.
    const u32 cmd = Read(PortReg(v, PX_CMD));
    if (!(cmd & CMD_BUSY_BITS))
        return;
    if (fisArea)
        OutputToLog(0, "PANIC@104.33 (0x%X)", cmd);
    else
        OutputToLog(0, "PANIC@104.31 (0x%X)", cmd);
}

void CmdWrite(HBA_PORT_VARS* v, u32 value, u32 lanes)
{
    volatile u32* reg = PortReg(v, PX_CMD);
    const u32 old = Read(reg);
    // Status bits such as FR and CR fall in CMD_KEPT, so a guest write cannot set or clear them
    // directly.
    u32 now = (Merge(old, value, lanes) & CMD_FROM_GUEST) | (old & CMD_KEPT);
    // Outside AHCI mode the value is stored but starts nothing, and the port is held idle.
    if (!(Read(HbaReg(v, AHCI_GHC)) & AHCI_GHC_AE)) {
        Write(reg, now);
        AhciPortIdle(v);
        return;
    }
    // The override is done at once: BSY and DRQ go, and CLO reads 0 again
    // as it does once the HBA cleared them.
    if (now & PX_CMD_CLO) {
        AtomicAnd32(PortReg(v, PX_TFD), ~(PX_TFD_BSY | PX_TFD_DRQ));
        now &= ~PX_CMD_CLO;
    }
    // FR reports the receive engine as running as soon as FRE is set, and as stopped as soon as it
    // is cleared.
    if ((now ^ old) & PX_CMD_FRE)
        now = (now & PX_CMD_FRE) ? now | PX_CMD_FR : now & ~PX_CMD_FR;
    // Stored before the steps below because AhciPortSpinUp and AhciPortStart read PX_CMD again.
    Write(reg, now);
    // Spin-up goes first so that one write setting both SUD and ST works: spin-up ends idle, which
    // the start requires. Both act on a 0 to 1 change only, so rewriting a set bit does nothing.
    if ((now & ~old) & PX_CMD_SUD)
        AhciPortSpinUp(v);
    if ((now & ~old) & PX_CMD_ST) {
        // A start is skipped while the port is not idle or the task file shows BSY or DRQ; the ST
        // bit stays stored all the same.
        if (v->curr_state == AHCI_PORT_IDLE && !(Read(PortReg(v, PX_TFD)) & (PX_TFD_BSY | PX_TFD_DRQ)))
            AhciPortStart(v);
    } else if ((old & ~now) & PX_CMD_ST) {
        AhciPortStop(v);
    }
}

void IsWrite(HBA_PORT_VARS* v, u32 clear)
{
    volatile u32* is = PortReg(v, PX_IS);
    const u32 hba = v->hba_no, port = v->port_no;
    // With finished tags waiting, the clear collects them instead: done tags 0x6 turn a PX_SACT of
    // 0xE into 0x8. The SDBS bit then stays set, and a later clear that finds no tags removes it.
    if ((clear & PX_IS_SDBS) && AtomicRead32(AhciPortWord(AHCI_DONE_TAGS_BASE, hba, port))) {
        const u32 tags = AtomicXchg32(AhciPortWord(AHCI_DONE_TAGS_BASE, hba, port), 0);
        AtomicAnd32(PortReg(v, PX_SACT), ~tags);
        clear &= ~PX_IS_SDBS;
    }
    // Stays set while finished slots are still recorded, so the guest cannot acknowledge
    // completions it has not been given yet.
    if ((clear & PX_IS_DHRS) && AtomicRead32(AhciPortWord(AHCI_DONE_SLOTS_BASE, hba, port)))
        clear &= ~PX_IS_DHRS;
    AtomicAnd32(is, ~clear);
}

void IeWrite(HBA_PORT_VARS* v, u32 value)
{
    volatile u32* ie = PortReg(v, PX_IE);
    const u32 old = Read(ie);
    // Just the newly enabled completion causes matter; other changes to the register need no lock.
    const u32 enabled = value & ~old & (PX_IS_DHRS | PX_IS_SDBS);
    if (!enabled) {
        Write(ie, value);
        return;
    }
    AHCI_HBA* hba = get_hba(v->hba_no);
    SpinLockAcquire(&hba->lock, MON_LOCK_SITE("&get_hba(vars->hba_no)->lock"));
    Write(ie, value);
    // A completion that came in while its cause was masked is already in PX_IS. Raising it here
    // keeps the guest from waiting for an interrupt that would otherwise not come.
    if (const u32 pending = Read(PortReg(v, PX_IS)) & (PX_IS_DHRS | PX_IS_SDBS))
        AhciPortRaiseIrq(v, pending);
    SpinLockRelease(&hba->lock, MON_LOCK_SITE("&get_hba(vars->hba_no)->lock"));
}

void SctlWrite(HBA_PORT_VARS* v, u32 value)
{
    volatile u32* sctl = PortReg(v, PX_SCTL);
    // Only the low 12 bits can be written.
    const u32 now = (Read(sctl) & ~0xFFFu) | (value & 0xFFF);
    Write(sctl, now);
    // The device detection field acts on an idle port alone: 4 keeps it idle, and 1 spins it up
    // again if SUD is set.
    if (v->curr_state != AHCI_PORT_IDLE)
        return;
    const u32 det = now & 0xF;
    if (det == 4)
        AhciPortIdle(v);
    else if (det == 1 && (Read(PortReg(v, PX_CMD)) & PX_CMD_SUD))
        AhciPortSpinUp(v);
}

void CiWrite(HBA_PORT_VARS* v, u32 bits)
{
    if (!bits)
        return;
    switch (v->curr_state) {
    case AHCI_PORT_RUNNING:
        // Only the step from an empty PX_CI calls AhciPortIssue; bits written while others are
        // outstanding just join the register.
        if (AtomicOr32(PortReg(v, PX_CI), bits) == 0)
            AhciPortIssue(v, bits);
        return;
    // Commands are dropped in the error state and do not appear in PX_CI.
    case AHCI_PORT_ERROR:
        return;
    default:
        LogIssuedFis(v, bits);
        OutputToLog(0, "PANIC@104.25 (%d, 0x%X, 0x%X, %u)", v->port_no, bits, Read(PortReg(v, PX_CMD)),
                    v->curr_state);
        return;
    }
}

} // namespace

// Needs pRegs and nr_ports set. Called for a guest write of GHC.HR, for the machine reset and at
// start-up.
void AhciHbaReset(AHCI_HBA* hba)
{
    u8* regs = hba->pRegs;
    u32 cap = AHCI_CAP_VALUE;
    if (DeviceConfigU32(MonState.DeviceConfig, DEVCFG_AHCI_NCQ)) {
        OutputToLog(0, "[AHCI] Enable Command Queue Acceleration");
        cap |= AHCI_CAP_NCQ;
    }
    Write(AhciReg(regs, AHCI_CAP), cap);
    // Leaves AHCI mode and interrupts disabled until the guest turns them on.
    Write(AhciReg(regs, AHCI_GHC), 0);
    Write(AhciReg(regs, AHCI_IS), 0);
    Write(AhciReg(regs, AHCI_PI), 0x3F);
    Write(AhciReg(regs, AHCI_VS), 0x00010100);
    // The reset takes back an interrupt the HBA held.
    PicLowerIrq(&hba->irq);
    OutputToLog(0, "[SATA%d] controller reset", hba->uHbaNo);
    const u32 hotPlug = DeviceConfigU32(MonState.DeviceConfig, DEVCFG_AHCI_HOT_PLUG) ? PX_CMD_HPCP : 0;
    for (u32 p = 0; p < hba->nr_ports; p++) {
        HBA_PORT_VARS* v = &hba->vars[p];
        // The stop must come before PX_CMD is overwritten, because ST is what tells that the port
        // was running.
        if (Read(PortReg(v, PX_CMD)) & PX_CMD_ST)
            AhciPortStop(v);
        Write(PortReg(v, PX_CMD), hotPlug);
        Write(PortReg(v, PX_SIG), 0xFFFFFFFF);
        // A start is taken from the idle state only, so after a reset the port has to pass through
        // idle, as spin-up does, before ST has an effect.
        v->curr_state = AHCI_PORT_RESET;
    }
}

void AhciHbaRegWrite(AHCI_HBA* hba, u32 offset, u32 data, u32 lanes)
{
    volatile u32* reg = AhciReg(hba->pRegs, offset);
    switch (offset) {
    case AHCI_GHC: {
        // A reset takes precedence: the other bits of the same write are dropped, and GHC reads 0
        // afterwards.
        if (data & lanes & AHCI_GHC_HR) {
            AhciHbaReset(hba);
            return;
        }
        const u32 old = Read(reg), now = Merge(old, data, lanes);
        Write(reg, now);
        // Only a change of AE has further effects; an IE change is simply stored and consulted
        // when the next interrupt is raised.
        if (!((old ^ now) & AHCI_GHC_AE))
            return;
        if (now & AHCI_GHC_AE) {
            OutputToLog(0, "Enable AHCI mode");
            // Ports without SUD set just become idle here; the others also restart at the host.
            for (u32 p = 0; p < hba->nr_ports; p++)
                AhciPortSpinUp(&hba->vars[p]);
        } else {
            OutputToLog(0, "Disable AHCI mode");
        }
        return;
    }
    case AHCI_IS: {
        SpinLockAcquire(&hba->lock, MON_LOCK_SITE("&hba->lock"));
        u32 clear = data & lanes;
        // A port whose enabled causes are still pending keeps its bit: writing 0x3 while port 1
        // has one clears bit 0 alone.
        if (Read(AhciReg(hba->pRegs, AHCI_GHC)) & AHCI_GHC_IE)
            for (u32 p = 0; p < AHCI_MAX_PORTS; p++)
                if ((clear >> p & 1) && (Read(PortReg(&hba->vars[p], PX_IS)) & Read(PortReg(&hba->vars[p], PX_IE))))
                    clear &= ~(1u << p);
        const u32 now = Read(reg) & ~clear;
        Write(reg, now);
        // The line is shared by all ports, so it drops only when no port is left pending.
        if (!now)
            PicLowerIrq(&hba->irq);
        SpinLockRelease(&hba->lock, MON_LOCK_SITE("&hba->lock"));
        return;
    }
    default:
        Write(reg, Merge(Read(reg), data, lanes));
        return;
    }
}

void AhciPortRegWrite(AHCI_HBA* hba, u32 offset, u32 data, u32 lanes)
{
    // Offset 0x238 is 0x138 past the port area at 0x100; with 0x80 bytes per port that is port 2,
    // register 0x38.
    const u32 port = (offset - AHCI_PORTS_OFFSET) / AHCI_PORT_BYTES;
    if (port >= AHCI_MAX_PORTS)
        return;
    HBA_PORT_VARS* v = &hba->vars[port];
    const u32 r = (offset - AHCI_PORTS_OFFSET) % AHCI_PORT_BYTES;
    volatile u32* reg = PortReg(v, r);
    // For plain registers. Those where a 1 clears or sets a bit use data & lanes instead, because
    // the merged value would act on old bits in lanes the guest did not write.
    const u32 merged = Merge(Read(reg), data, lanes);
    switch (r) {
    case PX_CLB:
        // The command list is 1 KB aligned and the FIS area 256-byte aligned, so the low address
        // bits read back as 0.
        Write(reg, merged & 0xFFFFFC00);
        AreaMoved(v, false);
        return;
    case PX_CLBU:
        Write(reg, merged);
        AreaMoved(v, false);
        return;
    case PX_FB:
        Write(reg, merged & 0xFFFFFF00);
        AreaMoved(v, true);
        return;
    case PX_FBU:
        Write(reg, merged);
        AreaMoved(v, true);
        return;
    case PX_IS:
        IsWrite(v, data & lanes);
        return;
    case PX_IE:
        IeWrite(v, merged);
        return;
    case PX_CMD:
        CmdWrite(v, data, lanes);
        return;
    case PX_SIG:
    case PX_SNTF:
        Write(reg, merged);
        return;
    case PX_SCTL:
        SctlWrite(v, merged);
        return;
    case PX_SERR: {
        const u32 clear = data & lanes;
        AtomicAnd32(reg, ~clear);
        // PCS and PRCS mirror error register bits, so they go away when their source is cleared
        // here.
        u32 is = 0;
        if (clear & PX_SERR_DIAG_X)
            is |= PX_IS_PCS;
        if (clear & PX_SERR_DIAG_N)
            is |= PX_IS_PRCS;
        if (is)
            AtomicAnd32(PortReg(v, PX_IS), ~is);
        return;
    }
    case PX_SACT:
        // The guest can only add tags; they go when IsWrite collects finished ones or when the
        // port spins up.
        AtomicOr32(reg, data & lanes);
        return;
    case PX_CI:
        CiWrite(v, data & lanes);
        return;
    default:
        // Status, task file and the offsets without a register.
        return;
    }
}

void AhciPortIdle(HBA_PORT_VARS* v)
{
    v->curr_state = AHCI_PORT_IDLE;
    // Leftover finished slots would keep IsWrite from clearing DHRS.
    AtomicWrite32(AhciPortWord(AHCI_DONE_SLOTS_BASE, v->hba_no, v->port_no), 0);
}

void AhciPortStart(HBA_PORT_VARS* v)
{
    v->curr_state = AHCI_PORT_RUNNING;
    AtomicOr32(PortReg(v, PX_CMD), PX_CMD_CR);
    // Without a device the port falls back to idle, and CiWrite then logs commands instead of
    // issuing them.
    if ((Read(PortReg(v, PX_SSTS)) & PX_SSTS_DET_MASK) != PX_SSTS_DET_PRESENT)
        AhciPortIdle(v);
}

// Passes through the detecting state but ends idle in every case. Without SUD only the task file
// and the host-shared words are reset.
void AhciPortSpinUp(HBA_PORT_VARS* v)
{
    AHCI_HBA* hba = get_hba(v->hba_no);
    v->curr_state = AHCI_PORT_DETECTING;
    Write(PortReg(v, PX_TFD), 0x7F);
    if (Read(PortReg(v, PX_CMD)) & PX_CMD_SUD) {
        if (v->port_no >= hba->nr_ports) {
            Write(PortReg(v, PX_TFD), 0xFF);
            Write(PortReg(v, PX_SSTS), 0);
            OutputToLog(0, "PANIC@104.12 (%d, %d)", v->port_no, hba->nr_ports);
        } else {
            // If ST is set, the host is told to stop before PX_SACT is cleared and the port
            // started afresh.
            if (Read(PortReg(v, PX_CMD)) & PX_CMD_ST)
                AhciPortSyncRequest(v, AHCI_SYNC_STOP);
            Write(PortReg(v, PX_SSTS), 0);
            Write(PortReg(v, PX_SACT), 0);
            // Replaces the 0x7F above, whose DRQ bit would block a start in CmdWrite; 0x40 has
            // neither BSY nor DRQ.
            Write(PortReg(v, PX_TFD), 0x40);
            AhciPortSyncRequest(v, AHCI_SYNC_START);
        }
    }
    AtomicWrite32(AhciPortWord(AHCI_ISSUE_BASE, v->hba_no, v->port_no), 0);
    AtomicWrite32(AhciPortWord(AHCI_EVENT_FLAGS_BASE, v->hba_no, v->port_no), 0);
    // The completion mask is shared by all ports of the HBA, so only this port's bit is removed,
    // atomically.
    AtomicAnd32(reinterpret_cast<volatile u32*>(AhciAsync() + AhciCompletionMaskOffset(v->hba_no)),
                ~(1u << v->port_no));
    AhciPortIdle(v);
}

void AhciPortConnect(HBA_PORT_VARS* v)
{
    v->curr_state = AHCI_PORT_CONNECTING;
    Write(PortReg(v, PX_TFD), 0xFF);
    Write(PortReg(v, PX_SSTS), (Read(PortReg(v, PX_SSTS)) & ~PX_SSTS_DET_MASK) | PX_SSTS_DET_PRESENT);
    // Set together with PCS: the guest clears the interrupt cause by clearing this bit in PX_SERR.
    AtomicOr32(PortReg(v, PX_SERR), PX_SERR_DIAG_X);
    if (Read(PortReg(v, PX_IE)) & PX_IS_PCS)
        AhciPortRaiseIrq(v, PX_IS_PCS);
    AhciPortIdle(v);
}

void AhciPortRaiseIrq(HBA_PORT_VARS* v, u32 bits)
{
    // Recorded even when masked, so that IeWrite can raise it once the guest enables the cause.
    AtomicOr32(PortReg(v, PX_IS), bits);
    if (!(Read(PortReg(v, PX_IE)) & bits))
        return;
    AtomicOr32(HbaReg(v, AHCI_IS), 1u << v->port_no);
    if (!(Read(HbaReg(v, AHCI_GHC)) & AHCI_GHC_IE))
        return;
    AHCI_HBA* hba = get_hba(v->hba_no);
    // PX_IS and AHCI_IS are already set, so AhciWakeTimer finds the port and delivers when the
    // delay ends.
    if (AtomicRead32(&hba->uWakePending))
        return;
    Deliver(hba, v->port_no);
}

u32 AhciMsiVector(u32 mme, u32 port)
{
    // Marks a port that has no vector in its row; such a port falls back to vector 0, as do an mme
    // or port out of range.
    static constexpr u8 NONE = 0xFF;
    static constexpr u8 VECTORS[3][7] = {
        {0, 1, 1, 1, 1, 1, 0},
        {0, 1, 6, 7, NONE, NONE, 0},
        {0, 1, 2, 3, 4, 5, 0},
    };
    if (mme == 0)
        return 0;
    if (mme > 4) {
        OutputToLog(0, "Udefined mme 0x%x!", mme);
        return 0;
    }
    if (port > 6) {
        OutputToLog(0, "Can't count MSI offset for specified port %u", port);
        return 0;
    }
    // An mme of 1 takes row 0, 2 takes row 1, and 3 and 4 share row 2.
    const u8 vector = VECTORS[mme >= 3 ? 2 : mme - 1][port];
    if (vector == NONE) {
        OutputToLog(0, "Port number undefined for mme2: %u", port);
        return 0;
    }
    return vector;
}

void AhciPmStateChanged(AHCI_HBA* hba)
{
    if (!hba->pPci)
        return;
    const u32 state = PciConfRead(hba->pPci, PM_CSR, 2) & 3;
    if (state == 3) {
        // Going back to D3 cancels a wake-up in progress; the exchange makes sure the timer is
        // stopped only if one was pending.
        if (AtomicXchg32(&hba->uWakePending, 0))
            RTimerStop(&hba->WakeTimer);
        hba->uLastPowerState = 3;
    } else if (state == 0) {
        // The delay starts once per wake-up, even if the guest writes D0 repeatedly. States 1 and
        // 2 leave uLastPowerState alone, so going 3, 1, 0 still counts as leaving D3.
        if (hba->uLastPowerState == 3 && AtomicXchg32(&hba->uWakePending, 1) == 0)
            RTimerStart(&hba->WakeTimer, WAKE_DELAY_USEC);
        hba->uLastPowerState = 0;
    }
}

void AhciWakeTimer(u64 argument)
{
    AHCI_HBA* hba = reinterpret_cast<AHCI_HBA*>((uptr)argument);
    // Cleared before the scan, so a cause raised from here on is delivered directly instead of
    // being held back.
    if (AtomicXchg32(&hba->uWakePending, 0))
        RTimerStop(&hba->WakeTimer);
    SpinLockAcquire(&hba->lock, MON_LOCK_SITE("&hba->lock"));
    // Catches up on what was held: each port with a recorded cause gets its interrupt delivered.
    if (Read(AhciReg(hba->pRegs, AHCI_IS)))
        for (u32 p = 0; p < AHCI_MAX_PORTS; p++)
            if (Read(PortReg(&hba->vars[p], PX_IS)))
                Deliver(hba, p);
    SpinLockRelease(&hba->lock, MON_LOCK_SITE("&hba->lock"));
}

} // namespace Mon
