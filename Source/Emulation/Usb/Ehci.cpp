// The EHCI controller at 00:1d.7: a 1 KB window whose page is the register
// image the host's worker shares. Reads see the image directly unless they
// are to trap; writes trap into the rules below, which keep the interrupt
// line, the frame index on request, and port enable, reset, suspend and
// hand-over, and tell the worker what changed.
#include "Emulation/Usb/Usb.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DeviceEvents.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mmio.h"
#include "Std/Runtime.h"

// Emulates a USB 2.0 host controller on top of a register image that lies in memory shared with
// the host's worker. A guest write is decoded under the lock, changes the image, and leaves notify
// flags that AfterAccess posts to the worker once the lock is free. The worker reports back
// through ehc_irq, which EhcOnHostInterrupt turns into a raised line if an enabled status bit is
// set. EhcInit must run first, since it fetches the shared area that the register helpers go
// through; EhcAfterResume fetches it again.
#define MON_SOURCE_FILE "Emulation\\Usb\\Ehci"

namespace Mon {

EhcState g_Ehc;

namespace {

#define EHC_LOCK_SITE MON_LOCK_SITE("&ehc->lock")

constexpr u32 EHC_RANGE_TYPE = 22;
constexpr u16 EHC_HANDLER_KEY = 0x1E;
// This page index and ehc_regs must name the same memory: the guest's untrapped reads go through
// the page, the monitor's own accesses through the pointer.
constexpr u32 EHC_IMAGE_PAGE = (USB_AREA_OFFSET + 0x1000) / PAGE_SIZE;

u8* Image() { return g_Ehc.pUsbArea->ehc_regs; }
// Volatile because the worker shares this memory. Outside a reset, USBCMD and USBSTS are changed
// with atomic operations, so that neither side loses the other's bits.
volatile u32* Reg(u32 offset) { return reinterpret_cast<volatile u32*>(Image() + offset); }
u32 Get(u32 offset) { return *Reg(offset); }
void Set(u32 offset, u32 v) { *Reg(offset) = v; }

void Lock() { SpinLockAcquire(&g_Ehc.lock, EHC_LOCK_SITE); }
void Unlock() { SpinLockRelease(&g_Ehc.lock, EHC_LOCK_SITE); }

void TakeIrqRequest() { AtomicXchg32(&g_Ehc.pUsbArea->ehc_irq, 0); }

// Lowers the line only when no status bit is both pending and enabled. With status 0x05 and enable
// 0x04 the AND gives 0x04 and the line stays; once the guest clears 0x04 it gives 0 and the line
// drops.
void LowerIfQuiet()
{
    if (!(Get(EHC_USBSTS) & Get(EHC_USBINTR) & 0x3F))
        PicLowerIrq(&g_Ehc.Int);
}

// The host page behind the window: the image's page of ASYNC_MEMORY.
u64 EhcRegsHostPage(PhyMemRange*, u32 index, u64, u32)
{
    if (index != 0)
        return PHY_NO_HOST_PAGE;
    return g_MonBufPtrs.uAsyncPhyPages[EHC_IMAGE_PAGE];
}

MmioClaim WindowClaim()
{
    // Without EHC_EMULATE_READ the guest reads the image page directly and EhcMmioRead is not
    // entered, so a read then has no side effects. Writes trap in both cases.
    const bool reads = g_Ehc.uFlags & EHC_EMULATE_READ;
    return {.uBase = 0, .uSize = PAGE_SIZE, .uReadSizes = MMIO_SIZES_ANY, .uWriteSizes = MMIO_SIZES_ANY,
            .uKey = EHC_HANDLER_KEY, .pfnRead = EhcMmioRead, .pfnWrite = EhcMmioWrite, .pContext = &g_Ehc,
            .uFlags = (u8)(reads ? 0 : MMIO_READS_MEMORY)};
}

u32 EhcCmd(PCIDevice_t* dev, u32 what, u32 value)
{
    EhcState& e = g_Ehc;
    if (what != PCI_EVENT_MEMORY) {
        if (LogLevelOn(1))
            OutputToLog(0, "[EhcCmd] type:%08x state:%08x not supported", what, value);
        return 0;
    }
    Lock();
    // The low four BAR bits are flags: a BAR of 0xF0804008 gives the base 0xF0804000. A zero base
    // counts as unmapped even when decoding is on.
    const u32 bar = PciConfRead(dev, PCI_BAR0, 4) & ~0xFu;
    const u64 page = bar & ~(u64)(PAGE_SIZE - 1);
    u64 mapped = e.IoRegsBaseAddress & ~(u64)(PAGE_SIZE - 1);
    pci_relocate_mmio(USB_EHC_OWNER, value && bar, &mapped, page, WindowClaim(), EHC_RANGE_TYPE, &e.PageInfo,
                      EhcRegsHostPage);
    e.IoRegsBaseAddress = mapped ? bar : 0;
    // With the window gone the guest cannot reach USBSTS to acknowledge anything, so the pending
    // request is dropped and the line lowered here.
    if (!e.IoRegsBaseAddress) {
        TakeIrqRequest();
        PicLowerIrq(&e.Int);
    }
    Unlock();
    return 0;
}

u32 EhcGetBarSize(PCIDevice_t*, u32 bar) { return bar == 0 ? EHC_WINDOW : 0; }

const PciDeviceOps EHC_OPS = {.ResourceChanged = EhcCmd, .GetBarSize = EhcGetBarSize};

// The caller must hold the lock. The worker learns of the reset through the flag set last, but
// waking the worker is left to the caller.
void ResetLocked(bool keepConnections)
{
    if (SpinLocksActive() && SpinLockValue(&g_Ehc.lock) > 0)
        MON_ABORT("%s without lock", "EhcReset");
    OutputToLog(0, "EHC controller reset");
    u32 ports[USB_EHC_PORTS];
    for (u32 i = 0; i < USB_EHC_PORTS; i++)
        ports[i] = Get(EHC_PORTSC + 4 * i);
    memset(Image(), 0, EHC_WINDOW);
    Image()[0] = 0x20;
    Image()[2] = 0x00;
    Image()[3] = 0x01;
    Set(0x04, USB_EHC_PORTS);
    Set(EHC_USBCMD, 0x00080000);
    Set(EHC_USBSTS, EHC_STS_HALT);
    Set(EHC_FRINDEX, 1);
    Set(EHC_CONFIGFLAG, 1);
    for (u32 i = 0; i < USB_EHC_PORTS; i++) {
        // A device that stays attached is shown as connected with a fresh connect change, so the
        // guest's driver finds it again. The port itself comes back disabled.
        const bool connected = keepConnections && (ports[i] & EHC_PORT_CONNECT);
        Set(EHC_PORTSC + 4 * i, EHC_PORT_POWER | (connected ? EHC_PORT_CONNECT | EHC_PORT_CSC : 0));
    }
    TakeIrqRequest();
    PicLowerIrq(&g_Ehc.Int);
    AtomicOr32(&g_Ehc.pUsbArea->worker, USB_WORKER_EHC_RESET);
}

// The frame index while the monitor keeps it: whole micro-frames of system
// time since the last update; crossing the list's rollover bit sets FLR.
void AdvanceFrameIndex()
{
    EhcState& e = g_Ehc;
    const u32 cmd = Get(EHC_USBCMD);
    // While the periodic schedule is enabled the monitor leaves FRINDEX alone and forgets its time
    // stamp, so that the next count starts afresh.
    if (cmd & EHC_CMD_PSE) {
        e.uTime64 = 0;
        return;
    }
    const u64 now = GetSystemTime(nullptr);
    if (e.uTime64) {
        // Both times are divided before the subtraction, so parts of a micro-frame are not lost
        // between calls: from 1100 to 1300 this is 10 - 8 = 2, where 200 / 125 would give 1.
        const u64 d = now / 125 - e.uTime64 / 125;
        if (d) {
            const u32 old = Get(EHC_FRINDEX);
            const u32 next = (u32)((old + d) & 0x3FFF) | 1;
            Set(EHC_FRINDEX, next);
            // Bits 2 and 3 of USBCMD hold the frame list size. Size 0 gives the mask 0x2000, size
            // 1 gives 0x3000 and size 2 gives 0x3800. With size 0, a step from 0x1FFF to 0x2001
            // flips bit 0x2000 and counts as a rollover.
            const u32 rollover = ~(0x1FFFu >> ((cmd >> 2) & 3)) & 0x3FFF;
            if ((old ^ next) & rollover) {
                AtomicOr32(Reg(EHC_USBSTS), EHC_STS_FLR);
                if (Get(EHC_USBINTR) & EHC_STS_FLR) {
                    TakeIrqRequest();
                    PicRaiseIrq(&e.Int);
                }
            }
        }
    }
    e.uTime64 = now;
}

// The USBCMD write; returns the worker flags to notify and whether a
// schedule started.
u32 CommandWrite(u32 v, bool* started)
{
    if (v & EHC_CMD_RESET) {
        ResetLocked(true);
        return USB_WORKER_READY;
    }
    u32 notify = 0;
    const u32 old = Get(EHC_USBCMD);
    if ((v & EHC_CMD_RUN) && !(old & EHC_CMD_RUN)) {
        AtomicAnd32(Reg(EHC_USBSTS), ~EHC_STS_HALT);
    } else if (!(v & EHC_CMD_RUN) && (old & EHC_CMD_RUN)) {
        AtomicOr32(Reg(EHC_USBSTS), EHC_STS_HALT);
        notify |= USB_WORKER_READY;
    }
    const u32 sts = Get(EHC_USBSTS);
    // The enable and status bits sit at different positions, so each is reduced to a truth value
    // before they are compared.
    if (!(v & EHC_CMD_PSE) != !(sts & EHC_STS_PSS)) {
        if (v & EHC_CMD_PSE)
            AtomicOr32(Reg(EHC_USBSTS), EHC_STS_PSS);
        else
            AtomicAnd32(Reg(EHC_USBSTS), ~EHC_STS_PSS);
    }
    if (!(v & EHC_CMD_ASE) != !(sts & EHC_STS_ASS)) {
        if (v & EHC_CMD_ASE)
            AtomicOr32(Reg(EHC_USBSTS), EHC_STS_ASS);
        else
            AtomicAnd32(Reg(EHC_USBSTS), ~EHC_STS_ASS);
    }
    *started = (v & ~old & (EHC_CMD_RUN | EHC_CMD_PSE | EHC_CMD_ASE)) != 0;
    // The guest controls the bits in 0x00FF0033 and can set IAA but not clear it. An old
    // 0x00080041 with a written 0x00080001 stays 0x00080041, so a pending IAA survives. The loop
    // keeps a change the worker makes at the same time.
    AtomicUpdateLoop(Reg(EHC_USBCMD), [v](u32 o) { return (o & 0xFF00FFCC) | (v & 0x00FF0033) | (v & EHC_CMD_IAA); });
    // With no work in progress the monitor answers IAA itself. The AND returns the old value, so
    // AA is set here only if this call really cleared IAA, and a request the worker answered in
    // between is not answered twice.
    if ((Get(EHC_USBCMD) & EHC_CMD_IAA) && !(AtomicRead32(&g_Ehc.pUsbArea->worker) & USB_WORKER_WIP)) {
        if (AtomicAnd32(Reg(EHC_USBCMD), ~EHC_CMD_IAA) & EHC_CMD_IAA) {
            AtomicOr32(Reg(EHC_USBSTS), EHC_STS_AA);
            if (MonState.Param.iOsType != 0x807 && (Get(EHC_USBINTR) & EHC_STS_AA)) {
                TakeIrqRequest();
                PicRaiseIrq(&g_Ehc.Int);
            }
        }
    }
    return notify;
}

// Runs under the lock and returns the flags for the worker. The guest can clear the enable bit but
// not set it; the end of a reset on a connected port does that. Suspend likewise ends through a
// resume or a reset, not through a written 0.
u32 PortWrite(u32 i, u32 v)
{
    const u32 offset = EHC_PORTSC + 4 * i;
    // The shared request words begin with the UHCI ports, so EHCI port 0 uses word 2.
    volatile u32* request = &g_Ehc.pUsbArea->port[i + 2];
    u32 p = Get(offset);
    u32 notify = 0;
    if ((v & EHC_PORT_OWNER) && !(p & EHC_PORT_OWNER) && (p & EHC_PORT_CONNECT))
        p |= EHC_PORT_OWNER;
    if (!(p & EHC_PORT_OWNER)) {
        if (!(v & EHC_PORT_PE) && (p & EHC_PORT_PE)) {
            p &= ~EHC_PORT_PE;
            // If the same write also starts a reset, the reset request below covers the disable.
            // The port is stored before the request is posted, so the worker finds the new state.
            if (!(v & EHC_PORT_RESET)) {
                Set(offset, p);
                AtomicOr32(request, USB_PORT_RENUM);
                notify |= USB_WORKER_READY;
            }
        }
        if ((v & EHC_PORT_RESET) && !(p & EHC_PORT_RESET)) {
            p &= ~(EHC_PORT_PE | EHC_PORT_SUSPEND);
            Set(offset, p);
            AtomicOr32(request, USB_PORT_RESET);
            notify |= USB_WORKER_READY;
        } else if (!(v & EHC_PORT_RESET) && (p & EHC_PORT_RESET) && (p & EHC_PORT_CONNECT)) {
            p |= EHC_PORT_PE;
        }
        if ((v & EHC_PORT_SUSPEND) && !(p & EHC_PORT_SUSPEND)) {
            p |= EHC_PORT_SUSPEND;
            notify |= USB_WORKER_EHC_SUSPEND_RESUME;
        }
        if ((v & EHC_PORT_RESUME) && !(p & EHC_PORT_RESUME)) {
            notify |= USB_WORKER_EHC_SUSPEND_RESUME;
        } else if (!(v & EHC_PORT_RESUME) && (p & EHC_PORT_RESUME)) {
            p &= ~EHC_PORT_SUSPEND;
            notify |= USB_WORKER_EHC_SUSPEND_RESUME;
        }
    }
    // The change bits in 0x2A are cleared by writing 1, and 0x0070C140 comes from the guest. For
    // example, 0x1007 with a written 0x1107 starts a reset: 0x1003 after the enable is dropped,
    // 0x1001 without the connect change, 0x1101 with RESET. Writing 0x1001 then ends it and gives
    // 0x1005, enabled.
    Set(offset, (p & ~(v & 0x2A) & 0xFF8F3EBF) | (v & 0x0070C140));
    return notify;
}

// The window is taken to begin at its page's start, where the image's page
// lies behind it.
u32 InPage(u64 address) { return (u32)(address & (PAGE_SIZE - 1)); }

// Runs after the lock is released. READY is added whenever the worker's word lacks it, so the
// first access after it was cleared posts an activity, and later ones with nothing to report do
// not.
void AfterAccess(u32 notify, bool started)
{
    UsbSharedArea* area = g_Ehc.pUsbArea;
    if (!(AtomicRead32(&area->worker) & USB_WORKER_READY))
        notify |= USB_WORKER_READY;
    if (notify) {
        AtomicOr32(&area->worker, notify);
        UsbSetActivity(USB_ACTIVITY_EHC);
    }
    // The OR returns the old word, so a sleeping worker gets a frame activity only from the caller
    // that really sets SCHEDULED.
    if (started && (AtomicRead32(&area->worker) & USB_WORKER_SLEEPING) &&
        !(AtomicOr32(&area->worker, USB_WORKER_SCHEDULED) & USB_WORKER_SCHEDULED))
        UsbSetActivity(USB_ACTIVITY_FRAME);
    AtomicWrite32(&area->hlt_count, 0);
}

} // namespace

void EhcInit()
{
    EhcState& e = g_Ehc;
    SpinLockInit(&e.lock, MON_LOCK_SITE("MonState.Emulate.UsbEhc.lock"));
    DevIrqInitSource(&e.Int, 0, "ehci");
    PCIDevice_t* dev = PCIeDeviceOn(&EHC_OPS, EHC_BDF, 4, &e.Int);
    if (!dev) {
        OutputToLog(0, "[EHC] Initialization failed. Unable to register PCI device");
        MON_ABORT("PANIC@129.2");
    }
    e.pDev = dev;
    pci_enable_irq_affinity(dev, ASYNC_DEV_TYPE_USB, 1, 1, nullptr, nullptr);
    Lock();
    PciConfSet(dev, PCI_VENDOR_ID, 0x8086, 2);
    PciConfSet(dev, PCI_DEVICE_ID, 0x265C, 2);
    PciConfSet(dev, PCI_COMMAND, 0, 2);
    PciConfSet(dev, PCI_STATUS, 0x0280, 2);
    PciConfSet(dev, PCI_REVISION, 0x02, 1);
    PciConfSet(dev, PCI_REVISION + 1, 0x0C0320, 3);
    PciConfSet(dev, 0x0D, 0, 1);
    PciConfSet(dev, 0x0E, 0, 1);
    PciConfSet(dev, PCI_BAR0, 0, 4);
    PciConfSet(dev, 0x34, 0, 1);
    PciConfSet(dev, 0x50, 0xC9C25801, 4);
    PciConfSet(dev, 0x54, 0, 2);
    PciConfSet(dev, 0x58, 0x20A0000A, 4);
    PciConfSet(dev, 0x60, 0x1FFF2020, 4);
    PciConfSet(dev, 0x68, 0x01, 4);
    for (u32 off = 0x6C; off < 0x74; off += 4)
        PciConfSet(dev, off, 0, 4);
    PciConfSet(dev, 0x80, 0, 1);
    PciConfSet(dev, 0xFC, 0x1706, 4);
    // Must come before the port loop and ResetLocked, whose register helpers go through this
    // pointer.
    e.pUsbArea = UsbArea();
    for (u32 i = 0; i < USB_EHC_PORTS; i++)
        Set(EHC_PORTSC + 4 * i, 0);
    ResetLocked(false);
    Unlock();
    e.uTime64 = 0;
    e.IoRegsBaseAddress = 0;
    e.uFlags = 0;
    e.pUsbArea->hlt_count_max = SystemFlagGetU32("devices.usb.hlt_count", 1);
    if (SystemFlagGetU32("devices.usb.ehc_emulate_read", 0)) {
        e.uFlags |= EHC_EMULATE_READ;
        // AdvanceFrameIndex is reached only from a trapped read, so this flag is set only along
        // with EHC_EMULATE_READ.
        if (!SystemFlagGetU32("devices.usb.ehc_rollover_timeout", 0))
            e.uFlags |= EHC_EMULATE_FRINDEX;
    }
}

void EhcReset()
{
    Lock();
    ResetLocked(true);
    Unlock();
    AfterAccess(0, false);
}

void EhcMmioRead(u64 address, u32 size, void* data, void* context)
{
    EhcState& e = g_Ehc;
    u8* out = static_cast<u8*>(data);
    const u32 offset = InPage(address);
    // Bytes without a register read as all ones. A 4-byte read at 0x3FE of the 1 KB window takes 2
    // bytes from the image and leaves the upper 2 at 0xFF.
    memset(out, 0xFF, size);
    if (offset >= EHC_WINDOW || !e.pUsbArea)
        return;
    u32 take = size;
    if (offset + size > EHC_WINDOW) {
        OutputToLog(0, "EHC controller catch unreferenced memory READ at offset %u Size %u", offset, size);
        take = EHC_WINDOW - offset;
    }
    Lock();
    if (offset == EHC_FRINDEX && (e.uFlags & EHC_EMULATE_FRINDEX))
        AdvanceFrameIndex();
    memcpy(out, Image() + offset, take);
    Unlock();
    if (UsbTakeReady())
        UsbSetActivity(USB_ACTIVITY_EHC);
    AtomicWrite32(&e.pUsbArea->hlt_count, 0);
}

void EhcMmioWrite(u64 address, u32 size, void* data, void* context)
{
    EhcState& e = g_Ehc;
    const u32 offset = InPage(address);
    if (!e.pUsbArea || offset >= EHC_WINDOW)
        return;
    if (offset + size > EHC_WINDOW) {
        OutputToLog(0, "EHC controller catch unreferenced memory WRITE at offset %u Size %u", offset, size);
        return;
    }
    // The value is the buffer's first dword whatever the size; a narrower
    // access has only its own bytes.
    u32 v = 0;
    memcpy(&v, data, size < 4 ? size : 4);
    u32 notify = 0;
    bool started = false;
    Lock();
    switch (offset) {
    case EHC_USBCMD: notify = CommandWrite(v, &started); break;
    case EHC_USBSTS:
        // Writing 1 clears a status bit. The AND is atomic because the worker may be setting other
        // bits meanwhile.
        AtomicAnd32(Reg(offset), ~(v & 0x3F));
        LowerIfQuiet();
        break;
    case EHC_USBINTR:
        Set(offset, (Get(offset) & ~0x3Fu) | (v & 0x3F));
        LowerIfQuiet();
        break;
    case EHC_FRINDEX: Set(offset, (Get(offset) & ~0x3FFFu) | (v & 0x3FFF)); break;
    case EHC_PERIODICLISTBASE: Set(offset, (Get(offset) & 0xFFF) | (v & ~0xFFFu)); break;
    case EHC_ASYNCLISTADDR: Set(offset, (Get(offset) & 0x1F) | (v & ~0x1Fu)); break;
    default:
        if (offset >= EHC_PORTSC && offset < EHC_PORTSC + 4 * USB_EHC_PORTS && !(offset & 3))
            notify = PortWrite((offset - EHC_PORTSC) / 4, v);
        break;
    }
    Unlock();
    AfterAccess(notify, started);
}

// Asks for another frame pass while a schedule is enabled, and returns 1 if the EHCI event is
// already pending. hlt_count bounds the passes without guest activity: with the limit 1, passes
// are posted at counts 0 and 1, and at 2 the polling stops until an access or an interrupt sets
// the count to 0.
u32 EhcPollSchedule()
{
    UsbSharedArea* area = g_Ehc.pUsbArea;
    if (!area)
        return 0;
    const u32 cmd = AtomicRead32(reinterpret_cast<volatile u32*>(area->ehc_regs + EHC_USBCMD));
    if (!(cmd & EHC_CMD_RUN) || !(cmd & (EHC_CMD_PSE | EHC_CMD_ASE)))
        return 0;
    if ((AtomicRead32(&area->worker) & USB_WORKER_WIP) || AtomicRead32(&area->hlt_count) > area->hlt_count_max)
        return 0;
    if (!(AtomicOr32(&area->worker, USB_WORKER_SCHEDULED) & USB_WORKER_SCHEDULED)) {
        AtomicAdd32(&area->hlt_count, 1);
        UsbSetActivity(USB_ACTIVITY_FRAME);
    }
    const volatile u64* events = AsyncEventWord();
    return events && (AtomicRead64(events) & ASYNC_EVENT_EHCI) ? 1 : 0;
}

void EhcOnHostInterrupt()
{
    EhcState& e = g_Ehc;
    if (!e.pUsbArea)
        return;
    SpinLockAcquire(&e.lock, EHC_LOCK_SITE);
    // The flag is taken by exchange inside a loop, so a request the worker posts during the
    // handling is seen as well. A request for an unmapped window, or without an enabled status
    // bit, is consumed without a raise.
    while (AtomicRead32(&e.pUsbArea->ehc_irq)) {
        if (!AtomicXchg32(&e.pUsbArea->ehc_irq, 0))
            continue;
        if (!e.IoRegsBaseAddress) {
            OutputToLog(0, "EHC interrupt from REriz on unmapped dev");
        } else if (Get(EHC_USBSTS) & Get(EHC_USBINTR) & 0x3F) {
            PerfCountInc(PerfVcpu(0).pEhcIrq);
            PicRaiseIrq(&e.Int);
            AtomicWrite32(&e.pUsbArea->hlt_count, 0);
        }
    }
    SpinLockRelease(&e.lock, EHC_LOCK_SITE);
}

void EhcAfterResume(u32)
{
    EhcState& e = g_Ehc;
    e.pUsbArea = UsbArea();
    if (!e.IoRegsBaseAddress)
        return;
    Lock();
    // The guest is to see its devices as unplugged, so connect and enable are turned into their
    // change bits, and PCD reports it. A port at 0x1005 becomes 0x1009 and then 0x100A.
    for (u32 i = 0; i < USB_EHC_PORTS; i++) {
        AtomicWrite32(&e.pUsbArea->port[i + 2], 0);
        u32 p = Get(EHC_PORTSC + 4 * i);
        if (p & EHC_PORT_PE) {
            p = (p & ~EHC_PORT_PE) | EHC_PORT_PEC;
            AtomicOr32(Reg(EHC_USBSTS), EHC_STS_PCD);
        }
        if (p & EHC_PORT_CONNECT) {
            p = (p & ~EHC_PORT_CONNECT) | EHC_PORT_CSC;
            AtomicOr32(Reg(EHC_USBSTS), EHC_STS_PCD);
        }
        Set(EHC_PORTSC + 4 * i, p & ~(EHC_PORT_RESUME | EHC_PORT_SUSPEND));
    }
    Unlock();
    // Called after Unlock because it takes the same lock; it handles a request still pending in
    // the shared area.
    EhcOnHostInterrupt();
}

void EhcDumpState()
{
    EhcState& e = g_Ehc;
    if (!e.pUsbArea)
        return;
    auto b = [](u32 v, u32 bit, const char* name) { return (v & bit) ? name : ""; };
    OutputToLog(0, "usb.ehc.base = 0x%x", (u32)e.IoRegsBaseAddress);
    OutputToLog(0, "usb.ehc.flags = 0x%x (%s%s)", e.uFlags, b(e.uFlags, EHC_EMULATE_READ, "EMULATE_READ "),
                b(e.uFlags, EHC_EMULATE_FRINDEX, "EMULATE_FRINDEX "));
    OutputToLog(0, "usb.ehc.timestamp = %llu", e.uTime64);
    OutputToLog(0, "usb.ehc.irq = %s", AtomicRead32(&e.pUsbArea->ehc_irq) ? "true" : "false");
    const u32 c = Get(EHC_USBCMD), s = Get(EHC_USBSTS), n = Get(EHC_USBINTR);
    OutputToLog(0, "usb.ehc.USB20CMD = 0x%x (%s%s%s%s%s%s)", c, b(c, 0x1, "RUN "), b(c, 0x2, "RESET "),
                b(c, 0x10, "PSE "), b(c, 0x20, "ASE "), b(c, 0x40, "IAA "), b(c, 0x80, "LRESET "));
    OutputToLog(0, "usb.ehc.USB20STS = 0x%x (%s%s%s%s%s%s%s%s%s%s)", s, b(s, 0x1, "INT "), b(s, 0x2, "UE "),
                b(s, 0x4, "PCD "), b(s, 0x8, "FLR "), b(s, 0x10, "HSE "), b(s, 0x20, "AA "), b(s, 0x1000, "HALT "),
                b(s, 0x2000, "RECL "), b(s, 0x4000, "PSS "), b(s, 0x8000, "ASS "));
    OutputToLog(0, "usb.ehc.USB20INTR = 0x%x (%s%s%s%s%s%s)", n, b(n, 0x1, "INT "), b(n, 0x2, "UE "),
                b(n, 0x4, "PCD "), b(n, 0x8, "FLR "), b(n, 0x10, "HSE "), b(n, 0x20, "AA "));
    OutputToLog(0, "usb.ehc.FRINDEX = 0x%x", Get(EHC_FRINDEX));
    OutputToLog(0, "usb.ehc.CTRLDSSEGMENT = 0x%x", Get(EHC_CTRLDSSEGMENT));
    OutputToLog(0, "usb.ehc.PERIODICLISTBASE = 0x%x", Get(EHC_PERIODICLISTBASE));
    OutputToLog(0, "usb.ehc.ASYNCICLISTADDR = 0x%x", Get(EHC_ASYNCLISTADDR));
    for (u32 i = 0; i < USB_EHC_PORTS; i++) {
        const u32 p = Get(EHC_PORTSC + 4 * i);
        OutputToLog(0, "usb.ehc.PORTSC[%u] = 0x%x (%s%s%s%s%s%s%s%s%sLINE:%x %s%s%s%s%s)", i, p, b(p, 0x1, "CONNECT "),
                    b(p, 0x2, "CSC "), b(p, 0x4, "PE "), b(p, 0x8, "PEC "), b(p, 0x10, "OC "), b(p, 0x20, "OCC "),
                    b(p, 0x40, "RESUME "), b(p, 0x80, "SUSPEND "), b(p, 0x100, "RESET "), (p >> 10) & 3,
                    b(p, 0x1000, "POWER "), b(p, 0x2000, "OWNER "), b(p, 0x100000, "WKCONN_E "),
                    b(p, 0x200000, "WKDISC_E "), b(p, 0x400000, "WKOC_E "));
    }
}

} // namespace Mon
