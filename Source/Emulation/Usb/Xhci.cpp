// The xHCI controller at 00:1d.6: a 4 KB window over the register image the
// host's worker shares, served through two tables with a handler per
// 32-bit slot. Writes that need the worker return event bits, posted in
// xhc_event; the worker's interrupt requests are delivered as MSI or INTx.
// No lock: every word the host also writes changes atomically.
#include "Emulation/Usb/Usb.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/Tsc.h"
#include "Core/MonStateShare.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mmio.h"
#include "Std/Runtime.h"

// Presents a USB 3 host controller to the guest. A guest access enters XhcMmio_Read or
// XhcMmio_Write, which divide the page offset by 4 and call the handler in that slot; handlers
// work on the shared register image, and the bits a write handler returns go to XhcPostEvent,
// which signals the worker unless it is already active. In the other direction XhcOnHostInterrupt
// drains the worker's request bits and interrupts the guest, and XhcLowerIrq takes an INTx level
// back. XhcInit has to fix num_ints before it resets the image, because the image advertises that
// count.
#define MON_SOURCE_FILE "Emulation\\Usb\\Xhci"

namespace Mon {

// Holds the monitor's own side: window base, flags, interrupter count, time base and handler
// tables. Register values live in the shared image, not here.
XhcState g_Xhc;

namespace {

constexpr u32 XHC_RANGE_TYPE = 32;
constexpr u16 XHC_HANDLER_KEY = 0x2A;
// Position of the register image's page among the shared pages. XhcRegsHostPage puts this page
// behind the guest's window, so the image has to start exactly on it.
constexpr u32 XHC_IMAGE_PAGE = USB_AREA_OFFSET / PAGE_SIZE;
constexpr u32 XHC_MSI_CAP = 0xF0;
// Interrupter registers exist for 2^3 interrupters.
constexpr u32 XHC_MSI_EXP_MAX = 3;

// Makes no null check: XhcMmio_Read and XhcMmio_Write test UsbArea() before a handler runs, and a
// new caller must do likewise.
u8* Image() { return UsbArea()->xhc_regs; }
volatile u32* Reg(u32 offset) { return reinterpret_cast<volatile u32*>(Image() + offset); }
u32 Get(u32 offset) { return *Reg(offset); }
void Set(u32 offset, u32 v) { *Reg(offset) = v; }

bool Halted() { return AtomicRead32(Reg(XHC_USBSTS)) & XHC_STS_HCH; }

// Takes four bytes whatever the access size, which holds for writes because XhcMmio_Write admits
// only sizes 4 and 8.
u32 Dword(const void* data) { u32 v; memcpy(&v, data, 4); return v; }
u32 HighDword(const void* data, u32 size) { u32 v = 0; if (size == 8) memcpy(&v, static_cast<const u8*>(data) + 4, 4); return v; }

// The interrupter of a runtime slot.
u32 Interrupter(u32 offset) { return (offset - XHC_IR0) / 0x20; }

// Serves a read straight from the image. An 8-byte read at 0xFFC copies the last four bytes of the
// page and returns zero in the upper four.
void DefaultRead(u32 offset, void* data, u32 size)
{
    // A read reaches no further than the window's page.
    const u32 take = offset + size > XHC_WINDOW ? XHC_WINDOW - offset : size;
    memset(data, 0, size);
    memcpy(data, Image() + offset, take);
}

// Swallows the write and posts no event, which is what makes a slot without its own write handler
// read-only to the guest.
u32 DefaultWrite(u32, const void*, u32) { return 0; }

// Reveals only the ring-running bit: the ring pointer and cycle state read as zero, as xHCI
// prescribes, and so does the high dword. DefaultRead would expose the stored pointer.
void CrcrRead(u32 offset, void* data, u32 size)
{
    const u32 v = offset == XHC_CRCR ? Get(XHC_CRCR) & XHC_CRCR_CRR : 0;
    memset(data, 0, size);
    memcpy(data, &v, size < 4 ? size : 4);
}

// Advances the microframe counter lazily, on each read, from the time passed since the previous
// one. The first read after a start only records the time, since a zero time64 means there is no
// base yet.
void MfindexRead(u32, void* data, u32 size)
{
    if (Get(XHC_USBCMD) & XHC_CMD_RUN) {
        const u64 now = GetSystemTime(nullptr);
        if (g_Xhc.time64) {
            // Dividing both times before subtracting loses no fraction between reads. From 1000 to
            // 1130 gives 9 - 8 = 1 and from 1130 to 1250 gives 10 - 9 = 1, while dividing the
            // second difference, 120, would give 0. The sum wraps at 14 bits, so 0x3FFF is
            // followed by 0.
            const u64 d = now / 125 - g_Xhc.time64 / 125;
            if (d)
                Set(XHC_MFINDEX, (u32)((Get(XHC_MFINDEX) + d) & 0x3FFF));
        }
        g_Xhc.time64 = now;
    } else {
        // Dropping the base keeps time spent stopped out of the counter.
        g_Xhc.time64 = 0;
    }
    DefaultRead(XHC_MFINDEX, data, size);
}

// Reading this register also acknowledges a level interrupt: the value is copied first, then the
// line is lowered.
void ImanRead(u32 offset, void* data, u32 size)
{
    DefaultRead(offset, data, size);
    XhcLowerIrq();
}

// Reacts to changes of the run and wrap-event bits rather than to their levels, so rewriting the
// same value posts nothing. The new command is stored before the caller posts the events, so a
// worker that sees an event finds the matching register.
u32 CommandWrite(u32, const void* data, u32)
{
    const u32 v = Dword(data);
    const u32 old = Get(XHC_USBCMD);
    // A reset overrides every other bit of the same write.
    if (v & XHC_CMD_RST) {
        OutputToLog(0, "XHC controller reset");
        // Must come before XhcReset, which zeroes xhc_status: XhcLowerIrq acts only while
        // XHC_ST_IRQ is set there, so in the reverse order the line would stay raised.
        XhcLowerIrq();
        XhcReset();
        // XhcReset has just cleared the pending events; returning this bit has it posted
        // afterwards, so it is not wiped with them.
        return XHC_EV_RESET;
    }
    u32 events = 0;
    if ((v & XHC_CMD_RUN) && !(old & XHC_CMD_RUN)) {
        // The halted bit follows the run bit at once, without waiting for the worker;
        // DoorbellWrite relies on it.
        AtomicAnd32(Reg(XHC_USBSTS), ~XHC_STS_HCH);
        events = XHC_EV_RUN | XHC_EV_ER_ST_UPD;
    } else if (!(v & XHC_CMD_RUN) && (old & XHC_CMD_RUN)) {
        AtomicOr32(Reg(XHC_USBSTS), XHC_STS_HCH);
        events = XHC_EV_STOP;
    }
    // Switching the wrap event on or off restarts the counter from zero with a fresh time base.
    if ((v ^ old) & XHC_CMD_EWE) {
        g_Xhc.time64 = GetSystemTime(nullptr);
        Set(XHC_MFINDEX, 0);
        events |= XHC_EV_EWE;
    }
    // Keeps bits 0-3 and 8-11 only. A write of 0x485 is stored as 0x405, losing the light-reset
    // bit 0x80.
    Set(XHC_USBCMD, v & 0xF0F);
    return events;
}

// Write-one-to-clear for bits 0x4, 0x8, 0x10 and 0x400; the halted bit cannot be changed here.
// With 0x18 stored, writing 0x8 leaves 0x10.
u32 StatusWrite(u32, const void* data, u32)
{
    AtomicAnd32(Reg(XHC_USBSTS), ~(Dword(data) & 0x41C));
    return 0;
}

u32 DnctrlWrite(u32, const void* data, u32)
{
    Set(XHC_DNCTRL, Dword(data) & 0xFFFF);
    return 0;
}

// Stores the command ring pointer and turns the stop and abort bits into events. A guest that
// writes the two halves separately causes one pointer event per half.
u32 CrcrWrite(u32 offset, const void* data, u32 size)
{
    const u32 v = Dword(data);
    if (offset == XHC_CRCR + 4) {
        Set(offset, v);
        return XHC_EV_CR_DP_UPD;
    }
    // Only logged; the write still takes effect.
    if (Get(XHC_CRCR) & XHC_CRCR_CRR)
        OutputToLog(0, "[XhcMmio_Write] Write to CRCR while CR still running!");
    // The ring-running bit is the worker's.
    Set(XHC_CRCR, (v & 0xFFFFFFF1) | (Get(XHC_CRCR) & XHC_CRCR_CRR));
    if (size == 8)
        Set(XHC_CRCR + 4, HighDword(data, size));
    // Stop and abort are masked out of the stored value, so the worker learns of them through
    // events alone. Writing 0x12340005 to an idle ring stores 0x12340001 and posts the pointer
    // update with XHC_EV_CR_ABORT.
    return XHC_EV_CR_DP_UPD | ((v & XHC_CRCR_CS) ? XHC_EV_CR_STOP : 0) | ((v & XHC_CRCR_CA) ? XHC_EV_CR_ABORT : 0);
}

// DCBAAP, ERSTBA and ERDP: an 8-byte write at the low dword stores both.
u32 StoreQword(u32 offset, const void* data, u32 size)
{
    Set(offset, Dword(data));
    // For an access that starts at the high dword, offset + 4 would already be the next register,
    // so its second half is dropped.
    if (size == 8 && !(offset & 4))
        Set(offset + 4, HighDword(data, size));
    return 0;
}

// Changing the count while running, or to something other than 0 or 32, is logged but accepted.
u32 ConfigWrite(u32, const void* data, u32)
{
    const u32 slots = Dword(data) & 0xFF;
    if (!Halted())
        OutputToLog(0, "[XhcMmio_Write] Slot number changed while still running!");
    if (slots != 0 && slots != 32)
        OutputToLog(0, "[XhcMmio_Write] Suspicious number of slots!");
    // Capped at the 32 slots the capability registers offer: 64 is stored as 32, 8 stays 8.
    Set(XHC_CONFIG, slots < 32 ? slots : 32);
    return 0;
}

// Sorts the port bits into three groups: those in keep stay as they are in the image, those in
// CLEAR are cleared by writing one, and the remainder comes from the guest. Nothing is posted to
// the worker.
u32 PortscWrite(u32 offset, const void* data, u32)
{
    const u32 v = Dword(data);
    // A port reset completes at once: the change bit PRC is set and PR itself is not stored. With
    // 0x2A0 in the image, writing 0x210 gives 0x2002A0; writing 0x200000 next clears PRC and gives
    // 0x2A0 again.
    u32 p = Get(offset);
    if (v & XHC_PORT_PR)
        p |= XHC_PORT_PRC;
    // The two masks differ by 0x1E0, the link state field, which the guest may change only with
    // the LWS strobe set. Writing 0x10000 over 0x2A0 moves the link state from 5 to 0 and leaves
    // 0x200.
    const u32 keep = (v & XHC_PORT_LWS) ? 0x7101FE1Du : 0x7101FFFDu;
    constexpr u32 CLEAR = 0x80FE0002;
    Set(offset, (p & (keep | (~v & CLEAR))) | (v & ~(keep | CLEAR)));
    return 0;
}

// Only the enable bit is stored, so the pending bit leaves the image whatever value was written.
// Like a read, the write drops the INTx level.
u32 ImanWrite(u32 offset, const void* data, u32)
{
    Set(offset, Dword(data) & XHC_IMAN_IE);
    XhcLowerIrq();
    return 0;
}

// For registers that are merely remembered; here that is each interrupter's moderation register.
u32 PlainWrite(u32 offset, const void* data, u32)
{
    Set(offset, Dword(data));
    return 0;
}

// One segment per event ring is supported, in line with the zero HCSPARAMS2 of the reset image. A
// size of 4 is logged and stored as 1.
u32 ErstszWrite(u32 offset, const void* data, u32)
{
    const u32 s = Dword(data) & 0xFFFF;
    if (s > 1)
        OutputToLog(0, "[XhcMmio_Write][%3d] Inconnect ER segment table size!", Interrupter(offset));
    if (s == 0)
        OutputToLog(0, "[XhcMmio_Write][%3d] Interrupter was disabled!", Interrupter(offset));
    Set(offset, s ? 1 : 0);
    return 0;
}

u32 ErstbaWrite(u32 offset, const void* data, u32 size)
{
    if (!Halted())
        OutputToLog(0, "[XhcMmio_Write] ERSTBA changed while still running!");
    return StoreQword(offset, data, size);
}

// Writes to the low dword drop the handler-busy bit, so 0x1008 is stored as 0x1000.
u32 ErdpWrite(u32 offset, const void* data, u32 size)
{
    // In the high dword bit 3 belongs to the address, so it must not be masked.
    if (offset & 4) {
        Set(offset, Dword(data));
        return 0;
    }
    Set(offset, Dword(data) & ~XHC_ERDP_EHB);
    if (size == 8)
        Set(offset + 4, HighDword(data, size));
    return 0;
}

// Records which endpoint was rung as one bit in the doorbell's own word: writing 3 at XHC_DOORBELL
// + 8 sets bit 3 of DBTargets[2]. Repeated rings merge until the worker takes them.
u32 DoorbellWrite(u32 offset, const void* data, u32)
{
    const u32 v = Dword(data);
    Set(offset, v);
    // While halted the value stays readable in the image, but no target bit is set and the worker
    // is not told.
    if (Halted())
        return 0;
    // Set before the event is posted, so a worker woken by XHC_EV_DOORBELL finds the target.
    AtomicOr32(&UsbArea()->DBTargets[(offset - XHC_DOORBELL) / 4], 1u << (v % 32));
    return XHC_EV_DOORBELL;
}

// The reset image: capability registers, the operational and port
// registers' reset values and the two supported-protocol capabilities.
void WriteResetImage()
{
    memset(Image(), 0, XHC_WINDOW);
    Image()[0] = 0x80;
    Set(0x00, 0x01000080);
    // Bits 8 and up give the interrupter count, the low byte 32 device slots. With num_ints = 8
    // the value is 0x0E000820.
    Set(0x04, 0x0E000020 | g_Xhc.num_ints << 8);
    // The upper half is the offset of the extended capabilities in dwords: 0x1C1 * 4 = 0x704,
    // where the first one is written below. Moving them means changing this value too.
    Set(0x10, 0x01C11000);
    Set(0x14, XHC_DOORBELL);
    Set(0x18, XHC_MFINDEX);
    Set(XHC_USBSTS, XHC_STS_HCH);
    Set(XHC_PAGESIZE, 1);
    // 0x2A0 is a powered port in link state 5 with nothing connected.
    for (u32 n = 0; n < USB_XHC_PORTS; n++)
        Set(XHC_PORTSC + 0x10 * n, 0x2A0);
    // The second byte links to the next capability in dwords: 0x704 + 5 * 4 = 0x718.
    Set(0x704, 0x03000502);
    memcpy(Image() + 0x708, "USB ", 4);
    // Ports 1 to 12 belong to this protocol; the other capability starts at port 13 (0x0D) and has
    // 2, which makes the 14 ports announced at offset 0x04.
    Set(0x70C, 0x00000C01);
    Set(0x718, 0x02000002);
    memcpy(Image() + 0x71C, "USB ", 4);
    Set(0x720, 0x0000020D);
}

// Backs the window's single page with the shared image; other indexes have no page.
u64 XhcRegsHostPage(PhyMemRange*, u32 index, u64, u32)
{
    if (index != 0)
        return PHY_NO_HOST_PAGE;
    return g_MonBufPtrs.uAsyncPhyPages[XHC_IMAGE_PAGE];
}

// Moves, maps or unmaps the window. pci_relocate_mmio is given the address of mmio_base, and
// callers take a zero there to mean unmapped.
void Relocate(u32 enable, u64 bar)
{
    const bool reads = g_Xhc.flags & XHC_EMULATE_READ;
    const MmioClaim claim = {.uBase = 0, .uSize = PAGE_SIZE, .uReadSizes = MMIO_SIZES_ANY,
                             .uWriteSizes = MMIO_SIZES_ANY, .uKey = XHC_HANDLER_KEY, .pfnRead = XhcMmio_Read,
                             .pfnWrite = XhcMmio_Write, .pContext = &g_Xhc,
                             .uFlags = (u8)(reads ? 0 : MMIO_READS_MEMORY)};
    pci_relocate_mmio(USB_XHC_OWNER, enable, &g_Xhc.mmio_base, bar & ~(u64)(PAGE_SIZE - 1), claim, XHC_RANGE_TYPE,
                      &g_Xhc.PageInfo, XhcRegsHostPage);
}

u64 Bar0(PCIDevice_t* dev) { return PciConfRead(dev, PCI_BAR0, 4) & ~0xFu; }

// Follows memory decoding and BAR changes; other events are logged at most.
u32 XhcCmd(PCIDevice_t* dev, u32 what, u32 value)
{
    if (what != PCI_EVENT_MEMORY) {
        if (LogLevelOn(1))
            OutputToLog(0, "[XhcCmd] type:%08x state:%08x not supported", what, value);
        return 0;
    }
    const u64 bar = Bar0(dev);
    // A zero BAR counts as unassigned, so the window stays unmapped even with decoding on.
    Relocate(value && bar, bar);
    // Without a window the guest can no longer reach IMAN to acknowledge, so a raised line would
    // stay up.
    if (!g_Xhc.mmio_base)
        XhcLowerIrq();
    return 0;
}

u32 XhcGetBarSize(PCIDevice_t*, u32 bar) { return bar == 0 ? XHC_WINDOW : 0; }

const PciDeviceOps XHC_OPS = {.ResourceChanged = XhcCmd, .GetBarSize = XhcGetBarSize};

// Sets *multiple only when the capability is present, so callers initialise it. It is the base-2
// logarithm of the messages granted: control 0x31 means enabled with 3, that is 8 messages.
bool MsiEnabled(PCIDevice_t* dev, u32* multiple)
{
    if (!pci_in_msi_cap(dev, XHC_MSI_CAP))
        return false;
    const u32 control = PciConfRead(dev, XHC_MSI_CAP + 2, 2);
    *multiple = (control >> 4) & 7;
    return control & 1;
}

// The slot offset of an access, or XHC_WINDOW when it leaves the page.
u32 SlotOffset(u64 address) { return (u32)(address & (PAGE_SIZE - 1)); }

void IncorrectAccess(const char* kind, u32 offset, u32 size)
{
    if (LogLevelOn(1))
        OutputToLog(0, "[XhcMmio_%s] Incorrect io memory access -> offs = %08x  size = %d", kind, offset, (i32)size);
}

} // namespace

// Registers the PCI function, fills in its identity and capabilities, then resets the registers
// and installs the handlers. Failure to register aborts the machine.
void XhcInit()
{
    XhcState& x = g_Xhc;
    x.mmio_base = 0;
    x.flags = 0;
    DevIrqInitSource(&x.irq_info, 0, "xhci");
    PCIDevice_t* dev = PCIeDeviceOn(&XHC_OPS, XHC_BDF, 1, &x.irq_info);
    if (!dev) {
        OutputToLog(0, "[XHC] Initialization failed. Unable to register PCI device");
        MON_ABORT("PANIC@129.4");
    }
    x.pDev = dev;
    const u32 defaultVendor = (MonState.Param.iOsType & 0xFFFFFF00) == 0x700 ? 0x8086 : 0x1033;
    const u32 vendor = SystemFlagGetU32("devices.usb.xhc_vid", defaultVendor) & 0xFFFF;
    // The default device id follows the vendor finally chosen, so overriding only the vendor flag
    // still gives a matching pair.
    const u32 device = SystemFlagGetU32("devices.usb.xhc_did", vendor == 0x8086 ? 0x1E31 : 0x0194) & 0xFFFF;
    PciConfSet(dev, PCI_VENDOR_ID, vendor, 2);
    PciConfSet(dev, PCI_DEVICE_ID, device, 2);
    PciConfSet(dev, PCI_COMMAND, 0, 2);
    PciConfSet(dev, PCI_STATUS, 0x0290, 2);
    PciConfSet(dev, PCI_REVISION, 0x03, 1);
    // Three bytes: class 0x0C, subclass 0x03, interface 0x30, by which guests recognise an xHCI
    // controller.
    PciConfSet(dev, PCI_REVISION + 1, 0x0C0330, 3);
    PciConfSet(dev, 0x60, 0x2030, 2);
    x.num_ints = 1;
    if (SystemFlagGetU32("devices.usb.xhc_msi_enable", 1)) {
        u32 e = SystemFlagGetU32("devices.usb.xhc_msi_exp", vendor == 0x8086 ? 3 : 0);
        // Interrupters beyond eight have no registers to stand on.
        if (e > XHC_MSI_EXP_MAX) {
            OutputToLog(0, "[XHC] devices.usb.xhc_msi_exp = %u is above %u: %u used", e, XHC_MSI_EXP_MAX,
                        XHC_MSI_EXP_MAX);
            e = XHC_MSI_EXP_MAX;
        }
        x.num_ints = 1u << e;
        // The exponent goes into bits 1-3, the messages the device can send: e = 3 gives 0x6 and
        // num_ints = 8.
        const u16 control = (u16)((e & 7) << 1);
        pci_add_msi_cap(dev, XHC_MSI_CAP, &control);
    }
    pci_enable_irq_affinity(dev, ASYNC_DEV_TYPE_USB, 2, 1, nullptr, nullptr);
    x.time64 = 0;
    if (SystemFlagGetU32("devices.usb.xhc_emulate_read", 1))
        x.flags |= XHC_EMULATE_READ;
    // Has to follow the choice of num_ints, which the reset image reports to the guest.
    XhcReset();
    XhcInstallHandlers();
}

// Used at start and for a guest reset. It clears XHC_ST_IRQ without touching the interrupt line,
// so a caller with a raised line lowers it first.
void XhcReset()
{
    WriteResetImage();
    UsbSharedArea* area = UsbArea();
    AtomicWrite32(&area->xhc_event, 0);
    AtomicWrite32(&area->xhc_status, 0);
    // Rings for the old endpoints must not reach the worker after a reset.
    for (volatile u32& w : area->DBTargets)
        AtomicWrite32(&w, 0);
}

// Fills every slot with the defaults and then overrides the registers that have behaviour. An
// added register needs an entry here, or its writes are ignored.
void XhcInstallHandlers()
{
    XhcState& x = g_Xhc;
    for (u32 i = 0; i < XHC_SLOTS; i++) {
        x.XhcMmioReadTable[i] = DefaultRead;
        x.XhcMmioWriteTable[i] = DefaultWrite;
    }
    auto read = [&x](u32 offset, XhcReadFn fn) { x.XhcMmioReadTable[offset / 4] = fn; };
    auto write = [&x](u32 offset, XhcWriteFn fn) { x.XhcMmioWriteTable[offset / 4] = fn; };
    read(XHC_CRCR, CrcrRead);
    read(XHC_CRCR + 4, CrcrRead);
    read(XHC_MFINDEX, MfindexRead);
    write(XHC_USBCMD, CommandWrite);
    write(XHC_USBSTS, StatusWrite);
    write(XHC_DNCTRL, DnctrlWrite);
    write(XHC_CRCR, CrcrWrite);
    write(XHC_CRCR + 4, CrcrWrite);
    write(XHC_DCBAAP, StoreQword);
    write(XHC_DCBAAP + 4, StoreQword);
    write(XHC_CONFIG, ConfigWrite);
    for (u32 n = 0; n < USB_XHC_PORTS; n++)
        write(XHC_PORTSC + 0x10 * n, PortscWrite);
    // Covers every interrupter register set, however many num_ints announces.
    for (u32 n = 0; n < USB_XHC_INTERRUPTERS; n++) {
        const u32 ir = XHC_IR0 + 0x20 * n;
        read(ir, ImanRead);
        write(ir, ImanWrite);
        write(ir + 4, PlainWrite);
        write(ir + 8, ErstszWrite);
        write(ir + 0x10, ErstbaWrite);
        write(ir + 0x14, ErstbaWrite);
        write(ir + 0x18, ErdpWrite);
        write(ir + 0x1C, ErdpWrite);
    }
    for (u32 n = 0; n < USB_XHC_DOORBELLS; n++)
        write(XHC_DOORBELL + 4 * n, DoorbellWrite);
}

// The slot is chosen by the first byte's dword alone, and the handler gets the exact offset and
// size, so an 8-byte read is served entirely by its low dword's handler.
void XhcMmio_Read(u64 address, u32 size, void* data, void* context)
{
    const u32 offset = SlotOffset(address);
    if (!size || size > 8 || !UsbArea()) {
        IncorrectAccess("Read", offset, size);
        // A refused read returns all ones, as from an absent device.
        memset(data, 0xFF, size);
        return;
    }
    g_Xhc.XhcMmioReadTable[offset / 4](offset, data, size);
}

// Unlike reads, writes must be 4 or 8 bytes and end inside the page; others are dropped.
void XhcMmio_Write(u64 address, u32 size, void* data, void* context)
{
    const u32 offset = SlotOffset(address);
    if ((size != 4 && size != 8) || offset + size > XHC_WINDOW || !UsbArea()) {
        IncorrectAccess("Write", offset, size);
        return;
    }
    XhcPostEvent(g_Xhc.XhcMmioWriteTable[offset / 4](offset, data, size));
}

// The bits are set before ACTIVE is tested. The other way round, a worker going idle in between
// could leave them without a wake-up.
void XhcPostEvent(u32 bits)
{
    if (!bits)
        return;
    UsbSharedArea* area = UsbArea();
    AtomicOr32(&area->xhc_event, bits);
    if (AtomicRead32(&area->xhc_status) & XHC_ST_ACTIVE)
        return;
    PerfCountInc(PerfVcpu(GetCurrentVcpuNumber()).pXhcRequest);
    UsbSetActivity(USB_ACTIVITY_XHC);
}

// Does nothing unless an INTx level is outstanding, so handlers may call it on every access, also
// under MSI.
void XhcLowerIrq()
{
    UsbSharedArea* area = UsbArea();
    if (!area || !(AtomicRead32(&area->xhc_status) & XHC_ST_IRQ))
        return;
    PicLowerIrq(&g_Xhc.irq_info);
    AtomicAnd32(&area->xhc_status, ~XHC_ST_IRQ);
}

// Delivers what the worker requested. While the guest has INTE off it returns without consuming
// xhc_irq, so requests wait for a later call.
void XhcOnHostInterrupt()
{
    XhcState& x = g_Xhc;
    UsbSharedArea* area = UsbArea();
    if (!area || !x.pDev || !AtomicRead32(&area->xhc_irq) || !(Get(XHC_USBCMD) & XHC_CMD_INTE))
        return;
    while (AtomicRead32(&area->xhc_irq)) {
        // Takes all request bits in one exchange; bits the worker adds afterwards are caught by
        // the loop's next test.
        const u32 r = AtomicXchg32(&area->xhc_irq, 0);
        if (!r)
            continue;
        // Requests for an unmapped controller have been taken already and are discarded.
        if (!x.mmio_base) {
            OutputToLog(0, "XHC interrupt from REriz on unmapped dev");
            continue;
        }
        u32 multiple = 0;
        if (MsiEnabled(x.pDev, &multiple)) {
            // With several messages granted each interrupter has its own: r = 0x5 sends messages 0
            // and 2. With one, all bits together send message 0 once.
            if (multiple) {
                for (u32 i = 0; i < USB_XHC_INTERRUPTERS; i++) {
                    if (r & (1u << i)) {
                        pci_send_msi(x.pDev, i);
                        PerfCountInc(PerfVcpu(0).pXhcIrq);
                    }
                }
            } else {
                pci_send_msi(x.pDev, 0);
                PerfCountInc(PerfVcpu(0).pXhcIrq);
            }
        } else {
            // Flagged before the line rises, so a guest that acknowledges at once finds the flag
            // and XhcLowerIrq does lower it.
            AtomicOr32(&area->xhc_status, XHC_ST_IRQ);
            PicRaiseIrq(&x.irq_info);
            PerfCountInc(PerfVcpu(0).pXhcIrq);
        }
    }
}

// Places the window again from the restored BAR and rebuilds the handler tables, replacing the
// pointers they held.
void XhcAfterResume(u32)
{
    XhcState& x = g_Xhc;
    if (!x.mmio_base)
        return;
    // The loaded base may name a window this machine never placed.
    PhyMemRange* range = PhyMemFindRange((u32)(x.mmio_base >> PAGE_SHIFT));
    // Only a range carrying this controller's own page info is unmapped; otherwise the base is
    // just forgotten, so no other range is removed by mistake.
    if (range && range->pPageInfo == &x.PageInfo)
        Relocate(0, 0);
    else
        x.mmio_base = 0;
    PCIDevice_t* dev = PciFindDevice(XHC_BDF);
    const u64 bar = dev ? Bar0(dev) : 0;
    if (bar)
        Relocate(1, bar);
    else
        XhcLowerIrq();
    XhcInstallHandlers();
}

// Logs the raw image through Get rather than the read handlers, so dumping neither acknowledges an
// interrupt nor advances MFINDEX, and CRCR shows its stored pointer.
void XhcDumpState()
{
    XhcState& x = g_Xhc;
    UsbSharedArea* area = UsbArea();
    if (!area)
        return;
    // Gives an empty string for a clear bit, so each format keeps a fixed number of arguments.
    auto b = [](u32 v, u32 bit, const char* name) { return (v & bit) ? name : ""; };
    PCIDevice_t* dev = PciFindDevice(XHC_BDF);
    const u32 vendor = dev ? PciConfRead(dev, PCI_VENDOR_ID, 2) : 0;
    if (!dev)
        OutputToLog(0, "usb.xhc.type = Unknown (not initialized)");
    else if (vendor == 0x8086)
        OutputToLog(0, "usb.xhc.type = Intel");
    else if (vendor == 0x1033)
        OutputToLog(0, "usb.xhc.type = NEC");
    else
        OutputToLog(0, "usb.xhc.type = Unknown (VID_04%hx)", (u16)vendor);
    OutputToLog(0, "usb.xhc.base = 0x%x", (u32)x.mmio_base);
    OutputToLog(0, "usb.xhc.flags = 0x%x (%s%s)", x.flags, b(x.flags, XHC_EMULATE_READ, "EMULATE_READ "),
                b(x.flags, XHC_EMULATE_FRINDEX, "EMULATE_FRINDEX "));
    OutputToLog(0, "usb.xhc.timestamp = %llu", x.time64);
    OutputToLog(0, "usb.xhc.irq = 0x%x", AtomicRead32(&area->xhc_irq));
    const u32 c = Get(XHC_USBCMD), s = Get(XHC_USBSTS);
    OutputToLog(0, "usb.xhc.USBCMD = 0x%x (%s%s%s%s%s%s%s%s%s)", c, b(c, 0x1, "RUN "), b(c, 0x2, "RST "),
                b(c, 0x4, "INTE "), b(c, 0x8, "HSEE "), b(c, 0x80, "LRST "), b(c, 0x100, "CSS "), b(c, 0x200, "CRS "),
                b(c, 0x400, "EWE "), b(c, 0x800, "EU3S "));
    OutputToLog(0, "usb.xhc.USBSTS = 0x%x (%s%s%s%s%s%s%s%s%s)", s, b(s, 0x1, "HCH "), b(s, 0x4, "HSE "),
                b(s, 0x8, "EINT "), b(s, 0x10, "PCD "), b(s, 0x100, "SSS "), b(s, 0x200, "RSS "), b(s, 0x400, "SRE "),
                b(s, 0x800, "CNR "), b(s, 0x1000, "HCE "));
    OutputToLog(0, "usb.xhc.PAGESIZE = 0x%x", Get(XHC_PAGESIZE));
    OutputToLog(0, "usb.xhc.DNCTRL = 0x%x", Get(XHC_DNCTRL));
    const u64 crcr = (u64)Get(XHC_CRCR + 4) << 32 | Get(XHC_CRCR);
    OutputToLog(0, "usb.xhc.CRCR = 0x%llx (%s%s%s%sCRP:0x%llx)", crcr, b((u32)crcr, 0x1, "RCS "),
                b((u32)crcr, 0x2, "CS "), b((u32)crcr, 0x4, "CA "), b((u32)crcr, 0x8, "CRR "), crcr & ~0x3Full);
    OutputToLog(0, "usb.xhc.DCBAAP = 0x%llx", (u64)Get(XHC_DCBAAP + 4) << 32 | Get(XHC_DCBAAP));
    OutputToLog(0, "usb.xhc.CONFIG = 0x%x", Get(XHC_CONFIG));
    OutputToLog(0, "usb.xhc.MFINDEX = 0x%x", Get(XHC_MFINDEX));
    for (u32 n = 0; n < USB_XHC_PORTS; n++) {
        const u32 o = XHC_PORTSC + 0x10 * n, p = Get(o);
        OutputToLog(0,
                    "usb.xhc.PORT[%u] = PORTSC: 0x%x (%s%s%s%sPLS:0x%x %s PS:0x%x PIC:0x%x %s%s%s%s%s%s%s%s%s%s%s%s%s%s) PORTPMSC: 0x%x PORTLI: 0x%x PORTHLPMC: 0x%x",
                    n + 1, p, b(p, 0x1, "CCS "), b(p, 0x2, "PED "), b(p, 0x8, "OCA "), b(p, 0x10, "PR "),
                    (p >> 5) & 0xF, b(p, 0x200, "PP "), (p >> 10) & 0xF, (p >> 14) & 3, b(p, 0x10000, "LWS "),
                    b(p, 0x20000, "CSC "), b(p, 0x40000, "PEC "), b(p, 0x80000, "WRC "), b(p, 0x100000, "OCC "),
                    b(p, 0x200000, "PRC "), b(p, 0x400000, "PLC "), b(p, 0x800000, "CEC "), b(p, 0x1000000, "CAS "),
                    b(p, 0x2000000, "WCE "), b(p, 0x4000000, "WDE "), b(p, 0x8000000, "WOE "),
                    b(p, 0x40000000, "DR "), b(p, 0x80000000, "WPR "), Get(o + 4), Get(o + 8), Get(o + 12));
    }
    for (u32 n = 0; n < USB_XHC_INTERRUPTERS; n++) {
        const u32 o = XHC_IR0 + 0x20 * n;
        const u32 iman = Get(o), imod = Get(o + 4);
        const u64 erdp = (u64)Get(o + 0x1C) << 32 | Get(o + 0x18);
        OutputToLog(0,
                    "usb.xhc.IM[%u] = IMAN: 0x%x (%s%s) IMOD: 0x%x (ITER:0x%x CNTR:0x%x) ERSTSZ: 0x%x ERSTBA: 0x%llx ERDP: 0x%llx (DESI:0x%llx %sERDP:0x%llx)",
                    n, iman, b(iman, 0x1, "IP "), b(iman, 0x2, "IE "), imod, imod & 0xFFFF, imod >> 16, Get(o + 8),
                    (u64)Get(o + 0x14) << 32 | Get(o + 0x10), erdp, erdp & 7, b((u32)erdp, 0x8, "EHB "),
                    erdp & ~0xFull);
    }
    for (u32 n = 0; n < USB_XHC_DOORBELLS; n++) {
        const u32 d = Get(XHC_DOORBELL + 4 * n);
        if (d)
            OutputToLog(0, "usb.xhc.DOORBELL[%u] = 0x%x (TARGET:0x%x STREAM:0x%x)", n, d, d & 0xFF, d >> 16);
    }
    const u32 ev = AtomicRead32(&area->xhc_event), st = AtomicRead32(&area->xhc_status);
    OutputToLog(0, "usb.xhc.event = 0x%x (%s%s%s%s%s%s%s%s%s)", ev, b(ev, 0x1, "RESET "), b(ev, 0x2, "RUN "),
                b(ev, 0x4, "STOP "), b(ev, 0x8, "CR_DP_UPD "), b(ev, 0x10, "CR_STOP "), b(ev, 0x20, "CR_ABORT "),
                b(ev, 0x40, "ER_ST_UPD "), b(ev, 0x80, "DOORBELL "), b(ev, 0x100, "EWE "));
    OutputToLog(0, "usb.xhc.status = 0x%x (%s%s%s)", st, b(st, 0x1, "ACTIVE "), b(st, 0x2, "RUNING "),
                b(st, 0x4, "IRQ "));
    for (u32 n = 0; n < USB_XHC_DOORBELLS; n++) {
        const u32 t = AtomicRead32(&area->DBTargets[n]);
        if (t)
            OutputToLog(0, "usb.xhc.DBTargets[%u] = 0x%x", n, t);
    }
}

} // namespace Mon
