// The UHCI controller at 00:1d.0: its 32 ports answered from the register
// file the host's worker shares, the write rules, the interrupt line, the
// frame clock while the worker does not move FRNUM, and the requests that
// make the worker act.
#include "Emulation/Usb/Usb.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/TimeAdvance.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"

// Emulates a USB 1.1 host controller whose registers lie in memory shared with the host's worker.
// Port accesses arrive through the claims that UhcCmd places at the BAR, are applied under the
// lock, and end, once it is free, either in TellHost, which posts an activity and syncs with the
// worker, or in the lighter NotifyReady. The worker answers by changing the registers and setting
// uhc_irq, from which UhcOnHostInterrupt raises the line; UpdateIrq lowers it when the guest has
// acknowledged. UhcInit must come first, since it sets the pointer to the shared registers.
#define MON_SOURCE_FILE "Emulation\\Usb\\Uhci"

namespace Mon {

namespace {

#define UHC_LOCK_SITE MON_LOCK_SITE("&uhc->lock")

u32 g_bAbortOnAliveReset;
// Holds the log level from before a global reset, during which the level is raised to 4;
// CommandWrite puts it back when the guest ends the reset.
i32 g_iSavedLogLevel;

constexpr u8 ALL = IOPORT_SIZES_ALL;
constexpr u8 W12 = IOPORT_SIZE_1 | IOPORT_SIZE_2;

// Claims are given as offsets from the BAR; the base is supplied when UhcCmd relocates them.
constexpr IoPortClaim Reg(u32 offset, u32 count, u8 writeSizes, IoPortHandler read, IoPortHandler write)
{
    return {.uFirst = (u16)offset, .uCount = (u16)count, .uReadSizes = ALL, .uWriteSizes = writeSizes,
            .pfnRead = read, .pfnWrite = write};
}
constexpr IoPortClaim Reg(u32 offset, u8 writeSizes) { return Reg(offset, 1, writeSizes, UhcRegRead, UhcRegWrite); }
constexpr IoPortClaim Gap(u32 offset, u32 count) { return Reg(offset, count, ALL, UhcUnalignedRead, UhcUnalignedWrite); }

// Each register answers at its first port only; a wider access there is the
// register alone, and the ports inside or between registers hold nothing.
const IoPortClaim UHC_CLAIMS[] = {
    Reg(UHC_USBCMD, W12),  Gap(0x01, 1), Reg(UHC_USBSTS, W12), Gap(0x03, 1),
    Reg(UHC_USBINTR, W12), Gap(0x05, 1), Reg(UHC_FRNUM, W12),  Gap(0x07, 1),
    Reg(UHC_FLBASEADD, ALL), Gap(0x09, 3), Reg(UHC_SOFMOD, IOPORT_SIZE_1), Gap(0x0D, 3),
    Reg(UHC_PORTSC0, W12), Gap(0x11, 1), Reg(UHC_PORTSC1, W12), Gap(0x13, 5),
    Reg(UHC_LOOPDATA, IOPORT_SIZE_1), Gap(0x19, 7),
};

u8* Regs() { return g_Uhc.pIoRegs->uhc_regs; }
volatile u16* Reg16(u32 offset) { return reinterpret_cast<volatile u16*>(Regs() + offset); }
volatile u32* Reg32(u32 offset) { return reinterpret_cast<volatile u32*>(Regs() + offset); }
u16 Get16(u32 offset) { return *Reg16(offset); }
void Set16(u32 offset, u16 v) { *Reg16(offset) = v; }

void Lock() { SpinLockAcquire(&g_Uhc.lock, UHC_LOCK_SITE); }
void Unlock() { SpinLockRelease(&g_Uhc.lock, UHC_LOCK_SITE); }

void CheckLocked(const char* routine)
{
    // A lock value above 0 means that nobody holds it. The check is skipped while spin locks are
    // not active.
    if (SpinLocksActive() && SpinLockValue(&g_Uhc.lock) > 0)
        MON_ABORT("%s without lock", routine);
}

// True from the moment RS is set, even if HCH is not yet clear, and until HCH is set after RS goes
// away. Only HCH set together with RS clear counts as stopped.
bool Running() { return !(Get16(UHC_USBSTS) & UHC_STS_HCH) || (Get16(UHC_USBCMD) & UHC_CMD_RS); }

const char* RegName(u32 offset)
{
    switch (offset) {
    case UHC_USBCMD: return "USBCMD";
    case UHC_USBSTS: return "USBSTA";
    case UHC_USBINTR: return "USBINTR";
    case UHC_FRNUM: return "FRNUM";
    case UHC_FLBASEADD: return "FLBASEADD";
    case UHC_SOFMOD: return "SOFTMOD";
    case UHC_PORTSC0: return "PORTSC[0]";
    case UHC_PORTSC1: return "PORTSC[1]";
    case UHC_LOOPDATA: return "LOOPDATA";
    default: return "";
    }
}

// The bit names the traces and the dump print, per register kind.
struct BitNames {
    u32 uCount;
    u16 Masks[9];
    const char* Names[9];
};
constexpr BitNames CMD_NAMES = {9, {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100},
                                {"RS ", "HCRESET ", "GRRESET ", "EGSM ", "FGR ", "SWDBG ", "CF ", "MAXP ", "LBTM "}};
constexpr BitNames STS_NAMES = {6, {0x1, 0x2, 0x4, 0x8, 0x10, 0x20},
                                {"INT ", "INTERR ", "RSM_DET ", "HSERR ", "HCPERR ", "HCH "}};
constexpr BitNames INTR_NAMES = {4, {0x1, 0x2, 0x4, 0x8}, {"TO_CRC ", "RSM ", "IOC ", "SP "}};
// The mask 0x30 covers two bits, so its name appears if either of them is set.
constexpr BitNames PORT_NAMES = {9, {0x1, 0x2, 0x4, 0x8, 0x30, 0x100, 0x400, 0x800, 0x1000},
                                 {"CSTA ", "CSTA_CH ", "PORT_EN ", "PORT_EN_CH ", "LSTA ", "LS ", "OVCA ", "OVCI ",
                                  "SUSPEND "}};

// The value's names, "" for a clear bit.
struct Named {
    const char* n[9];
    Named(const BitNames& names, u32 v)
    {
        // All nine slots are filled, with an empty string where no bit or no name exists, since
        // the format strings print them without a check.
        for (u32 i = 0; i < 9; i++)
            n[i] = i < names.uCount && (v & names.Masks[i]) ? names.Names[i] : "";
    }
};

const BitNames* NamesOf(u32 offset)
{
    switch (offset) {
    case UHC_USBCMD: return &CMD_NAMES;
    case UHC_USBSTS: return &STS_NAMES;
    case UHC_USBINTR: return &INTR_NAMES;
    case UHC_PORTSC0:
    case UHC_PORTSC1: return &PORT_NAMES;
    default: return nullptr;
    }
}

void TraceRead(u32 offset, u32 v)
{
    const char* name = RegName(offset);
    const BitNames* names = NamesOf(offset);
    if (!names) {
        if (offset == UHC_FRNUM)
            OutputToLog(0, "[UHC] Read from 0x%02x (%s) : 0x%hx", offset, name, (u16)v);
        else
            OutputToLog(0, "[UHC] Read from 0x%02x (%s) : 0x%x", offset, name, v);
        return;
    }
    const Named b(*names, v);
    if (names->uCount == 9)
        OutputToLog(0, "[UHC] Read from 0x%02x (%s) : 0x%hx (%s%s%s%s%s%s%s%s%s)", offset, name, (u16)v, b.n[0],
                    b.n[1], b.n[2], b.n[3], b.n[4], b.n[5], b.n[6], b.n[7], b.n[8]);
    else if (names->uCount == 6)
        OutputToLog(0, "[UHC] Read from 0x%02x (%s) : 0x%hx (%s%s%s%s%s%s)", offset, name, (u16)v, b.n[0], b.n[1],
                    b.n[2], b.n[3], b.n[4], b.n[5]);
    else
        OutputToLog(0, "[UHC] Read from 0x%02x (%s) : 0x%hx (%s%s%s%s)", offset, name, (u16)v, b.n[0], b.n[1], b.n[2],
                    b.n[3]);
}

void TraceWrite(u32 offset, u32 v, u32 old, bool ignored)
{
    const char* name = RegName(offset);
    const BitNames* names = NamesOf(offset);
    // Only FRNUM and FLBASEADD writes can be ignored, so only their formats print the tail.
    const char* tail = ignored ? ", ignored" : "";
    if (!names) {
        if (offset == UHC_FRNUM)
            OutputToLog(0, "[UHC] Write to 0x%02x (%s) : 0x%hx, old: 0x%hx%s", offset, name, (u16)v, (u16)old, tail);
        else if (offset == UHC_FLBASEADD)
            OutputToLog(0, "[UHC] Write to 0x%02x (%s) : 0x%x, old: 0x%x%s", offset, name, v, old, tail);
        else
            OutputToLog(0, "[UHC] Write to 0x%02x (%s) : 0x%x", offset, name, v);
        return;
    }
    const Named b(*names, v), o(*names, old);
    if (names->uCount == 9)
        OutputToLog(0, "[UHC] Write to 0x%02x (%s) : 0x%hx (%s%s%s%s%s%s%s%s%s), old: 0x%hx (%s%s%s%s%s%s%s%s%s)",
                    offset, name, (u16)v, b.n[0], b.n[1], b.n[2], b.n[3], b.n[4], b.n[5], b.n[6], b.n[7], b.n[8],
                    (u16)old, o.n[0], o.n[1], o.n[2], o.n[3], o.n[4], o.n[5], o.n[6], o.n[7], o.n[8]);
    else if (names->uCount == 6)
        OutputToLog(0, "[UHC] Write to 0x%02x (%s) : 0x%hx (%s%s%s%s%s%s), old: 0x%hx (%s%s%s%s%s%s)", offset, name,
                    (u16)v, b.n[0], b.n[1], b.n[2], b.n[3], b.n[4], b.n[5], (u16)old, o.n[0], o.n[1], o.n[2], o.n[3],
                    o.n[4], o.n[5]);
    else
        OutputToLog(0, "[UHC] Write to 0x%02x (%s) : 0x%hx (%s%s%s%s), old: 0x%hx (%s%s%s%s)", offset, name, (u16)v,
                    b.n[0], b.n[1], b.n[2], b.n[3], (u16)old, o.n[0], o.n[1], o.n[2], o.n[3]);
}

// The ready notification after a guest access: the first one wakes the
// worker.
void NotifyReady()
{
    if (!UsbTakeReady())
        return;
    if (g_Uhc.iLogLevel >= 4)
        OutputToLog(0, "[UHC] USB_READY");
    UsbSetActivity(USB_ACTIVITY_UHC);
}

// A change the worker must take before the guest goes on.
void TellHost(u32 activity)
{
    // Each caller releases the lock first. The activity is posted before UsbSync so that the sync
    // covers it.
    if (UsbTakeReady() && g_Uhc.iLogLevel >= 4)
        OutputToLog(0, "[UHC] USB_READY");
    UsbSetActivity(activity);
    UsbSync();
}

// Only lowers the line; raising is left to UhcOnHostInterrupt. HSERR and HCPERR hold it whatever
// USBINTR says, while the other bits need their enable. With status 0x01 and enable 0x04 the line
// stays, and once the guest clears the 0x01 it drops.
void UpdateIrq()
{
    CheckLocked("UhcUpdateIRQ");
    const u16 sts = Get16(UHC_USBSTS), intr = Get16(UHC_USBINTR);
    const bool hold = ((sts & UHC_STS_INT) && (intr & (UHC_INTR_IOC | UHC_INTR_SP))) ||
                      ((sts & UHC_STS_INTERR) && (intr & UHC_INTR_TO_CRC)) ||
                      ((sts & UHC_STS_RSM_DET) && (intr & UHC_INTR_RSM)) ||
                      (sts & (UHC_STS_HSERR | UHC_STS_HCPERR));
    if (g_Uhc.iLogLevel >= 4) {
        const Named s(STS_NAMES, sts), i(INTR_NAMES, intr);
        OutputToLog(0, "[UHC] Update IRQ %s : STA=0x%hx (%s%s%s%s%s%s) INTR=0x%hx (%s%s%s%s)", hold ? "(keep)" : "(clear)",
                    sts, s.n[0], s.n[1], s.n[2], s.n[3], s.n[4], s.n[5], intr, i.n[0], i.n[1], i.n[2], i.n[3]);
    }
    if (!hold)
        PicLowerIrq(&g_Uhc.Int);
}

// FRNUM as the guest reads it. Halted, it follows virtual time in whole
// milliseconds; running, the worker moves it, and a frame number that stays
// put too long forces a frame pass.
u16 FrameNumber(u64 now)
{
    // The caller holds the lock, but it is dropped and taken again when a frame pass is forced, so
    // register values read before the call may be stale after it.
    UhcState& u = g_Uhc;
    if (Get16(UHC_USBSTS) & UHC_STS_HCH) {
        if (!u.uTime64) {
            u.uTime64 = now;
        } else {
            const u64 old = u.uTime64;
            u.uTime64 = now;
            // Dividing each time first keeps fractions of a millisecond: 1900 to 2100 gives 2 - 1
            // = 1 frame, though only 200 microseconds passed. A clock that went backwards adds
            // nothing, and 0x7FF wraps to 0.
            const i64 d = (i64)(now / 1000) - (i64)(old / 1000);
            if (d > 0)
                Set16(UHC_FRNUM, (u16)((Get16(UHC_FRNUM) + d) & 0x7FF));
            u.uFrnumStallStart = 0;
        }
    } else {
        // Clearing the stamp makes the next halted read start a new count instead of adding the
        // time spent running.
        u.uTime64 = 0;
        // A zero timeout turns the stall check off. With the default of 3000, a number unchanged
        // since 10000 forces a pass at the first read after 13000.
        if (!u.uFrnumStallTimeout || Get16(UHC_FRNUM) != u.uLastFrnum) {
            u.uFrnumStallStart = now;
        } else if (!u.uFrnumStallStart) {
            u.uFrnumStallStart = now;
        } else if (now > u.uFrnumStallStart + u.uFrnumStallTimeout) {
            if (u.iLogLevel >= 3)
                OutputToLog(0, "[UHC] Force FRNUM update ");
            PerfCountInc(g_PerfCounters.pUhcFrnumForced);
            Unlock();
            TellHost(USB_ACTIVITY_UHC | USB_ACTIVITY_FRAME);
            Lock();
            u.uFrnumStallStart = now;
        }
    }
    // Read again here because the forced pass may have moved it.
    const u16 frnum = Get16(UHC_FRNUM);
    u.uLastFrnum = frnum;
    return frnum;
}

// Returns the activity to post with API_USB_SYNC.
u32 CommandWrite(u16 v)
{
    // Runs under the lock. The result is never 0, so each command write makes UhcRegWrite call
    // TellHost after unlocking.
    UhcState& u = g_Uhc;
    const u16 old = Get16(UHC_USBCMD);
    if (v & (UHC_CMD_HCRESET | UHC_CMD_GRESET)) {
        if (u.iLogLevel >= 0)
            OutputToLog(0, "[UHC] Reset starting (%s%s)", (v & UHC_CMD_HCRESET) ? "HCRESET " : "",
                        (v & UHC_CMD_GRESET) ? "GRRESET " : "");
        if (Running()) {
            OutputToLog(0, "[UHC] DMA still running (reset), dumping state:");
            // The dump only tries to take the lock, so calling it while holding the lock does not
            // hang.
            UhcDumpState();
            if (g_bAbortOnAliveReset)
                MON_ABORT("UHC reset in alive state");
        }
    } else if (u.iLogLevel >= 0) {
        const bool halted = Get16(UHC_USBSTS) & UHC_STS_HCH;
        if ((v & UHC_CMD_RS) && halted)
            OutputToLog(0, "[UHC] DMA Starting");
        if (!(v & UHC_CMD_RS) && !halted)
            OutputToLog(0, "[UHC] DMA Stopping");
    }
    volatile u32* worker = &u.pIoRegs->worker;
    // The worker flag marks a global reset as outstanding. If it is still set when the guest ends
    // the reset, it was not taken in time, and that is logged as a timeout. The log level is 4 in
    // between.
    if (!(old & UHC_CMD_GRESET) && (v & UHC_CMD_GRESET)) {
        AtomicOr32(worker, USB_WORKER_UHC_RESET);
        g_iSavedLogLevel = u.iLogLevel;
        u.iLogLevel = 4;
    } else if ((old & UHC_CMD_GRESET) && !(v & UHC_CMD_GRESET)) {
        if ((AtomicAnd32(worker, ~USB_WORKER_UHC_RESET) & USB_WORKER_UHC_RESET) && u.iLogLevel >= 0)
            OutputToLog(0, "[UHC] Global reset timeout");
        u.iLogLevel = g_iSavedLogLevel;
    }
    // Stored with any reset bit still in it, so the worker finds the bit in the shared register
    // when TellHost runs.
    Set16(UHC_USBCMD, v);
    return USB_ACTIVITY_UHC | ((v & UHC_CMD_RS) ? USB_ACTIVITY_FRAME : 0);
}

u32 PortWrite(u32 offset, u16 v)
{
    const u16 p = Get16(offset);
    // The guest controls 0x1244, clears 0x080A by writing 1 and leaves the rest. From 0x0083 a
    // written 0x0006 gives 0x0087 and then 0x0085: the port is enabled and its connect change is
    // gone.
    const u16 n = (u16)(((p & 0xEDBB) | (v & 0x1244)) & ~(v & 0x080A));
    Set16(offset, n);
    // A frame pass is asked for only if the port is enabled, out of reset, and the controller is
    // set to run.
    const bool frame = (n & UHC_PORT_EN) && !(n & UHC_PORT_RESET) && (Get16(UHC_USBCMD) & UHC_CMD_RS);
    return USB_ACTIVITY_UHC | (frame ? USB_ACTIVITY_FRAME : 0);
}

u32 UhcCmd(PCIDevice_t* dev, u32 what, u32 value);
u32 UhcGetBarSize(PCIDevice_t*, u32 bar) { return bar == 4 ? UHC_PORTS : 0; }

const PciDeviceOps UHC_OPS = {.ResourceChanged = UhcCmd, .GetBarSize = UhcGetBarSize};

u32 UhcCmd(PCIDevice_t* dev, u32 what, u32 value)
{
    UhcState& u = g_Uhc;
    if (what != PCI_EVENT_IO) {
        if (u.iLogLevel >= 4)
            OutputToLog(0, "[UHC] Unsupported PCI command: (0x%x, 0x%x)", what, value);
        return 0;
    }
    bool tell = false;
    Lock();
    // The low two bits are flags and port numbers have 16 bits: a BAR of 0xC041 gives the base
    // 0xC040.
    const u32 bar = PciConfRead(dev, PCI_BAR0 + 16, 4) & ~3u & 0xFFFF;
    // The claims are removed at the old base before they are placed at the new one, so a moved BAR
    // leaves no ports behind.
    pci_relocate_ports(USB_OWNER, 0, &u.BasePort, 0, UHC_CLAIMS, MON_ARRAY_SIZE(UHC_CLAIMS));
    if (value && bar) {
        if (u.iLogLevel >= 0)
            OutputToLog(0, "[UHC] Map IO space: 0x%x", bar);
        pci_relocate_ports(USB_OWNER, 1, &u.BasePort, bar, UHC_CLAIMS, MON_ARRAY_SIZE(UHC_CLAIMS));
    } else {
        if (u.iLogLevel >= 0)
            OutputToLog(0, "[UHC] Unmap IO space by %s%s", bar ? "" : "ADDR ", value ? "" : "CMD ");
        if (Running()) {
            OutputToLog(0, "[UHC] DMA still running (unmap), dumping state:");
            UhcDumpState();
            if (u.iLogLevel >= 0)
                OutputToLog(0, "[UHC] Reset starting (UNMAP)");
            // Once its ports are gone the guest can no longer stop a running controller, so a
            // reset is written on its behalf. The worker is told after Unlock.
            Set16(UHC_USBCMD, Get16(UHC_USBCMD) | UHC_CMD_HCRESET);
            tell = true;
            if (g_bAbortOnAliveReset)
                MON_ABORT("UHC unmap in alive state");
        }
        // A base of 0 marks the device as unmapped, which UhcOnHostInterrupt checks before
        // raising.
        u.BasePort = 0;
        PicLowerIrq(&u.Int);
    }
    Unlock();
    if (tell)
        TellHost(USB_ACTIVITY_UHC);
    return 0;
}

// Leaves the controller halted, with both ports unconnected and no interrupt enabled. The caller
// holds the lock. FLBASEADD keeps its value, and the worker is not told.
void ResetLocked()
{
    CheckLocked("UhcReset");
    Set16(UHC_USBCMD, 0);
    Set16(UHC_USBSTS, UHC_STS_HCH);
    Set16(UHC_USBINTR, 0);
    Set16(UHC_FRNUM, 0);
    Regs()[UHC_SOFMOD] = 0x40;
    Set16(UHC_PORTSC0, 0x0080);
    Set16(UHC_PORTSC1, 0x0080);
    Regs()[UHC_LOOPDATA] = 0;
}

// A register as it stands, without the frame clock's update.
u32 StoredValue(u32 offset)
{
    // Serves the trace of the old value, where FrameNumber would move the clock and could drop the
    // lock.
    switch (offset) {
    case UHC_FLBASEADD: return *Reg32(offset);
    case UHC_SOFMOD:
    case UHC_LOOPDATA: return Regs()[offset];
    default: return Get16(offset);
    }
}

// The register an access of size bytes at offset reads: the register alone,
// zero-extended.
u32 ReadRegister(u32 offset, u32 size, u64 now)
{
    // A narrow read of FLBASEADD gives its low part: 0x12345000 read as 2 bytes is 0x5000. A
    // 4-byte read of a 16-bit register has zeros in the upper half.
    switch (offset) {
    case UHC_FRNUM: return FrameNumber(now);
    case UHC_FLBASEADD: return *Reg32(offset) & (size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu);
    case UHC_SOFMOD:
    case UHC_LOOPDATA: return Regs()[offset];
    default: return Get16(offset) & (size == 1 ? 0xFFu : 0xFFFFu);
    }
}

} // namespace

void UhcInit()
{
    UhcState& u = g_Uhc;
    SpinLockInit(&u.lock, MON_LOCK_SITE("MonState.Emulate.Usb.lock"));
    DevIrqInitSource(&u.Int, 0, "uhci");
    PCIDevice_t* dev = PCIeDeviceOn(&UHC_OPS, UHC_BDF, 3, &u.Int);
    if (!dev) {
        OutputToLog(0, "[UHC] Initialization failed. Unable to register PCI device");
        MON_ABORT("PANIC@129.1");
    }
    u.pDev = dev;
    pci_enable_irq_affinity(dev, ASYNC_DEV_TYPE_USB, 0, 1, nullptr, nullptr);
    PciConfSet(dev, PCI_VENDOR_ID, 0x8086, 2);
    PciConfSet(dev, PCI_DEVICE_ID, 0x2658, 2);
    PciConfSet(dev, PCI_COMMAND, 0, 2);
    PciConfSet(dev, PCI_STATUS, 0x0280, 2);
    PciConfSet(dev, PCI_REVISION, 0x02, 1);
    PciConfSet(dev, PCI_REVISION + 1, 0x0C0300, 3);
    PciConfSet(dev, 0x0E, 0x80, 1);
    PciConfSet(dev, PCI_BAR0 + 16, 1, 4);
    PciConfSet(dev, 0x60, 0x10, 1);
    PciConfSet(dev, 0xC0, 0x2000, 2);
    PciConfSet(dev, 0xC4, 0, 1);
    // Needed before ResetLocked, which writes through this pointer.
    u.pIoRegs = UsbArea();
    Lock();
    ResetLocked();
    Unlock();
    u.BasePort = 0;
    u.uTime64 = 0;
    u.uFrnumStallStart = 0;
    g_bAbortOnAliveReset = SystemFlagGetU32("devices.usb.uhc.abort", 0);
    if (g_bAbortOnAliveReset)
        OutputToLog(0, "[UHC] Abort on unmap/reset in alive state");
    // The setting is in milliseconds and the clock in microseconds, so the default 3 becomes 3000;
    // 0 turns the check off.
    u.uFrnumStallTimeout = (u64)SystemFlagGetU32("devices.usb.uhc.frnum_stall_timeout", 3) * 1000;
}

void UhcReset()
{
    Lock();
    ResetLocked();
    // Without this the next halted read would add time from before the reset to the cleared FRNUM.
    g_Uhc.uTime64 = 0;
    Unlock();
}

IoPortStatus UhcRegRead(u16 port, u32 size, u64 count, void* data, void* context)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    // Virtual time is advanced before the lock is taken, and the worker is notified after it is
    // released.
    const u64 now = VirtTimeAdvance();
    Lock();
    const u32 offset = (u32)(port - g_Uhc.BasePort) & (UHC_PORTS - 1);
    const u32 v = ReadRegister(offset, size, now);
    if (g_Uhc.iLogLevel >= 4)
        TraceRead(offset, v);
    Unlock();
    __builtin_memcpy(data, &v, size);
    NotifyReady();
    return IOPORT_DONE;
}

IoPortStatus UhcRegWrite(u16 port, u32 size, u64 count, void* data, void* context)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    u32 v = 0;
    __builtin_memcpy(&v, data, size);
    Lock();
    UhcState& u = g_Uhc;
    const u32 offset = (u32)(port - u.BasePort) & (UHC_PORTS - 1);
    // Sampled before the switch, so the trace and the two guarded registers use the same answer.
    const bool running = Running();
    if (u.iLogLevel >= 4)
        TraceWrite(offset, v, StoredValue(offset), running && (offset == UHC_FRNUM || offset == UHC_FLBASEADD));
    u32 sync = 0;
    switch (offset) {
    case UHC_USBCMD: sync = CommandWrite((u16)v); break;
    case UHC_USBSTS:
        // Writing 1 clears a bit, except HCH, which the guest cannot clear: 0x21 with a written
        // 0xFFFF becomes 0x20.
        Set16(offset, (u16)(Get16(offset) & ~(v & 0xFFDF)));
        UpdateIrq();
        break;
    case UHC_USBINTR:
        Set16(offset, (u16)(v & 0xF));
        UpdateIrq();
        break;
    case UHC_FRNUM:
        // The worker moves FRNUM while the controller runs, so a guest write is dropped then, as
        // is one to FLBASEADD below.
        if (!running)
            Set16(offset, (u16)(v & 0x7FF));
        break;
    case UHC_FLBASEADD:
        if (!running)
            *Reg32(offset) = (size == 4 ? v : v & (size == 2 ? 0xFFFFu : 0xFFu)) & 0xFFFFF000u;
        break;
    case UHC_SOFMOD:
    case UHC_LOOPDATA: Regs()[offset] = (u8)v; break;
    case UHC_PORTSC0:
    case UHC_PORTSC1: sync = PortWrite(offset, (u16)v); break;
    default: break;
    }
    Unlock();
    // Command and port writes must reach the worker before the guest goes on; the other registers
    // need only the ready notification.
    if (sync)
        TellHost(sync);
    else
        NotifyReady();
    return IOPORT_DONE;
}

// Reached for the ports between registers: returns zeros, and neither changes a register nor wakes
// the worker.
IoPortStatus UhcUnalignedRead(u16 port, u32 size, u64 count, void* data, void* context)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    const u32 offset = (u32)(port - g_Uhc.BasePort) & (UHC_PORTS - 1);
    OutputToLog(0, "[UHC] Unsupported (unaligned) Read from 0x%02x (%s)", offset, RegName(offset));
    __builtin_memset(data, 0, size);
    return IOPORT_DONE;
}

IoPortStatus UhcUnalignedWrite(u16 port, u32 size, u64 count, void* data, void* context)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    const u32 offset = (u32)(port - g_Uhc.BasePort) & (UHC_PORTS - 1);
    OutputToLog(0, "[UHC] Unsupported (unaligned) Write to 0x%02x (%s)", offset, RegName(offset));
    return IOPORT_DONE;
}

void UhcOnHostInterrupt()
{
    UhcState& u = g_Uhc;
    if (!u.pIoRegs)
        return;
    SpinLockAcquire(&u.lock, UHC_LOCK_SITE);
    const u16 sts = Get16(UHC_USBSTS);
    // Either error stops the controller: clearing RS and setting HCH together make Running()
    // false. HSERR is also recorded as bit 0x100 of the PCI status, on top of the bits already
    // there.
    if (sts & (UHC_STS_HSERR | UHC_STS_HCPERR)) {
        if (sts & UHC_STS_HSERR) {
            PCIDevice_t* dev = PciFindDevice(UHC_BDF);
            if (!dev) {
                OutputToLog(0, "UHC setInt: Unable to get device");
                MON_ABORT("PANIC@129.3");
            }
            PciConfSet(dev, PCI_STATUS, PciConfRead(dev, PCI_STATUS, 2) | 0x100, 2);
        }
        if (u.iLogLevel >= 0)
            OutputToLog(0, "[UHC] DMA Stopped by BM error");
        Set16(UHC_USBCMD, Get16(UHC_USBCMD) & ~UHC_CMD_RS);
        Set16(UHC_USBSTS, Get16(UHC_USBSTS) | UHC_STS_HCH);
    }
    // The exchange claims the request, and the loop looks again for one posted meanwhile. The mask
    // 0x1F leaves out HCH, so a halted controller with no event raises nothing.
    while (AtomicRead32(&u.pIoRegs->uhc_irq)) {
        if (!AtomicXchg32(&u.pIoRegs->uhc_irq, 0))
            continue;
        if (!u.BasePort) {
            OutputToLog(0, "[UHC] Interrupt from REriz on unmapped dev");
        } else if (Get16(UHC_USBSTS) & 0x1F) {
            PerfCountInc(PerfVcpu(0).pUhcIrq);
            PicRaiseIrq(&u.Int);
            if (u.iLogLevel >= 4) {
                const Named b(STS_NAMES, Get16(UHC_USBSTS));
                OutputToLog(0, "[UHC] Raise IRQ: 0x%hx (%s%s%s%s%s%s)", Get16(UHC_USBSTS), b.n[0], b.n[1], b.n[2],
                            b.n[3], b.n[4], b.n[5]);
            }
        }
    }
    SpinLockRelease(&u.lock, UHC_LOCK_SITE);
}

void UhcAfterResume(u32 savedVersion)
{
    UhcState& u = g_Uhc;
    u.pIoRegs = UsbArea();
    // Keeps READY and drops the other worker flags, so nothing asked for before the save is still
    // outstanding.
    AtomicAnd32(&u.pIoRegs->worker, USB_WORKER_READY);
    Lock();
    for (u32 i = 0; i < USB_UHC_PORTS; i++) {
        const u32 offset = UHC_PORTSC0 + 2 * i;
        AtomicWrite32(&u.pIoRegs->port[i], 0);
        u16 p = Get16(offset);
        const u16 was = p;
        // The devices are shown as unplugged through the change bits: 0x0085 becomes 0x0086 and
        // then 0x008A.
        if (p & UHC_PORT_CSTA)
            p = (u16)((p & ~UHC_PORT_CSTA) | UHC_PORT_CSTA_CH);
        if (p & UHC_PORT_EN)
            p = (u16)((p & ~UHC_PORT_EN) | UHC_PORT_EN_CH);
        // If the bus was in global suspend, the change acts as a wake-up: RESUME on the port, FGR
        // in the command register, and RSM_DET if its interrupt is enabled.
        if (p != was && (Get16(UHC_USBCMD) & UHC_CMD_EGSM)) {
            p |= UHC_PORT_RESUME;
            Set16(UHC_USBCMD, Get16(UHC_USBCMD) | UHC_CMD_FGR);
            if (Get16(UHC_USBINTR) & UHC_INTR_RSM)
                Set16(UHC_USBSTS, Get16(UHC_USBSTS) | UHC_STS_RSM_DET);
        }
        Set16(offset, p);
    }
    // A state saved before version 0x30041 gets one interrupt of its own unless a request is
    // already pending. INT is set because UhcOnHostInterrupt raises nothing without a status bit.
    if (savedVersion < 0x30041 && !AtomicRead32(&u.pIoRegs->uhc_irq)) {
        AtomicWrite32(&u.pIoRegs->uhc_irq, 1);
        Set16(UHC_USBSTS, Get16(UHC_USBSTS) | UHC_STS_INT);
    }
    Unlock();
    UhcOnHostInterrupt();
}

void UhcDumpState()
{
    UhcState& u = g_Uhc;
    if (!u.pIoRegs)
        return;
    // CommandWrite and UhcCmd call this with the lock held, so a plain acquire would wait for
    // itself. If the lock cannot be had, the dump goes on and says that it is dirty.
    const bool taken = !SpinLocksActive() || SpinLockTryTake(&u.lock);
    OutputToLog(0, "usb.uhc.locked = %s", taken ? "no" : "yes (dirty dump)");
    OutputToLog(0, "usb.uhc.base = 0x%x", u.BasePort);
    OutputToLog(0, "usb.uhc.timestamp = %llu", u.uTime64);
    OutputToLog(0, "usb.uhc.irq = %s", AtomicRead32(&u.pIoRegs->uhc_irq) ? "true" : "false");
    const u16 c = Get16(UHC_USBCMD), s = Get16(UHC_USBSTS), n = Get16(UHC_USBINTR);
    const Named bc(CMD_NAMES, c), bs(STS_NAMES, s), bn(INTR_NAMES, n);
    OutputToLog(0, "usb.uhc.USBCMD = 0x%hx (%s%s%s%s%s%s%s%s%s)", c, bc.n[0], bc.n[1], bc.n[2], bc.n[3], bc.n[4],
                bc.n[5], bc.n[6], bc.n[7], bc.n[8]);
    OutputToLog(0, "usb.uhc.USBSTA = 0x%hx (%s%s%s%s%s%s)", s, bs.n[0], bs.n[1], bs.n[2], bs.n[3], bs.n[4], bs.n[5]);
    OutputToLog(0, "usb.uhc.USBINTR = 0x%hx (%s%s%s%s)", n, bn.n[0], bn.n[1], bn.n[2], bn.n[3]);
    OutputToLog(0, "usb.uhc.FRNUM = 0x%hx", Get16(UHC_FRNUM));
    OutputToLog(0, "usb.uhc.FLBASEADD = 0x%x", *Reg32(UHC_FLBASEADD));
    OutputToLog(0, "usb.uhc.SOFTMOD = 0x%x", Regs()[UHC_SOFMOD]);
    for (u32 i = 0; i < USB_UHC_PORTS; i++) {
        const u16 p = Get16(UHC_PORTSC0 + 2 * i);
        const Named b(PORT_NAMES, p);
        OutputToLog(0, "usb.uhc.PORTSC[%u] = 0x%hx (%s%s%s%s%s%s%s%s%s)", i, p, b.n[0], b.n[1], b.n[2], b.n[3], b.n[4],
                    b.n[5], b.n[6], b.n[7], b.n[8]);
    }
    // Releases only a lock taken above; with spin locks inactive, taken is true although nothing
    // was acquired.
    if (taken && SpinLocksActive())
        SpinLockReleaseAlways(&u.lock, UHC_LOCK_SITE);
}

} // namespace Mon
